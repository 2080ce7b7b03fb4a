/* --keep-packages: a package that must stay as it is gets a private copy beside the staging
   directory, which the preparation then moves from as it would from the package. Files are
   copied by the layer's CopyFileW, the copy the library's own apply makes (owner, mode,
   extended attributes, times; a link as a link), and each checked file's copy must be of the
   file that was checked. */
#include "Host.h"
#include "Manifest.h"

#include "Text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

const char* const kCopyMark = ".keep-";

std::string copyEntry(const fs::path& from, const fs::path& to, bool directory) {
    const std::wstring source = toWide(toLibraryPath(from.string()));
    const std::wstring target = toWide(toLibraryPath(to.string()));
    const BOOL done = directory ? CreateDirectoryExW(source.c_str(), target.c_str(), nullptr)
                                : CopyFileW(source.c_str(), target.c_str(), TRUE);
    if (done)
        return std::string();
    return to.string() + ": cannot be copied from " + from.string() + ": " +
           std::strerror(errno != 0 ? errno : EIO);
}

} // namespace

std::string packageCopyPath(const std::string& staging, std::size_t number) {
    return staging + kCopyMark + std::to_string(number);
}

bool isPackageCopy(const std::string& staging, const std::string& package) {
    const std::string prefix = staging + kCopyMark;
    return package.size() > prefix.size() && package.compare(0, prefix.size(), prefix) == 0 &&
           package.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

void removeEmptiedDirectories(const std::string& package) {
    std::error_code error;
    std::vector<fs::path> directories;
    for (fs::recursive_directory_iterator it(package, error), end; !error && it != end;
         it.increment(error))
        if (!it->is_symlink(error) && it->is_directory(error))
            directories.push_back(it->path());
    // Deepest first: a directory is empty once those below it are gone.
    std::sort(directories.begin(), directories.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() > b.native().size();
    });
    for (const fs::path& directory : directories)
        if (fs::is_empty(directory, error) && !error)
            fs::remove(directory, error);
}

std::string copyPackage(const std::string& package, const std::string& copy, PackageCheck* check) {
    std::string problem = copyEntry(package, copy, true);
    if (!problem.empty())
        return problem;
    std::error_code error;
    fs::recursive_directory_iterator it(package, error), end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(package);
        const fs::path target = fs::path(copy) / relative;
        const bool directory = !it->is_symlink(error) && it->is_directory(error);
        FileIdentity before;
        const bool checked =
            check != nullptr && !directory && check->identities.count(relative.string()) != 0;
        if (checked && !regularFileIdentity(it->path().string(), before))
            return it->path().string() + ": not the file checked (replaced or written since)";
        problem = copyEntry(it->path(), target, directory);
        if (!problem.empty())
            return problem;
        if (!checked)
            continue;
        // The copy is of the checked file when that file was the same before and after it.
        FileIdentity after, copied;
        if (!regularFileIdentity(it->path().string(), after) || !(after == before) ||
            !(before == check->identities[relative.string()]) ||
            !regularFileIdentity(target.string(), copied))
            return it->path().string() + ": not the file checked (replaced or written since)";
        check->identities[relative.string()] = copied;
    }
    if (error)
        return package + ": cannot be listed: " + error.message();
    return std::string();
}

} // namespace corvane_host
