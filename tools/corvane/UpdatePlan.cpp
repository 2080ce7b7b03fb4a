/* The checks of corvane update before anything moves, and the plan of what it will do. */
#include "UpdatePlan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace corvane_host {

namespace {

/* One entry of a package: a relative POSIX path; an empty directory is a directory entry. */
struct Entry {
    // Has no leading or trailing '/': a directory is told by the flag alone, and the code joins
    // the path to a root with "/".
    std::string path;
    bool directory = false;
};

/* At most this many problems are listed: the first ones say enough. */
constexpr std::size_t kMaxProblems = 20;

// Splits at '/' and drops empty levels: "/a//b/" gives "a" and "b", while "" and "/" give an empty
// list. "." and ".." stay in the list for the caller to judge.
std::vector<std::string> levelsOf(const std::string& path) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            levels.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return levels;
}

// Serves for one run: m_plan fills up step by step, and m_package must name the package at hand
// before packageEntries or checkInstalled is called, as both read it. Problems are gathered rather
// than thrown, so one run can name several.
class Planner {
  public:
    Planner(const UpdateRequest& request, const std::string& refName)
        : m_request(request), m_refName(refName) {}

    UpdatePlan run() {
        checkFileSystems();
        std::map<std::string, bool> staged; // path -> directory entry
        for (const std::string& package : m_request.packages) {
            m_package = package;
            const std::vector<Entry> entries = packageEntries();
            m_plan.packageEntries.push_back(entries.size());
            for (const Entry& entry : entries) {
                checkInstalled(entry);
                // A later package overrides an earlier one at the same path: a file in two
                // packages counts in both packageEntries but once in stagedFiles.
                staged[entry.path] = entry.directory;
            }
        }
        // Comes last because it also adds the closing line on the problems past the limit; one
        // found after it would be missing from that count.
        planChanges(staged);
        return m_plan;
    }

  private:
    void problem(const std::string& text) {
        if (m_plan.problems.size() < kMaxProblems)
            m_plan.problems.push_back(text);
        else
            ++m_moreProblems;
    }

    /* The packages' files are moved into the staging tree, which a rename does only within
       one file system. */
    void checkFileSystems() {
        std::string staging = m_request.staging;
        struct stat st;
        // The staging directory may not exist yet, so its nearest existing parent stands for it:
        // with only /a there, /a/b/c is tried, then /a/b, then /a. The lower bound of 1 shortens
        // "/a" to "/" and not to nothing.
        while (lstat(staging.c_str(), &st) != 0 && staging != "/")
            staging = staging.substr(0, std::max<std::size_t>(1, staging.rfind('/')));
        for (const std::string& package : m_request.packages) {
            struct stat pst;
            // A package that stat cannot reach is passed over here; listDirectory names it when it
            // fails to open it.
            if (stat(package.c_str(), &pst) == 0 && pst.st_dev != st.st_dev)
                problem("update: " + package + " and the staging directory " + m_request.staging +
                        " are on different file systems: the files are moved, so both must "
                        "be on one (Win32 error 17: not the same device)");
        }
    }

    // A reference file alone decides what the package holds; files it does not name stay out of
    // the plan. If something else bears its name, even a link, the package yields no entries
    // instead of falling back to the listing.
    std::vector<Entry> packageEntries() {
        const std::string refFile = m_package + "/" + m_refName;
        struct stat st;
        if (lstat(refFile.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                problem("update: " + refFile + ": not a regular file (a reference file is one)");
                return std::vector<Entry>();
            }
            return referenceEntries(refFile);
        }
        std::vector<Entry> entries;
        listDirectory("", entries);
        return entries;
    }

    /* The entries of a reference file, each checked against the package. */
    std::vector<Entry> referenceEntries(const std::string& refFile) {
        std::vector<Entry> entries;
        // Just the first missing entry is named, so that a package unlike its reference file does
        // not use up the problem list. Missing entries stay in the result and are still checked
        // against the installed tree.
        bool missingNamed = false;
        for (const std::string& line : readReferenceEntries(refFile)) {
            if (line.empty())
                continue;
            Entry entry;
            // Read from the line itself, since levelsOf drops the trailing separator:
            // "\bin\tools\" is the directory bin/tools, "\bin\app" the file bin/app.
            entry.directory = line.back() == '\\';
            std::string path = line;
            std::replace(path.begin(), path.end(), '\\', '/');
            const std::vector<std::string> levels = levelsOf(path);
            path.clear();
            // An entry must begin with a backslash and have at least one level. Every "." or ".."
            // is refused, even in "\a\..\b", which would end up inside the tree.
            bool leaves = levels.empty() || line[0] != '\\';
            for (const std::string& level : levels) {
                leaves = leaves || level == ".." || level == ".";
                // Rebuilt from the levels so that one file has one spelling: "\a\\b" becomes
                // "a/b", the key under which run() merges packages.
                path += (path.empty() ? "" : "/") + level;
            }
            if (leaves) {
                problem("update: " + refFile + ": the entry " + line + " leaves its tree");
                continue;
            }
            entry.path = path;
            // Must come before the lstat of the whole path below, which would follow a link in any
            // level but the last.
            const std::string link = linkOnTheWay(m_package, path);
            if (!link.empty()) {
                problem("update: " + link + " is a link: the entry " + path + " of " + refFile +
                        " would pass through it");
                continue;
            }
            struct stat st;
            if (!missingNamed && lstat((m_package + "/" + path).c_str(), &st) != 0) {
                problem("update: " + m_package + " does not match its reference file " + refFile +
                        ": " + path + (entry.directory ? "/" : "") + " is missing");
                missingNamed = true;
            }
            entries.push_back(entry);
        }
        return entries;
    }

    /* The listing the library makes of a package without a reference file: files (and
       links, as files) and empty directories, links never followed. */
    void listDirectory(const std::string& relative, std::vector<Entry>& entries) {
        const std::string directory = m_package + (relative.empty() ? "" : "/" + relative);
        DIR* dir = opendir(directory.c_str());
        if (dir == nullptr) {
            problem("update: " + directory + ": cannot be read: " + std::strerror(errno));
            return;
        }
        std::vector<std::string> names;
        while (const dirent* item = readdir(dir))
            if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
                names.push_back(item->d_name);
        // Closed before the recursion, so one directory is open at a time however deep the tree
        // is.
        closedir(dir);
        std::sort(names.begin(), names.end());
        // A directory with content needs no entry, as the paths below it imply it; the package
        // root has no relative path to list.
        if (names.empty() && !relative.empty())
            entries.push_back({relative, true});
        for (const std::string& name : names) {
            const std::string path = relative.empty() ? name : relative + "/" + name;
            if (relative.empty() && name == m_refName)
                continue;
            if (name.find('\\') != std::string::npos || name.find('\n') != std::string::npos) {
                std::string shown = path;
                for (std::size_t at = shown.find('\n'); at != std::string::npos;
                     at = shown.find('\n', at + 2))
                    shown.replace(at, 1, "\\n");
                problem("update: " + m_package + "/" + shown + ": a name with a " +
                        (name.find('\\') != std::string::npos ? "backslash" : "line feed") +
                        " cannot be updated");
                continue;
            }
            struct stat st;
            // As lstat does not follow links, a link to a directory becomes a file entry and is
            // not descended into.
            if (lstat((directory + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                listDirectory(path, entries);
            else
                entries.push_back({path, false});
        }
    }

    /* The first level of root/path, short of its last, that is a symbolic link; empty when
       none is (a missing level ends the search: what follows will be created). */
    static std::string linkOnTheWay(const std::string& root, const std::string& path) {
        const std::vector<std::string> levels = levelsOf(path);
        std::string at = root;
        // For "a/b/c" this tests root/a and then root/a/b. Going from the top down matters: each
        // lstat relies on the levels above it having been found not to be links.
        for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
            at += "/" + levels[i];
            struct stat st;
            if (lstat(at.c_str(), &st) != 0)
                break;
            if (S_ISLNK(st.st_mode))
                return at;
        }
        return std::string();
    }

    /* A link on the way in the installed tree, or an entry of the other kind in the way. */
    void checkInstalled(const Entry& entry) {
        const std::string& installed = m_request.installed;
        const std::vector<std::string> levels = levelsOf(entry.path);
        std::string at = installed;
        std::string relative;
        for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
            at += "/" + levels[i];
            relative += (relative.empty() ? "" : "/") + levels[i];
            struct stat st;
            // Nothing exists below a missing level, so nothing can be in the way of the entry.
            if (lstat(at.c_str(), &st) != 0)
                return;
            // Tested before S_ISDIR, which is false for a link too and would report it as a file
            // in the way.
            if (S_ISLNK(st.st_mode)) {
                problem("update: " + at + " is a link: the entry " + entry.path + " of " +
                        m_package + " would pass through it");
                return;
            }
            if (!S_ISDIR(st.st_mode)) {
                problem("update: " + at + ": a file is in the way of the directory " + relative +
                        " of " + m_package);
                return;
            }
        }
        struct stat st;
        const std::string target = installed + "/" + entry.path;
        if (lstat(target.c_str(), &st) != 0)
            return;
        // File over file and directory over directory pass. A link at the target counts as a file:
        // it may be replaced by one, but blocks a directory.
        if (!entry.directory && S_ISDIR(st.st_mode))
            problem("update: " + target + ": a directory is in the way of the file " + entry.path +
                    " of " + m_package + " (Win32 error 183: already exists)");
        else if (entry.directory && !S_ISDIR(st.st_mode))
            problem("update: " + target + ": a file is in the way of the directory " + entry.path +
                    " of " + m_package);
    }

    // Sorts the merged entries into the plan's lists. With only "a" installed, the file a/b/c puts
    // "a/b" into created and "a/b/c" into added. The set keeps a directory shared by many files
    // from being listed twice.
    void planChanges(const std::map<std::string, bool>& staged) {
        std::set<std::string> created;
        for (const auto& [path, directory] : staged) {
            const std::vector<std::string> levels = levelsOf(path);
            std::string relative;
            for (std::size_t i = 0; i < levels.size(); ++i) {
                relative += (relative.empty() ? "" : "/") + levels[i];
                // The last level of a file entry is the file itself, not a directory to create.
                if (i + 1 == levels.size() && !directory)
                    break;
                struct stat st;
                if (lstat((m_request.installed + "/" + relative).c_str(), &st) != 0)
                    created.insert(relative);
            }
            if (directory)
                continue;
            ++m_plan.stagedFiles;
            struct stat st;
            if (lstat((m_request.installed + "/" + path).c_str(), &st) == 0)
                m_plan.replaced.push_back(path);
            else
                m_plan.added.push_back(path);
        }
        // The set's order puts a parent before what lies in it, "a" before "a/b".
        m_plan.created.assign(created.begin(), created.end());
        // Added directly, since problem() would merely count it once the list is full: 25 problems
        // give 20 lines and then "and 5 more problems".
        if (m_moreProblems > 0)
            m_plan.problems.push_back("update: and " + std::to_string(m_moreProblems) +
                                      " more problems");
    }

    // Held by reference: the request must outlive the planner, as it does within the single
    // expression of planUpdate.
    const UpdateRequest& m_request;
    const std::string m_refName;
    std::string m_package;
    UpdatePlan m_plan;
    std::size_t m_moreProblems = 0;
};

} // namespace

UpdatePlan planUpdate(const UpdateRequest& request, const std::string& refName) {
    return Planner(request, refName).run();
}

} // namespace corvane_host
