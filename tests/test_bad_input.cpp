/* Bad input given to every export: null pointers, empty texts and paths too long for the
   file system. Each call must end without a crash, give its defined result and write nothing
   outside the trees it was given: a sentinel tree beside them is listed (bytes, links,
   modes) and watched for changes, also for files that come and go within the call. */
#include "test_bad_support.h"

#include <functional>
#include <set>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

using namespace badinput;

namespace {

typedef std::vector<const char*> Args;

/* One export with text arguments: its traced parameter names in argument order and a way to
   call it with any arguments. */
struct ExportShape {
    const char* name;
    std::vector<const char*> params;
    int (*invoke)(const CorvaneApi& api, const Args& args);
};

template <typename... P, std::size_t... I>
int callAt(int (*fn)(P...), const Args& args, std::index_sequence<I...>) {
    return fn(args[I]...);
}

/* -1 for an export that takes anything but texts: those are not in the table. */
template <typename... P> int callWith(int (*fn)(P...), const Args& args) {
    if constexpr (sizeof...(P) > 0 && (std::is_same_v<P, const char*> && ...))
        return callAt(fn, args, std::index_sequence_for<P...>{});
    else
        return -1;
}

bool takesTextsOnly(const std::vector<CorvaneParameterKind>& kinds) {
    for (CorvaneParameterKind kind : kinds)
        if (kind != CvPath && kind != CvRoot && kind != CvEntry && kind != CvText)
            return false;
    return !kinds.empty();
}

/* The exports of the list whose every parameter is a text. */
const std::vector<ExportShape>& textExports() {
    static const std::vector<ExportShape> table = [] {
        struct Listed {
            std::vector<CorvaneParameterKind> kinds;
            ExportShape shape;
        };
#define CORVANE_LISTED(name, kinds, traced, synopsis)                                              \
    {std::vector<CorvaneParameterKind> CORVANE_BRACED kinds,                                       \
     {#name, std::vector<const char*> CORVANE_BRACED traced,                                       \
      [](const CorvaneApi& a, const Args& v) { return callWith(a.name, v); }}},
        const std::vector<Listed> listed = {CORVANE_EXPORT_LIST(CORVANE_LISTED)};
#undef CORVANE_LISTED
        std::vector<ExportShape> shapes;
        for (const Listed& entry : listed)
            if (takesTextsOnly(entry.kinds))
                shapes.push_back(entry.shape);
        return shapes;
    }();
    return table;
}

const ExportShape& shapeOf(const std::string& name) {
    for (const ExportShape& shape : textExports())
        if (name == shape.name)
            return shape;
    throw std::invalid_argument(name);
}

/* The trees a row's arguments name, below base: every argument that is not under test names
   something real, so a call that ignored the bad one would visibly do its work. */
struct Layout {
    std::string posix; // where the trees are on disk
    std::string win;   // how the library is told of that place

    std::string at(const std::string& relative) const {
        std::string path = win + "\\" + relative;
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    void build() const {
        makePath(posix + "/work/pkg/sub");
        makePath(posix + "/work/inst");
        makePath(posix + "/work/staging");
        writeBytes(posix + "/work/src.txt", "source bytes");
        writeBytes(posix + "/work/dst.txt", "destination bytes");
        writeBytes(posix + "/work/pkg/a.txt", "new a");
        writeBytes(posix + "/work/pkg/sub/b.txt", "new b");
        writeBytes(posix + "/work/pkg.ref", refBytes({"\\a.txt", "\\sub\\b.txt"}));
        writeBytes(posix + "/work/inst/a.txt", "old a");
        writeBytes(posix + "/work/staging/x.txt", "staged");
    }

    /* The arguments that make the export do real work. */
    std::vector<std::string> validArgs(const std::string& name) const {
        const std::map<std::string, std::vector<std::string>> args = {
            {"writeLog", {"some text"}},
            {"moveFile", {at("work/src.txt"), at("work/new.txt")}},
            {"copyFile", {at("work/src.txt"), at("work/new.txt")}},
            {"renameFile", {at("work/src.txt"), at("work/new.txt")}},
            {"deleteFile", {at("work/src.txt")}},
            {"checkFile", {at("work/src.txt")}},
            {"replaceFile", {at("work/src.txt"), at("work/dst.txt"), at("work/bak.txt")}},
            {"moveDir", {at("work/pkg"), at("work/moved")}},
            {"checkRefFile", {at("work/pkg.ref")}},
            {"addFileRefList", {at("work/pkg.ref"), "\\new.txt"}},
            {"removeFileRefList", {at("work/pkg.ref"), "\\a.txt"}},
            {"mergeRefFile", {at("work/pkg.ref"), at("work/fusion.ref")}},
            {"createRefFile", {at("work/new.ref"), at("work/pkg")}},
            {"prepareMaj",
             {at("work/pkg.ref"), at("work/pkg"), at("work/fusion.ref"), at("work/merged")}},
            {"checkDataMaj", {at("work/pkg.ref"), at("work/pkg")}},
            {"applyCopyMaj", {at("work/inst"), at("work/pkg"), at("work/pkg.ref")}},
            {"majApplied", {at("work/inst"), at("work/pkg.ref"), at("work/staging")}},
            {"deleteMAJ", {at("work/staging")}},
        };
        return args.at(name);
    }
};

/* One argument of one export replaced by a bad value. */
struct BadArgument {
    std::string exportName;
    std::size_t index;
    std::string testName() const {
        std::string param = shapeOf(exportName).params[index];
        param.pop_back();
        return exportName + "_" + param;
    }
};

/* Every text argument of every export, but those that are only traced. */
std::vector<BadArgument> everyArgument(bool withTracedOnly) {
    std::vector<BadArgument> all;
    for (const ExportShape& shape : textExports())
        for (std::size_t i = 0; i < shape.params.size(); ++i) {
            const bool tracedOnly = std::string(shape.name) == "writeLog" ||
                                    (std::string(shape.name) == "majApplied" && i < 2);
            if (withTracedOnly || !tracedOnly)
                all.push_back({shape.name, i});
        }
    return all;
}

std::string nameOf(const ::testing::TestParamInfo<BadArgument>& info) {
    return info.param.testName();
}

void PrintTo(const BadArgument& bad, std::ostream* out) {
    *out << bad.testName();
}

/* The fixture: the library loaded with the store created, the trees of the layout, and a
   sentinel tree beside them, listed and watched. */
class BadInputTest : public SentinelTest {
  protected:
    void startWith(bool rollback, const std::string& base, const std::string& winBase) {
        start(rollback);
        m_layout.posix = base;
        m_layout.win = winBase;
        m_layout.build();
        makeSentinel(base + "/sentinel");
    }

    std::vector<std::string> argsWith(const BadArgument& bad, const std::string& value) const {
        std::vector<std::string> args = m_layout.validArgs(bad.exportName);
        args[bad.index] = value;
        return args;
    }

    /* The [in] entries of a call with these arguments; a null one shows as "[null]". */
    static Entries inEntries(const std::string& exportName, const Args& args) {
        const ExportShape& shape = shapeOf(exportName);
        Entries entries;
        for (std::size_t i = 0; i < args.size(); ++i)
            entries.push_back({shape.params[i], args[i] != nullptr ? args[i] : "[null]"});
        return entries;
    }

    Layout m_layout;
};

Args pointers(const std::vector<std::string>& args) {
    Args pointers;
    for (const std::string& arg : args)
        pointers.push_back(arg.c_str());
    return pointers;
}

// ---- null pointers ------------------------------------------------------------------------

class NullArgumentTest : public BadInputTest, public ::testing::WithParamInterface<BadArgument> {};

TEST_P(NullArgumentTest, IsTracedAsNullAndTouchesNothing) {
    startWith(false, path("base"), winPath("base"));
    const BadArgument& bad = GetParam();
    const std::vector<std::string> args = argsWith(bad, "");
    Args call = pointers(args);
    call[bad.index] = nullptr;
    const auto before = listing(path("base"));

    EXPECT_EQ(shapeOf(bad.exportName).invoke(api, call), 1);

    // The primitive beneath deleteFile answers a null path itself, with its "KO" line.
    const Records body =
        bad.exportName == "deleteFile" ? Records{Warn("\t\tDeleteFile KO : ")} : Records{};
    EXPECT_EQ(newRecords(), enter(bad.exportName, inEntries(bad.exportName, call)) + body +
                                leave(bad.exportName, 1));
    EXPECT_EQ(listing(path("base")), before);
    expectSentinelUntouched();
}

INSTANTIATE_TEST_SUITE_P(EveryExport, NullArgumentTest, ::testing::ValuesIn(everyArgument(false)),
                         nameOf);

// ---- empty and overlong texts -----------------------------------------------------------

/* What a call with one bad text gives: its result, the Warn and Error records that say what
   went wrong, and the entries of the work tree that it changed (an overlong path's own
   prefix directories, which it names, left aside). */
struct Outcome {
    int result;
    Records problems;
    std::vector<std::string> changed;
};

Records problemsOf(const Records& all) {
    Records problems;
    for (const LogRecord& record : all)
        if (record.level == "WARN" || record.level == "ERROR")
            problems.push_back(record);
    return problems;
}

Records errorsOf(const Records& all) {
    Records errors;
    for (const LogRecord& record : all)
        if (record.level == "ERROR")
            errors.push_back(record);
    return errors;
}

/* The entries whose listing differs, sorted; those below "work/long" are left out. */
std::vector<std::string> changedEntries(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
    std::set<std::string> keys;
    for (const auto& entry : before)
        if (after.count(entry.first) == 0 || after.at(entry.first) != entry.second)
            keys.insert(entry.first);
    for (const auto& entry : after)
        if (before.count(entry.first) == 0)
            keys.insert(entry.first);
    std::vector<std::string> changed;
    for (const std::string& key : keys)
        if (key.compare(0, 9, "work/long") != 0)
            changed.push_back(key);
    return changed;
}

LogRecord warnCode(const std::string& text, const std::string& value, const std::string& code) {
    return Warn(tv(text, value) + "  - GetLastError : " + code);
}

/* The roots that an empty text would join to an entry; their cases run beside a tree at the
   top of the drive (AnEmptyRootIsNotTheTopOfTheDrive). */
bool isRootArgument(const BadArgument& bad) {
    const std::string name = bad.testName();
    return name == "prepareMaj_Destination" || name == "prepareMaj_DestinationFusion" ||
           name == "checkDataMaj_Destination" || name == "applyCopyMaj_Destination" ||
           name == "applyCopyMaj_Source";
}

std::vector<BadArgument> everyArgumentButRoots() {
    std::vector<BadArgument> all;
    for (const BadArgument& bad : everyArgument(true))
        if (!isRootArgument(bad))
            all.push_back(bad);
    return all;
}

/* An empty text: the file system finds nothing of that name (3, path not found). */
Outcome emptyOutcome(const std::string& name, const Layout& l) {
    const std::string src = l.at("work/src.txt"), fresh = l.at("work/new.txt");
    const std::string dst = l.at("work/dst.txt"), bak = l.at("work/bak.txt");
    const std::string pkg = l.at("work/pkg"), moved = l.at("work/moved");
    const std::map<std::string, Outcome> outcomes = {
        {"writeLog_LogToWrite", {0, {}, {}}},
        {"moveFile_i_pcPathFileSource",
         {1, {Warn("\t\tMoveFile KO from  to " + fresh + " - GetLastError : 3\n")}, {}}},
        {"moveFile_i_pcPathFileDestination",
         {1, {Warn("\t\tMoveFile KO from " + src + " to  - GetLastError : 3\n")}, {}}},
        {"copyFile_i_pcPathFileSource",
         {1, {Warn(tv("\t\tCopyFile KO from ", "")), warnCode("\t\t\tto ", fresh, "3")}, {}}},
        {"copyFile_i_pcPathFileDestination",
         {1, {Warn(tv("\t\tCopyFile KO from ", src)), warnCode("\t\t\tto ", "", "3")}, {}}},
        {"renameFile_i_pcFileOldName",
         {1, {Warn(tv("\t\tRenameFile KO from ", "")), warnCode("\t\t\tto ", fresh, "3")}, {}}},
        {"renameFile_i_pcFileNewName",
         {1, {Warn(tv("\t\tRenameFile KO from ", src)), warnCode("\t\t\tto ", "", "3")}, {}}},
        {"deleteFile_i_pcFileName", {1, {Warn("\t\tDeleteFile KO : ")}, {}}},
        {"checkFile_i_pcFileName", {1, {}, {}}},
        // The destination becomes the backup before the copy fails, and stays so.
        {"replaceFile_i_pcFileSourceName",
         {1,
          {fileNotExist(bak), Warn(tv("\t\tCopyFile KO from ", "")),
           warnCode("\t\t\tto ", dst, "3"), Error(tv("\treplaceFile : error copy file ", ""))},
          {"work/bak.txt", "work/dst.txt"}}},
        {"replaceFile_i_pcFileDestName",
         {1,
          {fileNotExist(bak), Warn(tv("\t\tRenameFile KO from ", "")),
           warnCode("\t\t\tto ", bak, "3"), Error(tv("\treplaceFile : error rename file ", src))},
          {}}},
        {"replaceFile_i_pcFileBackupName",
         {1,
          {fileNotExist(""), Warn(tv("\t\tRenameFile KO from ", dst)),
           warnCode("\t\t\tto ", "", "3"), Error(tv("\treplaceFile : error rename file ", src))},
          {}}},
        {"moveDir_i_pcPathFileSource",
         {1, {dirNotPresent(moved), Error(tv("\tmoveDir : error move directory ", moved))}, {}}},
        {"moveDir_i_pcPathFileDestination",
         {1, {dirNotPresent(""), Error(tv("\tmoveDir : error move directory ", ""))}, {}}},
        {"checkRefFile_FileRefName", {1, {fileNotExist("")}, {}}},
        // A reference file that does not exist queues the change.
        {"addFileRefList_FileRefName", {0, {fileNotExist("")}, {}}},
        {"addFileRefList_FileToAdd", {0, {}, {"work/pkg.ref"}}},
        {"removeFileRefList_FileRefName", {0, {fileNotExist("")}, {}}},
        {"removeFileRefList_FileToRemove", {1, {}, {}}},
        {"mergeRefFile_FileRefName",
         {1, {Error(tv("\tmergeRefFile : error open merge reference file ", ""))}, {}}},
        {"mergeRefFile_FileRefNameFusion",
         {1, {Error(tv("\tmergeRefFile : error write merge reference file ", ""))}, {}}},
        {"createRefFile_FileRefName",
         {1, {Error(tv("\tcreateRefFile : error write reference file ", ""))}, {}}},
        // An empty root lists nothing; the reference file is written without a line.
        {"createRefFile_FileRefPath", {1, {dirNotPresent("")}, {"work/new.ref"}}},
        {"prepareMaj_FileRef",
         {1,
          {fileNotExist(""), Error(tv("\tcreateRefFile : error write reference file ", "")),
           Error(tv("\tcheckDataMaj : error open reference file ", "")),
           Error(tv("\tprepareMaj : error check origin directory TMAJ ", pkg))},
          {}}},
        // The package is moved before the merged reference file is written; nothing is undone.
        {"prepareMaj_FileRefFusion",
         {1,
          {Error(tv("\tmergeRefFile : error write merge reference file ", "")),
           Error("\tprepareMaj : error merge file reference of merged TMAJ ")},
          {"work/merged", "work/merged/a.txt", "work/merged/sub", "work/merged/sub/b.txt",
           "work/pkg/a.txt", "work/pkg/sub/b.txt"}}},
        {"checkDataMaj_FileRef",
         {1, {Error(tv("\tcheckDataMaj : error open reference file ", ""))}, {}}},
        {"applyCopyMaj_FileRef",
         {1,
          {fileNotExist(""), Error(tv("\tcreateRefFile : error write reference file ", "")),
           Error(tv("\tapplyCopyMaj : error open reference file ", ""))},
          {}}},
        {"majApplied_Destination", {0, {}, {"work/staging", "work/staging/x.txt"}}},
        {"majApplied_FileRef", {0, {}, {"work/staging", "work/staging/x.txt"}}},
        {"majApplied_Origine",
         {1, {Error(tv("\tmajApplied : error delete directories and sub directories ", ""))}, {}}},
        {"deleteMAJ_DeleteMaj",
         {1,
          {dirNotPresent(""),
           Error(tv("\tdeleteMAJ : error the directory to delete is not existing ", ""))},
          {}}},
    };
    return outcomes.at(name);
}

class EmptyArgumentTest : public BadInputTest, public ::testing::WithParamInterface<BadArgument> {};

/* Runs in a child confined to a jail, so that a path the library would resolve at the top of
   the drive lands in the jail; the current directory is the watched "cwd", where a file of
   an empty (relative) name or its temporary companion would land. */
TEST_P(EmptyArgumentTest, FailsCleanlyAndWritesNothingElsewhere) {
    startWith(false, path("jail"), "Z:");
    makeDirs(path("jail/cwd"));
    watchToo(path("jail/cwd"));
    const BadArgument& bad = GetParam();
    const std::vector<std::string> args = argsWith(bad, "");
    const Args call = pointers(args);
    const auto before = listing(path("jail"));
    const ExportShape& shape = shapeOf(bad.exportName);
    const Outcome expected = emptyOutcome(bad.testName(), m_layout);

    const ChildEnd end = inJail(path("jail"), "/cwd", [&] { return shape.invoke(api, call); });

    ASSERT_EQ(end.signal, 0) << end;
    ASSERT_NE(end.code, CHILD_SETUP_FAILED) << "the child could not enter its jail";
    EXPECT_EQ(end.code, expected.result);
    const Records all = newRecords();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(Records(all.begin(), all.begin() + 2),
              enter(bad.exportName, inEntries(bad.exportName, call)));
    EXPECT_EQ(Records(all.end() - 2, all.end()), leave(bad.exportName, expected.result));
    EXPECT_EQ(problemsOf(all), expected.problems);
    std::vector<std::string> changedInWork;
    for (const std::string& entry : changedEntries(before, listing(path("jail"))))
        changedInWork.push_back(entry);
    EXPECT_EQ(changedInWork, expected.changed);
    expectSentinelUntouched();
}

INSTANTIATE_TEST_SUITE_P(EveryExport, EmptyArgumentTest,
                         ::testing::ValuesIn(everyArgumentButRoots()), nameOf);

/* A path of 65,536 bytes: far beyond what the file system takes (206, name too long). */
const std::size_t OVERLONG = 65536;

std::string overlongPath(const Layout& layout) {
    std::string text = layout.at("work/long");
    while (text.size() < OVERLONG)
        text += "\\" + std::string(200, 'L');
    text.resize(OVERLONG);
    return text;
}

Outcome overlongOutcome(const std::string& name, const Layout& l, const std::string& v) {
    const std::string src = l.at("work/src.txt"), pkg = l.at("work/pkg");
    const std::string moved = l.at("work/moved"), inst = l.at("work/inst");
    const std::map<std::string, Outcome> outcomes = {
        {"writeLog_LogToWrite", {0, {}, {}}},
        {"moveFile_i_pcPathFileSource", {1, {}, {}}},
        {"moveFile_i_pcPathFileDestination", {1, {}, {}}},
        {"copyFile_i_pcPathFileSource", {1, {}, {}}},
        {"copyFile_i_pcPathFileDestination", {1, {}, {}}},
        {"renameFile_i_pcFileOldName", {1, {}, {}}},
        {"renameFile_i_pcFileNewName", {1, {}, {}}},
        {"deleteFile_i_pcFileName", {1, {}, {}}},
        {"checkFile_i_pcFileName", {1, {}, {}}},
        {"replaceFile_i_pcFileSourceName",
         {1, {Error(tv("\treplaceFile : error copy file ", v))}, {"work/bak.txt", "work/dst.txt"}}},
        {"replaceFile_i_pcFileDestName",
         {1, {Error(tv("\treplaceFile : error rename file ", src))}, {}}},
        {"replaceFile_i_pcFileBackupName",
         {1, {Error(tv("\treplaceFile : error rename file ", src))}, {}}},
        {"moveDir_i_pcPathFileSource",
         {1, {Error(tv("\tmoveDir : error move directory ", moved))}, {}}},
        {"moveDir_i_pcPathFileDestination",
         {1, {Error(tv("\tmoveDir : error move directory ", v))}, {}}},
        {"checkRefFile_FileRefName", {1, {}, {}}},
        {"addFileRefList_FileRefName", {0, {}, {}}},
        // An entry is a text, not a path: any length is appended as it stands.
        {"addFileRefList_FileToAdd", {0, {}, {"work/pkg.ref"}}},
        {"removeFileRefList_FileRefName", {0, {}, {}}},
        {"removeFileRefList_FileToRemove", {1, {}, {}}},
        {"mergeRefFile_FileRefName",
         {1, {Error(tv("\tmergeRefFile : error open merge reference file ", v))}, {}}},
        {"mergeRefFile_FileRefNameFusion",
         {1, {Error(tv("\tmergeRefFile : error write merge reference file ", v))}, {}}},
        {"createRefFile_FileRefName",
         {1, {Error(tv("\tcreateRefFile : error write reference file ", v))}, {}}},
        {"createRefFile_FileRefPath", {1, {}, {"work/new.ref"}}},
        {"prepareMaj_FileRef",
         {1,
          {Error(tv("\tcreateRefFile : error write reference file ", v)),
           Error(tv("\tcheckDataMaj : error open reference file ", v)),
           Error(tv("\tprepareMaj : error check origin directory TMAJ ", pkg))},
          {}}},
        {"prepareMaj_Destination",
         {1,
          {Error(tv("\tcheckDataMaj : file not present ", v + "\\a.txt")),
           Error(tv("\tprepareMaj : error check origin directory TMAJ ", v))},
          {}}},
        {"prepareMaj_FileRefFusion",
         {1,
          {Error(tv("\tmergeRefFile : error write merge reference file ", v)),
           Error("\tprepareMaj : error merge file reference of merged TMAJ ")},
          {"work/merged", "work/merged/a.txt", "work/merged/sub", "work/merged/sub/b.txt",
           "work/pkg/a.txt", "work/pkg/sub/b.txt"}}},
        // The levels of the merged root that the file system takes are created (they are
        // below the root it was given); the rest fails.
        {"prepareMaj_DestinationFusion",
         {1,
          {Error(tv("\tprepareMaj : error check or directory creation ", v)),
           Error(tv("\tprepareMaj : error check or directory creation ", v + "\\sub")),
           Error(tv("\tcheckDataMaj : file not present ", v + "\\a.txt")),
           Error("\tprepareMaj : error check file reference merged TMAJ ")},
          {}}},
        {"checkDataMaj_FileRef",
         {1, {Error(tv("\tcheckDataMaj : error open reference file ", v))}, {}}},
        {"checkDataMaj_Destination",
         {1, {Error(tv("\tcheckDataMaj : file not present ", v + "\\a.txt"))}, {}}},
        {"applyCopyMaj_Destination",
         {1, {Error(tv("\tapplyCopyMaj : error create target directory ", v))}, {}}},
        // ROLLBACK off: the installed file is deleted before the copy from the unreachable
        // source fails, as the copy step defines it.
        {"applyCopyMaj_Source",
         {1,
          {Error(tv("\tapplyCopyMaj : error copy new file from ", v + "\\a.txt")),
           Error(tv("\t\tto ", inst + "\\a.txt"))},
          {"work/inst/a.txt"}}},
        {"applyCopyMaj_FileRef",
         {1,
          {Error(tv("\tcreateRefFile : error write reference file ", v)),
           Error(tv("\tapplyCopyMaj : error open reference file ", v))},
          {}}},
        {"majApplied_Destination", {0, {}, {"work/staging", "work/staging/x.txt"}}},
        {"majApplied_FileRef", {0, {}, {"work/staging", "work/staging/x.txt"}}},
        {"majApplied_Origine",
         {1, {Error(tv("\tmajApplied : error delete empty directory ", v))}, {}}},
        {"deleteMAJ_DeleteMaj",
         {1, {Error(tv("\tdeleteMAJ : error the directory to delete is not existing ", v))}, {}}},
    };
    return outcomes.at(name);
}

class OverlongArgumentTest : public BadInputTest,
                             public ::testing::WithParamInterface<BadArgument> {};

TEST_P(OverlongArgumentTest, FailsCleanlyAndWritesNothingElsewhere) {
    startWith(false, path("base"), winPath("base"));
    const BadArgument& bad = GetParam();
    const std::string overlong = overlongPath(m_layout);
    const std::vector<std::string> args = argsWith(bad, overlong);
    const Args call = pointers(args);
    const auto before = listing(path("base"));
    const ExportShape& shape = shapeOf(bad.exportName);
    const Outcome expected = overlongOutcome(bad.testName(), m_layout, overlong);

    // In a child, so that a crash is reported as this case's failure.
    const ChildEnd end = inChild([&] { return shape.invoke(api, call); });

    ASSERT_EQ(end.signal, 0) << end;
    EXPECT_EQ(end.code, expected.result);
    const Records all = newRecords();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(Records(all.begin(), all.begin() + 2),
              enter(bad.exportName, inEntries(bad.exportName, call)));
    EXPECT_EQ(Records(all.end() - 2, all.end()), leave(bad.exportName, expected.result));
    EXPECT_EQ(errorsOf(all), expected.problems);
    EXPECT_EQ(changedEntries(before, listing(path("base"))), expected.changed);
    expectSentinelUntouched();
}

INSTANTIATE_TEST_SUITE_P(EveryExport, OverlongArgumentTest,
                         ::testing::ValuesIn(everyArgument(true)), nameOf);

// ---- an empty root ------------------------------------------------------------------------

/* An empty root joined to an entry ("" + "\sub\b.txt") is a path at the top of the drive.
   The library's own directory test finds no directory of that name and deleteMAJ refuses
   it; the steps that join a root to entries must refuse it as well rather than write there.
   Each case runs in a child whose root is a jail that holds a tree "sub" at its top. */
struct EmptyRootCase {
    const char* name;
    std::function<int(const CorvaneApi&)> call;
    Records problems; // the Error and Warn records, in order
};

void PrintTo(const EmptyRootCase& row, std::ostream* out) {
    *out << row.name;
}

class EmptyRootTest : public BadInputTest, public ::testing::WithParamInterface<EmptyRootCase> {};

TEST_P(EmptyRootTest, IsNotTheTopOfTheDrive) {
    startWith(false, path("jail"), "Z:");
    writeFile(path("jail/work/top.ref"), refBytes({"\\sub\\b.txt"}));
    makeDirs(path("jail/sub"));
    writeFile(path("jail/sub/b.txt"), "at the top of the drive");
    watchToo(path("jail/sub"));
    makeDirs(path("jail/cwd"));
    watchToo(path("jail/cwd"));
    const auto top = [&] {
        std::map<std::string, std::string> outside = listing(path("jail"));
        for (auto it = outside.begin(); it != outside.end();)
            it = it->first.compare(0, 5, "work/") == 0 || it->first == "work" ? outside.erase(it)
                                                                              : std::next(it);
        return outside;
    };
    const auto before = top();

    const ChildEnd end = inJail(path("jail"), "/cwd", [&] { return GetParam().call(api); });

    ASSERT_EQ(end.signal, 0) << end;
    ASSERT_NE(end.code, CHILD_SETUP_FAILED) << "the child could not enter its jail";
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(errorsOf(newRecords()), GetParam().problems);
    EXPECT_EQ(top(), before);
    expectSentinelUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Roots, EmptyRootTest,
    ::testing::Values(
        // The installed tree: the staged file would be copied to \sub\b.txt.
        EmptyRootCase{"applyCopyMaj_Destination",
                      [](const CorvaneApi& api) {
                          return api.applyCopyMaj("", "Z:\\work\\pkg", "Z:\\work\\top.ref");
                      },
                      {Error("\tapplyCopyMaj : entry outside the directory  : \\sub\\b.txt")}},
        // The merged tree: the package's file would be moved to \sub\b.txt.
        EmptyRootCase{"prepareMaj_DestinationFusion",
                      [](const CorvaneApi& api) {
                          return api.prepareMaj("Z:\\work\\top.ref", "Z:\\work\\pkg",
                                                "Z:\\work\\fusion.ref", "");
                      },
                      {Error("\tprepareMaj : entry outside the directory  : \\sub\\b.txt"),
                       Error("\tprepareMaj : error move directory merged TMAJ ")}},
        // The package: \sub\b.txt would be moved away from the top of the drive.
        EmptyRootCase{"prepareMaj_Destination",
                      [](const CorvaneApi& api) {
                          return api.prepareMaj("Z:\\work\\top.ref", "", "Z:\\work\\fusion.ref",
                                                "Z:\\work\\merged");
                      },
                      {Error("\tcheckDataMaj : entry outside the directory  : \\sub\\b.txt"),
                       Error("\tprepareMaj : error check origin directory TMAJ  : ")}}),
    [](const ::testing::TestParamInfo<EmptyRootCase>& info) {
        return std::string(info.param.name);
    });

// ---- buffers and flags --------------------------------------------------------------------

TEST_F(BadInputTest, ANullBufferOrFlagIsTracedAsNullAndNothingIsWritten) {
    start(false);
    struct Row {
        const char* name;
        std::function<int()> call;
        Entries out;
    };
    const Row rows[] = {
        {"getNameLog", [&] { return api.getNameLog(nullptr); }, {{"NameOfLog ", "[null]"}}},
        {"getRollbackAvailable",
         [&] { return api.getRollbackAvailable(nullptr); },
         {{"RollBackAvailable ", "[null]"}}},
        {"getRetryAvailable",
         [&] { return api.getRetryAvailable(nullptr); },
         {{"RetryAvailable ", "[null]"}}},
        {"getRefName", [&] { return api.getRefName(nullptr); }, {{"NameOfFileRef ", "[null]"}}},
    };
    for (const Row& row : rows) {
        mark();
        EXPECT_EQ(row.call(), 1) << row.name;
        Entries out = row.out;
        out.push_back({"Result ", "1"});
        EXPECT_EQ(newRecords(), (Records{Info(std::string("Entering ") + row.name),
                                         Info("    [out] " + entryList(out)),
                                         Info(std::string("Leaving ") + row.name)}))
            << row.name;
    }
}

/* getVersionDll names its buffer in the [out] record only on success: a null buffer is a
   failure like a version that was not found, traced with its result alone. */
TEST_F(BadInputTest, GetVersionDllWithANullBufferFailsWithItsResultAlone) {
    start(false);
    EXPECT_EQ(api.getVersionDll(nullptr), 1);
    EXPECT_EQ(newRecords(),
              (Records{Info("Entering getVersionDll"), Info("    [out] Result  = \"1\""),
                       Info("Leaving getVersionDll")}));
}

/* The reference file name setting at its longest (the settings reader keeps 1,022 bytes) and
   the version text: each fills only its documented capacity. */
TEST_F(BadInputTest, TextsHandedBackStayWithinTheirDocumentedCapacity) {
    CorvaneSetup setup;
    setup.fileRefName = std::string(5000, 'r');
    load(setup);
    ASSERT_EQ(api.initCorvane(), 0);

    char name[CORVANE_TEXT_CAPACITY + 64];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(api.getRefName(name), 0);
    EXPECT_EQ(std::string(name), std::string(1022, 'R'));
    for (std::size_t i = CORVANE_TEXT_CAPACITY - 1; i < sizeof name; ++i)
        ASSERT_EQ(name[i], 'x') << "byte " << i;

    char version[CORVANE_VERSION_CAPACITY + 64];
    std::memset(version, 'x', sizeof version);
    ASSERT_EQ(api.getVersionDll(version), 0);
    EXPECT_EQ(std::string(version), "1.0.4.0");
    for (std::size_t i = std::strlen("1.0.4.0") + 1; i < sizeof version; ++i)
        ASSERT_EQ(version[i], 'x') << "byte " << i;
}

// ---- parameters that are only traced -------------------------------------------------------

/* writeLog's text and majApplied's Destination and FileRef are traced and not used: null
   changes nothing of what the call does. */
TEST_F(BadInputTest, AParameterThatIsOnlyTracedMayBeNull) {
    startWith(false, path("base"), winPath("base"));
    mark();
    EXPECT_EQ(api.writeLog(nullptr), 0);
    EXPECT_EQ(newRecords(), enter("writeLog", {{"LogToWrite ", "[null]"}}) + leave("writeLog", 0));

    const std::string staging = m_layout.at("work/staging");
    const std::string ref = m_layout.at("work/pkg.ref");
    const std::string inst = m_layout.at("work/inst");
    struct Row {
        const char* destination;
        const char* fileRef;
    };
    const Row rows[] = {{nullptr, ref.c_str()}, {inst.c_str(), nullptr}, {nullptr, nullptr}};
    for (const Row& row : rows) {
        makeDirs(path("base/work/staging/deeper"));
        writeFile(path("base/work/staging/deeper/x.txt"), "staged");
        mark();
        EXPECT_EQ(api.majApplied(row.destination, row.fileRef, staging.c_str()), 0);
        const Entries in = {{"Destination ", row.destination ? row.destination : "[null]"},
                            {"FileRef ", row.fileRef ? row.fileRef : "[null]"},
                            {"Origine ", staging}};
        const Records work = {Info("\tmajApplied : delete MAJ files and directories "),
                              Debug(tv("\tmajApplied : the directory exist ", staging)),
                              Info(tv("\tmajApplied : delete MAJ done", staging))};
        EXPECT_EQ(newRecords(), enter("majApplied", in) + work + leave("majApplied", 0));
        EXPECT_FALSE(exists(path("base/work/staging")));
    }
    expectSentinelUntouched();
}

/* The three exports without arguments, called in an order a host should not use. */
TEST_F(BadInputTest, ExportsWithoutArgumentsInAnyOrder) {
    CorvaneSetup setup;
    load(setup);
    EXPECT_EQ(api.closeCorvane(), 0);
    EXPECT_EQ(api.closeCorvane(), 0);
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(api.closeCorvane(), 0);
    EXPECT_EQ(api.initCorvane(), 0);
    EXPECT_EQ(api.initCorvane(), 0);
    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(newRecords(),
              (Records{Info("Entering rollBackCopyMaj"),
                       Info("rollBackCopyMaj done with supervision data "),
                       Info("    [out] Result  = \"0\""), Info("Leaving rollBackCopyMaj")}));
}

} // namespace
