// A buffered file appender (BufferedIO, as the sample configuration has it): the records of
// a call wait in memory while it runs, and every one of them is in the log file when the call
// has returned, also if the process dies right after.
#include "CorvaneFixture.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A buffer far larger than anything these tests write: without the flush at the end of each
// call, no record would reach the file before the library is unloaded.
CorvaneSetup bufferedSetup(const std::string& level) {
    CorvaneSetup setup;
    setup.level = level;
    setup.rollback = "TRUE";
    setup.appenderParams = "    <param name=\"BufferedIO\" value=\"true\"/>\n"
                           "    <param name=\"BufferSize\" value=\"1048576\"/>\n";
    return setup;
}

Records writeLogRecords(const std::string& text) {
    return {Info("Entering writeLog"), Info("    [in] LogToWrite  = \"" + text + "\""),
            Info("    [out] Result  = \"0\""), Info("Leaving writeLog")};
}

} // namespace

TEST_F(CorvaneTest, BufferedLogHoldsEveryRecordOfACallWhenItReturns) {
    load(bufferedSetup("INFO"));
    ASSERT_EQ(api.writeLog("first"), 0);
    EXPECT_EQ(records(), writeLogRecords("first"));

    // A call that fails writes its records before it returns too.
    mark();
    const std::string missing = winPath("missing");
    EXPECT_EQ(api.deleteFile(missing.c_str()), 1);
    const Records failed = newRecords();
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), Info("Entering deleteFile"));
    EXPECT_EQ(failed.back(), Info("Leaving deleteFile"));
    EXPECT_EQ(only(failed, "WARN"),
              (Records{Warn("\t\tDeleteFile error : " + missing + " - GetLastError : 2\n")}));

    // An update of many files: every record of the copy, up to its Leaving record.
    makeDirs(path("staging/a"));
    makeDirs(path("installed"));
    for (int i = 0; i < 200; ++i)
        writeFile(path("staging/a/f" + std::to_string(i)), "new " + std::to_string(i));
    ASSERT_EQ(api.createRefFile(winPath("staging.ref").c_str(), winPath("staging").c_str()), 0);
    mark();
    ASSERT_EQ(api.applyCopyMaj(winPath("installed").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    const Records copy = newRecords();
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(copy.front(), Info("Entering applyCopyMaj"));
    EXPECT_EQ(copy.back(), Info("Leaving applyCopyMaj"));
    std::size_t done = 0;
    for (const LogRecord& record : copy)
        if (record.text.rfind("\tapplyCopyMaj : copy file done from", 0) == 0)
            ++done;
    EXPECT_EQ(done, 200u);
}

TEST_F(CorvaneTest, BufferedLogRecordsOfReturnedCallsSurviveTheProcess) {
    load(bufferedSetup("DEBUG"));
    // The child dies without unloading the library: no appender is closed, no buffer written
    // out at exit. What it logged is in the file because each call flushed on its return.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int first = api.writeLog("before the end");
        const int second = api.writeLog("last call");
        _exit(first == 0 && second == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Records expected = writeLogRecords("before the end");
    const Records last = writeLogRecords("last call");
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(records(), expected);
}
