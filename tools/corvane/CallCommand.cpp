/* corvane call EXPORT [ARG...]: one export, its arguments converted to the library's forms. */
#include "Host.h"

#include "CorvaneExports.h"

#include <cstring>
#include <iostream>

namespace corvane_host {

namespace {

// Calls one library export by name from the command line. A macro list of exports is expanded into
// a table holding each name, its parameter kinds and a small function that picks the invoke
// overload for its signature. runCall finds the entry, checks the argument count, converts the
// arguments to the library's forms by kind and runs that function; the help text lists the same
// table.
typedef std::vector<std::string> Arguments;

/* An export's call with its arguments already in the library's forms; what it hands back
   through its buffer or flag is printed when it succeeds. One overload a signature. */
int invoke(int (*fn)(), const Arguments&) {
    return fn();
}
// The overloads index without checking, relying on runCall having compared the argument count. The
// pointers stay valid during the call because runCall owns the strings.
int invoke(int (*fn)(const char*), const Arguments& a) {
    return fn(a[0].c_str());
}
int invoke(int (*fn)(const char*, const char*), const Arguments& a) {
    return fn(a[0].c_str(), a[1].c_str());
}
int invoke(int (*fn)(const char*, const char*, const char*), const Arguments& a) {
    return fn(a[0].c_str(), a[1].c_str(), a[2].c_str());
}
int invoke(int (*fn)(const char*, const char*, const char*, const char*), const Arguments& a) {
    return fn(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str());
}
int invoke(int (*fn)(char*), const Arguments&) {
    // CORVANE_TEXT_CAPACITY is also enough for the version.
    std::vector<char> buffer(CORVANE_TEXT_CAPACITY, '\0');
    const int result = fn(buffer.data());
    if (result == 0)
        std::cout << buffer.data() << '\n';
    return result;
}
int invoke(int (*fn)(int*), const Arguments&) {
    int flag = 0;
    const int result = fn(&flag);
    if (result == 0)
        std::cout << flag << '\n';
    return result;
}

struct ExportShape {
    const char* name;
    std::vector<CorvaneParameterKind> parameters;
    const char* synopsis;
    int (*call)(const Arguments& arguments);

    // Counts what the user must type. Buffers and flags that the export fills are parameters too,
    // but invoke supplies those.
    std::size_t inputs() const {
        std::size_t count = 0;
        for (CorvaneParameterKind kind : parameters)
            if (kind == CvPath || kind == CvRoot || kind == CvEntry || kind == CvText)
                ++count;
        return count;
    }
};

const std::vector<ExportShape>& exportTable() {
// The ::name form picks the library's global function, and its type selects the invoke overload,
// so an export with a new signature needs a new overload. The lambda captures nothing, which lets
// it become a plain function pointer.
#define CORVANE_SHAPE(name, kinds, traced, synopsis)                                               \
    {#name, CORVANE_BRACED kinds, synopsis, [](const Arguments& a) { return invoke(&::name, a); }},
    // Built once and never changed, so the pointers that findExport returns stay valid.
    static const std::vector<ExportShape> table = {CORVANE_EXPORT_LIST(CORVANE_SHAPE)};
#undef CORVANE_SHAPE
    return table;
}

std::string convert(CorvaneParameterKind kind, const std::string& argument) {
    switch (kind) {
    case CvPath:
        return toLibraryPath(argument);
    case CvRoot:
        return toLibraryRoot(argument);
    case CvEntry:
        return toLibraryEntry(argument);
    default:
        break;
    }
    return argument;
}

const ExportShape* findExport(const std::string& name) {
    for (const ExportShape& shape : exportTable())
        if (name == shape.name)
            return &shape;
    return nullptr;
}

std::string exportListText() {
    std::string text;
    for (const ExportShape& shape : exportTable()) {
        std::string line = std::string("  ") + shape.name;
        // Pads the synopsis to column 24: "  getRefName" is 12 characters and gets 12 spaces,
        // while a name that reaches the column gets one.
        if (*shape.synopsis != '\0')
            line += std::string(line.size() < 24 ? 24 - line.size() : 1, ' ') + shape.synopsis;
        text += line + "\n";
    }
    return text;
}

} // namespace

int runCall(const std::vector<std::string>& args) {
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
    const std::size_t inputs = shape->inputs();
    if (given != inputs)
        throw UsageError("call: " + args[0] + " takes " + std::to_string(inputs) + " argument" +
                         (inputs == 1 ? "" : "s") + ", " + std::to_string(given) + " given" +
                         (inputs != 0 ? std::string(": ") + shape->synopsis : std::string()));

    Arguments converted;
    // Argument i uses parameters[i], which requires an export's inputs to be listed before its
    // outputs.
    for (std::size_t i = 0; i < given; ++i)
        converted.push_back(convert(shape->parameters[i], args[i + 1]));
    std::cout.flush();
    // Any nonzero result becomes the one failure status.
    return shape->call(converted) == 0 ? ExitOk : ExitFailed;
}

} // namespace corvane_host
