/* The plan of corvane update: the core's plan (core/Plan.h) of the real trees, its problems in
   words, and the one check that is the road's own: the packages and the staging directory on
   one file system. */
#include "UpdatePlan.h"

#include "Plan.h"
#include "TextFile.h"

#include "CorvanePath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

/* At most this many problems are listed: the first ones say enough. */
constexpr std::size_t kMaxProblems = 20;

/* A real tree, looked at with lstat and stat. The plan asks of a directory once for each
   entry below it: what a directory is, or that it is missing, is kept (up to a bound), and
   below a missing directory everything is missing without a look. */
class PosixTree : public core::TreeView {
  public:
    explicit PosixTree(const std::string& root) : m_root(root) {}

    Kind kind(const std::string& relative) const override {
        const auto known = m_known.find(relative);
        if (known != m_known.end())
            return known->second;
        const std::string::size_type slash = relative.rfind('/');
        if (slash != std::string::npos) {
            const auto parent = m_known.find(relative.substr(0, slash));
            if (parent != m_known.end() && parent->second == Missing)
                return Missing;
        }
        // What a listing just said of the entry answers the one question asked of each.
        const auto listed = m_listed.find(relative);
        if (listed != m_listed.end()) {
            const Kind found = listed->second;
            m_listed.erase(listed);
            if (found == Directory && m_known.size() < kKeptKinds)
                m_known.emplace(relative, found);
            return found;
        }
        struct stat st;
        Kind found = Missing;
        if (lstat(path(relative).c_str(), &st) == 0)
            found = S_ISLNK(st.st_mode)   ? Link
                    : S_ISDIR(st.st_mode) ? Directory
                    : S_ISREG(st.st_mode) ? File
                                          : Other;
        if ((found == Directory || found == Missing) && m_known.size() < kKeptKinds)
            m_known.emplace(relative, found);
        return found;
    }
    bool leadsToDirectory(const std::string& relative) const override {
        struct stat st;
        return stat(path(relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    bool list(const std::string& relative, std::vector<std::string>& names,
              std::string& why) const override {
        DIR* dir = opendir(path(relative).c_str());
        if (dir == nullptr) {
            why = std::strerror(errno);
            return false;
        }
        while (const dirent* item = readdir(dir)) {
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                continue;
            names.push_back(item->d_name);
            // The entry's type as the directory gives it (never a link followed), where the
            // file system gives one: the listing's walk then needs no status call an entry.
            const Kind kind = item->d_type == DT_REG   ? File
                              : item->d_type == DT_DIR ? Directory
                              : item->d_type == DT_LNK ? Link
                                                       : Missing;
            if (kind != Missing && m_listed.size() < kKeptKinds)
                m_listed.emplace(relative.empty() ? names.back() : relative + "/" + names.back(),
                                 kind);
        }
        closedir(dir);
        return true;
    }
    std::string path(const std::string& relative) const {
        return relative.empty() ? m_root : m_root + "/" + relative;
    }

  private:
    static constexpr std::size_t kKeptKinds = 65536;
    std::string m_root;
    mutable std::unordered_map<std::string, Kind> m_known;
    /* The kinds of entries a listing gave and no one has asked of yet. */
    mutable std::unordered_map<std::string, Kind> m_listed;
};

/* A removal list: its lines (CR LF or LF ends; a last line without one is a line too), read
   from one open file whose identity is kept. */
core::PackageInput::Reference
readRemovalList(const std::string& path, std::vector<std::string>& lines, FileIdentity& identity) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return core::PackageInput::NoReference;
    if (!S_ISREG(st.st_mode))
        return core::PackageInput::NotRegular;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return core::PackageInput::NotRegular;
    }
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = static_cast<unsigned long long>(st.st_size);
    identity.mtimeSeconds = st.st_mtim.tv_sec;
    identity.mtimeNanoseconds = st.st_mtim.tv_nsec;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return core::PackageInput::Regular;
}

core::PackageInput packageInput(const std::string& package, const PosixTree& tree,
                                const std::string& refName, FileIdentity& removalList) {
    core::PackageInput input;
    input.name = package;
    input.tree = &tree;
    input.referenceName = refName;
    input.removalName = removalListName();
    input.removal =
        readRemovalList(package + "/" + input.removalName, input.removalLines, removalList);
    struct stat st;
    // A package with a manifest gets a reference file without it and its signatures.
    if (lstat((package + "/" + manifestName).c_str(), &st) == 0)
        input.unlistedNames = {manifestName, manifestSignatureName, manifestArmoredName};
    const std::string refFile = package + "/" + refName;
    if (lstat(refFile.c_str(), &st) != 0)
        return input;
    input.reference =
        S_ISREG(st.st_mode) ? core::PackageInput::Regular : core::PackageInput::NotRegular;
    if (input.reference == core::PackageInput::Regular)
        readReferenceFile(corvanePathFromPosix(refFile), input.referenceLines);
    return input;
}

std::string shownName(std::string path) {
    for (std::size_t at = path.find('\n'); at != std::string::npos; at = path.find('\n', at + 2))
        path.replace(at, 1, "\\n");
    return path;
}

std::string problemText(const core::Problem& problem, const UpdateRequest& request,
                        const std::string& refName) {
    const std::string& package = request.packages[problem.package];
    const std::string refFile = package + "/" + refName;
    const std::string removalList = package + "/" + removalListName();
    const std::string installed = request.installed + "/" + problem.path;
    switch (problem.kind) {
    case core::Problem::ReferenceNotRegular:
        return "update: " + refFile + ": not a regular file (a reference file is one)";
    case core::Problem::LeavesTree:
        return "update: " + refFile + ": the entry " + problem.entry + " leaves its tree";
    case core::Problem::PackageLink:
        return "update: " + package + "/" + problem.path + " is a link: the entry " +
               problem.entry + " of " + refFile + " would pass through it";
    case core::Problem::Missing:
        return "update: " + package + " does not match its reference file " + refFile + ": " +
               problem.entry + " is missing";
    case core::Problem::Unlistable:
        return "update: " + package + (problem.path.empty() ? "" : "/" + problem.path) +
               ": cannot be read: " + problem.what;
    case core::Problem::NameNotKept:
        return "update: " + package + "/" + shownName(problem.path) + ": a name with a " +
               problem.what + " cannot be updated";
    case core::Problem::InstalledLink:
        return "update: " + installed + " is a link that leads to no directory: the entry " +
               problem.entry + " of " + package + " cannot be installed below it";
    case core::Problem::FileInTheWay:
        return "update: " + installed + ": a file is in the way of the directory " + problem.entry +
               " of " + package;
    case core::Problem::DirectoryInTheWay:
        return "update: " + installed + ": a directory is in the way of the file " + problem.entry +
               " of " + package + " (Win32 error 183: already exists)";
    case core::Problem::RemovalNotRegular:
        return "update: " + removalList + ": not a regular file (a removal list is one)";
    case core::Problem::RemovalListed:
        return "update: " + refFile + " lists the removal list " + problem.path +
               ", which is never installed";
    case core::Problem::RemovalLeavesTree:
        return "update: " + removalList + ": the entry " + problem.entry + " leaves its tree";
    case core::Problem::RemovalBrought:
        return "update: " + removalList + " removes " + installed + ", which " +
               request.packages[problem.other] + " brings (" + problem.entry +
               "): an update does not remove what it installs";
    case core::Problem::RemovalNotEmpty:
        if (!problem.what.empty())
            return "update: " + installed + "/, which " + removalList +
                   " removes, cannot be read: " + problem.what;
        return "update: " + installed + "/, which " + removalList +
               " removes, is not empty once the listed entries are gone: it holds " +
               request.installed + "/" + problem.entry;
    case core::Problem::RemovalKind:
        return "update: " + installed + " is " + problem.what + ", but " + removalList +
               " lists it as a " + (problem.what == "a directory" ? "file" : "directory");
    case core::Problem::RemovalBackup:
        return "update: " + request.installed + "/" + problem.entry +
               (problem.what == "exists" ? " exists" : ", which the update brings,") +
               " where the backup of the removed file " + installed + " goes";
    }
    return "update: " + package + ": " + problem.path;
}

/* The packages' files are moved into the staging tree, which a rename does only within one
   file system. */
void checkFileSystems(const UpdateRequest& request, std::vector<std::string>& problems) {
    std::string staging = request.staging;
    struct stat st;
    while (lstat(staging.c_str(), &st) != 0 && staging != "/")
        staging = staging.substr(0, std::max<std::size_t>(1, staging.rfind('/')));
    for (const std::string& package : request.packages) {
        struct stat pst;
        if (stat(package.c_str(), &pst) == 0 && pst.st_dev != st.st_dev)
            problems.push_back("update: " + package + " and the staging directory " +
                               request.staging +
                               " are on different file systems: the files are moved, so both "
                               "must be on one (Win32 error 17: not the same device)");
    }
}

/* What the file systems would refuse the road, said before anything moves: a backup name
   longer than a name may be, a staged file that cannot be read (for its copy), a package
   directory that its files cannot be moved out of, or a reference file that cannot be made
   in its package (neither with --keep-packages, which copies the package). */
void checkFileSystemLimits(const UpdateRequest& request, const std::string& refName,
                           const core::RemovalSettings& settings, UpdatePlan& plan) {
    if (settings.rollback) {
        std::map<std::string, long> longest; // a directory's longest name, asked once
        const std::string root = (fs::path(request.installed) / "").string();
        const auto check = [&](const std::string& path) {
            const std::string file = root + path;
            const std::string::size_type slash = file.rfind('/');
            const std::string backup = file.substr(slash + 1) + settings.extension;
            const auto known = longest.emplace(file.substr(0, slash), 0);
            if (known.second)
                known.first->second = pathconf(known.first->first.c_str(), _PC_NAME_MAX);
            const long most = known.first->second;
            if (most > 0 && backup.size() > static_cast<std::size_t>(most))
                plan.problems.push_back("update: " + file + ": the name of its backup would be " +
                                        std::to_string(backup.size()) +
                                        " bytes long, more than the " + std::to_string(most) +
                                        " of a name there (" + shownName(backup) + ")");
        };
        for (const std::string& path : plan.replaced)
            check(path);
        for (const std::string& path : plan.removed)
            check(path);
    }
    std::set<std::string> directories;
    // Root reads every file: the look is for a user who may not.
    const bool root = geteuid() == 0;
    std::string last; // a directory's files follow one another: each is added once
    for (const auto& [path, package] : plan.stagedOrigins) {
        const std::string file = request.packages[package] + "/" + path;
        if (!root && access(file.c_str(), R_OK) != 0 && errno != ENOENT)
            plan.problems.push_back("update: " + file +
                                    ": cannot be read: " + std::strerror(errno));
        const std::string::size_type slash = file.rfind('/');
        if (file.compare(0, slash, last) != 0) {
            last.assign(file, 0, slash);
            directories.insert(last);
        }
    }
    if (request.keepPackages)
        return;
    for (const std::string& package : request.packages) {
        struct stat st;
        if (lstat((package + "/" + refName).c_str(), &st) == 0 ||
            access(package.c_str(), W_OK | X_OK) == 0)
            continue;
        plan.problems.push_back("update: " + package + ": no reference file " + refName +
                                ", and it cannot be made there: " + std::strerror(errno) +
                                " (--keep-packages copies the package instead)");
        directories.erase(package); // one line for it
    }
    for (const std::string& directory : directories)
        if (access(directory.c_str(), W_OK | X_OK) != 0 && errno != ENOENT)
            plan.problems.push_back(
                "update: " + directory + ": its files cannot be moved out of it: " +
                std::strerror(errno) + " (--keep-packages copies the package instead)");
}

} // namespace

UpdatePlan planUpdate(const UpdateRequest& request, const std::string& refName,
                      const core::RemovalSettings& settings) {
    UpdatePlan plan;
    // Copies of the packages (--keep-packages) are made beside the staging directory.
    if (!request.keepPackages)
        checkFileSystems(request, plan.problems);
    std::vector<PosixTree> trees;
    trees.reserve(request.packages.size());
    for (const std::string& package : request.packages)
        trees.emplace_back(package);
    std::vector<core::PackageInput> inputs;
    plan.removalLists.resize(request.packages.size());
    for (std::size_t i = 0; i < request.packages.size(); ++i)
        inputs.push_back(
            packageInput(request.packages[i], trees[i], refName, plan.removalLists[i]));
    core::Plan planned = core::planUpdate(inputs, PosixTree(request.installed), settings);
    for (const core::Problem& problem : planned.problems) {
        if (plan.problems.size() == kMaxProblems) {
            plan.problems.push_back("update: and " +
                                    std::to_string(planned.problems.size() - kMaxProblems) +
                                    " more problems");
            break;
        }
        plan.problems.push_back(problemText(problem, request, refName));
    }
    // Moved, not copied: a path of a million-file update is held once.
    plan.replaced = std::move(planned.replaced);
    plan.added = std::move(planned.added);
    plan.created = std::move(planned.created);
    plan.packageEntries = std::move(planned.packageEntries);
    plan.stagedFiles = planned.stagedFiles;
    plan.stagedOrigins = std::move(planned.stagedOrigins);
    plan.removed = std::move(planned.removed);
    plan.removedDirectories = std::move(planned.removedDirectories);
    for (const auto& [path, package] : planned.notThere)
        plan.warnings.push_back("update: warning: " + request.installed + "/" + path + " (in " +
                                request.packages[package] + "/" + removalListName() +
                                ") is not there: nothing to remove");
    checkFileSystemLimits(request, refName, settings, plan);
    return plan;
}

} // namespace corvane_host
