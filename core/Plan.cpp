/*
 * Works out what an update would do to the installed tree, and what stands in its way, by looking
 * at the trees and changing nothing. The entries of each package, from its reference lines or from
 * a listing of its tree, are checked against the installed tree and merged into one map by path,
 * where a later package wins. From the finished map come the files added and replaced and the
 * directories created; then the removal lists are held against the same map. A problem is recorded
 * in the plan and the work goes on, so one run reports the problems of several packages together.
 */
#include "Plan.h"

#include "EntryPath.h"

#include <algorithm>
#include <map>
#include <set>

namespace core {

namespace {

struct Entry {
    std::string path; // relative, "/"-separated
    bool directory = false;
};

/* An entry of the staging tree once every package is in, with what the installed tree holds
   at its path (looked at once, when the entry is checked). */
struct Staged {
    bool directory = false;
    TreeView::Kind installed = TreeView::Missing;
    std::size_t origin = 0; // the package it comes from: the last that brings it
};
// The order of the keys matters: broughtAt() finds what lies below a directory by searching this
// map for a prefix.
typedef std::map<std::string, Staged> StagedEntries;

// Both separators split, and empty levels vanish: "a//b\c/" gives a, b, c.
std::vector<std::string> levelsOf(const std::string& path) {
    std::vector<std::string> levels;
    std::string level;
    for (const char c : path) {
        if (c == '/' || c == '\\') {
            if (!level.empty())
                levels.push_back(level);
            level.clear();
        } else {
            level += c;
        }
    }
    if (!level.empty())
        levels.push_back(level);
    return levels;
}

// The first count levels, or the whole path when count is larger: a, b, c with 2 gives "a/b". The
// callers use it to walk down a path one level at a time.
std::string joined(const std::vector<std::string>& levels, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count && i < levels.size(); ++i)
        path += (path.empty() ? "" : "/") + levels[i];
    return path;
}

/* A reference file's line as an entry; false when it leaves its tree. The root the library
   joins it to is never empty, so any name stands for it. */
bool entryOfLine(const std::string& line, Entry& entry) {
    // A closing backslash marks a directory: "docs\" is the directory "docs", "docs" a file. It is
    // cut off before the check, and a line of one backslash has no level left and is refused.
    entry.directory = !line.empty() && line.back() == '\\';
    const std::string text = entry.directory ? line.substr(0, line.size() - 1) : line;
    if (!entryStaysInRoot("root", text, entry.directory) || levelsOf(text).empty())
        return false;
    // Rebuilding the path from its levels gives "a\b" and "a//b" the one key "a/b", so that the
    // maps and the comparisons with names see them as the same entry.
    entry.path = joined(levelsOf(text), levelsOf(text).size());
    return true;
}

// Holds the state of one planning. m_index is the package at work: package() and problem() read
// it, so each loop over packages or listed entries sets it before calling anything that may
// report. The packages and the installed tree are held by reference and have to outlive the
// object.
class Planner {
  public:
    Planner(const std::vector<PackageInput>& packages, const TreeView& installed)
        : m_packages(packages), m_installed(installed) {}

    Plan run(const RemovalSettings& settings) {
        StagedEntries staged;
        for (m_index = 0; m_index < m_packages.size(); ++m_index) {
            const std::vector<Entry> entries = packageEntries();
            // Counted before the merge, so a path that two packages bring counts in both.
            m_plan.packageEntries.push_back(entries.size());
            // Assigning replaces what an earlier package put there: when packages 0 and 1 both
            // bring "bin/a", one entry is left, with origin 1. checkInstalled() runs inside this
            // loop, so its problems are charged to the package being read.
            for (const Entry& entry : entries)
                staged[entry.path] = {entry.directory, checkInstalled(entry), m_index};
        }
        // Both planning steps need the map complete: a removal listed by the first package may
        // name a path that the last one brings.
        planChanges(staged);
        for (const auto& [path, entry] : staged)
            if (!entry.directory)
                m_plan.stagedOrigins.push_back({path, entry.origin});
        planRemovals(staged, settings);
        // A member is not moved out by a plain return; the explicit move spares a copy of the
        // lists and leaves the planner good for one run.
        return std::move(m_plan);
    }

  private:
    const PackageInput& package() const { return m_packages[m_index]; }

    void problem(Problem::Kind kind, const std::string& path, const std::string& entry = "",
                 const std::string& what = "") {
        m_plan.problems.push_back({kind, m_index, path, entry, what});
    }

    std::vector<Entry> packageEntries() {
        std::vector<Entry> entries;
        switch (package().reference) {
        // The package adds no entries then, but its place in packageEntries is still filled, with
        // 0, so that the counts stay in step with the packages.
        case PackageInput::NotRegular:
            problem(Problem::ReferenceNotRegular, package().referenceName);
            break;
        case PackageInput::Regular:
            entries = referenceEntries();
            break;
        default:
            listDirectory("", entries);
            break;
        }
        return entries;
    }

    /* The entries of a reference file, each checked against the package; the first missing
       one is named. */
    std::vector<Entry> referenceEntries() {
        std::vector<Entry> entries;
        bool missingNamed = false;
        for (const std::string& line : package().referenceLines) {
            if (line.empty())
                continue;
            Entry entry;
            if (!entryOfLine(line, entry)) {
                problem(Problem::LeavesTree, std::string(), line);
                continue;
            }
            // The removal list is an instruction to the update and not part of what it installs,
            // so a reference file may not list it as an entry.
            if (package().removal != PackageInput::NoReference &&
                entry.path == package().removalName) {
                problem(Problem::RemovalListed, entry.path);
                continue;
            }
            // Asked before the look at the entry itself, so that a path that runs through a link
            // is reported as that and not as missing.
            const std::string link = linkOnTheWay(*package().tree, entry.path);
            if (!link.empty()) {
                problem(Problem::PackageLink, link, entry.path);
                continue;
            }
            // Once one missing entry is named, the flag also spares the look at the later ones.
            // The missing entry still joins the list, so the rest of the plan is made as if it
            // were there.
            if (!missingNamed && package().tree->kind(entry.path) == TreeView::Missing) {
                problem(Problem::Missing, std::string(), entry.path + (entry.directory ? "/" : ""));
                missingNamed = true;
            }
            entries.push_back(entry);
        }
        return entries;
    }

    /* The listing the library makes of a package without a reference file: files (and links,
       as files) and empty directories, links never followed, in the order of the bytes. */
    void listDirectory(const std::string& relative, std::vector<Entry>& entries) {
        std::vector<std::string> names;
        std::string why;
        if (!package().tree->list(relative, names, why)) {
            problem(Problem::Unlistable, relative, std::string(), why);
            return;
        }
        // Sorted here so that the result does not depend on the order in which the tree lists its
        // names.
        std::sort(names.begin(), names.end());
        // A directory with something in it needs no entry of its own, as the paths below it imply
        // it. The root is left out: an empty package has no entries.
        if (names.empty() && !relative.empty())
            entries.push_back({relative, true});
        for (const std::string& name : names) {
            const std::string path = relative.empty() ? name : relative + "/" + name;
            // These names are special at the top of the package only; a file of the same name in a
            // subdirectory is listed like its neighbours.
            if (relative.empty() &&
                (name == package().referenceName ||
                 (package().removal != PackageInput::NoReference &&
                  name == package().removalName) ||
                 std::find(package().unlistedNames.begin(), package().unlistedNames.end(), name) !=
                     package().unlistedNames.end()))
                continue;
            // A line of a reference file could not carry such a name: a backslash would be read as
            // a separator, and a line feed would end the line. A name with both is reported for
            // its backslash.
            if (name.find('\\') != std::string::npos || name.find('\n') != std::string::npos) {
                problem(Problem::NameNotKept, path, std::string(),
                        name.find('\\') != std::string::npos ? "backslash" : "line feed");
                continue;
            }
            if (package().tree->kind(path) == TreeView::Directory)
                listDirectory(path, entries);
            else
                entries.push_back({path, false});
        }
    }

    /* The first directory level of path that is a link; empty when none is (a missing level
       ends the search: what follows will be created). */
    static std::string linkOnTheWay(const TreeView& tree, const std::string& path) {
        const std::vector<std::string> levels = levelsOf(path);
        // Stops short of the last level: for "a/b/c" it looks at "a" and "a/b". The entry itself
        // may be a link.
        for (std::size_t i = 1; i < levels.size(); ++i) {
            const std::string at = joined(levels, i);
            const TreeView::Kind kind = tree.kind(at);
            if (kind == TreeView::Missing)
                break;
            if (kind == TreeView::Link)
                return at;
        }
        return std::string();
    }

    /* A level of the installed tree on the entry's way that is no directory (an older link to
       a directory is one), or an entry of the other kind in the way. Returns what the
       installed tree holds at the entry's path (Missing below a level that is missing). */
    TreeView::Kind checkInstalled(const Entry& entry) {
        const std::vector<std::string> levels = levelsOf(entry.path);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            const std::string at = joined(levels, i);
            const TreeView::Kind kind = m_installed.kind(at);
            // Nothing can stand in the way below a missing level, so the walk ends without a
            // problem.
            if (kind == TreeView::Missing)
                return TreeView::Missing;
            // An older link that leads to a directory passes as a level; the walk goes on through
            // it.
            if (kind == TreeView::Link && !m_installed.leadsToDirectory(at)) {
                problem(Problem::InstalledLink, at, entry.path);
                return TreeView::Missing;
            }
            if (kind != TreeView::Directory && kind != TreeView::Link) {
                problem(Problem::FileInTheWay, at, at);
                return TreeView::Missing;
            }
        }
        const TreeView::Kind kind = m_installed.kind(entry.path);
        // A file may replace a file or a link of either sort, but not a directory. A directory
        // entry is content with a directory or a link that leads to one; an installed file "data"
        // under a directory entry "data" is a problem. The kind found is returned in either case.
        if (!entry.directory && kind == TreeView::Directory)
            problem(Problem::DirectoryInTheWay, entry.path, entry.path);
        else if (entry.directory && kind != TreeView::Missing && kind != TreeView::Directory &&
                 !(kind == TreeView::Link && m_installed.leadsToDirectory(entry.path)))
            problem(Problem::FileInTheWay, entry.path, entry.path);
        return kind;
    }

    void planChanges(const StagedEntries& staged) {
        // Many files share their parent directories; the set keeps each once, and puts "a" before
        // "a/b", so that parents come ahead of what they hold.
        std::set<std::string> created;
        for (const auto& [path, entry] : staged) {
            const std::vector<std::string> levels = levelsOf(path);
            // The number of levels that have to be directories: for a file "a/b/c" it is 2, "a"
            // and "a/b"; for a directory entry of that path it is 3.
            const std::size_t last = entry.directory ? levels.size() : levels.size() - 1;
            for (std::size_t i = 1; i < last; ++i)
                if (m_installed.kind(joined(levels, i)) == TreeView::Missing)
                    created.insert(joined(levels, i));
            // The deepest of those levels is handled apart: for a directory entry it is the entry
            // itself, whose kind checkInstalled() already found, and for a file it is the parent,
            // looked up here. A file at the top has last 0 and needs no directory.
            if (last >= 1 && (last < levels.size() ? m_installed.kind(joined(levels, last))
                                                   : entry.installed) == TreeView::Missing)
                created.insert(joined(levels, last));
            if (entry.directory)
                continue;
            ++m_plan.stagedFiles;
            if (entry.installed != TreeView::Missing)
                m_plan.replaced.push_back(path);
            else
                m_plan.added.push_back(path);
        }
        m_plan.created.assign(created.begin(), created.end());
    }

    /* ---- The removals ---------------------------------------------------------------- */

    struct Listed {
        bool directory = false;
        std::size_t package = 0;
    };

    /* Each removal list's entries, a later package's listing of a path winning. */
    std::map<std::string, Listed> listedRemovals() {
        std::map<std::string, Listed> listed;
        for (m_index = 0; m_index < m_packages.size(); ++m_index) {
            if (package().removal == PackageInput::NotRegular)
                problem(Problem::RemovalNotRegular, package().removalName);
            if (package().removal != PackageInput::Regular)
                continue;
            for (const std::string& line : package().removalLines) {
                if (line.empty())
                    continue;
                Entry entry;
                if (!entryOfLine(line, entry)) {
                    problem(Problem::RemovalLeavesTree, std::string(), line);
                    continue;
                }
                // The last listing decides the kind as well as the package: "old" from package 0
                // and "old\" from package 1 leave one entry, a directory charged to package 1.
                listed[entry.path] = {entry.directory, m_index};
            }
        }
        return listed;
    }

    /* What the installed tree holds at path, as the copy reaches it: a level on the way that
       is no directory (nor an older link to one) leaves nothing there. */
    TreeView::Kind installedKind(const std::string& path) const {
        // Unlike checkInstalled(), this walk records no problem: a path that cannot be reached
        // simply has nothing to remove.
        const std::vector<std::string> levels = levelsOf(path);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            const std::string at = joined(levels, i);
            const TreeView::Kind kind = m_installed.kind(at);
            if (kind != TreeView::Directory &&
                !(kind == TreeView::Link && m_installed.leadsToDirectory(at)))
                return TreeView::Missing;
        }
        return m_installed.kind(path);
    }

    /* The entry of the update at path or below it, if any. */
    static const std::string* broughtAt(const StagedEntries& staged, const std::string& path) {
        const auto at = staged.find(path);
        if (at != staged.end())
            return &at->first;
        // The added "/" keeps neighbours out: with "lib-old/a", "lib/x" and "lib2/y" staged, the
        // search for "lib/" lands on "lib/x". Without "lib/x" it would land on "lib2/y", which the
        // comparison of the prefix refuses. The pointer is to a key of the map and lives as long
        // as that entry.
        const auto below = staged.lower_bound(path + "/");
        if (below != staged.end() && below->first.compare(0, path.size() + 1, path + "/") == 0)
            return &below->first;
        return nullptr;
    }

    void planRemovals(const StagedEntries& staged, const RemovalSettings& settings) {
        std::set<std::string> files, directories;
        // Kept in a member because emptyOnceGone() looks up there which package listed a
        // directory.
        m_listed = listedRemovals();
        for (const auto& [path, listed] : m_listed) {
            // listedRemovals() leaves m_index past the last package, so it is set again for each
            // entry before a problem can be recorded.
            m_index = listed.package;
            if (const std::string* brought = broughtAt(staged, path)) {
                // Filled in directly, since problem() has no argument for the package that brings
                // the entry.
                m_plan.problems.push_back({Problem::RemovalBrought, m_index, path, *brought,
                                           std::string(), staged.at(*brought).origin});
                continue;
            }
            const TreeView::Kind kind = installedKind(path);
            // An entry that is already gone is noted and does not count as a problem.
            if (kind == TreeView::Missing) {
                m_plan.notThere.push_back({path + (listed.directory ? "/" : ""), m_index});
            } else if (listed.directory && kind != TreeView::Directory) {
                problem(Problem::RemovalKind, path, std::string(),
                        kind == TreeView::Link ? "a link" : "a file");
            } else if (!listed.directory && kind == TreeView::Directory) {
                problem(Problem::RemovalKind, path, std::string(), "a directory");
            } else if (listed.directory) {
                directories.insert(path);
            } else if (settings.rollback &&
                       installedKind(path + settings.extension) != TreeView::Missing) {
                problem(Problem::RemovalBackup, path, path + settings.extension, "exists");
            } else if (settings.rollback && staged.count(path + settings.extension) != 0) {
                problem(Problem::RemovalBackup, path, path + settings.extension,
                        "brought by the update");
            } else {
                files.insert(path);
            }
        }
        // Decided after the loop, when both sets are complete: "old" sorts before "old/x", so
        // during the loop it would look as if "old/x" stayed.
        std::map<std::string, bool> empty;
        for (const std::string& directory : directories)
            if (emptyOnceGone(directory, files, directories, empty))
                m_plan.removedDirectories.push_back(directory);
        m_plan.removed.assign(files.begin(), files.end());
    }

    /* Whether a listed directory holds nothing once the listed entries below it are gone; the
       first entry that stays is named, once per directory. */
    bool emptyOnceGone(const std::string& directory, const std::set<std::string>& files,
                       const std::set<std::string>& directories,
                       std::map<std::string, bool>& known) {
        // A nested directory is reached twice, through its parent and from the loop in
        // planRemovals(). The stored answer saves the second listing and keeps its problem from
        // being recorded again.
        const auto done = known.find(directory);
        if (done != known.end())
            return done->second;
        std::vector<std::string> names;
        std::string why;
        // A directory that cannot be listed counts as not empty, and the reason goes into the
        // problem.
        bool empty = m_installed.list(directory, names, why);
        std::sort(names.begin(), names.end());
        std::string stays;
        for (const std::string& name : names) {
            const std::string path = directory + "/" + name;
            // Only entries that passed the checks are in this set, so a listed file refused for
            // its backup name counts as one that stays.
            if (files.count(path) != 0)
                continue;
            // A listed subdirectory goes only if it ends up empty too. With "old" and "old/sub"
            // listed but "old/sub/keep" not, "old/sub" is held by "old/sub/keep" and "old" in turn
            // by "old/sub/", which gives two problems, the inner one first.
            if (directories.count(path) != 0 && emptyOnceGone(path, files, directories, known))
                continue;
            empty = false;
            stays = path + (m_installed.kind(path) == TreeView::Directory ? "/" : "");
            break;
        }
        known[directory] = empty;
        if (!empty)
            m_plan.problems.push_back(
                {Problem::RemovalNotEmpty, m_listed[directory].package, directory, stays, why});
        return empty;
    }

    const std::vector<PackageInput>& m_packages;
    const TreeView& m_installed;
    std::size_t m_index = 0;
    std::map<std::string, Listed> m_listed;
    Plan m_plan;
};

} // namespace

Plan planUpdate(const std::vector<PackageInput>& packages, const TreeView& installed,
                const RemovalSettings& settings) {
    return Planner(packages, installed).run(settings);
}

} // namespace core
