/* The plan of an update, worked out before anything moves: a pure function from the packages
   (their reference files or listings), the staging tree and the installed tree to the entries
   and what the update does to each, and to the problems that refuse it. The trees are seen
   through TreeView, so that the rules run against a fake tree in the tests.

   The rules of entries and links, as the library applies them while it runs (EntryPath.h):
     - an entry stays in its tree: it starts with a separator and has no ".." or drive level,
       and no NUL (entryStaysInRoot);
     - a name with a backslash or a line feed cannot be kept in a reference file;
     - no directory level of a package's entry may be a link (the entry itself may be one, and
       is installed as the same link);
     - the installed tree's own directory links, older than the update, are followed, as a
       package manager treats them: what the update installs below such a link lands where it
       points (the link itself is never replaced); a level that is a link to anything but a
       directory, or to nothing, is in the way;
     - a file of a package where the installed tree has a directory is in the way, and the
       reverse; a link of the installed tree at a file entry's place is replaced like a file.

   A package's removal list (its lines in the reference file's format) names entries of the
   installed tree that the update removes (Removal.h). The rules: an entry stays in its tree;
   what a package of the update brings is not removed; a listed directory must be empty once
   its listed entries are gone, and must be a directory (a file or a link listed as one, or a
   directory listed as a file, is refused); with ROLLBACK on, the backup name of a removed file
   must be free and not brought by the update; an entry that is not there is a warning. The
   removal list itself is never installed, so a reference file that lists it is refused. */
#ifndef CORVANE_CORE_PLAN_H
#define CORVANE_CORE_PLAN_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace core {

/* A tree as the plan looks at it; paths are relative, levels separated by "/", "" the root. */
class TreeView {
  public:
    enum Kind { Missing, File, Directory, Link, Other };
    virtual ~TreeView() = default;
    /* The entry itself: links among its directory levels are followed, its last level not. */
    virtual Kind kind(const std::string& relative) const = 0;
    /* For a link: whether it leads to a directory (false for one that leads nowhere). */
    virtual bool leadsToDirectory(const std::string& relative) const = 0;
    /* The names in a directory (without "." and ".."), in any order; false when it cannot be
       read, with why in words. */
    virtual bool list(const std::string& relative, std::vector<std::string>& names,
                      std::string& why) const = 0;
};

/* One package: its name for the problems, its tree, and its reference file's lines when it
   has one (referenceState). */
struct PackageInput {
    enum Reference { NoReference, Regular, NotRegular };
    std::string name;
    const TreeView* tree = nullptr;
    Reference reference = NoReference;
    std::string referenceName; // the reference file's name, left out of a listing
    std::vector<std::string> referenceLines;
    /* The removal list, when the package has one (its name is left out of a listing too). */
    Reference removal = NoReference;
    std::string removalName;
    std::vector<std::string> removalLines;
    /* More names at the package's top that a listing leaves out (a manifest and its
       signatures, which the reference file made for the package does not list). */
    std::vector<std::string> unlistedNames;
};

/* What the removals depend on: the copy's ROLLBACK setting and backup extension. */
struct RemovalSettings {
    bool rollback = true;
    std::string extension = ".BAK";
};

struct Problem {
    enum Kind {
        ReferenceNotRegular, // the package's reference file
        LeavesTree,          // entry: the reference line
        PackageLink,         // path: the link's level in the package, entry
        Missing,             // entry (with a trailing "/" for a directory)
        Unlistable,          // path: the directory of the package; what: why
        NameNotKept,         // path: the entry; what: "backslash" or "line feed"
        InstalledLink,       // path: the installed level that leads nowhere or to no directory
        FileInTheWay,        // path: the installed level that is a file; entry: the directory
        DirectoryInTheWay,   // path: the installed entry; entry: the file
        RemovalNotRegular,   // the package's removal list
        RemovalListed,       // the package's reference file lists its removal list
        RemovalLeavesTree,   // entry: the removal list's line
        RemovalBrought,      // path: the removed entry; other: the package that brings it
        RemovalNotEmpty,     // path: the listed directory; entry: what it still holds
        RemovalKind,         // path: the listed entry; what: "a directory", "a file", "a link"
        RemovalBackup,       // path: the removed file; entry: its backup; what: "exists",
                             // "brought by the update"
    };
    Kind kind;
    std::size_t package = 0; // index in the packages
    std::string path;        // relative to the tree named by the kind
    std::string entry;
    std::string what;
    std::size_t other = 0; // RemovalBrought: the package that brings the entry
};

struct Plan {
    std::vector<Problem> problems;
    /* Relative paths, sorted: installed files replaced, files added, directories created. */
    std::vector<std::string> replaced;
    std::vector<std::string> added;
    std::vector<std::string> created;
    /* Entries of each package, and the file entries of the staging tree once all are in. */
    std::vector<std::size_t> packageEntries;
    std::size_t stagedFiles = 0;
    /* The file entries of the staging tree and the package each comes from (the last that
       brings it). */
    std::vector<std::pair<std::string, std::size_t>> stagedOrigins;
    /* Relative paths, sorted: installed files (and links) removed, directories removed; the
       listed entries that are not there (a directory with a trailing "/"), with the package
       whose list names them. */
    std::vector<std::string> removed;
    std::vector<std::string> removedDirectories;
    std::vector<std::pair<std::string, std::size_t>> notThere;
};

Plan planUpdate(const std::vector<PackageInput>& packages, const TreeView& installed,
                const RemovalSettings& settings = RemovalSettings());

} // namespace core

#endif
