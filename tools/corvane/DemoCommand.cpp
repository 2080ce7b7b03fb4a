/* corvane demo: a small installed tree, two packages, one update committed, one rolled back. */
#include "Host.h"

#include "Corvane.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

// Missing parent directories are made first, so a tree can be written in any order. A file already
// at the path is emptied before the new bytes go in.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The flush brings a write error, such as a full disk, to light here, where it can still be
    // thrown; the stream's destructor would drop it.
    if (!out.flush())
        throw std::runtime_error("demo: cannot write " + path.string());
}

/* The first line of a file that says something (not a "#!" line), short enough for one line
   of the listing. */
std::string firstLine(const std::string& bytes) {
    std::string text = bytes;
    // The "#!" line goes only when another line follows it: "#!/bin/sh\necho 'tool 1.0'\n" is
    // listed as "echo 'tool 1.0'", and a lone "#!/bin/sh" stays as it is.
    if (text.compare(0, 2, "#!") == 0 && text.find('\n') != std::string::npos)
        text = text.substr(text.find('\n') + 1);
    std::string line = text.substr(0, text.find('\n'));
    // 37 bytes and the three dots make 40, so a cut line is as long as the longest uncut one.
    if (line.size() > 40)
        line = line.substr(0, 37) + "...";
    return line;
}

// A text that fills the column or overruns it still gets one space, so two columns never run
// together. With a width of 30, "share/locale/fr/tool.msg" (24 bytes) gets six spaces.
std::string column(const std::string& text, std::size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

/* A directory that holds something is implied by what it holds, as in a reference file. */
bool impliedDirectory(const TreeSnapshot& tree, const std::string& path) {
    if (path.empty() || path.back() != '/')
        return false;
    // The map is sorted and whatever lies in a directory begins with the directory's own path, so
    // the first key after it settles the question. After update 1 "var/" is followed by "var/log/"
    // and is implied; "var/log/" is followed by nothing that begins with it, so it is listed as an
    // empty directory.
    const auto next = tree.upper_bound(path);
    return next != tree.end() && next->first.compare(0, path.size(), path) == 0;
}

void printTree(const TreeSnapshot& tree) {
    for (const auto& [path, bytes] : tree)
        if (!impliedDirectory(tree, path))
            std::cout << "  " << column(path, 30) << firstLine(bytes) << '\n';
}

/* Prints the differences; returns their number. */
std::size_t printChanges(const TreeSnapshot& before, const TreeSnapshot& after) {
    // Two passes: the first goes through after and finds what is new or changed, the second goes
    // through before and finds what is gone. A file that became a directory has two different keys
    // ("lib/plugins" and "lib/plugins/"), so it shows as a removal and an addition, not as a
    // change.
    std::size_t changes = 0;
    for (const auto& [path, bytes] : after) {
        const auto old = before.find(path);
        if (impliedDirectory(after, path))
            continue;
        if (old == before.end())
            std::cout << "  new      " << column(path, 30) << firstLine(bytes) << '\n';
        else if (old->second != bytes)
            std::cout << "  changed  " << column(path, 30) << firstLine(bytes) << '\n';
        else
            continue;
        // Reached only by entries that printed a line: implied directories and unchanged files
        // have left the round by then, so 0 means that the paths and bytes of both trees agree,
        // apart from implied directories.
        ++changes;
    }
    for (const auto& [path, bytes] : before)
        if (after.find(path) == after.end() && !impliedDirectory(before, path)) {
            std::cout << "  removed  " << path << '\n';
            ++changes;
        }
    return changes;
}

// Gives the absolute path of a directory for the demo's trees: a new temporary one without an
// argument, otherwise the one named, made if it is missing. One that exists must be an empty
// directory, so the demo does not mix its files with the user's.
std::string demoDirectory(const std::vector<std::string>& args) {
    if (args.size() > 1)
        throw UsageError("demo: one DIR at most (see 'corvane demo --help')");
    std::error_code error;
    if (args.empty()) {
        // An empty TMPDIR counts as unset; otherwise the pattern would begin at the root
        // directory.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-demo-XXXXXX";
        // mkdtemp replaces the six X in place, so it needs a writable copy that ends with a null
        // byte; the name it made is read back from the same buffer.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            throw std::runtime_error("demo: cannot make a temporary directory from " + pattern +
                                     ": " + std::strerror(errno));
        return absolutePosixPath(buffer.data());
    }
    // A directory whose name begins with a dash can still be given as "./-name".
    if (!args[0].empty() && args[0][0] == '-')
        throw UsageError("demo: unknown option '" + args[0] + "' (see 'corvane demo --help')");
    const std::string dir = absolutePosixPath(args[0]);
    // symlink_status looks at the link and not at its target, so a symbolic link is refused as
    // "not a directory" even when it leads to one.
    if (fs::exists(fs::symlink_status(dir, error))) {
        if (!fs::is_directory(fs::symlink_status(dir, error)))
            throw UsageError("demo: " + args[0] + ": not a directory");
        if (!fs::is_empty(dir, error))
            throw UsageError("demo: " + args[0] + ": not empty");
    }
    // Missing parents are made too, and a directory that is already there is no error.
    fs::create_directories(dir, error);
    if (error)
        throw UsageError("demo: " + args[0] + ": " + error.message());
    return dir;
}

void printCommand(const UpdateRequest& request) {
    std::cout << "  $ corvane update --installed " << request.installed << " --staging "
              << request.staging;
    for (const std::string& package : request.packages)
        std::cout << ' ' << package;
    std::cout << '\n';
}

/* What the library says of itself, for the demo's first lines. */
struct LibraryFacts {
    std::string version;
    std::string refName;
    bool rollback = false;
};
LibraryFacts libraryFacts() {
    LibraryFacts facts;
    // The buffers start zeroed, so an export that writes nothing leaves an empty text and not
    // stray bytes.
    char version[CORVANE_VERSION_CAPACITY] = {0};
    getVersionDll(version);
    facts.version = version;
    std::vector<char> refName(CORVANE_TEXT_CAPACITY, '\0');
    getRefName(refName.data());
    facts.refName = refName.data();
    int rollback = 0;
    getRollbackAvailable(&rollback);
    facts.rollback = rollback != 0;
    closeCorvane();
    return facts;
}

/* Version 1.0 of a small tool and two updates of it. lib/plugins is a file in 1.0; version
   1.2 makes it a directory, which is what makes the second update fail. */
void writeDemoTrees(const fs::path& installed, const fs::path& package1, const fs::path& package2,
                    const std::string& refName) {
    writeFile(installed / "bin" / "tool.sh", "#!/bin/sh\necho 'tool 1.0'\n");
    writeFile(installed / "etc" / "tool.conf", "colour = blue\n");
    writeFile(installed / "share" / "doc" / "README.txt", "Tool 1.0, the demo tool.\n");
    writeFile(installed / "lib" / "plugins", "builtin plugins only\n");
    // Update 1.1 comes without a reference file: the library lists the package to make one.
    writeFile(package1 / "bin" / "tool.sh", "#!/bin/sh\necho 'tool 1.1'\n");
    writeFile(package1 / "share" / "doc" / "NEWS.txt", "1.1: French messages, a log dir.\n");
    writeFile(package1 / "share" / "locale" / "fr" / "tool.msg", "bonjour\n");
    // A directory without files, so that the first update also has an empty directory to bring; it
    // appears in the list of changes under its own name.
    fs::create_directories(package1 / "var" / "log");
    // Update 1.2 carries its own reference file (CR LF lines, entries from the package root).
    writeFile(package2 / "bin" / "tool.sh", "#!/bin/sh\necho 'tool 1.2'\n");
    writeFile(package2 / "etc" / "tool.conf", "colour = green\n");
    writeFile(package2 / "lib" / "plugins" / "extra.plugin", "extra plugin\n");
    // The name comes from the library, so the file is called what the library says reference files
    // are called. The entry that clashes with the installed file stands last, after two plain
    // replacements.
    writeFile(package2 / refName,
              "\\bin\\tool.sh\r\n\\etc\\tool.conf\r\n\\lib\\plugins\\extra.plugin\r\n");
}

/* The first update: it succeeds and is committed. True when it ended as described. */
bool runFirstUpdate(const fs::path& dir, const fs::path& installed, const fs::path& package,
                    const TreeSnapshot& start, TreeSnapshot& after) {
    std::cout << "\nUpdate 1: the package update-1.1, without a reference file.\n";
    // The staging directory lies beside the installed tree and the packages, because
    // checkUpdateRequest refuses a tree inside another.
    const UpdateRequest first = checkUpdateRequest(installed.string(), (dir / "staging-1").string(),
                                                   {package.string()}, true);
    printCommand(first);
    std::cout.flush();
    const int status = runUpdateRoad(first, std::cout);
    // Handed back to runDemo, which gives it to the second update as the state that a rollback
    // must restore.
    after = snapshotTree(installed.string());
    std::cout << "Exit status " << status << ". What changed in the installed tree:\n";
    printChanges(start, after);
    std::error_code error;
    const bool cleaned = !fs::exists(first.staging, error) &&
                         !fs::exists(stagingReferenceFile(first.staging), error);
    bool backupsLeft = false;
    // A backup is recognised by its last extension alone. Directory paths end with "/" and have no
    // extension, so only files and links can match.
    for (const auto& [path, bytes] : after)
        if (path.size() > 4 && fs::path(path).extension() == backupExtension())
            backupsLeft = true;
    if (cleaned && !backupsLeft)
        std::cout << "The backups, the staging directory and its reference file are gone.\n";
    return status == ExitOk && cleaned && !backupsLeft;
}

/* The second update: its copy fails part-way and is rolled back. */
bool runSecondUpdate(const fs::path& dir, const fs::path& installed, const fs::path& package,
                     const TreeSnapshot& before) {
    std::cout << "\nUpdate 2: the package update-1.2, with its own reference file. It brings\n"
                 "lib/plugins/extra.plugin, but lib/plugins is a file in the installed tree,\n"
                 "so the copy fails part-way and is rolled back. (corvane update would refuse\n"
                 "it before anything moves; the demo skips that check to show the rollback.)\n";
    // A staging directory of its own: the path has to be free, and this one does not depend on
    // what update 1 left behind.
    UpdateRequest second = checkUpdateRequest(installed.string(), (dir / "staging-2").string(),
                                              {package.string()}, true);
    // With the check on, the clash at lib/plugins would be refused before anything moved, and
    // there would be no rollback to show.
    second.precheck = false;
    printCommand(second);
    std::cout.flush();
    const int status = runUpdateRoad(second, std::cout);
    const TreeSnapshot after = snapshotTree(installed.string());
    std::cout << "Exit status " << status << ". What changed in the installed tree:\n";
    // Compared with the tree as update 1 left it, not with version 1.0. Snapshots hold paths, file
    // bytes and link targets, so a difference in modes or times would not be seen.
    const std::size_t changes = printChanges(before, after);
    if (changes == 0)
        std::cout << "  nothing: it is byte for byte as before update 2; the files copied\n"
                     "  before the failure were put back from their backups.\n";
    // The rollback gives the package its files back when it can; otherwise they stay staged.
    std::error_code error;
    // This only chooses the words printed below; where the package's files ended up does not
    // affect the result.
    const bool staged = fs::exists(second.staging, error);
    if (staged)
        std::cout << "The files of update-1.2 wait in " << second.staging << ".\n";
    else
        std::cout << "The files of update-1.2 are back in " << package.string()
                  << ", so the same update can run again.\n";
    // Here failure is the expected end: ExitOk would mean that the update went through, and a
    // changed tree that the rollback was not complete. Either one makes the demo itself fail.
    return status == ExitFailed && changes == 0;
}

} // namespace

int runDemo(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << demoHelp;
        return ExitOk;
    }
    const fs::path dir = demoDirectory(args);
    const fs::path installed = dir / "installed";
    const fs::path package1 = dir / "packages" / "update-1.1";
    const fs::path package2 = dir / "packages" / "update-1.2";
    // Asked before the trees are written, because the second package's reference file needs the
    // name the library gives.
    const LibraryFacts facts = libraryFacts();
    writeDemoTrees(installed, package1, package2, facts.refName);

    std::cout << "Corvane demo in " << dir.string() << "\n"
              << "Library " << facts.version << " in " << libraryDirectory()
              << "; reference files are named " << facts.refName << "; backups end with "
              << backupExtension() << "; rollback is " << (facts.rollback ? "on" : "OFF") << "\n\n";
    const TreeSnapshot start = snapshotTree(installed.string());
    std::cout << "The installed tree " << installed.string() << ":\n";
    printTree(start);
    TreeSnapshot afterFirst;
    // Both results are stored before they are combined, so the second update runs and prints its
    // part even when the first did not end as described.
    const bool first = runFirstUpdate(dir, installed, package1, start, afterFirst);
    const bool second = runSecondUpdate(dir, installed, package2, afterFirst);

    // The log's name is asked for while the library is still open; closeCorvane comes after the
    // last question to it.
    const std::string log = logFileName();
    std::cout << "\nThe library's log: " << (log.empty() ? "(none configured)" : log) << '\n';
    closeCorvane();
    if (!(first && second))
        std::cout << "The demo did not end as described: see the log.\n";
    return first && second ? ExitOk : ExitFailed;
}

} // namespace corvane_host
