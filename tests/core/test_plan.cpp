/* The plan (core/Plan.h) against fake trees: what it replaces, adds and creates, and each rule
   that refuses an update, the installed tree's own directory links among them. */
#include <gtest/gtest.h>

#include "Plan.h"

#include <map>
#include <string>
#include <vector>

namespace {

using core::Problem;
using core::TreeView;

/* A tree in memory: relative path to kind, and a link's target (a path of the same tree). */
class FakeTree : public TreeView {
  public:
    // Each of the three builders returns the tree, so that calls can be chained.
    FakeTree& file(const std::string& path) { return add(path, File); }
    FakeTree& directory(const std::string& path) { return add(path, Directory); }
    // Each link gets its target here, and the lookups with at() rely on that: a Link entry without
    // one would throw.
    FakeTree& link(const std::string& path, const std::string& target) {
        m_targets[path] = target;
        return add(path, Link);
    }

    // A link in last place is reported as Link, while links before it are followed: with share
    // leading to srv/share, "share/old.txt" is looked up as "srv/share/old.txt".
    Kind kind(const std::string& relative) const override {
        const std::string resolved = resolveLevels(relative);
        const auto found = m_entries.find(resolved);
        return found == m_entries.end() ? Missing : found->second;
    }
    // Follows the last level too, unlike kind. A target that has no entry gives false, and so does
    // a circle of links, which the limit of eight rounds brings to an end.
    bool leadsToDirectory(const std::string& relative) const override {
        std::string at = resolveLevels(relative);
        for (int hops = 0; hops < 8; ++hops) {
            const auto found = m_entries.find(at);
            if (found == m_entries.end() || found->second != Link)
                return found != m_entries.end() && found->second == Directory;
            at = m_targets.at(at);
        }
        return false;
    }
    bool list(const std::string& relative, std::vector<std::string>& names,
              std::string& why) const override {
        // The root has no entry of its own, so kind("") would be Missing; the empty path is
        // therefore let through without asking.
        if (!relative.empty() && kind(relative) != Directory) {
            why = "Not a directory";
            return false;
        }
        const std::string prefix = relative.empty() ? "" : relative + "/";
        // Keeps the direct children: under "share/", the path "share/old.txt" gives "old.txt",
        // while "share/doc/new.txt" has a further slash and is passed over. The map is sorted, so
        // the names come in path order.
        for (const auto& [path, kind] : m_entries)
            if (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size() &&
                path.find('/', prefix.size()) == std::string::npos)
                names.push_back(path.substr(prefix.size()));
        return true;
    }

  private:
    // Adds the directories above the entry as well: "new/dir/n.txt" also brings "new" and
    // "new/dir". A level that has an entry already keeps it, so a link or file set earlier is not
    // turned into a directory.
    FakeTree& add(const std::string& path, Kind kind) {
        m_entries[path] = kind;
        for (std::string::size_type at = path.find('/'); at != std::string::npos;
             at = path.find('/', at + 1))
            if (m_entries.count(path.substr(0, at)) == 0)
                m_entries[path.substr(0, at)] = Directory;
        return *this;
    }
    /* Links among the directory levels are followed, the last level not: lstat. */
    std::string resolveLevels(const std::string& relative) const {
        // Holds the path resolved so far. A link's target replaces it whole, since targets are
        // paths from the root of the tree and not from the link's directory.
        std::string done;
        std::string::size_type start = 0;
        for (;;) {
            const std::string::size_type slash = relative.find('/', start);
            // At the last level slash is npos, and substr cuts the oversized length down to what
            // is left.
            const std::string level = relative.substr(start, slash - start);
            done += (done.empty() ? "" : "/") + level;
            // Returning before the link lookup is what leaves the last level unfollowed.
            if (slash == std::string::npos)
                return done;
            // The limit ends the loop when links lead to one another in a circle.
            for (int hops = 0; hops < 8 && m_entries.count(done) != 0 && m_entries.at(done) == Link;
                 ++hops)
                done = m_targets.at(done);
            start = slash + 1;
        }
    }

    std::map<std::string, Kind> m_entries;
    std::map<std::string, std::string> m_targets;
};

// The input keeps a pointer to the tree, so the tree must outlive it.
core::PackageInput withReference(const FakeTree& tree, std::vector<std::string> lines) {
    core::PackageInput input;
    input.name = "pkg";
    input.tree = &tree;
    input.reference = core::PackageInput::Regular;
    input.referenceName = "FILEREF.TXT";
    input.referenceLines = std::move(lines);
    return input;
}

// A package without a reference file: the kind of the reference keeps its default, but the name is
// set, so that a listing can leave out a file of that name.
core::PackageInput listed(const FakeTree& tree) {
    core::PackageInput input;
    input.name = "pkg";
    input.tree = &tree;
    input.referenceName = "FILEREF.TXT";
    return input;
}

// Turns each problem into one line: kind, path and entry, then the detail if there is one. An
// empty path leaves two spaces in a row, as in "LeavesTree  b.txt", and an empty entry without a
// detail leaves a space at the end.
std::vector<std::string> kinds(const core::Plan& plan) {
    // Indexed by the problem's kind, so the names must stand in the order of the enumeration, and
    // a new kind needs its name here.
    static const char* const names[] = {
        "ReferenceNotRegular", "LeavesTree",        "PackageLink",   "Missing",
        "Unlistable",          "NameNotKept",       "InstalledLink", "FileInTheWay",
        "DirectoryInTheWay",   "RemovalNotRegular", "RemovalListed", "RemovalLeavesTree",
        "RemovalBrought",      "RemovalNotEmpty",   "RemovalKind",   "RemovalBackup"};
    std::vector<std::string> out;
    for (const Problem& problem : plan.problems)
        out.push_back(std::string(names[problem.kind]) + " " + problem.path + " " + problem.entry +
                      (problem.what.empty() ? "" : " " + problem.what));
    return out;
}

TEST(Plan, ReplacesAddsAndCreatesWhatThePackagesBring) {
    FakeTree installed;
    installed.file("a.txt").file("keep.txt").directory("sub");
    FakeTree p1, p2;
    p1.file("a.txt").file("new/dir/n.txt").directory("empty");
    p2.file("a.txt").file("sub/c.txt");
    const core::Plan plan =
        core::planUpdate({withReference(p1, {"\\a.txt", "\\new\\dir\\n.txt", "\\empty\\"}),
                          withReference(p2, {"\\a.txt", "\\sub\\c.txt"})},
                         installed);
    EXPECT_EQ(kinds(plan), std::vector<std::string>());
    // Both packages bring a.txt, yet it is replaced once.
    EXPECT_EQ(plan.replaced, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(plan.added, (std::vector<std::string>{"new/dir/n.txt", "sub/c.txt"}));
    // The levels above n.txt are created although no line names them; sub is there already and is
    // not.
    EXPECT_EQ(plan.created, (std::vector<std::string>{"empty", "new", "new/dir"}));
    // Counts the entries each package names, empty directories included: a.txt, n.txt and empty
    // make 3.
    EXPECT_EQ(plan.packageEntries, (std::vector<std::size_t>{3, 2}));
    // Four file entries are named, but the two a.txt share one staged file, which leaves 3.
    EXPECT_EQ(plan.stagedFiles, 3u);
}

// The library's rule, the one kept: an administrator's older directory link is part of the
// installed tree; what the update installs below it lands where it points.
TEST(Plan, FollowsTheInstalledTreesOwnDirectoryLinks) {
    FakeTree installed;
    installed.directory("srv/share").file("srv/share/old.txt").link("share", "srv/share");
    FakeTree package;
    package.file("share/old.txt").file("share/doc/new.txt");
    const core::Plan plan = core::planUpdate(
        {withReference(package, {"\\share\\old.txt", "\\share\\doc\\new.txt"})}, installed);
    EXPECT_EQ(kinds(plan), std::vector<std::string>());
    // The plan keeps the path as the package names it, share/old.txt, and not the place the link
    // leads to. The link counts as a directory that exists, so share is not among those created.
    EXPECT_EQ(plan.replaced, std::vector<std::string>{"share/old.txt"});
    EXPECT_EQ(plan.added, std::vector<std::string>{"share/doc/new.txt"});
    EXPECT_EQ(plan.created, std::vector<std::string>{"share/doc"});
}

// The trees are held by value, so the pointer that a package input takes to one stays good while
// the list of cases is unchanged.
struct Refusal {
    const char* name;
    FakeTree installed;
    FakeTree package;
    std::vector<std::string> lines; // empty: the package has no reference file
    std::vector<std::string> problems;
};

TEST(Plan, RefusesWhatTheLibraryCouldNotDo) {
    std::vector<Refusal> cases;
    // Of the four lines just a.txt passes. The others climb out with "..", lack the leading
    // backslash, or carry a drive letter.
    cases.push_back(
        {"an entry that leaves its tree",
         {},
         FakeTree().file("a.txt"),
         {"\\a.txt", "\\..\\outside.txt", "b.txt", "\\C:\\x"},
         {"LeavesTree  \\..\\outside.txt", "LeavesTree  b.txt", "LeavesTree  \\C:\\x"}});
    // The fake tree would find passwd through the link. The refusal is for the link itself: a
    // package's directory links are not followed, unlike those of the installed tree.
    cases.push_back({"a link on the way in the package",
                     {},
                     FakeTree().link("lnk", "elsewhere").file("elsewhere/passwd"),
                     {"\\lnk\\passwd"},
                     {"PackageLink lnk lnk/passwd"}});
    // Both b.txt and the directory c are missing, and one problem is expected, for the first of
    // them.
    cases.push_back({"a package that lacks its entries: the first is named",
                     {},
                     FakeTree().file("a.txt"),
                     {"\\a.txt", "\\b.txt", "\\c\\"},
                     {"Missing  b.txt"}});
    // The target has no entry, so leadsToDirectory answers false, as it does in the next case,
    // where the target is a file.
    cases.push_back({"an installed link that leads nowhere",
                     FakeTree().link("lib", "gone"),
                     FakeTree().file("lib/a.so"),
                     {"\\lib\\a.so"},
                     {"InstalledLink lib lib/a.so"}});
    cases.push_back({"an installed link to a file",
                     FakeTree().file("real").link("lib", "real"),
                     FakeTree().file("lib/a.so"),
                     {"\\lib\\a.so"},
                     {"InstalledLink lib lib/a.so"}});
    // In the package keep.txt is a directory, because adding keep.txt/x made it one; in the
    // installed tree it is a file.
    cases.push_back({"a file in the way of a directory",
                     FakeTree().file("keep.txt"),
                     FakeTree().file("keep.txt/x"),
                     {"\\keep.txt\\x"},
                     {"FileInTheWay keep.txt keep.txt"}});
    cases.push_back({"a directory in the way of a file",
                     FakeTree().directory("lib/plugins"),
                     FakeTree().file("lib/plugins"),
                     {"\\lib\\plugins"},
                     {"DirectoryInTheWay lib/plugins lib/plugins"}});
    // The trailing backslash marks the line as a directory, so this conflict shows even though
    // nothing is to be placed inside it.
    cases.push_back({"a file where an empty directory comes",
                     FakeTree().file("var"),
                     FakeTree().directory("var"),
                     {"\\var\\"},
                     {"FileInTheWay var var"}});
    // A reference file has one entry to a line with backslashes between the levels, so neither
    // name could be read back from it. With no lines given the package is listed, and the
    // reference file itself raises no problem.
    cases.push_back({"names a reference file cannot keep",
                     {},
                     FakeTree().file("FILEREF.TXT").file("a\\b").file("two\nlines").file("ok"),
                     {},
                     {"NameNotKept a\\b  backslash", "NameNotKept two\nlines  line feed"}});
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // No lines stands for no reference file here, so a case cannot express a reference file
        // that is empty.
        const core::PackageInput input =
            c.lines.empty() ? listed(c.package) : withReference(c.package, c.lines);
        EXPECT_EQ(kinds(core::planUpdate({input}, c.installed)), c.problems);
    }
}

TEST(Plan, APackageWithoutAReferenceFileIsListedAsTheLibraryListsIt) {
    FakeTree package;
    package.file("FILEREF.TXT").file("b.txt").link("lnk", "b.txt").directory("empty");
    package.file("d/e.txt").directory("d/f");
    const core::Plan plan = core::planUpdate({listed(package)}, FakeTree());
    EXPECT_EQ(kinds(plan), std::vector<std::string>());
    // A link as the last level is added like a file, though a link on the way to an entry is
    // refused. The reference file is left out.
    EXPECT_EQ(plan.added, (std::vector<std::string>{"b.txt", "d/e.txt", "lnk"}));
    EXPECT_EQ(plan.created, (std::vector<std::string>{"d", "d/f", "empty"}));
    // Three files and the two empty directories d/f and empty make 5. The directory d is created
    // but not counted, as d/e.txt already implies it.
    EXPECT_EQ(plan.packageEntries, std::vector<std::size_t>{5});
}

/* A package with a reference file and a removal list. */
core::PackageInput withRemovals(const FakeTree& tree, std::vector<std::string> lines,
                                std::vector<std::string> removals) {
    // Both lists use the same form of line: a leading backslash, and a trailing one for a
    // directory.
    core::PackageInput input = withReference(tree, std::move(lines));
    input.removal = core::PackageInput::Regular;
    input.removalName = "REMOVED.TXT";
    input.removalLines = std::move(removals);
    return input;
}

// One line for each listed entry that was not found: its path, then the index of the package that
// listed it, counted from 0.
std::vector<std::string> notThere(const core::Plan& plan) {
    std::vector<std::string> out;
    for (const auto& [path, package] : plan.notThere)
        out.push_back(path + " " + std::to_string(package));
    return out;
}

TEST(PlanRemovals, RemovesTheListedFilesAndTheDirectoriesTheyEmpty) {
    FakeTree installed;
    installed.file("bin/tool").file("bin/old-tool").link("lib/libold.so", "libold.so.1");
    installed.file("lib/libold.so.1").file("share/doc/old/README").directory("share/doc/old/img");
    installed.file("share/doc/keep.txt").link("srv", "data").file("data/old.dat");
    FakeTree p1, p2;
    p1.file("bin/tool");
    // The directory old can go because README and img, all that it holds, are listed too. The
    // empty line in the list is passed over without a problem or a warning.
    const core::Plan plan = core::planUpdate(
        {withRemovals(p1, {"\\bin\\tool"},
                      {"\\bin\\old-tool", "\\lib\\libold.so", "\\share\\doc\\old\\README",
                       "\\share\\doc\\old\\img\\", "", "\\share\\doc\\old\\"}),
         withRemovals(p2, {},
                      {"\\lib\\libold.so.1", "\\gone.txt", "\\gone\\", "\\srv\\old.dat",
                       "\\bin\\tool\\x.txt"})},
        installed);
    EXPECT_EQ(kinds(plan), std::vector<std::string>());
    // A link is removed as the link; an older directory link of the tree is followed.
    EXPECT_EQ(plan.removed,
              (std::vector<std::string>{"bin/old-tool", "lib/libold.so", "lib/libold.so.1",
                                        "share/doc/old/README", "srv/old.dat"}));
    // The directory share/doc is not listed and stays, with keep.txt in it. The lists name img
    // before old, but the plan gives them in path order.
    EXPECT_EQ(plan.removedDirectories,
              (std::vector<std::string>{"share/doc/old", "share/doc/old/img"}));
    // What is not there is only a warning, named with the package whose list names it.
    EXPECT_EQ(notThere(plan),
              (std::vector<std::string>{"bin/tool/x.txt 1", "gone/ 1", "gone.txt 1"}));
    EXPECT_EQ(plan.replaced, std::vector<std::string>{"bin/tool"});
}

// The removal lines, the problems they must cause, and whether backups are asked for.
struct RemovalRefusal {
    const char* name;
    std::vector<std::string> removals;
    std::vector<std::string> problems;
    bool rollback;
};

// Every case runs against the same installed tree and the same package, which brings new.txt,
// new/x and c.txt.BAK, so the removal list and the rollback setting alone make the difference.
TEST(PlanRemovals, RefusesWhatCannotBeRemovedWhole) {
    FakeTree installed;
    installed.file("a.txt").file("b.txt").file("b.txt.BAK").file("c.txt").file("doc/old.txt");
    installed.file("doc/mine.txt").directory("doc/sub").link("lnk", "doc");
    FakeTree package;
    package.file("new.txt").file("new/x").file("c.txt.BAK");
    // The problems are expected in path order, not in the order of the list. For a directory that
    // is not emptied, the first entry left is named: mine.txt, or once that is listed too, sub
    // with a slash for a directory. The name lnk leads to a directory, but the link itself
    // decides, so a trailing backslash does not fit it. The last case repeats the two backup
    // conflicts with rollback off, and neither counts.
    const RemovalRefusal cases[] = {
        {"entries that leave the tree",
         {"\\..\\etc\\passwd", "a.txt"},
         {"RemovalLeavesTree  \\..\\etc\\passwd", "RemovalLeavesTree  a.txt"},
         true},
        {"what a package brings, and a directory it brings something into",
         {"\\new.txt", "\\new\\"},
         {"RemovalBrought new new/x", "RemovalBrought new.txt new.txt"},
         true},
        {"a directory that holds an entry that is not listed: the first is named",
         {"\\doc\\old.txt", "\\doc\\"},
         {"RemovalNotEmpty doc doc/mine.txt"},
         true},
        {"a directory that holds a directory that is not listed",
         {"\\doc\\old.txt", "\\doc\\mine.txt", "\\doc\\"},
         {"RemovalNotEmpty doc doc/sub/"},
         true},
        {"entries of the other kind",
         {"\\doc", "\\a.txt\\", "\\lnk\\"},
         {"RemovalKind a.txt  a file", "RemovalKind doc  a directory", "RemovalKind lnk  a link"},
         true},
        {"a backup name that is taken, or that the update brings",
         {"\\b.txt", "\\c.txt"},
         {"RemovalBackup b.txt b.txt.BAK exists",
          "RemovalBackup c.txt c.txt.BAK brought by the update"},
         true},
        {"without ROLLBACK no backup is made", {"\\b.txt", "\\c.txt"}, {}, false},
    };
    for (const RemovalRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        core::RemovalSettings settings;
        settings.rollback = c.rollback;
        const core::Plan plan = core::planUpdate(
            {withRemovals(package, {"\\new.txt", "\\new\\x", "\\c.txt.BAK"}, c.removals)},
            installed, settings);
        EXPECT_EQ(kinds(plan), c.problems);
        // Nothing refused is planned for removal.
        for (const std::string& problem : kinds(plan))
            for (const std::string& removed : plan.removed)
                EXPECT_EQ(problem.find(" " + removed + " "), std::string::npos) << removed;
    }
}

// Covers the three ways a removal list can meet the plan: left out of a listing, refused when a
// reference file names it, and refused when it is not a regular file.
TEST(PlanRemovals, TheRemovalListIsNeverInstalled) {
    FakeTree package;
    package.file("REMOVED.TXT").file("a.txt").file("FILEREF.TXT");
    core::PackageInput input = listed(package);
    input.removal = core::PackageInput::Regular;
    input.removalName = "REMOVED.TXT";
    // A listing leaves it out, as it leaves out the reference file.
    EXPECT_EQ(core::planUpdate({input}, FakeTree()).added, std::vector<std::string>{"a.txt"});
    // A reference file that names it is refused.
    EXPECT_EQ(kinds(core::planUpdate({withRemovals(package, {"\\a.txt", "\\REMOVED.TXT"}, {})},
                                     FakeTree())),
              std::vector<std::string>{"RemovalListed REMOVED.TXT "});
    // The same input as in the first check, with the kind alone changed, so the kind is enough for
    // the refusal.
    input.removal = core::PackageInput::NotRegular;
    EXPECT_EQ(kinds(core::planUpdate({input}, FakeTree())),
              std::vector<std::string>{"RemovalNotRegular REMOVED.TXT "});
}

} // namespace
