/* The file helpers of the host tests: a whole file's bytes, a file written with its
   directories, and a whole tree. */
#ifndef CORVANE_HOST_TEST_FILES_H
#define CORVANE_HOST_TEST_FILES_H

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

/* Every entry below root, links not followed: relative path (directories end with "/") to the
   bytes of the file, or "-> target" for a link. */
typedef std::map<std::string, std::string> Tree;
inline Tree tree(const std::filesystem::path& root) {
    Tree result;
    std::error_code error;
    if (!std::filesystem::exists(root, error))
        return result;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            result[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory())
            result[relative + "/"] = "";
        else if (it->is_regular_file())
            result[relative] = readFile(it->path());
        else
            result[relative] = "(special)";
    }
    return result;
}

#endif
