// The call frame, the settings store, the application table and the log backend, seen
// through the seven frame exports.
#include "CorvaneFixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The store's own scope, as it appears when a call creates it.
Records storeCreation(const std::string& retry, const std::string& rollback,
                      const std::string& fileRef = "FILEREF.TXT", const std::string& ext = ".BAK") {
    // A test can splice this in right after the "Entering" record of an export. With that record
    // at index 0, the retry setting stands at index 2, rollback at 3, the reference file at 4 and
    // the backup extension at 5; tests that index into records() rely on this order.
    return {Info("Entering C_CorvaneData::C_CorvaneData"),
            Info("\tConfiguration retry : " + retry),
            Info("\tConfiguration rollback : " + rollback),
            Info("\tConfiguration reference file : " + fileRef),
            Info("\tConfiguration backup file : " + ext),
            Info("    [out] "),
            Info("Leaving C_CorvaneData::C_CorvaneData")};
}

// Joins the parts in the order given, so the records of a nested scope can stand between the
// opening and closing records of the export that ran it. An empty part adds nothing.
Records concat(std::initializer_list<Records> parts) {
    Records all;
    for (const Records& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace

// A null text is accepted and traced as [null] with result 0. Quotes and slashes inside the text
// are not escaped, so a traced value may contain the same signs that delimit it. The expected list
// has no C_CorvaneData scope: writeLog works without creating the store.
TEST_F(CorvaneTest, WriteLogWritesItsFourRecords) {
    load();
    EXPECT_EQ(api.writeLog("hello"), 0);
    EXPECT_EQ(api.writeLog(nullptr), 0);
    EXPECT_EQ(api.writeLog("a \"quoted\" /// value"), 0);
    EXPECT_EQ(records(),
              (Records{Info("Entering writeLog"), Info("    [in] LogToWrite  = \"hello\""),
                       Info("    [out] Result  = \"0\""), Info("Leaving writeLog"),
                       Info("Entering writeLog"), Info("    [in] LogToWrite  = \"[null]\""),
                       Info("    [out] Result  = \"0\""), Info("Leaving writeLog"),
                       Info("Entering writeLog"),
                       Info("    [in] LogToWrite  = \"a \"quoted\" /// value\""),
                       Info("    [out] Result  = \"0\""), Info("Leaving writeLog")}));
}

TEST_F(CorvaneTest, RecordBytesReachTheLogFileUnchanged) {
    load();
    // 0xE9 as a single byte (the Windows-1252 e acute), and a UTF-8 sequence, both as sent.
    ASSERT_EQ(api.writeLog("caf\xE9 / \xC3\xA9 / line\nbreak"), 0);
    // The raw file is searched here, so the level prefix and the end mark count too. The text
    // holds a line break, which makes this one record span two lines: ~~EOR~~ ends a record, not
    // the newline.
    const std::string log = readFile(logFile());
    // The blank after each \x escape also ends it: a hex escape takes in every hex digit that
    // follows, so a letter such as "a" directly behind it would change the byte.
    EXPECT_NE(log.find("INFO|    [in] LogToWrite  = \"caf\xE9 / \xC3\xA9 / line\nbreak\"~~EOR~~\n"),
              std::string::npos)
        << log;
}

TEST_F(CorvaneTest, GetRetryAvailableCreatesTheStoreInsideItsScope) {
    CorvaneSetup setup;
    setup.retry = "True";
    load(setup);
    // Neither flag value is -1, so a 0 or 1 found later must have been written by the call.
    int flag = -1;
    ASSERT_EQ(api.getRetryAvailable(&flag), 0);
    EXPECT_EQ(flag, 1);
    // The order shows when the store is made: after the "Entering" record and before the result.
    // "True" from the configuration is traced as TRUE.
    EXPECT_EQ(records(), concat({{Info("Entering getRetryAvailable")},
                                 storeCreation("TRUE", "FALSE"),
                                 {Info("    [out] Result  = \"0\" /// RetryAvailable  = \"1\""),
                                  Info("Leaving getRetryAvailable")}}));

    // With the store in place, the call writes exactly its three records.
    mark();
    // Reset, or the 1 left by the first call would hide a second call that writes nothing.
    flag = -1;
    ASSERT_EQ(api.getRetryAvailable(&flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(newRecords(), (Records{Info("Entering getRetryAvailable"),
                                     Info("    [out] Result  = \"0\" /// RetryAvailable  = \"1\""),
                                     Info("Leaving getRetryAvailable")}));
}

// One text for both flags: text goes into the configuration, traced is how the log must show it,
// and expected is what both getters must return. The name becomes the suffix of the test's name.
struct FlagCase {
    const char* name;
    const char* text;
    const char* traced;
    int expected;
};

class CorvaneFlagTest : public CorvaneTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(CorvaneFlagTest, OnlyTrueInAnyCaseTurnsAFlagOn) {
    CorvaneSetup setup;
    setup.retry = GetParam().text;
    setup.rollback = GetParam().text;
    load(setup);
    int retry = -1;
    int rollback = -1;
    // This first call creates the store, which puts the configuration records at the indexes
    // checked below. The rollback call only appends behind them.
    ASSERT_EQ(api.getRetryAvailable(&retry), 0);
    ASSERT_EQ(api.getRollbackAvailable(&rollback), 0);
    EXPECT_EQ(retry, GetParam().expected);
    EXPECT_EQ(rollback, GetParam().expected);
    // Values are traced as read, in upper case.
    const std::string upper = GetParam().traced;
    const Records all = records();
    // An ASSERT, not an EXPECT: it ends the test before an index past the end is read.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[2], Info("\tConfiguration retry : " + upper));
    EXPECT_EQ(all[3], Info("\tConfiguration rollback : " + upper));
}

// Quotes around a value are dropped before the comparison, so "true" in quotes counts as on. The
// whole text must match: TRUE! stays off although it begins with TRUE, and so do ON, 1 and yes.
// The lambda supplies the test names, which GoogleTest requires to be unique and free of blanks
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Values, CorvaneFlagTest,
    ::testing::Values(FlagCase{"Upper", "TRUE", "TRUE", 1}, FlagCase{"Mixed", "True", "TRUE", 1},
                      FlagCase{"Lower", "true", "TRUE", 1},
                      FlagCase{"Quoted", "\"true\"", "TRUE", 1}, FlagCase{"On", "ON", "ON", 0},
                      FlagCase{"One", "1", "1", 0}, FlagCase{"Yes", "yes", "YES", 0},
                      FlagCase{"Longer", "TRUE!", "TRUE!", 0}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST_F(CorvaneTest, RollbackFlagIsTracedAfterTheResult) {
    CorvaneSetup setup;
    setup.rollback = "TRUE";
    load(setup);
    // Creates the store ahead of mark(), so that the records compared below are those of the
    // getter alone.
    ASSERT_EQ(api.initCorvane(), 0);
    mark();
    int flag = -1;
    ASSERT_EQ(api.getRollbackAvailable(&flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(newRecords(),
              (Records{Info("Entering getRollbackAvailable"),
                       Info("    [out] Result  = \"0\" /// RollBackAvailable  = \"1\""),
                       Info("Leaving getRollbackAvailable")}));
}

TEST_F(CorvaneTest, MissingConfigurationKeysTraceTheDefaults) {
    CorvaneSetup setup;
    setup.retry = "";
    setup.rollback = "";
    load(setup);
    ASSERT_EQ(api.initCorvane(), 0);
    // The initialisation message belongs to initCorvane itself: it follows the closed scope of the
    // store and precedes the result.
    EXPECT_EQ(records(),
              concat({{Info("Entering initCorvane")},
                      storeCreation("FALSE", "FALSE", "FILEREF.TXT", ".BAK"),
                      {Info("initCorvane : Initialisation Corvane OK "),
                       Info("    [out] Result  = \"0\""), Info("Leaving initCorvane")}}));
}

TEST_F(CorvaneTest, ConfiguredNamesArriveInUpperCase) {
    CorvaneSetup setup;
    setup.fileRefName = "MyRef.lst";
    // The blanks around the value must vanish as well as the lower case: "  .Old  " is expected as
    // .OLD.
    setup.ext = "  .Old  ";
    load(setup);
    ASSERT_EQ(api.initCorvane(), 0);
    const Records all = records();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[4], Info("\tConfiguration reference file : MYREF.LST"));
    EXPECT_EQ(all[5], Info("\tConfiguration backup file : .OLD"));
}

// Every call still succeeds without a configuration. The flags start at -1, so the 0 checked below
// is a value the getters wrote, and the log file must not even be created.
TEST_F(CorvaneTest, NoConfigurationFileMeansNoLogAndDefaultFlags) {
    CorvaneSetup setup;
    setup.writeIni = false;
    load(setup);
    int retry = -1;
    int rollback = -1;
    EXPECT_EQ(api.initCorvane(), 0);
    EXPECT_EQ(api.getRetryAvailable(&retry), 0);
    EXPECT_EQ(api.getRollbackAvailable(&rollback), 0);
    EXPECT_EQ(api.writeLog("hello"), 0);
    EXPECT_EQ(retry, 0);
    EXPECT_EQ(rollback, 0);
    EXPECT_FALSE(exists(logFile()));
}

TEST_F(CorvaneTest, ConfigurationIsFoundNextToTheLibraryWhateverTheCurrentDirectory) {
    CorvaneSetup setup;
    setup.retry = "TRUE";
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // Done before load() and kept until the getter has returned, so a lookup relative to the
    // current directory would miss the file at either point.
    ASSERT_EQ(chdir("/"), 0);
    load(setup);
    int retry = -1;
    EXPECT_EQ(api.getRetryAvailable(&retry), 0);
    EXPECT_EQ(retry, 1);
    EXPECT_FALSE(records().empty());
    // The current directory belongs to the whole process; tests that run later in it would
    // otherwise start in "/".
    ASSERT_EQ(chdir(previous), 0);
}

// One application table: primary and others are the values of the two sections, with pieces
// separated by "|" and read as pairs of executable and log configuration. An empty text leaves its
// section out; logs says whether a record must reach the log file.
struct TableCase {
    const char* name;
    std::string primary; // "{host}" stands for the test executable's name
    std::string others;
    bool logs;
};

class CorvaneApplicationTableTest : public CorvaneTest,
                                    public ::testing::WithParamInterface<TableCase> {};

TEST_P(CorvaneApplicationTableTest, PicksTheHostsLogConfiguration) {
    // Fills in the name of the running test executable, known only at run time. For a host called
    // frame, "{HOST}|Test" becomes "FRAME|Test", which tests that the name is matched without
    // regard to case.
    auto expand = [](std::string text) {
        std::string upperHost = hostName();
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, and a plain char may be negative.
        for (char& c : upperHost)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Searches from the start after each replacement until no placeholder is left; 6 is the
        // length of "{host}". It ends only because the inserted name does not itself contain the
        // placeholder.
        for (std::string::size_type at; (at = text.find("{host}")) != std::string::npos;)
            text.replace(at, 6, hostName());
        for (std::string::size_type at; (at = text.find("{HOST}")) != std::string::npos;)
            text.replace(at, 6, upperHost);
        return text;
    };
    CorvaneSetup setup;
    setup.hostInTable = false;
    if (!GetParam().primary.empty())
        setup.extraIni += "[PRIMARY_APPLICATION]\nValue=" + expand(GetParam().primary) + "\n";
    if (!GetParam().others.empty())
        setup.extraIni += "[OTHER_APPLICATIONS]\nValues=" + expand(GetParam().others) + "\n";
    load(setup);
    ASSERT_EQ(api.writeLog("hello"), 0);
    EXPECT_EQ(!records().empty(), GetParam().logs);
}

// The primary value needs exactly two pieces. A host entry in the other section overrides it, and
// the later of two pairs wins. Empty pieces count, so "{host}||Test" and "|{host}|Test" have three
// and match nothing, while a single trailing separator is ignored. An odd number of pieces enters
// nothing at all, which leaves a primary entry in force.
INSTANTIATE_TEST_SUITE_P(
    Sections, CorvaneApplicationTableTest,
    ::testing::Values(TableCase{"Primary", "{host}|Test", "", true},
                      TableCase{"PrimaryUpperCaseExe", "{HOST}|Test", "", true},
                      TableCase{"PrimaryOnePiece", "{host}", "", false},
                      TableCase{"PrimaryThreePieces", "{host}|Test|X", "", false},
                      TableCase{"OthersOverridePrimary", "{host}|Nothing", "{host}|Test", true},
                      TableCase{"OthersOverriddenAway", "{host}|Test", "{host}|Nothing", false},
                      TableCase{"OthersLaterPairWins", "", "{host}|Nothing|{host}|Test", true},
                      TableCase{"OthersTrailingSeparator", "", "{host}|Test|", true},
                      TableCase{"OthersThreePiecesEnterNothing", "{host}|Test", "a.exe|X|{host}",
                                true},
                      TableCase{"OthersOddCountAlone", "", "a.exe|X|{host}", false},
                      TableCase{"OthersEmptyPiece", "", "{host}||Test", false},
                      TableCase{"OthersLeadingSeparator", "", "|{host}|Test", false},
                      TableCase{"OthersSecondPair", "", "a.exe|X|{host}|Test", true}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST_F(CorvaneTest, InitCorvaneTwiceCreatesTheStoreOnce) {
    load();
    ASSERT_EQ(api.initCorvane(), 0);
    mark();
    ASSERT_EQ(api.initCorvane(), 0);
    EXPECT_EQ(
        newRecords(),
        (Records{Info("Entering initCorvane"), Info("initCorvane : Initialisation Corvane OK "),
                 Info("    [out] Result  = \"0\""), Info("Leaving initCorvane")}));
}

// Closing with no store is a success, and the trace shows that none is created just to be closed.
TEST_F(CorvaneTest, CloseCorvaneWithoutAStore) {
    load();
    ASSERT_EQ(api.closeCorvane(), 0);
    EXPECT_EQ(records(),
              (Records{Info("Entering closeCorvane"), Info("Closing Corvane OK "),
                       Info("    [out] Result  = \"0\""), Info("Leaving closeCorvane")}));
}

TEST_F(CorvaneTest, AfterCloseCorvaneAnEditedConfigurationTakesEffect) {
    load();
    int retry = -1;
    ASSERT_EQ(api.getRetryAvailable(&retry), 0);
    EXPECT_EQ(retry, 0);

    std::string ini = readFile(path("Corvane.ini"));
    // Replaces the 11 characters of "RETRY=FALSE". If the text were not found, replace() would
    // throw out_of_range and the test would fail here, not go on with an unedited file.
    ini.replace(ini.find("RETRY=FALSE"), 11, "RETRY=TRUE");
    writeFile(path("Corvane.ini"), ini);
    // Settings are read once per store: the edit is not seen yet.
    ASSERT_EQ(api.getRetryAvailable(&retry), 0);
    EXPECT_EQ(retry, 0);

    ASSERT_EQ(api.closeCorvane(), 0);
    mark();
    ASSERT_EQ(api.getRetryAvailable(&retry), 0);
    EXPECT_EQ(retry, 1);
    // The C_CorvaneData scope appears again: closeCorvane dropped the store, and the next getter
    // built a new one from the edited file.
    EXPECT_EQ(newRecords(), concat({{Info("Entering getRetryAvailable")},
                                    storeCreation("TRUE", "FALSE"),
                                    {Info("    [out] Result  = \"0\" /// RetryAvailable  = \"1\""),
                                     Info("Leaving getRetryAvailable")}}));
}

TEST_F(CorvaneTest, GetNameLogReturnsTheWholePath) {
    CorvaneSetup setup;
    setup.logName = "log dir/with  blanks.log";
    load(setup);
    char name[CORVANE_TEXT_CAPACITY];
    // Filled with a visible character, so the end of the string must come from the call and not
    // from a lucky zero byte.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(api.getNameLog(name), 0);
    EXPECT_EQ(std::string(name), logFile());
    // The name comes before the result in this trace, while the flag and version getters put the
    // result first.
    EXPECT_EQ(records(),
              (Records{Info("Entering getNameLog"),
                       Info("    [out] NameOfLog  = \"" + logFile() + "\" /// Result  = \"0\""),
                       Info("Leaving getNameLog")}));
}

TEST_F(CorvaneTest, GetNameLogCutsATextLongerThanTheBuffer) {
    CorvaneSetup setup;
    // Five directories of 200 characters keep each name within the usual Linux limit of 255. With
    // the separators and the file name this makes 1016 characters; the directory in front must
    // supply the rest, which the ASSERT_GT below checks.
    setup.logName = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                    std::string(200, 'c') + "/" + std::string(200, 'd') + "/" +
                    std::string(200, 'e') + "/corvane.log";
    load(setup);
    ASSERT_GT(logFile().size(), static_cast<std::size_t>(CORVANE_TEXT_CAPACITY));
    // The 16 extra bytes are a guard zone behind the capacity the library may use.
    char name[CORVANE_TEXT_CAPACITY + 16];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(api.getNameLog(name), 0);
    // One byte of the capacity goes to the terminator, so at most capacity - 1 characters of the
    // path survive.
    EXPECT_EQ(std::string(name), logFile().substr(0, CORVANE_TEXT_CAPACITY - 1));
    // Nothing past the documented capacity is touched.
    for (std::size_t i = CORVANE_TEXT_CAPACITY; i < sizeof name; ++i)
        EXPECT_EQ(name[i], 'x');
    // The warning stands between the "Entering" record and the result, because the text is cut
    // while the call is still running.
    EXPECT_EQ(records().at(1), Warn("\tfromString : text cut to the buffer capacity : 1024"));
}

TEST_F(CorvaneTest, GetVersionDllReportsTheFileVersion) {
    load();
    char version[CORVANE_VERSION_CAPACITY];
    ASSERT_EQ(api.getVersionDll(version), 0);
    EXPECT_STREQ(version, "1.0.4.0");
    EXPECT_EQ(records(), (Records{Info("Entering getVersionDll"),
                                  Info("    [out] Result  = \"0\" /// VersionDll  = \"1.0.4.0\""),
                                  Info("Leaving getVersionDll")}));
}

TEST_F(CorvaneTest, GetVersionDllOfARenamedLibraryFails) {
    CorvaneSetup setup;
    setup.libraryName = "libRenamed.so";
    load(setup);
    char version[CORVANE_VERSION_CAPACITY];
    // A known text shows that a failing call leaves the caller's buffer alone. On this failure the
    // trace also omits VersionDll altogether.
    std::strcpy(version, "untouched");
    EXPECT_EQ(api.getVersionDll(version), 1);
    EXPECT_STREQ(version, "untouched");
    EXPECT_EQ(records(), (Records{Info("Entering getVersionDll"), Info("    [out] Result  = \"1\""),
                                  Info("Leaving getVersionDll")}));
}

// The level filters only what is written: both calls must still return 0.
TEST_F(CorvaneTest, LoggerAtWarnWritesNoInfoRecords) {
    CorvaneSetup setup;
    setup.level = "WARN";
    load(setup);
    ASSERT_EQ(api.initCorvane(), 0);
    ASSERT_EQ(api.writeLog("hello"), 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(CorvaneTest, NullBuffersAndFlagsFailWithoutWriting) {
    load();
    // Creates the store first, so its scope cannot show up in the trace compared at the end.
    ASSERT_EQ(api.initCorvane(), 0);
    EXPECT_EQ(api.getNameLog(nullptr), 1);
    EXPECT_EQ(api.getVersionDll(nullptr), 1);
    EXPECT_EQ(api.getRollbackAvailable(nullptr), 1);
    mark();
    EXPECT_EQ(api.getRetryAvailable(nullptr), 1);
    // The flag is still traced on failure, as [null], next to result 1.
    EXPECT_EQ(newRecords(),
              (Records{Info("Entering getRetryAvailable"),
                       Info("    [out] Result  = \"1\" /// RetryAvailable  = \"[null]\""),
                       Info("Leaving getRetryAvailable")}));
}

TEST(CorvaneExports, TheSymbolTableHoldsExactlyTheExports) {
    // nm prints address, type and name for each defined dynamic symbol; awk keeps the name. The
    // library file is inspected on disk, so no fixture and no load() are needed.
    const std::string command = std::string("nm -D --defined-only '") + CORVANE_LIBRARY_FILE +
                                "' | awk '{print $3}' | sort";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    // The exit status is that of the last command in the pipe, sort. A failing nm therefore shows
    // up as missing names in the final comparison, not here.
    ASSERT_EQ(pclose(pipe), 0);
    // The macro turns each entry of the export list into a string and ignores the other arguments,
    // so the expected names follow the list by themselves.
    std::vector<std::string> names = {
#define CORVANE_NAME(name, kinds, traced, synopsis) #name,
        CORVANE_EXPORT_LIST(CORVANE_NAME)
#undef CORVANE_NAME
    };
    // Pins the size of the list: adding or removing an export has to change this number too.
    ASSERT_EQ(names.size(), 26u);
    std::sort(names.begin(), names.end());
    std::string expected;
    // Each name gets a newline because awk prints one per line. Comparing whole texts catches a
    // symbol too many as well as one missing.
    for (const std::string& name : names)
        expected += name + "\n";
    EXPECT_EQ(output, expected);
}
