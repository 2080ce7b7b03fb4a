/* The commit makes the new files durable before the first backup goes with one syncfs or a
   few, however many files it installed: also when the copy was made by a process that died
   and a new process takes the update back from its journal and commits it. The fault library
   (linked into this test) counts the sync calls on the installed tree. */
#include "CorvaneFixture.h"
#include "corvane_fault.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int kFiles = 2000;

std::string entry(int i) {
    return "d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100);
}

/* Runs body in a child process; its exit status. */
template <typename Body> int inChild(Body body) {
    const pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_F(CorvaneTest, ACommitInANewProcessSyncsOnceOrAFewTimesForThousandsOfFiles) {
    for (int i = 0; i < kFiles; i += 100) {
        makeDirs(path("inst/" + entry(i).substr(0, entry(i).find('/'))));
        makeDirs(path("stage/" + entry(i).substr(0, entry(i).find('/'))));
    }
    for (int i = 0; i < kFiles; ++i) {
        writeFile(path("inst/" + entry(i)), "old " + std::to_string(i));
        writeFile(path("stage/" + entry(i)), "new " + std::to_string(i));
    }
    makeDirs(path("journal"));
    CorvaneSetup setup;
    setup.rollback = "TRUE";
    setup.level = "ERROR";
    setup.configLines = "JOURNAL=" + path("journal") + "\n";
    load(setup);
    const std::string inst = winPath("inst");
    const std::string stage = winPath("stage");
    const std::string ref = winPath("stage.ref");
    ASSERT_EQ(api.createRefFile(ref.c_str(), stage.c_str()), 0);

    // The copy, in a process that dies before the commit: every file has its backup.
    ASSERT_EQ(inChild([&] {
                  const int result = api.applyCopyMaj(inst.c_str(), stage.c_str(), ref.c_str());
                  return result == 0 ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(exists(path("inst/" + entry(kFiles - 1) + ".BAK")));

    // A new process: its store takes the update back from the journal and commits it. It
    // has made no syncfs before, so nothing it knows covers the new files.
    const int syncs = inChild([&] {
        api.closeCorvane();
        if (api.initCorvane() != 0)
            return 101;
        setenv("CORVANE_FAULT_AT", "0", 1);
        setenv("CORVANE_FAULT_CALLS", "sync", 1);
        setenv("CORVANE_FAULT_SCOPE", path("inst").c_str(), 1);
        corvane_fault_reload();
        if (api.majApplied(inst.c_str(), ref.c_str(), stage.c_str()) != 0)
            return 100;
        const unsigned long count = corvane_fault_count();
        return static_cast<int>(count < 99 ? count : 99);
    });
    EXPECT_GE(syncs, 1) << "the new files must reach the device before their backups go";
    EXPECT_LE(syncs, 3) << "100: the commit failed, 101: no new store";

    std::vector<std::string> expected;
    for (int i = 0; i < kFiles / 100; ++i)
        expected.push_back("d" + std::to_string(i) + "/");
    for (int i = 0; i < kFiles; ++i)
        expected.push_back(entry(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(path("inst")), expected) << "no backup is left";
    EXPECT_EQ(readFile(path("inst/" + entry(1234))), "new 1234");
    EXPECT_FALSE(exists(path("stage")));
    EXPECT_EQ(tree(path("journal")), std::vector<std::string>());
}
