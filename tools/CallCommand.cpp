/* corvane call EXPORT [ARG...]: one export, its arguments converted to the library's forms. */
#include "Host.h"

#include "Corvane.h"

#include <cstring>
#include <iostream>

namespace corvane_host {

namespace {

/* How an argument reaches the library. */
enum ArgumentKind {
    Path,  // a file or directory, in library form
    Root,  // the root of a tree, in library form, no trailing backslash
    Entry, // a reference-file entry such as \bin\tool.dll
    Text   // passed as it is
};

/* What the export hands back through its storage. */
enum OutputKind { NoOutput, TextOutput, VersionOutput, FlagOutput };

// One row steers the whole command: its argument count is checked, each argument is converted by
// the kind at the same position, and the output kind picks the calling function. A new export
// needs a row here and a matching branch in callExport or callWithOutput.
struct ExportShape {
    const char* name;
    // The order is that of the export's own parameters, since callExport passes the converted
    // values by position.
    std::vector<ArgumentKind> arguments;
    OutputKind output;
    // Argument names for an export that takes some, otherwise a remark in parentheses or an empty
    // string. It must not be null, because its first character is read without a check.
    const char* synopsis;
};

const std::vector<ExportShape>& exportTable() {
    // Built once, on the first call, and kept until the program ends, so the row pointers that
    // findExport returns stay valid.
    static const std::vector<ExportShape> table = {
        {"initCorvane", {}, NoOutput, ""},
        {"closeCorvane", {}, NoOutput, ""},
        {"getNameLog", {}, TextOutput, "(prints the log file name)"},
        {"writeLog", {Text}, NoOutput, "TEXT"},
        {"getVersionDll", {}, VersionOutput, "(prints the library version)"},
        {"getRollbackAvailable", {}, FlagOutput, "(prints 1 or 0)"},
        {"getRetryAvailable", {}, FlagOutput, "(prints 1 or 0)"},
        {"moveFile", {Path, Path}, NoOutput, "SOURCE DESTINATION"},
        {"copyFile", {Path, Path}, NoOutput, "SOURCE DESTINATION"},
        {"renameFile", {Path, Path}, NoOutput, "OLD NEW"},
        {"deleteFile", {Path}, NoOutput, "FILE"},
        {"checkFile", {Path}, NoOutput, "FILE"},
        {"replaceFile", {Path, Path, Path}, NoOutput, "SOURCE DESTINATION BACKUP"},
        {"moveDir", {Path, Path}, NoOutput, "SOURCE DESTINATION"},
        {"getRefName", {}, TextOutput, "(prints the reference file name)"},
        {"checkRefFile", {Path}, NoOutput, "REFFILE"},
        {"addFileRefList", {Path, Entry}, NoOutput, "REFFILE ENTRY"},
        {"removeFileRefList", {Path, Entry}, NoOutput, "REFFILE ENTRY"},
        {"mergeRefFile", {Path, Path}, NoOutput, "REFFILE MERGED_REFFILE"},
        {"createRefFile", {Path, Root}, NoOutput, "REFFILE ROOT"},
        {"prepareMaj",
         {Path, Root, Path, Root},
         NoOutput,
         "PACKAGE_REFFILE PACKAGE STAGING_REFFILE STAGING"},
        {"checkDataMaj", {Path, Root}, NoOutput, "REFFILE ROOT"},
        {"applyCopyMaj", {Root, Root, Path}, NoOutput, "INSTALLED STAGING REFFILE"},
        {"rollBackCopyMaj", {}, NoOutput, ""},
        {"majApplied", {Root, Path, Root}, NoOutput, "INSTALLED REFFILE STAGING"},
        {"deleteMAJ", {Root}, NoOutput, "DIRECTORY"},
    };
    return table;
}

// Applied to one argument at a time. The kind comes from the table, not from the look of the
// argument, so the same text can be converted differently for two exports.
std::string convert(ArgumentKind kind, const std::string& argument) {
    switch (kind) {
    case Path:
        return toLibraryPath(argument);
    case Root:
        return toLibraryRoot(argument);
    case Entry:
        return toLibraryEntry(argument);
    case Text:
        break;
    }
    // Reached by Text, which leaves the switch with the argument unchanged.
    return argument;
}

// Expects arguments already converted and counted against the table, as the indexing below has no
// bounds check. The final throw is reached when a row marked NoOutput has no branch here.
int callExport(const std::string& name, const std::vector<std::string>& a) {
    // The pointers refer to strings owned by the caller's vector, which outlives the call.
    const auto c = [&a](std::size_t i) { return a[i].c_str(); };
    // clang-format off
    if (name == "initCorvane") return initCorvane();
    if (name == "closeCorvane") return closeCorvane();
    if (name == "writeLog") return writeLog(c(0));
    if (name == "moveFile") return moveFile(c(0), c(1));
    if (name == "copyFile") return copyFile(c(0), c(1));
    if (name == "renameFile") return renameFile(c(0), c(1));
    if (name == "deleteFile") return deleteFile(c(0));
    if (name == "checkFile") return checkFile(c(0));
    if (name == "replaceFile") return replaceFile(c(0), c(1), c(2));
    if (name == "moveDir") return moveDir(c(0), c(1));
    if (name == "checkRefFile") return checkRefFile(c(0));
    if (name == "addFileRefList") return addFileRefList(c(0), c(1));
    if (name == "removeFileRefList") return removeFileRefList(c(0), c(1));
    if (name == "mergeRefFile") return mergeRefFile(c(0), c(1));
    if (name == "createRefFile") return createRefFile(c(0), c(1));
    if (name == "prepareMaj") return prepareMaj(c(0), c(1), c(2), c(3));
    if (name == "checkDataMaj") return checkDataMaj(c(0), c(1));
    if (name == "applyCopyMaj") return applyCopyMaj(c(0), c(1), c(2));
    if (name == "rollBackCopyMaj") return rollBackCopyMaj();
    if (name == "majApplied") return majApplied(c(0), c(1), c(2));
    if (name == "deleteMAJ") return deleteMAJ(c(0));
    // clang-format on
    throw std::logic_error("no call for export " + name);
}

// Handles the rows whose output kind is not NoOutput. It receives only the name, so such rows must
// take no arguments. The value is printed only when the export returns 0.
int callWithOutput(const std::string& name) {
    if (name == "getRollbackAvailable" || name == "getRetryAvailable") {
        int flag = 0;
        const int result =
            name == "getRetryAvailable" ? getRetryAvailable(&flag) : getRollbackAvailable(&flag);
        if (result == 0)
            std::cout << flag << '\n';
        return result;
    }
    // Zero-filled, so it reads as an empty string if the export reports success without writing to
    // it.
    std::vector<char> buffer(
        name == "getVersionDll" ? CORVANE_VERSION_CAPACITY : CORVANE_TEXT_CAPACITY, '\0');
    int result = 1;
    if (name == "getVersionDll")
        result = getVersionDll(buffer.data());
    else if (name == "getNameLog")
        result = getNameLog(buffer.data());
    else
        result = getRefName(buffer.data());
    if (result == 0)
        std::cout << buffer.data() << '\n';
    return result;
}

const ExportShape* findExport(const std::string& name) {
    for (const ExportShape& shape : exportTable())
        if (name == shape.name)
            return &shape;
    // Null tells runCall that the name is unknown. The comparison is exact, including case.
    return nullptr;
}

std::string exportListText() {
    std::string text;
    for (const ExportShape& shape : exportTable()) {
        std::string line = std::string("  ") + shape.name;
        // Pads the name so that synopses line up at column 24: "  moveFile" has 10 characters and
        // gets 14 spaces. A name that fills the column still gets one space.
        if (*shape.synopsis != '\0')
            line += std::string(line.size() < 24 ? 24 - line.size() : 1, ' ') + shape.synopsis;
        text += line + "\n";
    }
    return text;
}

} // namespace

int runCall(const std::vector<std::string>& args) {
    // Help is recognised only as the first argument. In "call moveFile --help" it counts as an
    // ordinary argument, so the count check below rejects it with 1 given instead of 2.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << callHelp << exportListText();
        return ExitOk;
    }
    if (args.empty())
        throw UsageError("call: missing the name of an export (see 'corvane call --help')");
    const ExportShape* shape = findExport(args[0]);
    if (shape == nullptr)
        throw UsageError("call: unknown export '" + args[0] + "' (see 'corvane call --help')");
    const std::size_t given = args.size() - 1;
    // Must come before any conversion or call, since both index by position. One argument to
    // moveFile gives "call: moveFile takes 2 arguments, 1 given: SOURCE DESTINATION". For exports
    // without arguments the synopsis is left out, as it would not list any.
    if (given != shape->arguments.size())
        throw UsageError("call: " + args[0] + " takes " + std::to_string(shape->arguments.size()) +
                         " argument" + (shape->arguments.size() == 1 ? "" : "s") + ", " +
                         std::to_string(given) + " given" +
                         (*shape->synopsis != '\0' && shape->arguments.size() != 0
                              ? std::string(": ") + shape->synopsis
                              : std::string()));

    // Holds the strings that callExport points into, so it must live until the export returns.
    // Index i + 1 skips the export name in args[0].
    std::vector<std::string> converted;
    for (std::size_t i = 0; i < given; ++i)
        converted.push_back(convert(shape->arguments[i], args[i + 1]));
    // Empties the stream before entering the library, so text already queued comes ahead of
    // anything written during the call.
    std::cout.flush();
    const int result =
        shape->output == NoOutput ? callExport(shape->name, converted) : callWithOutput(args[0]);
    // Every nonzero result becomes the same exit code, so the export's own number is not passed
    // on.
    return result == 0 ? ExitOk : ExitFailed;
}

} // namespace corvane_host
