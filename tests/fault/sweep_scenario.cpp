/*
 * Runs one step of an update repeatedly in forked children, one fault per run, and judges what is
 * left on disk. run() first makes a pass that injects nothing and yields the number of calls; each
 * chosen number then goes through runPoint(), which rebuilds the trees, lets the child hit the
 * fault, reads the trace and hands over to the sweep's own check. The scenario is held as Snapshot
 * maps from relative path to bytes, with DIRECTORY marking a directory. The same maps feed the
 * functions that write the trees and those that return Problems, so changing a map moves both
 * sides together.
 */
#include "sweep_scenario.h"

#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <iostream>
#include <set>

namespace {
// Appended to the whole name: the backup of a.txt is a.txt.BAK.
const std::string BACKUP = ".BAK";

// The last line gets its line end too, so {"\\b.txt"} becomes 8 bytes. Reference files are
// compared byte for byte, and a missing final line end counts as a difference.
std::string crlf(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The pointer leads into the snapshot passed in, so that snapshot must outlive it; do not pass a
// temporary. Null means no entry, which is not the same as an empty file.
const std::string* find(const Snapshot& snapshot, const std::string& key) {
    const auto it = snapshot.find(key);
    return it == snapshot.end() ? nullptr : &it->second;
}

// shared.txt is in both packages with different bytes, which lets the merged tree show whose
// version it holds. Directories have entries of their own because snapshot() reports them too.
const Snapshot& package1() {
    static const Snapshot files{{"shared.txt", "shared v1\n"},
                                {"only1.txt", "one\n"},
                                {"d1", DIRECTORY},
                                {"d1/f1.txt", "f1\n"},
                                {"empty1", DIRECTORY}};
    return files;
}
const Snapshot& package2() {
    static const Snapshot files{{"shared.txt", "shared v2\n"},
                                {"d2", DIRECTORY},
                                {"d2/d3", DIRECTORY},
                                {"d2/d3/f2.txt", "f2\n"},
                                {"e2", DIRECTORY}};
    return files;
}
// Not sorted, unlike mergedRefAfterP1(), which lists the same four entries. An empty directory is
// written with a trailing backslash.
const std::string& p1Ref() {
    static const std::string bytes =
        crlf({"\\shared.txt", "\\only1.txt", "\\d1\\f1.txt", "\\empty1\\"});
    return bytes;
}
} // namespace

std::string show(const Problems& problems) {
    std::string text;
    for (const std::string& problem : problems)
        text += "\n  " + problem;
    return text;
}

/* ---- The sweep driver ----------------------------------------------------------------- */

void UpdateSweep::setUpPoint(const Sweep& sweep) {
    // Starting from deleted trees keeps the remains of one point, such as a killed child's
    // temporary file, out of the next. The snapshots follow setUp(), so before() returns what the
    // step started from; it has the names in trees() and throws for others, aside included.
    removeTrees();
    sweep.setUp();
    m_before.clear();
    for (const std::string& name : trees())
        m_before[name] = snapshot(name);
    mark();
}

// An ASSERT here leaves just this function; run() learns of it from the failures it intercepts.
// calls is filled ahead of the first assertion so that run() can print the trace of a point that
// failed early.
void UpdateSweep::runPoint(const Sweep& sweep, const Fault& fault, const Snapshot& outsideBefore,
                           std::vector<TracedCall>& calls) {
    setUpPoint(sweep);
    ChildRun child([&](ChildRun& self) { sweep.body(self, fault); });
    StepReport report;
    const bool reported = child.next(report);
    // The trace can be read now because the child is either blocked in report() or has closed its
    // end of the pipe by ending.
    calls = trace();
    // Points into calls, which must stay unchanged until the check below has returned.
    const TracedCall* call = hit(calls, fault);
    // A killed child sends no report: next() sees the end of the stream instead. finish() has to
    // come before killedBySigkill(), since it collects the exit status.
    if (fault.mode == "kill") {
        ASSERT_FALSE(reported) << "the child was not killed";
        child.finish();
        ASSERT_TRUE(child.killedBySigkill());
        ASSERT_NE(call, nullptr);
        // The kill must be the last thing traced. back() needs a non-empty list, which the
        // non-null call above guarantees.
        ASSERT_EQ(calls.back().n, fault.at);
    } else {
        ASSERT_TRUE(reported) << "the child ended early";
        // A point past the end of the step would inject nothing and prove nothing, so a run that
        // makes fewer calls than the count pass fails here.
        ASSERT_EQ(report.injected, 1u) << "the step made fewer calls than without a fault";
        ASSERT_NE(call, nullptr);
        ASSERT_TRUE(call->injected);
    }
    // After a kill, report carries nothing from the child, so a check for that mode has to work
    // from the call and the disk.
    sweep.check(child, report, *call);
    EXPECT_EQ(outside(), outsideBefore);
    // For a kill the child was already reaped above, and a second finish() would return false.
    if (fault.mode != "kill") {
        EXPECT_TRUE(child.finish());
    }
}

void UpdateSweep::run(const Sweep& sweep, const std::string& error, const std::string& mode) {
    setUpPoint(sweep);
    // Taken after the set-up, which may itself write outside the trees (Corvane.ini, aside/). Each
    // point is compared with this one snapshot, so setUp() must produce the same files there each
    // time.
    const Snapshot outsideBefore = outside();
    unsigned long total = 0;
    {
        SCOPED_TRACE("run without a fault");
        // Calls are numbered from 1, so 0 matches none of them: the step is counted but not
        // disturbed.
        const Fault counting{0, error, mode};
        ChildRun child([&](ChildRun& self) { sweep.body(self, counting); });
        StepReport report;
        ASSERT_TRUE(child.next(report)) << "the child ended early";
        ASSERT_EQ(report.injected, 0u);
        total = report.counted;
        ASSERT_GT(total, 0u) << "no call counted on the trees";
        sweep.baseline(child, report);
        // An ASSERT inside baseline() returns from that function alone. This line turns it into
        // the end of the sweep, because the points would otherwise be measured against a bad
        // reference. Failures from earlier in the same test stop it as well.
        ASSERT_FALSE(HasFailure());
        EXPECT_TRUE(child.finish());
        EXPECT_EQ(outside(), outsideBefore);
    }

    // A sweep's own choose() replaces the sampling by error that points() does.
    const std::vector<unsigned long> chosen =
        sweep.choose ? sweep.choose(total) : points(total, error);
    for (const unsigned long n : chosen) {
        const Fault fault{n, error, mode};
        SCOPED_TRACE(describe(fault));
        ::testing::TestPartResultArray failures;
        // Declared outside the inner block so that the trace is still there once the interception
        // has ended.
        std::vector<TracedCall> calls;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            runPoint(sweep, fault, outsideBefore, calls);
        }
        // While intercepted, failures land in the array and not in the test result. With the
        // reporter gone they are raised again below, under their original file and line, and the
        // trace is added.
        if (failures.size() == 0)
            continue;
        for (int i = 0; i < failures.size(); ++i) {
            const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
            ADD_FAILURE_AT(failure.file_name() ? failure.file_name() : "?", failure.line_number())
                << failure.message();
        }
        std::string lines;
        for (const TracedCall& traced : calls)
            lines += "\n  " + traced.line;
        ADD_FAILURE() << "calls of the failing point:" << lines;
        // Being set is enough: an empty value also keeps the sweep going.
        if (std::getenv("CORVANE_SWEEP_KEEP_GOING") == nullptr)
            return;
    }
    // Reached after failures too when the sweep was told to keep going, so this line alone does
    // not mean that the points passed.
    std::cout << "[ sweep    ] " << (mode == "kill" ? mode : mode + " " + error) << ": " << total
              << " calls, " << chosen.size() << " points\n";
}

::testing::AssertionResult UpdateSweep::absorbed(const Records& records, const TracedCall& call,
                                                 bool sameOutcome) const {
    // Checked before the excuses below: a log record does not make up for missing work when the
    // step returned 0.
    if (!sameOutcome)
        return ::testing::AssertionFailure()
               << "result 0 although the step did not do all its work";
    if (namesFailingCall(records, call))
        return ::testing::AssertionSuccess();
    // A retry is the very next call, on the same paths; reads and writes are never retried
    // alone.
    const std::vector<TracedCall> calls = trace();
    // If call 7 failed, call 8 must carry the same paths in the same order, so both names of a
    // two-path call have to match. The function name may differ.
    for (const TracedCall& later : calls)
        if (later.n == call.n + 1 && later.paths == call.paths && call.function != "read" &&
            call.function != "write")
            return ::testing::AssertionSuccess();
    // Closing a temporary file is not excused, as that descriptor belongs to new content; such a
    // failure needs a record. The empty test protects paths[0].
    if (call.function == "close" && !call.paths.empty() && !isTemporary(call.paths[0]))
        return ::testing::AssertionSuccess();
    // Keeping the owner of a rewritten file is best effort: only root may give a file away.
    if (call.function == "chown")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "result 0 and no record names the failing call \"" << call.line << "\"";
}

/* ---- The scenario --------------------------------------------------------------------- */

const Snapshot& UpdateSweep::installed() {
    // Each replaced file has old bytes that differ from the new ones, so the content alone tells
    // which version is at a path.
    static const Snapshot files{{"a.txt", "old a\n"},
                                {"keep.txt", "keep\n"},
                                {"sub", DIRECTORY},
                                {"sub/b.txt", "old b\n"},
                                {"sub/keep2.txt", "keep 2\n"}};
    return files;
}

// Files only; the directories they need are in updateDirectories() and staged(). A partial copy of
// the new a.txt equals neither version and is therefore noticed.
const Snapshot& UpdateSweep::updateFiles() {
    static const Snapshot files{{"a.txt", "new a, longer than the old one\n"},
                                {"sub/b.txt", "new b\n"},
                                {"new.txt", "new\n"},
                                {"n1/n2/deep.txt", "deep\n"},
                                {"sub/n3/x.txt", "x\n"}};
    return files;
}

// Directories that installed() lacks, parents included. sub is left out because it already exists
// there.
const std::vector<std::string>& UpdateSweep::updateDirectories() {
    static const std::vector<std::string> directories{"e1", "e1/e2", "n1", "n1/n2", "sub/n3"};
    return directories;
}

// Unlike updateDirectories() this includes sub: stagingProblems() compares the whole staged tree
// and would report it as foreign otherwise.
const Snapshot& UpdateSweep::staged() {
    static const Snapshot files = [] {
        Snapshot content = updateFiles();
        for (const char* directory : {"sub", "n1", "n1/n2", "sub/n3", "e1", "e1/e2"})
            content[directory] = DIRECTORY;
        return content;
    }();
    return files;
}

Snapshot UpdateSweep::applied(bool rollback) {
    Snapshot content = installed();
    for (const auto& file : updateFiles()) {
        const std::string* old = find(installed(), file.first);
        // With rollback on, a.txt.BAK holds "old a\n" and sub/b.txt.BAK holds "old b\n". new.txt
        // replaces nothing and so has no backup.
        if (old != nullptr && rollback)
            content[file.first + BACKUP] = *old;
        content[file.first] = file.second;
    }
    for (const std::string& directory : updateDirectories())
        content[directory] = DIRECTORY;
    return content;
}

// Starts from installed(), so files new in the update, such as new.txt, are not expected after the
// rollback.
Snapshot UpdateSweep::restored(const Snapshot& inst) {
    Snapshot content = installed();
    // A replacement made with ROLLBACK off leaves nothing to restore.
    for (const auto& file : updateFiles()) {
        const std::string* before = find(installed(), file.first);
        const std::string* now = find(inst, file.first);
        const std::string* backup = find(inst, file.first + BACKUP);
        // An old file is expected back if its bytes are still in place or in its backup. If inst
        // holds the new a.txt and no a.txt.BAK, the rollback has no source for "old a\n" and a.txt
        // is expected to be absent.
        if (before != nullptr && (now == nullptr || *now != *before) &&
            (backup == nullptr || *backup != *before))
            content.erase(file.first);
    }
    return content;
}

// Corvane.ini and aside/ lie outside trees(), so outside() covers them and a step that alters
// either one fails the sweep.
void UpdateSweep::setUpUpdate(bool retry, bool rollback) {
    configure(retry, rollback);
    writeInstalled();
    writeStaged();
    writeAside();
}

// One pass is enough: the map is sorted, and sub comes before sub/b.txt. inst itself is made first
// because a.txt precedes the directories.
void UpdateSweep::writeInstalled() {
    makeDirs(path("inst"));
    for (const auto& entry : installed()) {
        if (entry.second == DIRECTORY)
            makeDirs(path("inst/" + entry.first));
        else
            writeFile(path("inst/" + entry.first), entry.second);
    }
}

// Creates refs/ as well, which createRewrite() relies on for made.txt.
void UpdateSweep::writeStaged() {
    for (const auto& entry : staged()) {
        if (entry.second == DIRECTORY)
            makeDirs(path("merged/" + entry.first));
    }
    for (const auto& entry : staged()) {
        if (entry.second != DIRECTORY)
            writeFile(path("merged/" + entry.first), entry.second);
    }
    makeDirs(path("refs"));
    for (const auto& entry : stagedRefs())
        writeFile(path("refs/" + entry.first), entry.second);
}

// refs/p2.txt is deliberately not written here, as p2 comes without a reference file;
// preparePackages() still passes its path.
void UpdateSweep::writePackages() {
    for (const auto* package : {&package1(), &package2()}) {
        // Comparing addresses works because package1() returns the same static object on each
        // call.
        const std::string root = package == &package1() ? "p1/" : "p2/";
        makeDirs(path(root));
        for (const auto& entry : *package)
            if (entry.second == DIRECTORY)
                makeDirs(path(root + entry.first));
        for (const auto& entry : *package)
            if (entry.second != DIRECTORY)
                writeFile(path(root + entry.first), entry.second);
    }
    makeDirs(path("refs"));
    writeFile(path("refs/p1.txt"), p1Ref());
}

// These names repeat those of the update in a directory that no export is given. A step that
// strays, for instance by deleting backups beyond inst, changes outside().
void UpdateSweep::writeAside() {
    makeDirs(path("aside/deep"));
    writeFile(path("aside/a.txt"), "aside a\n");
    writeFile(path("aside/a.txt.BAK"), "aside backup\n");
    writeFile(path("aside/deep/b.txt"), "aside b\n");
}

int UpdateSweep::apply() {
    return api.applyCopyMaj(winPath("inst").c_str(), winPath("merged").c_str(),
                            winPath("refs/merged.txt").c_str());
}

int UpdateSweep::rollBack() {
    return api.rollBackCopyMaj();
}

// The reference file comes before the staged tree here, the reverse of apply(). Both are plain C
// strings, so the compiler does not notice a swap.
int UpdateSweep::commit() {
    return api.majApplied(winPath("inst").c_str(), winPath("refs/merged.txt").c_str(),
                          winPath("merged").c_str());
}

// Both calls gather into the same merged/ and refs/merged.txt, so the order decides that p2's
// shared.txt replaces p1's.
int UpdateSweep::preparePackages() {
    int result = 0;
    for (const char* package : {"p1", "p2"}) {
        const std::string ref = winPath(std::string("refs/") + package + ".txt");
        result = api.prepareMaj(ref.c_str(), winPath(package).c_str(),
                                winPath("refs/merged.txt").c_str(), winPath("merged").c_str());
        if (result != 0)
            break;
    }
    return result;
}

// The set-up does not write this file. preparationProblems() accepts it as absent or with exactly
// these bytes.
const std::string& UpdateSweep::p2Ref() {
    static const std::string bytes = crlf({"\\d2\\d3\\f2.txt", "\\e2\\", "\\shared.txt"});
    return bytes;
}
const std::string& UpdateSweep::mergedRefAfterP1() {
    static const std::string bytes =
        crlf({"\\d1\\f1.txt", "\\empty1\\", "\\only1.txt", "\\shared.txt"});
    return bytes;
}
// Four entries from p1 and three from p2 make six, since shared.txt is in both and is listed once.
const std::string& UpdateSweep::mergedRefAfterP2() {
    static const std::string bytes = crlf({"\\d1\\f1.txt", "\\d2\\d3\\f2.txt", "\\e2\\",
                                           "\\empty1\\", "\\only1.txt", "\\shared.txt"});
    return bytes;
}

/* ---- What may be on disk -------------------------------------------------------------- */

Problems UpdateSweep::installedProblems(const Snapshot& inst, bool rollback, bool crash) {
    // Two passes: the first goes over what is there and finds wrong or foreign entries, the second
    // goes over what was installed and finds losses. A half-written file at a final path is a
    // problem even after a crash; crash merely admits temporary names.
    Problems problems;
    const std::set<std::string> newDirectories(updateDirectories().begin(),
                                               updateDirectories().end());
    for (const auto& entry : inst) {
        const std::string& name = entry.first;
        const std::string& bytes = entry.second;
        const std::string* old = find(installed(), name);
        const std::string* update = find(updateFiles(), name);
        if (bytes == DIRECTORY) {
            // A directory that took the place of an installed file, such as a.txt, is foreign too.
            if ((old == nullptr || *old != DIRECTORY) && newDirectories.count(name) == 0)
                problems.push_back("foreign directory " + name);
        } else if (old != nullptr) {
            // keep.txt has no new version, so its old bytes alone pass. For a.txt either version
            // passes, but an empty or cut file does not.
            if (bytes != *old && (update == nullptr || bytes != *update))
                problems.push_back("neither old nor new bytes in " + name + ": \"" + bytes + "\"");
        } else if (update != nullptr) {
            if (bytes != *update)
                problems.push_back("not the new bytes in " + name + ": \"" + bytes + "\"");
        } else if (endsWith(name, BACKUP)) {
            // "sub/b.txt.BAK" has 13 characters; dropping 4 leaves "sub/b.txt". A backup belongs
            // only to a file that was installed and is replaced, so keep.txt.BAK is foreign.
            const std::string original = name.substr(0, name.size() - BACKUP.size());
            const std::string* before = find(installed(), original);
            if (!rollback || before == nullptr || find(updateFiles(), original) == nullptr)
                problems.push_back("foreign backup " + name);
            else if (bytes != *before)
                problems.push_back("backup " + name + " does not hold the old bytes: \"" + bytes +
                                   "\"");
        } else if (!(crash && isTemporary(name))) {
            problems.push_back("foreign entry " + name);
        }
    }
    for (const auto& entry : installed()) {
        const std::string* now = find(inst, entry.first);
        if (now != nullptr && *now == entry.second)
            continue;
        if (entry.second == DIRECTORY) {
            problems.push_back("directory lost: " + entry.first);
            // Directories get no backup, so the checks below do not apply to them.
            continue;
        }
        const std::string* backup = find(inst, entry.first + BACKUP);
        if (rollback && backup != nullptr && *backup == entry.second)
            continue;
        // With ROLLBACK off a replaced file is deleted before its new version is copied.
        if (!rollback && find(updateFiles(), entry.first) != nullptr)
            continue;
        // With rollback on, a new a.txt without a good backup ends here: the old bytes must exist
        // somewhere. keep.txt ends here in both modes, as the update does not touch it.
        problems.push_back("old file lost: " + entry.first);
    }
    return problems;
}

Problems UpdateSweep::preparationProblems(bool crash) const {
    Problems problems;
    const Snapshot merged = snapshot("merged");
    const Snapshot* packages[] = {&package1(), &package2()};
    const char* names[] = {"p1", "p2"};
    for (int i = 0; i < 2; ++i) {
        const Snapshot now = snapshot(names[i]);
        for (const auto& entry : now) {
            // A package may shrink while its files are moved out, but what remains must keep its
            // bytes.
            const std::string* expected = find(*packages[i], entry.first);
            if (expected == nullptr || *expected != entry.second)
                problems.push_back(std::string("foreign entry in ") + names[i] + ": " +
                                   entry.first);
        }
        for (const auto& entry : *packages[i]) {
            if (entry.second == DIRECTORY) {
                // Files may leave for merged/, yet the package's directories have to stay.
                if (find(now, entry.first) == nullptr)
                    problems.push_back(std::string("package directory gone: ") + names[i] + "/" +
                                       entry.first);
                continue;
            }
            // Either place will do, and so will both at once. Bytes that differ count as missing.
            const std::string* inPackage = find(now, entry.first);
            const std::string* inMerged = find(merged, entry.first);
            if ((inPackage != nullptr && *inPackage == entry.second) ||
                (inMerged != nullptr && *inMerged == entry.second))
                continue;
            // The later package wins for a file they share.
            const std::string* later = i == 0 ? find(package2(), entry.first) : nullptr;
            // For p1's shared.txt, "shared v2\n" in merged/ is a proper end. The other files of p1
            // have no later version, and nothing follows p2.
            if (later != nullptr && inMerged != nullptr && *inMerged == *later)
                continue;
            problems.push_back(std::string("package file lost: ") + names[i] + "/" + entry.first);
        }
    }
    for (const auto& entry : merged) {
        const std::string* first = find(package1(), entry.first);
        const std::string* second = find(package2(), entry.first);
        // Both versions of shared.txt pass, because the interruption may fall between the two
        // packages.
        if ((first == nullptr || *first != entry.second) &&
            (second == nullptr || *second != entry.second))
            problems.push_back("foreign entry in merged: " + entry.first);
    }

    const Snapshot refs = snapshot("refs");
    for (const auto& entry : refs) {
        const std::string& name = entry.first;
        const std::string& bytes = entry.second;
        if (name == "p1.txt") {
            if (bytes != p1Ref())
                problems.push_back("refs/p1.txt changed: \"" + bytes + "\"");
        } else if (name == "p2.txt") {
            if (bytes != p2Ref())
                problems.push_back("refs/p2.txt cut: \"" + bytes + "\"");
        } else if (name == "merged.txt") {
            // The list may be absent, or complete for p1 or for both packages; a state in between
            // is reported.
            if (bytes != mergedRefAfterP1() && bytes != mergedRefAfterP2())
                problems.push_back("refs/merged.txt cut: \"" + bytes + "\"");
        } else if (!(crash && isTemporary(name))) {
            problems.push_back("foreign entry in refs: " + name);
        }
    }
    // p1.txt was there from the set-up and has to survive; the other two names may be missing.
    if (find(refs, "p1.txt") == nullptr)
        problems.push_back("refs/p1.txt lost");
    // Neither the set-up nor the exports of this stage are given an inst tree to create.
    if (exists(path("inst")))
        problems.push_back("inst created");
    return problems;
}

// Backups may be missing, as a commit removes them, but one that remains must be whole. With
// rollback off applied() has none, so a .BAK file is foreign. Temporary files are not allowed
// here.
Problems UpdateSweep::commitProblems(const Snapshot& inst, bool rollback) {
    Problems problems;
    const Snapshot whole = applied(rollback);
    for (const auto& entry : whole) {
        const std::string* now = find(inst, entry.first);
        if (endsWith(entry.first, BACKUP)) {
            if (now != nullptr && *now != entry.second)
                problems.push_back("backup cut: " + entry.first + ": \"" + *now + "\"");
        } else if (now == nullptr) {
            problems.push_back("lost: " + entry.first);
        } else if (*now != entry.second) {
            problems.push_back("changed: " + entry.first + ": \"" + *now + "\"");
        }
    }
    for (const auto& entry : inst)
        if (find(whole, entry.first) == nullptr)
            problems.push_back("foreign entry " + entry.first);
    return problems;
}

// Missing entries are not reported, so a half-deleted tree passes. A staged file emptied before
// its removal would not.
Problems UpdateSweep::stagingProblems() const {
    Problems problems;
    for (const auto& entry : snapshot("merged")) {
        const std::string* before = find(staged(), entry.first);
        if (before == nullptr || *before != entry.second)
            problems.push_back("foreign entry in merged: " + entry.first);
    }
    return problems;
}

// Keys are names below refs/. The lines are out of order, while createRewrite() expects the same
// six entries sorted. e1 has no line because e1/e2/ implies it.
Snapshot UpdateSweep::stagedRefs() {
    return Snapshot{{"merged.txt", crlf({"\\sub\\n3\\x.txt", "\\a.txt", "\\e1\\e2\\",
                                         "\\n1\\n2\\deep.txt", "\\new.txt", "\\sub\\b.txt"})}};
}

UpdateSweep::Rewrite UpdateSweep::removeRewrite() {
    Rewrite rewrite;
    rewrite.target = "list.txt";
    rewrite.before = crlf({"\\c.txt", "\\a.txt", "\\b.txt"});
    rewrite.after = crlf({"\\a.txt", "\\c.txt"});
    // The lambda holds a copy made now, so target and before must be set ahead of it, and later
    // changes to the returned object do not reach the set-up. It also holds this: a Rewrite must
    // not outlive its test.
    rewrite.setUp = [this, rewrite] {
        makeDirs(path("refs"));
        writeFile(path("refs/list.txt"), rewrite.before);
    };
    rewrite.call = [this] {
        return api.removeFileRefList(winPath("refs/list.txt").c_str(), "\\b.txt");
    };
    return rewrite;
}

UpdateSweep::Rewrite UpdateSweep::mergeRewrite() {
    Rewrite rewrite;
    rewrite.target = "fusion.txt";
    rewrite.before = crlf({"\\b.txt"});
    // The union of both lists, sorted, although one.txt names \x.txt first.
    rewrite.after = crlf({"\\a.txt", "\\b.txt", "\\x.txt"});
    rewrite.setUp = [this, rewrite] {
        makeDirs(path("refs"));
        writeFile(path("refs/one.txt"), crlf({"\\x.txt", "\\a.txt"}));
        writeFile(path("refs/fusion.txt"), rewrite.before);
    };
    rewrite.call = [this] {
        return api.mergeRefFile(winPath("refs/one.txt").c_str(),
                                winPath("refs/fusion.txt").c_str());
    };
    return rewrite;
}

UpdateSweep::Rewrite UpdateSweep::createRewrite() {
    Rewrite rewrite;
    rewrite.target = "made.txt";
    // \old.txt does not exist in the staged tree, so it must vanish from the result: the file is
    // replaced, not extended.
    rewrite.before = crlf({"\\old.txt"});
    rewrite.after = crlf({"\\a.txt", "\\e1\\e2\\", "\\n1\\n2\\deep.txt", "\\new.txt",
                          "\\sub\\b.txt", "\\sub\\n3\\x.txt"});
    rewrite.setUp = [this, rewrite] {
        // Must come first, because it creates refs/ for the file written next.
        writeStaged();
        writeFile(path("refs/made.txt"), rewrite.before);
    };
    rewrite.call = [this] {
        return api.createRefFile(winPath("refs/made.txt").c_str(), winPath("merged").c_str());
    };
    return rewrite;
}
