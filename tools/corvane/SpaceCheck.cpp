/* The space check: what each file system of an update is asked for, against statvfs. */
#include "SpaceCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace corvane_host {

namespace {

/* The nearest directory at or above path that exists (links followed, as the copy follows the
   installed tree's older ones); "/" at worst. */
std::string existingDirectory(std::string path) {
    struct stat st;
    while (path.size() > 1 && (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        path = path.substr(0, std::max<std::size_t>(1, path.rfind('/')));
    return path;
}

std::string parentOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

class Needs {
  public:
    /* A file system, named by the first tree given for it. */
    SpaceNeed* at(const std::string& directory, const std::string& shown) {
        // Every file of a directory lands on the same file system: one look a directory.
        const auto seen = m_byDirectory.find(directory);
        if (seen != m_byDirectory.end())
            return &m_needs[seen->second];
        SpaceNeed* need = find(directory, shown);
        if (need != nullptr)
            m_byDirectory.emplace(directory, static_cast<std::size_t>(need - m_needs.data()));
        return need;
    }

    /* bytes in whole blocks of the file system, and inodes. */
    void add(const std::string& directory, unsigned long long bytes, unsigned long long inodes) {
        SpaceNeed* need = at(directory, std::string());
        if (need == nullptr)
            return;
        need->bytes += (bytes + need->blockSize - 1) / need->blockSize * need->blockSize;
        need->inodes += inodes;
    }
    std::vector<SpaceNeed> done() const { return m_needs; }

  private:
    SpaceNeed* find(const std::string& directory, const std::string& shown) {
        const std::string existing = existingDirectory(directory);
        struct stat st;
        if (stat(existing.c_str(), &st) != 0)
            return nullptr;
        const auto found = m_index.find(st.st_dev);
        if (found != m_index.end())
            return &m_needs[found->second];
        struct statvfs vfs;
        if (statvfs(existing.c_str(), &vfs) != 0)
            return nullptr;
        SpaceNeed need;
        need.path = shown;
        if (need.path.empty()) {
            char resolved[PATH_MAX];
            need.path = realpath(existing.c_str(), resolved) != nullptr ? resolved : existing;
        }
        need.device = st.st_dev;
        need.blockSize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
        const unsigned long long size = vfs.f_blocks * need.blockSize;
        need.marginBytes = std::max(size / 100, kMarginBytes);
        need.freeBytes = vfs.f_bavail * need.blockSize;
        need.inodesCounted = vfs.f_files != 0;
        need.marginInodes =
            need.inodesCounted ? std::max<unsigned long long>(vfs.f_files / 100, kMarginInodes) : 0;
        need.freeInodes = vfs.f_favail;
        m_index[st.st_dev] = m_needs.size();
        m_needs.push_back(need);
        return &m_needs.back();
    }

    std::vector<SpaceNeed> m_needs;
    std::map<unsigned long long, std::size_t> m_index;
    std::map<std::string, std::size_t> m_byDirectory;
};

/* The size of a package's file (a link: its target's length), asked by its name in its
   directory: the plan lists a directory's files one after another. */
unsigned long long fileSize(DirectoryWalk& walk, const std::string& package,
                            const std::string& path) {
    const std::string file = package + "/" + path;
    std::string name;
    const int dir = walk.entry(file, name);
    struct stat st;
    const int found =
        dir >= 0 ? fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : lstat(file.c_str(), &st);
    return found == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

bool hasReferenceFile(const std::string& package, const std::string& refName) {
    struct stat st;
    return lstat((package + "/" + refName).c_str(), &st) == 0;
}

} // namespace

bool SpaceNeed::enough() const {
    return bytes + marginBytes <= freeBytes &&
           (!inodesCounted || inodes + marginInodes <= freeInodes);
}

std::vector<SpaceNeed> spaceNeeded(const UpdateRequest& request, const UpdatePlan& plan,
                                   const std::string& refName, const std::string& journalDir) {
    Needs needs;
    // The trees name their file systems, the installed tree's first.
    needs.at(request.installed, request.installed);
    needs.at(request.staging, request.staging);
    if (!journalDir.empty())
        needs.at(journalDir, journalDir);

    // The copy: every staged file whole, where it lands.
    DirectoryWalk walk;
    for (const auto& [path, package] : plan.stagedOrigins)
        needs.add(parentOf(request.installed + "/" + path),
                  fileSize(walk, request.packages[package], path), 1);
    for (const std::string& directory : plan.created)
        needs.add(parentOf(request.installed + "/" + directory), 1, 1);

    // The staging tree: its directories and the reference files.
    std::set<std::string> stagedDirectories = {""};
    unsigned long long referenceBytes = 0;
    for (const auto& [path, package] : plan.stagedOrigins) {
        referenceBytes += path.size() + 3; // "\" PATH CR LF
        for (std::string::size_type at = path.find('/'); at != std::string::npos;
             at = path.find('/', at + 1))
            stagedDirectories.insert(path.substr(0, at));
    }
    // A directory takes a block and an inode.
    for (std::size_t i = 0; i < stagedDirectories.size(); ++i)
        needs.add(request.staging, 1, 1);
    needs.add(request.staging, 2 * referenceBytes, 2);
    for (const std::string& package : request.packages)
        if (!hasReferenceFile(package, refName))
            needs.add(package, referenceBytes, 1);

    // The journals, the kept checksums and the history: per file, a record of the copy, one of
    // its move into the staging tree and two lines of checksums.
    if (!journalDir.empty()) {
        unsigned long long bytes = 4096;
        for (const auto& [path, package] : plan.stagedOrigins)
            bytes += 200 +
                     2 * (request.installed.size() + request.staging.size() +
                          request.packages[package].size()) +
                     5 * path.size();
        for (const std::string& path : plan.removed)
            bytes += 100 + 2 * request.installed.size() + 3 * path.size();
        needs.add(journalDir, bytes, 16);
    }
    return needs.done();
}

std::string sizeText(unsigned long long bytes, bool up) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    unsigned long long divisor = 1024;
    std::size_t unit = 0;
    while (bytes / divisor >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        divisor *= 1024;
        ++unit;
    }
    const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
    const unsigned long long tenths =
        static_cast<unsigned long long>(scaled / divisor) + (up && scaled % divisor != 0 ? 1 : 0);
    char text[48];
    if (tenths % 10 == 0)
        std::snprintf(text, sizeof text, "%llu %s", tenths / 10, units[unit]);
    else
        std::snprintf(text, sizeof text, "%llu.%llu %s", tenths / 10, tenths % 10, units[unit]);
    return text;
}

std::string spaceText(const SpaceNeed& need) {
    std::string text = need.path + ": " + sizeText(need.bytes + need.marginBytes, true);
    if (need.inodesCounted)
        text += " and " + std::to_string(need.inodes + need.marginInodes) + " inodes";
    text += " needed (with a margin of " + sizeText(need.marginBytes, true);
    if (need.inodesCounted)
        text += " and " + std::to_string(need.marginInodes) + " inodes";
    text += "), " + sizeText(need.freeBytes, false);
    if (need.inodesCounted)
        text += " and " + std::to_string(need.freeInodes) + " inodes";
    return text + " free";
}

nlohmann::json spaceJson(const std::vector<SpaceNeed>& needs) {
    nlohmann::json out = nlohmann::json::array();
    for (const SpaceNeed& need : needs)
        out.push_back({{"path", need.path},
                       {"bytes_needed", need.bytes},
                       {"inodes_needed", need.inodes},
                       {"margin_bytes", need.marginBytes},
                       {"margin_inodes", need.inodesCounted ? nlohmann::json(need.marginInodes)
                                                            : nlohmann::json(nullptr)},
                       {"bytes_free", need.freeBytes},
                       {"inodes_free", need.inodesCounted ? nlohmann::json(need.freeInodes)
                                                          : nlohmann::json(nullptr)},
                       {"enough", need.enough()}});
    return out;
}

} // namespace corvane_host
