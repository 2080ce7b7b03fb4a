// Benchmark driver: times Corvane's exports beside the standard tools that a user would run
// instead, on the same generated trees, alternating and repeated, and prints one table.
//
// Every measured Corvane call runs in a child process that loads a private copy of the
// library with the configuration of the run (log off, Info or Debug), so that each run starts
// from a fresh settings store, as a host would.
#include "Corvane.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string library;
    std::string work = "/tmp/corvane-bench";
    std::vector<int> sizes = {1000, 10000, 100000};
    std::vector<std::string> levels = {"off", "info", "debug"};
    std::vector<std::string> operations;
    int repetitions = 5;
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void die(const std::string& message) {
    std::cerr << "bench: " << message << "\n";
    std::exit(2);
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void runOrDie(const std::string& command) {
    if (run(command) != 0)
        die("command failed: " + command);
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string win(const std::string& posixPath) {
    std::string result = "Z:" + posixPath;
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        die("cannot write " + path);
}

// About 100 files a directory, two levels deep, 2 to 6 KB each.
void generateTree(const std::string& root, int files, unsigned seed) {
    runOrDie("rm -rf " + quote(root) + " && mkdir -p " + quote(root));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(2048, 6144);
    const int leaves = std::max(1, (files + 99) / 100);
    int top = 1;
    while (top * top < leaves)
        ++top;
    std::string block(6144, '\0');
    int made = 0;
    for (int leaf = 0; leaf < leaves && made < files; ++leaf) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "/d%03d/e%03d", leaf / top, leaf % top);
        runOrDie("mkdir -p " + quote(root + dir));
        for (int i = 0; i < 100 && made < files; ++i, ++made) {
            for (char& c : block)
                c = static_cast<char>('a' + random() % 26);
            char name[32];
            std::snprintf(name, sizeof name, "/f%03d.dat", i);
            writeFile(root + dir + name, block.substr(0, static_cast<std::size_t>(size(random))));
        }
    }
}

// The configuration directory of one run: a copy of the library, its Corvane.ini and log
// configuration.
std::string prepareLibrary(const Options& options, const std::string& level, bool rollback) {
    const std::string dir = options.work + "/lib-" + level + (rollback ? "-rb" : "");
    runOrDie("mkdir -p " + quote(dir));
    runOrDie("cp " + quote(options.library) + " " + quote(dir + "/libCorvane.so"));
    std::ostringstream ini;
    ini << "[CONFIG]\nRETRY=FALSE\nROLLBACK=" << (rollback ? "TRUE" : "FALSE") << "\n";
    if (level != "off")
        ini << "[PRIMARY_APPLICATION]\nValue=corvane-bench|Bench\n";
    writeFile(dir + "/Corvane.ini", ini.str());
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
        << "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
        << "    <param name=\"File\" value=\"" << options.work << "/bench-" << level << ".log\"/>\n"
        << "    <param name=\"Append\" value=\"false\"/>\n"
        << "    <param name=\"Encoding\" value=\"ISO-8859-1\"/>\n"
        << "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
        << "      <param name=\"ConversionPattern\" value=\"%d %-5p %m%n\"/>\n"
        << "    </layout>\n"
        << "  </appender>\n"
        << "  <logger name=\"Corvane\">\n"
        << "    <level value=\"" << (level == "debug" ? "DEBUG" : "INFO") << "\"/>\n"
        << "    <appender-ref ref=\"file\"/>\n"
        << "  </logger>\n"
        << "</log4j:configuration>\n";
    writeFile(dir + "/LogCorvane_BENCH.xml", xml.str());
    return dir + "/libCorvane.so";
}

struct Api {
    decltype(&::createRefFile) createRefFile = nullptr;
    decltype(&::applyCopyMaj) applyCopyMaj = nullptr;
    decltype(&::prepareMaj) prepareMaj = nullptr;
    decltype(&::majApplied) majApplied = nullptr;
    decltype(&::rollBackCopyMaj) rollBackCopyMaj = nullptr;
};

struct Sample {
    double seconds = 0;
    long peakKiB = 0; // growth of the peak resident set during the measured call
    int result = 0;
};

long peakResidentKiB() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs setup and the measured step in a child that has loaded the library copy.
Sample inChild(const std::string& libraryCopy, const std::function<void(Api&)>& setup,
               const std::function<int(Api&)>& measured) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        die("pipe");
    const pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        close(pipeFds[0]);
        void* handle = dlopen(libraryCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "bench: %s\n", dlerror());
            _exit(3);
        }
        Api api;
        api.createRefFile =
            reinterpret_cast<decltype(api.createRefFile)>(dlsym(handle, "createRefFile"));
        api.applyCopyMaj =
            reinterpret_cast<decltype(api.applyCopyMaj)>(dlsym(handle, "applyCopyMaj"));
        api.prepareMaj = reinterpret_cast<decltype(api.prepareMaj)>(dlsym(handle, "prepareMaj"));
        api.majApplied = reinterpret_cast<decltype(api.majApplied)>(dlsym(handle, "majApplied"));
        api.rollBackCopyMaj =
            reinterpret_cast<decltype(api.rollBackCopyMaj)>(dlsym(handle, "rollBackCopyMaj"));
        setup(api);
        Sample sample;
        const long before = peakResidentKiB();
        const double start = now();
        sample.result = measured(api);
        sample.seconds = now() - start;
        sample.peakKiB = std::max(0L, peakResidentKiB() - before);
        if (write(pipeFds[1], &sample, sizeof sample) != static_cast<ssize_t>(sizeof sample))
            _exit(4);
        _exit(0);
    }
    close(pipeFds[1]);
    Sample sample;
    const ssize_t got = read(pipeFds[0], &sample, sizeof sample);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof sample) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        die("a measured child failed");
    return sample;
}

double timeCommand(const std::string& command) {
    const double start = now();
    runOrDie(command);
    return now() - start;
}

struct Row {
    std::string operation;
    int size = 0;
    std::string level;
    std::vector<double> corvane;
    std::vector<double> anchor;
    long peakKiB = 0;
};

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double spread(const std::vector<double>& values) {
    if (values.empty())
        return 0;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double m = median(values);
    return m > 0 ? (*high - *low) / m * 100 : 0;
}

class Bench {
  public:
    explicit Bench(const Options& options) : m_options(options) {}

    void runAll() {
        for (int size : m_options.sizes) {
            const std::string pristine = m_options.work + "/pristine-" + std::to_string(size);
            const std::string older = m_options.work + "/older-" + std::to_string(size);
            generateTree(pristine, size, 1);
            generateTree(older, size, 2);
            for (const std::string& level : m_options.levels)
                for (const std::string& op : operations())
                    if (wanted(op))
                        measure(op, size, level, pristine, older);
        }
        print();
    }

  private:
    static std::vector<std::string> operations() {
        return {"createRefFile", "applyCopyMaj-empty", "applyCopyMaj-replace",
                "prepareMaj",    "majApplied",         "rollBackCopyMaj"};
    }

    bool wanted(const std::string& op) const {
        return m_options.operations.empty() ||
               std::find(m_options.operations.begin(), m_options.operations.end(), op) !=
                   m_options.operations.end();
    }

    void measure(const std::string& op, int size, const std::string& level,
                 const std::string& pristine, const std::string& older) {
        Row row{op, size, level, {}, {}, 0};
        const bool rollback = op != "applyCopyMaj-empty" && op != "createRefFile";
        const std::string library = prepareLibrary(m_options, level, rollback);
        const std::string w = m_options.work + "/run";
        const std::string staging = w + "/staging";
        const std::string installed = w + "/installed";
        const std::string ref = w + "/staging.ref";
        const std::string merged = w + "/merged";
        const std::string mergedRef = w + "/merged.ref";
        for (int rep = 0; rep < m_options.repetitions; ++rep) {
            // Alternate which side goes first, so that neither always meets a warm cache.
            for (int side = 0; side < 2; ++side) {
                const bool corvaneSide = (side == 0) == (rep % 2 == 0);
                runOrDie("rm -rf " + quote(w) + " && mkdir -p " + quote(w));
                runOrDie("cp -a " + quote(pristine) + " " + quote(staging));
                runOrDie("sync");
                if (corvaneSide) {
                    Sample s = corvaneRun(op, library, staging, installed, ref, merged, mergedRef,
                                          older, w);
                    row.corvane.push_back(s.seconds);
                    row.peakKiB = std::max(row.peakKiB, s.peakKiB);
                } else {
                    const double t = anchorRun(op, staging, installed, merged, older, w);
                    if (t >= 0)
                        row.anchor.push_back(t);
                }
            }
        }
        runOrDie("rm -rf " + quote(w));
        std::cerr << "  " << op << " " << size << " " << level << ": " << median(row.corvane)
                  << " s\n";
        m_rows.push_back(row);
    }

    Sample corvaneRun(const std::string& op, const std::string& library, const std::string& staging,
                      const std::string& installed, const std::string& ref,
                      const std::string& merged, const std::string& mergedRef,
                      const std::string& older, const std::string& w) {
        auto needRef = [&](Api& api) {
            if (api.createRefFile(win(ref).c_str(), win(staging).c_str()) != 0)
                die("createRefFile failed in set-up");
        };
        auto installOlder = [&] { runOrDie("cp -a " + quote(older) + " " + quote(installed)); };
        auto check = [](int result, const char* what) {
            if (result != 0)
                die(std::string(what) + " returned 1");
            return result;
        };
        if (op == "createRefFile")
            return inChild(
                library, [](Api&) {},
                [&](Api& api) {
                    return check(api.createRefFile(win(ref).c_str(), win(staging).c_str()),
                                 "createRefFile");
                });
        if (op == "applyCopyMaj-empty")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    runOrDie("mkdir -p " + quote(installed));
                },
                [&](Api& api) {
                    return check(api.applyCopyMaj(win(installed).c_str(), win(staging).c_str(),
                                                  win(ref).c_str()),
                                 "applyCopyMaj");
                });
        if (op == "applyCopyMaj-replace")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    installOlder();
                },
                [&](Api& api) {
                    return check(api.applyCopyMaj(win(installed).c_str(), win(staging).c_str(),
                                                  win(ref).c_str()),
                                 "applyCopyMaj");
                });
        if (op == "prepareMaj")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    runOrDie("mkdir -p " + quote(merged));
                },
                [&](Api& api) {
                    return check(api.prepareMaj(win(ref).c_str(), win(staging).c_str(),
                                                win(mergedRef).c_str(), win(merged).c_str()),
                                 "prepareMaj");
                });
        if (op == "majApplied")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    installOlder();
                    check(api.applyCopyMaj(win(installed).c_str(), win(staging).c_str(),
                                           win(ref).c_str()),
                          "applyCopyMaj");
                },
                [&](Api& api) {
                    return check(api.majApplied(win(installed).c_str(), win(ref).c_str(),
                                                win(staging).c_str()),
                                 "majApplied");
                });
        if (op == "rollBackCopyMaj")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    installOlder();
                    check(api.applyCopyMaj(win(installed).c_str(), win(staging).c_str(),
                                           win(ref).c_str()),
                          "applyCopyMaj");
                },
                [&](Api& api) { return check(api.rollBackCopyMaj(), "rollBackCopyMaj"); });
        (void)w;
        die("unknown operation " + op);
        return Sample();
    }

    double anchorRun(const std::string& op, const std::string& staging,
                     const std::string& installed, const std::string& merged,
                     const std::string& older, const std::string& w) {
        if (op == "createRefFile")
            return timeCommand("find " + quote(staging) + " -printf '%P\\n' > " +
                               quote(w + "/find.txt"));
        if (op == "applyCopyMaj-empty") {
            runOrDie("mkdir -p " + quote(installed));
            return timeCommand("cp -a " + quote(staging) + "/. " + quote(installed));
        }
        if (op == "applyCopyMaj-replace") {
            runOrDie("cp -a " + quote(older) + " " + quote(installed));
            return timeCommand("rsync -a --backup --suffix=.BAK " + quote(staging) + "/ " +
                               quote(installed) + "/");
        }
        if (op == "prepareMaj") {
            runOrDie("mkdir -p " + quote(merged));
            return timeCommand("rsync -a --remove-source-files " + quote(staging) + "/ " +
                               quote(merged) + "/");
        }
        if (op == "majApplied") {
            runOrDie("cp -a " + quote(older) + " " + quote(installed));
            runOrDie("rsync -a --backup --suffix=.BAK " + quote(staging) + "/ " + quote(installed) +
                     "/");
            return timeCommand("rm -rf " + quote(staging) + " && find " + quote(installed) +
                               " -name '*.BAK' -delete");
        }
        return -1; // rollBackCopyMaj has no standard-tool counterpart
    }

    void print() const {
        utsname machine;
        uname(&machine);
        std::printf("machine: %s %s, %ld cores\n", machine.sysname, machine.release,
                    sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("repetitions: %d (median; spread = (max - min) / median)\n\n",
                    m_options.repetitions);
        std::printf("| operation | files | log | Corvane median s (spread) | anchor median s "
                    "(spread) | ratio | us per file | peak memory KiB | bytes per file |\n");
        std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
        for (const Row& row : m_rows) {
            const double c = median(row.corvane);
            const double a = median(row.anchor);
            char anchorText[64] = "-";
            char ratioText[32] = "-";
            if (!row.anchor.empty()) {
                std::snprintf(anchorText, sizeof anchorText, "%.4f (%.0f%%)", a,
                              spread(row.anchor));
                std::snprintf(ratioText, sizeof ratioText, "%.2f", a > 0 ? c / a : 0);
            }
            std::printf("| %s | %d | %s | %.4f (%.0f%%) | %s | %s | %.1f | %ld | %.0f |\n",
                        row.operation.c_str(), row.size, row.level.c_str(), c, spread(row.corvane),
                        anchorText, ratioText, c / row.size * 1e6, row.peakKiB,
                        row.peakKiB * 1024.0 / row.size);
        }
    }

    Options m_options;
    std::vector<Row> m_rows;
};

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--library")
            options.library = value();
        else if (arg == "--work")
            options.work = value();
        else if (arg == "--sizes") {
            options.sizes.clear();
            for (const std::string& s : splitList(value()))
                options.sizes.push_back(std::atoi(s.c_str()));
        } else if (arg == "--levels")
            options.levels = splitList(value());
        else if (arg == "--operations")
            options.operations = splitList(value());
        else if (arg == "--repetitions")
            options.repetitions = std::atoi(value().c_str());
        else
            die("unknown argument " + arg);
    }
    if (options.library.empty())
        die("--library PATH is required");
    if (options.repetitions < 1)
        die("--repetitions must be at least 1");
    char* real = realpath(options.library.c_str(), nullptr);
    if (real == nullptr)
        die("no library at " + options.library);
    options.library = real;
    std::free(real);
    runOrDie("mkdir -p " + quote(options.work));
    Bench(options).runAll();
    return 0;
}
