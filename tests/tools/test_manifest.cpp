/* Packages that prove their content: SHA256SUMS and its signature checked by corvane update
   before anything moves, corvane manifest, and corvane verify of packages and of installed
   trees. Each test runs the installed corvane from a private copy of the install (bin/ and
   lib/), so that it has a Corvane.ini and a trusted.gpg.d/ of its own; keys are made by the
   test in GNUPGHOME directories of its own. */
#include <algorithm>
#include <gtest/gtest.h>

#include "host_test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// Both constants come from the build. The library directory has to be relative to the prefix,
// because it is also appended to the private prefix, and fs::path drops the left side when the
// right side is absolute.
const fs::path installedPrefix = CORVANE_TEST_PREFIX;
const std::string libDir = CORVANE_TEST_LIBDIR;

// What a program run by runIn left behind. The status stays -1 when the program could not be
// started or waited for, so it then equals none of the statuses that the tests expect.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Splits at line feeds, which are dropped. Text without a final line feed still gives its last
// line, empty text gives no line, and an empty line in the middle is kept, so the number of lines
// can be compared too.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

/* The lines with their times cut off ("... in 1.2 ms" -> "... in"), without the line that
   says where the library's log is (the host's tests check it). */
std::vector<std::string> withoutTimes(const std::string& text) {
    // The pattern is tied to the end of the line and wants digits, a point, digits and a unit.
    // "match SHA256SUMS in 1.2 ms" becomes "match SHA256SUMS in", while a number elsewhere in a
    // line, such as "package 1 of 2", is still compared.
    static const std::regex time(" (in|after) [0-9]+\\.[0-9]+ (ms|s)$");
    std::vector<std::string> result;
    for (const std::string& line : lines(text))
        if (line.rfind("corvane: the library's log: ", 0) != 0)
            result.push_back(std::regex_replace(line, time, " $1"));
    return result;
}

/* Runs program (an absolute path) with args in directory, with the environment of this
   process changed by env ("NAME=value"); never through a shell. */
Outcome runIn(const fs::path& directory, const std::string& program,
              const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // The output goes to two files and not to pipes: the parent just waits for the child, and a
    // full pipe would block a child that writes much while nobody reads. mkstemp fills in the X of
    // the names, which are needed again below to read and unlink the files.
    char outName[] = "/tmp/corvane-manifest-out-XXXXXX";
    char errName[] = "/tmp/corvane-manifest-err-XXXXXX";
    const int out = mkstemp(outName);
    const int err = mkstemp(errName);
    Outcome run;
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input is /dev/null, so a program that asks a question reads the end of its
        // input instead of waiting for a terminal.
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(directory.c_str()) != 0)
            _exit(127);
        // A library path set for the test process must not decide which library the copied corvane
        // loads.
        unsetenv("LD_LIBRARY_PATH");
        // The changes are made after the fork, so they stay in the child. An entry is split at its
        // first "=", so a value may hold further ones; an entry has to have one.
        for (const std::string& entry : env) {
            const std::size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        // The pointers lead into program and args, which live until execv has replaced the
        // process. execv wants pointers to non-const characters, hence the casts, and a null
        // pointer as the end of the list.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached when execv failed. _exit leaves out the exit handlers and the buffered output
        // that the child inherited from the test process, which would otherwise run or appear
        // twice. Status 127 stands for a child that could not be set up or started.
        _exit(127);
    }
    int status = 0;
    // A child ended by a signal gives 128 plus the signal's number, as in a shell: signal 11 gives
    // 139. A crash is thus not mistaken for one of corvane's own small exit statuses.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(errno);
    else
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(out);
    close(err);
    run.out = readFile(outName);
    run.err = readFile(errName);
    unlink(outName);
    unlink(errName);
    return run;
}

/* A key made for the test in a GNUPGHOME of its own. */
struct TestKey {
    // The directory holds the secret key. Commands that use the key get it as GNUPGHOME, so the
    // keyring of the user who runs the tests is not touched.
    fs::path home;
    std::string fingerprint;
    std::string longId; // the last 16 hex digits
    std::string user;
};

// Gives a test a directory with a private install in prefix/, a home/ and, when the test asks for
// it, a journal/. The helpers build packages and an installed tree beside them and run the copied
// corvane, so a test may change settings, trusted keys and trees without an effect on the next
// one.
class ManifestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-manifest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        m_dir = pattern;
        ASSERT_TRUE(fs::exists(installedPrefix / "bin" / "corvane"))
            << "the install is missing: run the test tools.install";
        // A private install: the library reads Corvane.ini beside its own file.
        fs::create_directories(prefix() / "bin");
        fs::create_directories(configDirectory());
        fs::create_directories(home());
        fs::copy_file(installedPrefix / "bin" / "corvane", corvane());
        // The libraries are copied link by link, which keeps the chain of names that the loader
        // follows. The log configuration goes through copy_file, which follows a link and copies
        // the content, so the copy does not depend on where the link led.
        for (const fs::directory_entry& entry : fs::directory_iterator(installedPrefix / libDir)) {
            const std::string name = entry.path().filename().string();
            // The library's links as links; the log configuration may be a link into etc/.
            if (name.rfind("libCorvane.so", 0) == 0)
                fs::copy(entry.path(), configDirectory() / name, fs::copy_options::copy_symlinks);
            else if (name == "LogCorvane_CORVANE.xml")
                fs::copy_file(entry.path(), configDirectory() / name);
        }
        // The install must bring the directory but no key in it: a keyring already there would
        // mean that signatures are trusted which nobody on this host chose to trust. The private
        // install starts with an empty one, and the tests add keys by trust().
        ASSERT_TRUE(fs::is_directory(installedPrefix / libDir / "trusted.gpg.d"))
            << "the install has no trusted.gpg.d/";
        EXPECT_TRUE(fs::is_empty(installedPrefix / libDir / "trusted.gpg.d"));
        fs::create_directories(trusted());
        configure("");
    }

    void TearDown() override {
        // gpg starts an agent for a GNUPGHOME and leaves it running. The agents are stopped while
        // their directories still exist, because gpgconf finds them through the directory; removed
        // first, they would be left behind after the tests.
        for (const fs::path& gnupgHome : m_gnupgHomes)
            runIn(m_dir, "/usr/bin/gpgconf", {"--kill", "all"},
                  {"GNUPGHOME=" + gnupgHome.string()});
        std::error_code error;
        // Setting CORVANE_KEEP_TEST_DIR to whatever value, even an empty one, keeps the directory
        // for a look at it after a failure.
        if (std::getenv("CORVANE_KEEP_TEST_DIR") == nullptr)
            fs::remove_all(m_dir, error);
    }

    fs::path dir() const { return m_dir; }
    fs::path prefix() const { return m_dir / "prefix"; }
    fs::path corvane() const { return prefix() / "bin" / "corvane"; }
    fs::path configDirectory() const { return prefix() / libDir; }
    fs::path trusted() const { return configDirectory() / "trusted.gpg.d"; }
    fs::path home() const { return m_dir / "home"; }
    // Just a name until useJournal() creates the directory, so a test can check that corvane made
    // no journal when JOURNAL is not set.
    fs::path journal() const { return m_dir / "journal"; }

    /* The sample settings plus extra lines of [CONFIG]. */
    void configure(const std::string& extra) {
        // The file is written anew as a whole, so a call replaces what an earlier call added:
        // configure("") after useJournal() takes JOURNAL away again. The extra lines have to stand
        // before [PRIMARY_APPLICATION] to belong to [CONFIG].
        writeFile(configDirectory() / "Corvane.ini",
                  "[CONFIG]\nRETRY=FALSE\nROLLBACK=TRUE\nFILEREFNAME=FileRef.txt\nEXT=.bak\n" +
                      extra + "\n[PRIMARY_APPLICATION]\nValue=corvane|Corvane\n");
    }
    void useJournal() {
        // The directory is made before the setting that names it is written. A test calls this
        // before the update or baseline whose records it wants to find.
        fs::create_directories(journal());
        configure("JOURNAL=" + journal().string() + "\n");
    }

    Outcome corvaneRun(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
        // HOME comes first and the caller's entries follow. runIn sets them in this order and a
        // later one overwrites, so a test could give a HOME of its own.
        std::vector<std::string> all = {"HOME=" + home().string()};
        all.insert(all.end(), env.begin(), env.end());
        return runIn(m_dir, corvane().string(), args, all);
    }

    Outcome gpg(const TestKey& key, const std::vector<std::string>& args) {
        return runIn(m_dir, "/usr/bin/gpg", args, {"GNUPGHOME=" + key.home.string()});
    }

    /* A signing key without a passphrase (ed25519: made in a few milliseconds), valid for
       ever or until expiry ("seconds=N"), with the user id "Corvane Test NAME <NAME@...>" or
       user. */
    TestKey makeKey(const std::string& name, const std::string& expiry = "never",
                    const std::string& user = "") {
        TestKey key;
        key.home = m_dir / ("gnupg-" + name);
        fs::create_directories(key.home);
        // gpg complains about a home directory that others may enter, so it is restricted to the
        // owner before the first command runs in it.
        fs::permissions(key.home, fs::perms::owner_all);
        // Noted before gpg runs, so that TearDown stops an agent even when making the key fails.
        m_gnupgHomes.push_back(key.home);
        key.user = user.empty() ? "Corvane Test " + name + " <" + name + "@example.org>" : user;
        // Batch mode, the loopback pinentry and the empty passphrase together keep gpg from asking
        // for anything. The expiry is passed on as gpg reads it: "never" or, for example,
        // "seconds=2".
        Outcome run = gpg(key, {"--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                                "--quick-gen-key", key.user, "ed25519", "sign", expiry});
        EXPECT_EQ(run.status, 0) << run.err;
        run = gpg(key, {"--with-colons", "--list-secret-keys"});
        // In the colon listing the fingerprint is the tenth field of an "fpr" record, and the
        // fields between are empty: "fpr" and nine colons make 12 characters, then come 40 digits.
        // The first such record belongs to the primary key; later ones would belong to subkeys, so
        // the first is kept.
        for (const std::string& line : lines(run.out))
            if (line.rfind("fpr:", 0) == 0 && key.fingerprint.empty())
                key.fingerprint = line.substr(12, 40);
        EXPECT_EQ(key.fingerprint.size(), 40u) << run.out;
        // 40 digits less the first 24 leave 16, the key id by which gpgv names a key in some of
        // its messages.
        key.longId = key.fingerprint.substr(24);
        return key;
    }

    /* The key's public keyring, as a file of trusted.gpg.d/. */
    void trust(const TestKey& key, const std::string& name) {
        // The export is binary, without --armor, because that is the form in which gpgv reads a
        // keyring. The bytes pass through Outcome::out unchanged, since a std::string may hold
        // NULs.
        const Outcome run = gpg(key, {"--export", key.fingerprint});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(run.out.empty());
        writeFile(trusted() / name, run.out);
    }

    /* A package of three files with a SHA256SUMS made by corvane manifest. */
    fs::path makePackage(const std::string& name) {
        const fs::path package = m_dir / name;
        writeFile(package / "a.txt", "new a\n");
        writeFile(package / "lib" / "b.so", std::string(5000, 'b'));
        writeFile(package / "share" / "c.txt", "new c\n");
        const Outcome run = corvaneRun({"manifest", package.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        return package;
    }

    // a.txt is also in the package of makePackage, so an update replaces it and makes one backup;
    // keep.txt is not, and must come through unchanged. The package's other two files are
    // additions.
    fs::path makeInstalled() {
        const fs::path installed = m_dir / "installed";
        writeFile(installed / "a.txt", "old a\n");
        writeFile(installed / "keep.txt", "keep\n");
        return installed;
    }

    /* The kept manifest that a clean verify of installed names. */
    std::string keptManifest(const fs::path& installed) {
        // The path is cut out of a line of the form "... checked against
        // JOURNAL/manifests/.../SHA256SUMS: 0 changed, ...": from the first mention of the journal
        // up to ": 0 changed". The name of the directory below manifests/ is corvane's choice, so
        // the tests ask for it instead of building it.
        const Outcome verify = corvaneRun({"verify", "--installed", installed.string()});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        const std::string::size_type at = verify.err.find(journal().string());
        return at == std::string::npos ? std::string()
                                       : verify.err.substr(at, verify.err.find(": 0 changed") - at);
    }

    Outcome update(const fs::path& installed, const std::vector<fs::path>& packages,
                   const std::vector<std::string>& options = {}) {
        // The staging directory is named but not made here, which lets tests of a refused update
        // check that it does not exist afterwards. The options go before the packages on the
        // command line, and the packages keep their order, which decides whose file wins.
        std::vector<std::string> args = {"update", "--installed", installed.string(), "--staging",
                                         (m_dir / "staging").string()};
        args.insert(args.end(), options.begin(), options.end());
        for (const fs::path& package : packages)
            args.push_back(package.string());
        return corvaneRun(args);
    }

  private:
    fs::path m_dir;
    std::vector<fs::path> m_gnupgHomes;
};

// Two spaces between the digest and the path are the text-mode form that sha256sum writes by
// default.
std::string sha256Line(const std::string& hexOf, const std::string& path) {
    return hexOf + "  " + path + "\n";
}

// The SHA-256 of "new a\n", written out so that one expected checksum comes neither from corvane
// nor from a sha256sum run by the test.
const std::string hexOfNewA = "77981ea7ac834d42c8597b6879cf9e934679a54e817b2cd2ef461160026d7714";

/* A v4 signature packet made by hand: EdDSA, SHA-256, a creation time and the issuer's key id
   0123456789ABCDEF, no issuer fingerprint, a signature value of no key. */
std::string signatureWithoutFingerprint() {
    // The bytes hold NULs, so the length is given: without it the string would end at the first
    // NUL. The same goes for the two bytes in the loop. The packet is 28 + 2 * 34 = 96 bytes long.
    std::string packet("\x88\x5e\x04\x00\x16\x08\x00\x06\x05\x02\x65\x00\x00\x00"
                       "\x00\x0a\x09\x10\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd",
                       28);
    for (int i = 0; i < 2; ++i)
        packet += std::string("\x01\x00", 2) + std::string(32, '\xff');
    return packet;
}

// --- corvane manifest -----------------------------------------------------------------------

TEST_F(ManifestTest, ManifestIsWhatSha256sumWritesAndReads) {
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a\n");
    writeFile(package / "lib" / "b.so", std::string(300000, 'b')); // more than one read
    // Files that end where a read does: a full read is not taken for the end.
    writeFile(package / "lib" / "full.bin", std::string(262144, 'f'));
    writeFile(package / "lib" / "two.bin", std::string(2 * 262144, 't'));
    // "." sorts before "/" by bytes, so lib.txt comes ahead of lib/b.so in the manifest although a
    // walk of the tree level by level would meet the directory first.
    writeFile(package / "lib.txt", "sorts after lib/ by level, before it by bytes\n");
    // The reference file is hashed like the rest and sorts first, upper case being before lower
    // case in bytes.
    writeFile(package / "FILEREF.TXT", "\\a.txt\r\n");
    writeFile(package / "empty.txt", "");
    // A directory without files gets no line, so the count below stays at seven: a.txt, lib.txt,
    // FILEREF.TXT, empty.txt and three in lib/.
    fs::create_directories(package / "empty-dir");
    // A signature made for an earlier manifest cannot match the new one, so the command is
    // expected to remove it and to say so.
    writeFile(package / "SHA256SUMS.sig", "a signature of a former manifest");

    // The relative name is resolved in dir(), where runIn starts the program; the messages still
    // give the absolute path.
    const Outcome run = corvaneRun({"manifest", "package"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        withoutTimes(run.err),
        (std::vector<std::string>{"corvane: manifest: 7 files hashed into " +
                                      (package / "SHA256SUMS").string() + " in",
                                  "corvane: manifest: " + (package / "SHA256SUMS.sig").string() +
                                      " of the former manifest removed"}));
    EXPECT_FALSE(fs::exists(package / "SHA256SUMS.sig"));

    // The same bytes as sha256sum's own output for the files in byte order of their paths.
    const Outcome reference = runIn(package, "/usr/bin/sha256sum",
                                    {"FILEREF.TXT", "a.txt", "empty.txt", "lib.txt", "lib/b.so",
                                     "lib/full.bin", "lib/two.bin"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(readFile(package / "SHA256SUMS"), reference.out);
    // --strict makes sha256sum fail on a line it cannot read; without it such a line would bring
    // just a warning and the check could still pass.
    const Outcome check = runIn(package, "/usr/bin/sha256sum", {"-c", "--strict", "SHA256SUMS"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(readFile(package / "SHA256SUMS").find(sha256Line(hexOfNewA, "a.txt")),
              std::string::npos);
}

TEST_F(ManifestTest, ManifestEscapesNamesAsSha256sumDoes) {
    const fs::path package = dir() / "package";
    writeFile(package / "two\nlines", "x");
    writeFile(package / "back\\slash", "y");
    ASSERT_EQ(corvaneRun({"manifest", package.string()}).status, 0);
    // The arguments stand in byte order, "back" before "two", to match the order in which corvane
    // writes its lines.
    const Outcome reference = runIn(package, "/usr/bin/sha256sum", {"back\\slash", "two\nlines"});
    EXPECT_EQ(readFile(package / "SHA256SUMS"), reference.out);
    EXPECT_EQ(reference.out.rfind("\\", 0), 0u) << reference.out; // an escaped line
    const Outcome check = runIn(package, "/usr/bin/sha256sum", {"-c", "--strict", "SHA256SUMS"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The way back: verify has to undo the escapes to find the two files under their real names.
    EXPECT_EQ(corvaneRun({"verify", package.string()}).status, 0);
}

TEST_F(ManifestTest, ManifestRefusesWhatItCannotVouchFor) {
    // The name of a case is used three times: for the package directory, for the offending entry
    // in sub/, and in the path of the expected message.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"link", [](const fs::path& p) { fs::create_symlink("/etc/passwd", p / "sub" / "link"); },
         ": a symbolic link, which a manifest cannot vouch for"},
        {"fifo",
         [](const fs::path& p) { ASSERT_EQ(mkfifo((p / "sub" / "fifo").c_str(), 0600), 0); },
         ": not a regular file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path package = dir() / c.name;
        writeFile(package / "sub" / "a.txt", "a");
        c.make(package);
        // The fault lies beside a good file. The comparison of the trees shows that no SHA256SUMS,
        // not even a partial one, was left when the command gave up.
        const Tree before = tree(package);
        const Outcome run = corvaneRun({"manifest", package.string()});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err,
                  "corvane: manifest: " + (package / "sub" / c.name).string() + c.err + "\n");
        EXPECT_EQ(tree(package), before);
    }
    const Outcome run = corvaneRun({"manifest"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: manifest: missing the DIR (see 'corvane manifest --help')\n");
    EXPECT_EQ(corvaneRun({"manifest", "--sign"}).err, "corvane: manifest: --sign needs a KEYID\n");
    EXPECT_EQ(corvaneRun({"manifest", "nothing"}).err,
              "corvane: manifest: nothing: not an existing directory\n");
}

// --- checks before an update ------------------------------------------------------------------

TEST_F(ManifestTest, UpdateRefusesAPackageThatDoesNotMatchItsManifest) {
    // A case spoils a package after its manifest was made, and err is the rest of the message. The
    // word PACKAGE in it is replaced by the path once, which is enough, as none of these messages
    // holds it twice.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> spoil;
        std::string err; // after "corvane: verify: " + the package
    };
    const std::vector<Case> cases = {
        {"truncated file", [](const fs::path& p) { fs::resize_file(p / "lib" / "b.so", 4096); },
         "/lib/b.so: differs from its checksum in PACKAGE/SHA256SUMS"},
        {"changed byte", [](const fs::path& p) { writeFile(p / "share" / "c.txt", "new C\n"); },
         "/share/c.txt: differs from its checksum in PACKAGE/SHA256SUMS"},
        {"file not in the manifest",
         [](const fs::path& p) { writeFile(p / "lib" / "extra.so", "x"); },
         "/lib/extra.so: not in PACKAGE/SHA256SUMS"},
        {"manifest line for a missing file", [](const fs::path& p) { fs::remove(p / "a.txt"); },
         "/a.txt: listed in PACKAGE/SHA256SUMS but missing"},
        {"the first fault in the order of the paths",
         [](const fs::path& p) {
             // Two faults at once: share/c.txt is missing and lib/b.so is cut to nothing. The
             // message has to name lib/b.so, which comes first by path, whichever fault is noticed
             // first.
             fs::remove(p / "share" / "c.txt");
             fs::resize_file(p / "lib" / "b.so", 0);
         },
         "/lib/b.so: differs from its checksum in PACKAGE/SHA256SUMS"},
        {"a reference file that the manifest lists, changed",
         [](const fs::path& p) {
             writeFile(p / "FILEREF.TXT", "\\a.txt\r\n");
             // The checksum of 64 zeros does not belong to the file, so a check that passed over
             // reference files would let this package through.
             writeFile(p / "SHA256SUMS", readFile(p / "SHA256SUMS") +
                                             sha256Line(std::string(64, '0'), "FILEREF.TXT"));
         },
         "/FILEREF.TXT: differs from its checksum in PACKAGE/SHA256SUMS"},
        {"malformed line",
         [](const fs::path& p) {
             writeFile(p / "SHA256SUMS", readFile(p / "SHA256SUMS") + "not a line\n");
         },
         "/SHA256SUMS: line 4: not a SHA-256 checksum line of a file inside the tree"},
        {"a line that leaves the tree",
         [](const fs::path& p) {
             writeFile(p / "SHA256SUMS",
                       readFile(p / "SHA256SUMS") + sha256Line(hexOfNewA, "../a.txt"));
         },
         "/SHA256SUMS: line 4: not a SHA-256 checksum line of a file inside the tree"},
        {"a symbolic link",
         [](const fs::path& p) { fs::create_symlink("/etc/hostname", p / "lib" / "host"); },
         "/lib/host: a symbolic link, which a manifest cannot vouch for"},
        // No file name holds a NUL: the line would vouch for a.txt under another name.
        {"a NUL in a name",
         [](const fs::path& p) {
             std::string sums = readFile(p / "SHA256SUMS");
             // The 8 characters "  a.txt\n" give way to 13: two spaces, "a.txt", a NUL, ".bak" and
             // the line feed. The length is given because the literal would otherwise end at the
             // NUL.
             sums.replace(sums.find("  a.txt\n"), 8, std::string("  a.txt\0.bak\n", 13));
             writeFile(p / "SHA256SUMS", sums);
         },
         "/SHA256SUMS: line 1: not a SHA-256 checksum line of a file inside the tree"},
        // Read in time that grows with the line, not with its square: ten million "./" take
        // a moment, not the hour that erasing them one by one took.
        {"a path behind ten million ./",
         [](const fs::path& p) {
             std::string sums = readFile(p / "SHA256SUMS");
             std::string dots;
             for (int i = 0; i < 10000000; ++i)
                 dots += "./";
             sums.replace(sums.find("  a.txt\n"), 8, "  " + dots + "a.txt\n");
             writeFile(p / "SHA256SUMS", sums);
             fs::remove(p / "share" / "c.txt"); // the fault after a.txt, which matches
         },
         "/share/c.txt: listed in PACKAGE/SHA256SUMS but missing"},
        // The name in the message is escaped: a manifest cannot write on the terminal.
        {"a name listed twice",
         [](const fs::path& p) {
             writeFile(p / "SHA256SUMS", readFile(p / "SHA256SUMS") + "\\" + std::string(64, '0') +
                                             "  x\\ny\x1b[2J\xff\n" + "\\" + std::string(64, '1') +
                                             "  x\\ny\x1b[2J\xff\n");
         },
         "/SHA256SUMS: line 5: x\\ny\\x1b[2J\\xff is listed twice with different checksums"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path installed = makeInstalled();
        const fs::path good = makePackage("good");
        const fs::path package = makePackage("package");
        c.spoil(package);
        // The trees are taken after spoiling and before the update, so they show changes made by
        // corvane and not those of the case.
        const Tree installedBefore = tree(installed);
        const Tree goodBefore = tree(good);
        const Tree packageBefore = tree(package);

        // The spoilt package comes second: the first one, good, is not moved either.
        const Outcome run = update(installed, {good, package});
        // The update refuses with 2, as it has not begun, whereas verify below gives 1 for the
        // same fault: there the fault is the result that was asked for.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        std::string err = c.err;
        if (err.find("PACKAGE") != std::string::npos)
            err.replace(err.find("PACKAGE"), 7, package.string());
        EXPECT_EQ(withoutTimes(run.err),
                  (std::vector<std::string>{"corvane: verify: package 1 of 2: " + good.string() +
                                                ": 3 files match SHA256SUMS in",
                                            "corvane: verify: " + package.string() + err}));
        EXPECT_EQ(tree(installed), installedBefore);
        EXPECT_EQ(tree(good), goodBefore);
        EXPECT_EQ(tree(package), packageBefore);
        EXPECT_FALSE(fs::exists(dir() / "staging"));
        EXPECT_FALSE(fs::exists(dir() / "staging.ref"));
        // The same check on its own names the same file.
        const Outcome verify = corvaneRun({"verify", package.string()});
        EXPECT_EQ(verify.status, 1);
        EXPECT_EQ(lines(verify.err).back(), "corvane: verify: " + package.string() + err);
        // The next case starts from nothing. makePackage just writes its files and would not
        // remove extra ones: the symbolic link of one case, if left, would make corvane manifest
        // refuse the package of the next.
        std::error_code error;
        fs::remove_all(installed, error);
        fs::remove_all(good, error);
        fs::remove_all(package, error);
    }
}

TEST_F(ManifestTest, AFileReplacedAfterItsCheckIsNotInstalled) {
    const fs::path installed = makeInstalled();
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a\n");
    for (int i = 0; i < 200; ++i) // checked after a.txt: time to stop the update there
        writeFile(package / "z" / ("f" + std::to_string(i)), std::string(2000, 'z'));
    ASSERT_EQ(corvaneRun({"manifest", package.string()}).status, 0);
    const Tree installedBefore = tree(installed);

    // As soon as the check has read a.txt, the update is stopped, a.txt replaced by another
    // file (as someone who may write the package directory could), and the update goes on.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The event comes when a file that was open for reading is closed. The watch is set after
    // corvane manifest has run, because that command reads a.txt as well and its close would be
    // taken for the one of the update's check.
    ASSERT_GE(inotify_add_watch(watch, (package / "a.txt").c_str(), IN_CLOSE_NOWRITE), 0);
    const std::string program = corvane().string();
    const std::vector<std::string> args = {program,         "update",
                                           "--installed",   installed.string(),
                                           "--staging",     (dir() / "staging").string(),
                                           package.string()};
    const std::string errFile = (dir() / "err").string();
    // Forked here and not through runIn, which returns after the program has ended: the test needs
    // the process id while the update runs. Standard error goes to a file that is read once the
    // update is over.
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0 || setenv("HOME", home().c_str(), 1) != 0)
            _exit(127);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    pollfd ready = {watch, POLLIN, 0};
    // Waits at most 20 seconds. When no event comes, the child is neither stopped nor changed, but
    // it is still waited for below before the test fails, so no process is left.
    const bool seen = poll(&ready, 1, 20000) == 1;
    if (seen)
        kill(pid, SIGSTOP);
    int status = 0;
    if (seen) {
        // WUNTRACED makes waitpid return when the child stops. kill alone merely sends the signal;
        // after this call the update surely stands still while the file is exchanged.
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        // The new content is written under another name and renamed over a.txt, so the path leads
        // to a different file at once. The other name is gone after the rename and does not count
        // as a file that the manifest lacks.
        writeFile(package / "a.txt.swap", "not what was checked\n");
        fs::rename(package / "a.txt.swap", package / "a.txt");
        kill(pid, SIGCONT);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(watch);
    ASSERT_TRUE(seen) << "the update never read a.txt";
    // Status 1 and not 2: the check of the package had passed and its files were already on their
    // way when the difference was found.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << readFile(errFile);
    const fs::path staging = dir() / "staging";
    EXPECT_EQ(withoutTimes(readFile(errFile)).back(),
              "corvane: verify: " + (staging / "a.txt").string() + ": not the file checked as " +
                  (package / "a.txt").string() +
                  " (replaced or written since); the installed tree is untouched; the "
                  "packages' files are in " +
                  staging.string());
    EXPECT_EQ(tree(installed), installedBefore);
    // The replaced file did reach the staging directory, so it was caught there, between the move
    // into staging and the copy into the installed tree.
    EXPECT_EQ(readFile(staging / "a.txt"), "not what was checked\n");
}

TEST_F(ManifestTest, AGoodPackageIsInstalledWithoutItsManifest) {
    const fs::path installed = makeInstalled();
    const fs::path package = makePackage("package");
    writeFile(package / "SHA256SUMS.sig", "not checked: no signature is required");
    // The signature file holds no signature at all. The update succeeds because neither the
    // configuration nor an option asks for one, so the file is not looked at.
    const Outcome run = update(installed, {package});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(withoutTimes(run.err),
              (std::vector<std::string>{
                  "corvane: verify: package 1 of 1: " + package.string() +
                      ": 3 files match SHA256SUMS in",
                  "corvane: package 1 of 1: " + package.string() + ": 3 entries prepared in",
                  "corvane: apply: 3 entries copied into " + installed.string() + " in",
                  "corvane: commit: 1 backup and the staging directory deleted in"}));
    // The reference file made for the package leaves out SHA256SUMS and its signature.
    EXPECT_EQ(tree(installed), (Tree{{"a.txt", "new a\n"},
                                     {"keep.txt", "keep\n"},
                                     {"lib/", ""},
                                     {"lib/b.so", std::string(5000, 'b')},
                                     {"share/", ""},
                                     {"share/c.txt", "new c\n"}}));
    // What the update left of the package: the manifest and its signature, never moved; the
    // reference file it made and the directories it emptied are gone.
    EXPECT_EQ(tree(package), (Tree{{"SHA256SUMS", readFile(package / "SHA256SUMS")},
                                   {"SHA256SUMS.sig", "not checked: no signature is required"}}));
    // Outcome again on the package it left (its files moved): the moved files are faults.
    const Outcome again = corvaneRun({"verify", package.string()});
    EXPECT_EQ(again.err, "corvane: verify: " + package.string() + "/a.txt: listed in " +
                             package.string() + "/SHA256SUMS but missing\n");
}

TEST_F(ManifestTest, TheVerificationIsPartOfTheUpdateDocument) {
    useJournal();
    const fs::path installed = makeInstalled();
    const fs::path package = makePackage("package");
    Outcome run = update(installed, {package}, {"--json"});
    // ASSERT, because parse below throws on output that is no JSON document, and an early stop
    // shows the error text instead.
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json document = nlohmann::json::parse(run.out);
    EXPECT_EQ(document["outcome"], "committed");
    const nlohmann::json& verification = document["verification"];
    EXPECT_EQ(verification["result"], "verified");
    EXPECT_EQ(verification["require_signature"], false);
    EXPECT_EQ(verification["reason"], nullptr);
    ASSERT_EQ(verification["packages"].size(), 1u);
    EXPECT_EQ(verification["packages"][0]["package"], package.string());
    EXPECT_EQ(verification["packages"][0]["manifest"], (package / "SHA256SUMS").string());
    EXPECT_EQ(verification["packages"][0]["result"], "match");
    EXPECT_EQ(verification["packages"][0]["files"], 3);
    // Without a required signature the result says that nobody looked, which is different from a
    // signature found good or bad.
    EXPECT_EQ(verification["packages"][0]["signature"]["result"], "not checked");
    ASSERT_TRUE(verification["installed_manifest"].is_string());
    // The conversion to a string throws on a null value, hence the ASSERT on the type just before
    // it.
    const std::string kept = verification["installed_manifest"];
    EXPECT_EQ(kept.rfind(journal().string() + "/manifests/", 0), 0u) << kept;
    // One package with a manifest, on a tree with no earlier records: what is kept has to equal
    // the package's manifest byte for byte.
    EXPECT_EQ(readFile(kept), readFile(package / "SHA256SUMS"));

    // Refused: the outcome, the reason and the package's fault.
    const fs::path spoilt = makePackage("spoilt");
    writeFile(spoilt / "a.txt", "changed\n");
    const Tree before = tree(installed);
    run = update(installed, {spoilt}, {"--json"});
    EXPECT_EQ(run.status, 2);
    document = nlohmann::json::parse(run.out);
    EXPECT_EQ(document["outcome"], "refused");
    EXPECT_EQ(document["exit_status"], 2);
    // The same text is expected twice, as the reason of the whole update and as that of the
    // verification, so that a reader of either part of the document finds it.
    const std::string reason = "verify: " + (spoilt / "a.txt").string() +
                               ": differs from its checksum in " + (spoilt / "SHA256SUMS").string();
    EXPECT_EQ(document["reason"], reason);
    EXPECT_EQ(document["verification"]["result"], "refused");
    EXPECT_EQ(document["verification"]["reason"], reason);
    EXPECT_EQ(document["verification"]["packages"][0]["result"], "differs");
    EXPECT_EQ(document["verification"]["packages"][0]["file"], (spoilt / "a.txt").string());
    // Nothing was installed, so there is no kept manifest to name.
    EXPECT_EQ(document["verification"]["installed_manifest"], nullptr);
    EXPECT_EQ(tree(installed), before);
}

TEST_F(ManifestTest, ADryRunChecksAndTouchesNothing) {
    const fs::path installed = makeInstalled();
    const fs::path package = makePackage("package");
    const fs::path spoilt = makePackage("spoilt");
    fs::remove(spoilt / "share" / "c.txt");
    const Tree installedBefore = tree(installed);
    const Tree spoiltBefore = tree(spoilt);

    writeFile(package / "SHA256SUMS.sig", "not checked: no signature is required");
    // Taken after the signature file was written, so that the comparisons below cover it as well.
    const Tree packageBefore = tree(package);
    Outcome run = update(installed, {package}, {"--dry-run"});
    EXPECT_EQ(run.status, 0) << run.err;
    // What the update would do: the manifest and its signature are not installed.
    EXPECT_EQ(run.out,
              "replace a.txt\nadd lib/b.so\nadd share/c.txt\ncreate lib/\ncreate share/\n");
    EXPECT_EQ(withoutTimes(run.err).front(),
              "corvane: verify: package 1 of 1: " + package.string() +
                  ": 3 files match SHA256SUMS in");
    // No reference file is made for the package.
    EXPECT_EQ(tree(package), packageBefore);

    // The spoilt package comes first here. The refusal must leave the good one behind it untouched
    // too, and the dry run must give the same status, 2, as a real update would.
    run = update(installed, {spoilt, package}, {"--dry-run"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(withoutTimes(run.err).front(), "corvane: verify: " + spoilt.string() +
                                                 "/share/c.txt: listed in " + spoilt.string() +
                                                 "/SHA256SUMS but missing");
    EXPECT_EQ(tree(installed), installedBefore);
    EXPECT_EQ(tree(package), packageBefore);
    EXPECT_EQ(tree(spoilt), spoiltBefore);
    EXPECT_FALSE(fs::exists(dir() / "staging"));
}

TEST_F(ManifestTest, ManifestsAsSha256sumWritesThemAreRead) {
    const fs::path installed = makeInstalled();
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a\n");
    writeFile(package / "lib" / "b.so", "b");
    writeFile(package / "lib" / "c.so", "c");
    // "./" in front, binary mode, the tagged form, upper-case hex and CR LF lines.
    std::string sums = runIn(package, "/usr/bin/sha256sum", {"./a.txt"}).out +
                       runIn(package, "/usr/bin/sha256sum", {"-b", "lib/b.so"}).out +
                       runIn(package, "/usr/bin/sha256sum", {"--tag", "lib/c.so"}).out;
    // These two checks make sure that the sha256sum of this host really wrote the binary and the
    // tagged form. If it did not, the test would pass without having tried them.
    ASSERT_NE(sums.find(" *lib/b.so\n"), std::string::npos) << sums;
    ASSERT_NE(sums.find("SHA256 (lib/c.so) = "), std::string::npos) << sums;
    // The first 64 characters are the digest of ./a.txt. That one line gets upper-case digits and,
    // through the first line feed of the text, a CR LF end; the other two lines stay as sha256sum
    // wrote them.
    std::string upper = sums.substr(0, 64);
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    sums.replace(0, 64, upper);
    sums.replace(sums.find('\n'), 1, "\r\n");
    writeFile(package / "SHA256SUMS", sums);
    const Outcome run = update(installed, {package});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(withoutTimes(run.err).front(),
              "corvane: verify: package 1 of 1: " + package.string() +
                  ": 3 files match SHA256SUMS in");
    EXPECT_EQ(readFile(installed / "lib" / "c.so"), "c");
}

TEST_F(ManifestTest, SignaturesAreCheckedWithTheTrustedKeysWhenRequired) {
    const TestKey trustedKey = makeKey("trusted");
    const TestKey otherKey = makeKey("other");
    trust(trustedKey, "corvane-test.gpg");
    // If this file were taken for a keyring, its content would be an error and the signature
    // checks below would fail.
    writeFile(trusted() / "notes.txt", "not a keyring: only *.gpg files are read");
    const std::string viaConfig = "REQUIRE_SIGNATURE=true\n";
    const std::string viaOption = "--require-signature";

    // A case puts together who signs, what is spoilt after signing, and where the requirement
    // comes from. The last part holds either the configuration line or the option itself, so the
    // same string is both the mark of the case and the value that is used.
    struct Case {
        std::string name;
        std::string signer;      // "trusted", "other" or "" for none
        std::string spoil;       // "", "corrupt", "changed manifest", "armored"
        std::string requirement; // "", viaConfig or viaOption
        int status;
        std::string line; // the last line of the update's standard error (PACKAGE, TRUSTED)
    };
    const std::string goodLine = "corvane: commit: 1 backup and the staging directory deleted in";
    const std::vector<Case> cases = {
        {"signed by a trusted key, option", "trusted", "", viaOption, 0, goodLine},
        {"signed by a trusted key, configuration", "trusted", "", viaConfig, 0, goodLine},
        {"armored signature by a trusted key", "trusted", "armored", viaOption, 0, goodLine},
        {"signed by an untrusted key", "other", "", viaOption, 2,
         "corvane: verify: PACKAGE/SHA256SUMS.sig: signed by key " + otherKey.fingerprint +
             ", which is not in the keyrings of TRUSTED"},
        {"corrupted signature", "trusted", "corrupt", viaConfig, 2,
         "corvane: verify: PACKAGE/SHA256SUMS.sig: not a valid OpenPGP signature"},
        {"manifest changed after signing", "trusted", "changed manifest", viaOption, 2,
         "corvane: verify: PACKAGE/SHA256SUMS.sig: bad signature by key " + trustedKey.longId +
             " (" + trustedKey.user + "): the manifest is not the one that was signed"},
        {"no signature, required", "", "", viaOption, 2,
         "corvane: verify: PACKAGE/SHA256SUMS: no signature beside it (PACKAGE/SHA256SUMS.sig "
         "or .asc)"},
        {"no signature, required by the configuration", "", "", viaConfig, 2,
         "corvane: verify: PACKAGE/SHA256SUMS: no signature beside it (PACKAGE/SHA256SUMS.sig "
         "or .asc)"},
        {"no manifest, required", "", "no manifest", viaOption, 2,
         "corvane: verify: PACKAGE: no SHA256SUMS, and a signed one is required "
         "(REQUIRE_SIGNATURE or --require-signature)"},
        // A signature that names its key by key id alone: gpgv has no fingerprint to give.
        {"signature without the issuer's fingerprint", "", "no fingerprint", viaOption, 2,
         "corvane: verify: PACKAGE/SHA256SUMS.sig: signed by key 0123456789ABCDEF, which is not "
         "in the keyrings of TRUSTED"},
        {"no signature, not required", "", "", "", 0, goodLine},
        {"untrusted signature, not required", "other", "", "", 0, goodLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written for each case, so a requirement set by the case before does not
        // carry over to one that uses the option or requires nothing.
        configure(c.requirement == viaConfig ? viaConfig : "");
        const fs::path installed = makeInstalled();
        const fs::path package = makePackage("package");
        const fs::path manifest = package / "SHA256SUMS";
        if (!c.signer.empty()) {
            const TestKey& key = c.signer == "trusted" ? trustedKey : otherKey;
            // The armored form goes to SHA256SUMS.asc and the binary one to SHA256SUMS.sig, the
            // two names that an update looks for. The signature is made before the case spoils
            // anything.
            const Outcome sign =
                gpg(key, {"--batch", "--yes", "--local-user", key.fingerprint,
                          c.spoil == "armored" ? "--armor" : "--no-armor", "--detach-sign",
                          "--output", manifest.string() + (c.spoil == "armored" ? ".asc" : ".sig"),
                          manifest.string()});
            ASSERT_EQ(sign.status, 0) << sign.err;
        }
        if (c.spoil == "corrupt") {
            std::string signature = readFile(manifest.string() + ".sig");
            // Half of the packet is left: the file exists and begins like a signature, but cannot
            // be read to its end.
            signature.resize(signature.size() / 2);
            writeFile(manifest.string() + ".sig", signature);
        } else if (c.spoil == "changed manifest") {
            // Still true to the files, but not what was signed.
            writeFile(manifest, readFile(manifest) + "\n");
        } else if (c.spoil == "no manifest") {
            fs::remove(manifest);
        } else if (c.spoil == "no fingerprint") {
            writeFile(manifest.string() + ".sig", signatureWithoutFingerprint());
        }
        const Tree installedBefore = tree(installed);
        const Tree packageBefore = tree(package);

        const Outcome run = update(installed, {package},
                                   c.requirement == viaOption ? std::vector<std::string>{viaOption}
                                                              : std::vector<std::string>{});
        EXPECT_EQ(run.status, c.status) << run.err;
        std::string line = c.line;
        // Replaces each occurrence, as the line about a missing signature holds PACKAGE twice. The
        // search starts from the front again after a replacement and ends because the paths that
        // are put in do not hold these upper-case words themselves.
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"PACKAGE", package.string()},
              {"TRUSTED", trusted().string()}})
            for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name))
                line.replace(at, name.size(), value);
        const std::vector<std::string> err = withoutTimes(run.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), line) << run.err;
        if (c.status == 0) {
            EXPECT_EQ(readFile(installed / "a.txt"), "new a\n");
            // A signature that is not required is not mentioned in the line, even when it is there
            // and made by an unknown key; a required one is named with its fingerprint and user
            // id.
            if (c.requirement.empty())
                EXPECT_EQ(err.front(), "corvane: verify: package 1 of 1: " + package.string() +
                                           ": 3 files match SHA256SUMS in");
            else
                EXPECT_EQ(err.front(), "corvane: verify: package 1 of 1: " + package.string() +
                                           ": 3 files match SHA256SUMS, signed by key " +
                                           trustedKey.fingerprint + " (" + trustedKey.user +
                                           ") in");
        } else {
            // A refusal is the one line: no "files match" line comes before it, so nobody reads a
            // refused package as a verified one.
            EXPECT_EQ(err.size(), 1u) << run.err;
            EXPECT_EQ(tree(installed), installedBefore);
            EXPECT_EQ(tree(package), packageBefore);
            EXPECT_FALSE(fs::exists(dir() / "staging"));
            EXPECT_FALSE(fs::exists(dir() / "staging.ref"));
        }
        std::error_code error;
        fs::remove_all(installed, error);
        fs::remove_all(package, error);
        fs::remove_all(dir() / "staging", error);
    }
}

TEST_F(ManifestTest, ASignatureByAKeyThatHasExpiredIsRefused) {
    // gpgv itself calls such a signature good (exit status 0); apt does not, nor does corvane.
    const TestKey key = makeKey("expiring", "seconds=2");
    trust(key, "expiring.gpg");
    const fs::path installed = makeInstalled();
    const fs::path package = makePackage("package");
    const Outcome sign = gpg(key, {"--batch", "--local-user", key.fingerprint, "--detach-sign",
                                   (package / "SHA256SUMS").string()});
    ASSERT_EQ(sign.status, 0) << sign.err;
    sleep(3);
    const Tree installedBefore = tree(installed);
    const Tree packageBefore = tree(package);
    const Outcome run = update(installed, {package}, {"--require-signature"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(withoutTimes(run.err),
              std::vector<std::string>{"corvane: verify: " + package.string() +
                                       "/SHA256SUMS.sig: signed by key " + key.fingerprint + " (" +
                                       key.user + "), which has expired"});
    EXPECT_EQ(tree(installed), installedBefore);
    EXPECT_EQ(tree(package), packageBefore);
    EXPECT_FALSE(fs::exists(dir() / "staging"));
}

TEST_F(ManifestTest, ManifestSignsWithTheCallersKey) {
    const TestKey key = makeKey("signer");
    trust(key, "signer.gpg");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a\n");
    // corvane gets the caller's GNUPGHOME through its environment, which is where gpg finds the
    // secret key. The public half was put among the trusted keyrings above, so that the result can
    // be verified as well.
    const Outcome run = corvaneRun({"manifest", "--sign", key.fingerprint, package.string()},
                                   {"GNUPGHOME=" + key.home.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.err).back(), "corvane: manifest: signed with key " + key.fingerprint +
                                         " into " + (package / "SHA256SUMS").string() + ".sig");
    // gpgv is run directly with the same keyring, so the signature is judged by a second program
    // before corvane verifies its own work.
    const Outcome gpgv =
        runIn(dir(), "/usr/bin/gpgv",
              {"--keyring", (trusted() / "signer.gpg").string(),
               (package / "SHA256SUMS.sig").string(), (package / "SHA256SUMS").string()});
    EXPECT_EQ(gpgv.status, 0) << gpgv.err;
    const Outcome verify = corvaneRun({"verify", "--require-signature", package.string()});
    EXPECT_EQ(verify.status, 0) << verify.err;

    // A key that the caller does not have: nothing signed, exit status 1.
    const Outcome bad = corvaneRun({"manifest", "--sign", "0000000000000000", package.string()},
                                   {"GNUPGHOME=" + key.home.string()});
    EXPECT_EQ(bad.status, 1);
    // Just the beginning is compared, because the rest of the line is gpg's own message and may
    // differ between its versions.
    EXPECT_EQ(lines(bad.err).back().rfind(
                  "corvane: manifest: signing with key 0000000000000000 failed: /usr/bin/gpg "
                  "failed: ",
                  0),
              0u)
        << bad.err;
    // The first run had left a signature here. The second run wrote the manifest again and then
    // failed to sign it, and the old signature must not remain beside the new manifest.
    EXPECT_FALSE(fs::exists(package / "SHA256SUMS.sig"));
}

TEST_F(ManifestTest, VerifyOfPackagesNamesEachThatFails) {
    const fs::path good = makePackage("good");
    const fs::path spoilt = makePackage("spoilt");
    writeFile(spoilt / "a.txt", "changed\n");
    const fs::path bare = dir() / "bare";
    writeFile(bare / "a.txt", "a");
    // The order is a fault, a package without a manifest, then a good one. The good one must still
    // be checked after the fault and keep its number, 3 of 3. The package without a manifest is
    // second on the command line, but its line comes last.
    const Outcome run = corvaneRun({"verify", spoilt.string(), bare.string(), good.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        withoutTimes(run.err),
        (std::vector<std::string>{
            "corvane: verify: " + spoilt.string() + "/a.txt: differs from its checksum in " +
                spoilt.string() + "/SHA256SUMS",
            "corvane: verify: package 3 of 3: " + good.string() + ": 3 files match SHA256SUMS in",
            "corvane: verify: " + bare.string() + ": no SHA256SUMS: nothing to check against"}));

    const Outcome json = corvaneRun({"verify", "--json", spoilt.string(), good.string()});
    EXPECT_EQ(json.status, 1);
    // With --json the faults are in the document and standard error stays empty, so a caller can
    // read the two streams without sorting them.
    EXPECT_EQ(json.err, "");
    const nlohmann::json document = nlohmann::json::parse(json.out);
    EXPECT_EQ(document["result"], "refused");
    EXPECT_EQ(document["exit_status"], 1);
    EXPECT_EQ(document["require_signature"], false);
    ASSERT_EQ(document["packages"].size(), 2u);
    EXPECT_EQ(document["packages"][0]["result"], "differs");
    EXPECT_EQ(document["packages"][0]["file"], (spoilt / "a.txt").string());
    EXPECT_EQ(document["packages"][0]["signature"]["result"], "not checked");
    EXPECT_EQ(document["packages"][1]["result"], "match");
    EXPECT_EQ(document["packages"][1]["files"], 3);
    EXPECT_EQ(document["packages"][1]["manifest"], (good / "SHA256SUMS").string());
    // The reason of the whole run is the fault of the package that failed, with the words that the
    // plain output uses after "corvane: ".
    EXPECT_EQ(document["reason"], "verify: " + spoilt.string() +
                                      "/a.txt: differs from its checksum in " + spoilt.string() +
                                      "/SHA256SUMS");
}

// --- corvane verify --installed ---------------------------------------------------------------

TEST_F(ManifestTest, VerifyReportsDriftOfAnInstalledTree) {
    useJournal();
    const fs::path installed = makeInstalled();
    const fs::path package = makePackage("package");
    ASSERT_EQ(update(installed, {package}).status, 0);
    const std::string verifyLine =
        "corvane: verify: 3 files of " + installed.string() + " checked against ";

    // After the commit: every file the update installed matches; keep.txt, which no update
    // installed, is not looked at.
    Outcome run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind(verifyLine + journal().string() + "/manifests/", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("/SHA256SUMS: 0 changed, 0 missing in "), std::string::npos);
    // The kept manifest is one that sha256sum -c reads in the installed tree.
    const std::string kept =
        run.err.substr(verifyLine.size(), run.err.find(": 0 changed") - verifyLine.size());
    EXPECT_EQ(readFile(kept), readFile(package / "SHA256SUMS"));
    // A file named "installed" beside the kept manifest says which tree the records belong to, as
    // the name of their directory is corvane's own choice.
    EXPECT_EQ(readFile(fs::path(kept).parent_path() / "installed"), installed.string() + "\n");
    // Run inside the installed tree, because the paths in the kept manifest are relative to it.
    EXPECT_EQ(runIn(installed, "/usr/bin/sha256sum", {"-c", "--quiet", kept}).status, 0);

    // Changed by hand, and removed.
    writeFile(installed / "lib" / "b.so", "patched");
    fs::remove(installed / "share" / "c.txt");
    // Changed as well, but not installed by an update, so it must not appear in the list or in the
    // counts.
    writeFile(installed / "keep.txt", "a file of the user's, changed");
    run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 1);
    // A changed file and a missing one have lines of their own kinds, both with the absolute path;
    // the missing one also gives the system's reason. Standard output holds the findings, standard
    // error the summary with the counts.
    EXPECT_EQ(run.out, "??5??????   " + (installed / "lib" / "b.so").string() + "\n" +
                           "missing     " + (installed / "share" / "c.txt").string() +
                           " (No such file or directory)\n");
    EXPECT_NE(run.err.find(": 1 changed, 1 missing in "), std::string::npos) << run.err;

    run = corvaneRun({"verify", "--installed", installed.string(), "--json"});
    EXPECT_EQ(run.status, 1);
    const nlohmann::json document = nlohmann::json::parse(run.out); // the document alone
    EXPECT_EQ(document["installed"], installed.string());
    EXPECT_EQ(document["manifest"], kept);
    EXPECT_EQ(document["files"], 3);
    EXPECT_EQ(document["changed"], nlohmann::json::array({(installed / "lib" / "b.so").string()}));
    EXPECT_EQ(document["missing"],
              nlohmann::json::array({(installed / "share" / "c.txt").string()}));
    EXPECT_EQ(document["exit_status"], 1);

    // A second update, without a manifest, replaces both: their checksums are read from the
    // installed tree after the commit and replace the first update's.
    const fs::path second = dir() / "second";
    // The two files that were patched and removed by hand are installed again, so their drift must
    // be gone; new.txt makes it four recorded files instead of three.
    writeFile(second / "lib" / "b.so", "b, version 2");
    writeFile(second / "share" / "c.txt", "c, version 2");
    writeFile(second / "new.txt", "new");
    Outcome second_run = update(installed, {second});
    ASSERT_EQ(second_run.status, 0) << second_run.err;
    run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("corvane: verify: 4 files of " + installed.string(), 0), 0u) << run.err;
    // One file from the first update and one from the second: both must be reported, which shows
    // that the second update added its records to the first's instead of replacing them as a
    // whole.
    writeFile(installed / "a.txt", "changed after both");
    writeFile(installed / "new.txt", "changed too");
    run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "??5??????   " + (installed / "a.txt").string() + "\n" + "??5??????   " +
                           (installed / "new.txt").string() + "\n");
}

TEST_F(ManifestTest, TheKeptManifestHoldsWhatTheLaterPackageInstalled) {
    useJournal();
    const fs::path installed = makeInstalled();
    const fs::path first = makePackage("first");
    const fs::path second = dir() / "second";
    writeFile(second / "a.txt", "newer a\n");
    writeFile(second / "FILEREF.TXT", "\\a.txt\r\n");
    ASSERT_EQ(corvaneRun({"manifest", second.string()}).status, 0);
    const fs::path third = dir() / "third"; // no manifest: read from the installed tree
    writeFile(third / "share" / "c.txt", "newest c\n");
    // a.txt is in the first and the second package, share/c.txt in the first and the third. The
    // later package wins for both, while lib/b.so keeps the first one's checksum. Merged in
    // another order, the kept manifest would not match the installed files.
    const Outcome run = update(installed, {first, second, third});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(readFile(installed / "a.txt"), "newer a\n");
    const Outcome verify = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out, "");
    const std::string kept =
        verify.err.substr(verify.err.find(journal().string()),
                          verify.err.find(": 0 changed") - verify.err.find(journal().string()));
    // FILEREF.TXT is not in the list: the second package's manifest names it, but it guides the
    // update and is not installed, so its checksum must not be kept.
    const Outcome expected =
        runIn(installed, "/usr/bin/sha256sum", {"a.txt", "lib/b.so", "share/c.txt"});
    EXPECT_EQ(readFile(kept), expected.out);
}

/* A package without a manifest large enough to be read by several threads: the kept manifest
   is what sha256sum gives of each installed file, in the order of the paths, whichever thread
   read it, and a link among the files is kept by its target, not read. */
TEST_F(ManifestTest, TheKeptManifestOfManyFilesIsTheirChecksumsInOrder) {
    useJournal();
    const fs::path installed = dir() / "many-installed";
    fs::create_directories(installed);
    const fs::path package = dir() / "many";
    std::vector<std::string> files;
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 400; ++f) {
            const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".dat";
            // Name and length both go into the content, so the 4 * 400 = 1600 files have different
            // checksums, and two that were swapped between threads would show.
            writeFile(package / name, name + std::string(static_cast<std::size_t>(f), 'x'));
            files.push_back(name);
        }
    fs::create_symlink("f7.dat", package / "d2" / "link");
    // Byte order and not the order of the numbers: "d0/f10.dat" comes before "d0/f2.dat".
    // sha256sum writes its lines in the order of its arguments, so this order is the one the kept
    // manifest is compared with.
    std::sort(files.begin(), files.end());
    const Outcome run = update(installed, {package});
    ASSERT_EQ(run.status, 0) << run.err;
    // The update succeeds even when the records cannot be kept, and then says so in a message
    // about the kept manifest. The status alone would not show it.
    EXPECT_EQ(run.err.find("kept manifest"), std::string::npos) << run.err;
    const std::string kept = keptManifest(installed);
    EXPECT_EQ(readFile(kept), runIn(installed, "/usr/bin/sha256sum", files).out);
    // The link must be the first entry of SYMLINKS; it is missing from files above, so a line for
    // it in the kept manifest would break the comparison before this one.
    EXPECT_EQ(readFile(fs::path(kept).parent_path() / "SYMLINKS").find("d2/link"), 0u)
        << readFile(fs::path(kept).parent_path() / "SYMLINKS");
}

/* A few files large enough together to be read beside the copy: their checksums, and those
   of the small files beside them, are what sha256sum gives, in the order of the paths. */
TEST_F(ManifestTest, TheKeptManifestOfAFewLargeFilesIsTheirChecksums) {
    useJournal();
    const fs::path installed = dir() / "large-installed";
    fs::create_directories(installed);
    const fs::path package = dir() / "large";
    // 40 MiB of zeros, in which the first byte of each 4096 is then set to the number of its
    // block, modulo 256. A block read twice or in the wrong place thus changes the checksum in
    // nearly each case, which it would not in plain zeros.
    std::string large(40 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); i += 4096)
        large[i] = static_cast<char>(i / 4096);
    writeFile(package / "b" / "one.bin", large);
    // The second large file differs from the first in its second byte, so the two checksums differ
    // and cannot be exchanged unnoticed.
    large[1] = 'x';
    writeFile(package / "a.bin", large);
    writeFile(package / "b" / "small.txt", "small\n");
    const Outcome run = update(installed, {package});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("kept manifest"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(keptManifest(installed)),
              runIn(installed, "/usr/bin/sha256sum", {"a.bin", "b/one.bin", "b/small.txt"}).out);
}

/* The kept manifest is merged as it lies on disk when it is in the order its writer gives it;
   one edited out of that order is merged all the same, and one that sha256sum -c would refuse
   is left as it is while the update's checksums are dropped. */
TEST_F(ManifestTest, AKeptManifestInAnyOrderIsMergedAndADamagedOneIsLeftAlone) {
    useJournal();
    const fs::path installed = makeInstalled();
    ASSERT_EQ(update(installed, {makePackage("first")}).status, 0);
    const Outcome verify = corvaneRun({"verify", "--installed", installed.string()});
    ASSERT_EQ(verify.status, 0) << verify.err;
    const std::string kept =
        verify.err.substr(verify.err.find(journal().string()),
                          verify.err.find(": 0 changed") - verify.err.find(journal().string()));
    const std::vector<std::string> good = lines(readFile(kept));
    ASSERT_EQ(good.size(), 3u);
    // lines() took the line feeds off; they are put back so that the pieces can be joined to new
    // manifests in whatever order a case wants.
    const std::string a = good[0] + "\n", b = good[1] + "\n", c = good[2] + "\n";
    // A right checksum for a file that no update installed. It sorts between a.txt and lib/b.so,
    // so the merge has to carry over a line that lies between those it handles.
    const std::string keep =
        runIn(installed, "/usr/bin/sha256sum", {"keep.txt"}).out; // not installed by an update
    std::string upperB = good[1].substr(0, 64);
    for (char& digit : upperB)
        digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    // Well formed, but the checksum of none of these files: joined with the end of a line from
    // position 64 on, it gives a second, contradicting entry for the same path.
    const std::string other(64, 'f');
    // The cases cut the lines by position: 64 digits and two spaces make 66 characters, so "./"
    // goes in at 66. In the cases to be merged, files lists the paths that must be there
    // afterwards; for the others text itself is what must remain.
    const struct {
        const char* name;
        std::string text;
        bool merged; // else left as it is
        std::vector<std::string> files;
    } cases[] = {
        {"in order, with a file before and between the update's",
         keep + b + c,
         true,
         {"a.txt", "keep.txt", "lib/b.so", "share/c.txt"}},
        {"in reverse order",
         c + b + keep + a,
         true,
         {"a.txt", "keep.txt", "lib/b.so", "share/c.txt"}},
        {"a file listed twice, apart", a + b + c + a, true, {"a.txt", "lib/b.so", "share/c.txt"}},
        {"the forms sha256sum -c reads",
         a.substr(0, 66) + "./" + a.substr(66) + "\n" + "SHA256 (lib/b.so) = " + upperB + "\r\n" +
             c.substr(0, 66) + "./" + c.substr(66),
         true,
         {"a.txt", "lib/b.so", "share/c.txt"}},
        {"a file with two checksums, in order", a + b + other + b.substr(64) + c, false, {}},
        {"a file with two checksums, apart", c + a + b + other + c.substr(64), false, {}},
        {"a line that is not a checksum line", a + b + "garbage\n" + c, false, {}},
    };
    int round = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        writeFile(kept, each.text);
        const fs::path package = dir() / ("second" + std::to_string(++round));
        // The content changes with the round, so the entry for a.txt has to be replaced each time.
        // An entry left over from the manifest under test would not match the installed file.
        writeFile(package / "a.txt", "second a " + std::to_string(round) + "\n");
        ASSERT_EQ(corvaneRun({"manifest", package.string()}).status, 0);
        const Outcome run = update(installed, {package});
        // Status 0 also for the damaged manifests: the files are installed, and what is lost is
        // the record of their checksums, not the update.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(fs::exists(kept + ".pending"));
        EXPECT_EQ(readFile(kept),
                  each.merged ? runIn(installed, "/usr/bin/sha256sum", each.files).out : each.text);
    }
}

/* A copy that fails is rolled back and leaves the kept manifest as it was, with no pending
   part: one of a few files with a manifest, and one of many whose files are read for the kept
   manifest by threads while the copy runs and fails. */
TEST_F(ManifestTest, AnUpdateRolledBackLeavesTheKeptManifestAsItWas) {
    useJournal();
    const fs::path installed = makeInstalled();
    ASSERT_EQ(update(installed, {makePackage("first")}).status, 0);
    const std::string kept = keptManifest(installed);
    const std::string keptBefore = readFile(kept);

    // Each update replaces share/c.txt, which cannot be moved to its backup: the copy fails on
    // it (after a.txt, or after the 2,000 files of many/, which come before it) and is rolled
    // back.
    const struct {
        const char* name;
        int many;
        bool manifest;
    } cases[] = {{"a.txt and c.txt, with a manifest", 0, true},
                 {"2,000 files read during the copy, and c.txt", 2000, false}};
    // An immutable file can be neither renamed nor replaced, not even by root, which makes the
    // copy fail at a known place. Setting the attribute needs a privileged user and a file system
    // that knows it; otherwise the ASSERT on chattr stops the test.
    const std::string chattr = "/usr/bin/chattr";
    int round = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const fs::path second = dir() / ("second" + std::to_string(++round));
        if (each.many == 0)
            writeFile(second / "a.txt", "second a\n");
        for (int f = 0; f < each.many; ++f)
            writeFile(second / "many" / ("f" + std::to_string(f) + ".dat"), std::to_string(f));
        writeFile(second / "share" / "c.txt", "second c\n");
        if (each.manifest) {
            ASSERT_EQ(corvaneRun({"manifest", second.string()}).status, 0);
        }
        ASSERT_EQ(runIn(dir(), chattr, {"+i", (installed / "share" / "c.txt").string()}).status, 0);
        const Outcome run = update(installed, {second});
        // Taken back at once and before the status is checked: a failed ASSERT would leave the
        // test here, and TearDown could not remove a tree with an immutable file in it.
        runIn(dir(), chattr, {"-i", (installed / "share" / "c.txt").string()});
        ASSERT_EQ(run.status, 1) << run.err;
        // "new a" is the content from the first update, so the replacement made before the failure
        // was undone.
        EXPECT_EQ(readFile(installed / "a.txt"), "new a\n");
        EXPECT_FALSE(fs::exists(installed / "many"));
        if (each.many != 0) {
            // The files went back to the package from which they were taken, so the update can be
            // tried again; the last one stands for the 2,000.
            EXPECT_EQ(readFile(second / "many" / "f1999.dat"), "1999");
        }
        EXPECT_EQ(readFile(kept), keptBefore);
        EXPECT_FALSE(fs::exists(kept + ".pending"));
        // keptManifest also expects a clean verify, so this checks that the records still describe
        // the tree after the rollback and that they are in the same file as before.
        EXPECT_EQ(keptManifest(installed), kept);
    }
}

TEST_F(ManifestTest, VerifyCountsAnUpdateKeptWithoutCommit) {
    useJournal();
    const fs::path installed = makeInstalled();
    const fs::path package = makePackage("package");
    const Outcome run = update(installed, {package}, {"--no-commit"});
    ASSERT_EQ(run.status, 0) << run.err;
    Outcome verify = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // Until the update is committed its checksums are in a file of their own with the ending
    // ".pending", and verify names that file when it has counted it in.
    EXPECT_NE(verify.err.find("/SHA256SUMS.pending: 0 changed, 0 missing"), std::string::npos)
        << verify.err;
    const std::string pending =
        verify.err.substr(verify.err.find(journal().string()),
                          verify.err.find(": 0 changed") - verify.err.find(journal().string()));
    // The kept manifest has the same name without the ending. It is derived here because it does
    // not have to exist yet: this is the first update of the tree.
    const std::string kept = pending.substr(0, pending.size() - std::string(".pending").size());
    writeFile(installed / "a.txt", "changed");
    verify = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out, "??5??????   " + (installed / "a.txt").string() + "\n");
    // Put back as the update installed it, so that the verify after the commit finds no change.
    writeFile(installed / "a.txt", "new a\n");

    // Committed later: the pending checksums become the kept manifest.
    Outcome end = corvaneRun({"commit", "--installed", installed.string()});
    ASSERT_EQ(end.status, 0) << end.out << end.err;
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(readFile(kept), readFile(package / "SHA256SUMS"));
    EXPECT_EQ(corvaneRun({"verify", "--installed", installed.string()}).status, 0);

    // A second kept update, rolled back later: its checksums are dropped, the first stay.
    const fs::path second = dir() / "second";
    writeFile(second / "a.txt", "second a\n");
    // Now there are both a kept manifest and a pending part for the same a.txt. The rollback must
    // drop the second and leave the first as it was.
    ASSERT_EQ(update(installed, {second}, {"--no-commit"}).status, 0);
    EXPECT_TRUE(fs::exists(pending));
    end = corvaneRun({"rollback", "--installed", installed.string()});
    ASSERT_EQ(end.status, 0) << end.out << end.err;
    EXPECT_EQ(readFile(installed / "a.txt"), "new a\n");
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(readFile(kept), readFile(package / "SHA256SUMS"));
    verify = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

TEST_F(ManifestTest, VerifyWithoutAKeptManifestIsRefused) {
    const fs::path installed = makeInstalled();
    Outcome run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: verify: no manifests are kept: JOURNAL is not set in " +
                           configDirectory().string() + "/Corvane.ini\n");
    // Without a journal an update keeps nothing, and nothing is written for it.
    const fs::path package = makePackage("package");
    // This update succeeds without JOURNAL, and the verify after it still has nothing to check
    // against: records are not made up for later.
    ASSERT_EQ(update(installed, {package}).status, 0);
    EXPECT_EQ(corvaneRun({"verify", "--installed", installed.string()}).status, 2);

    useJournal();
    run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 2);
    // The message names a directory below manifests/ that the test cannot foretell, so its
    // beginning and its end are compared separately.
    EXPECT_EQ(run.err.rfind("corvane: verify: no manifest of " + installed.string() +
                                " is kept in " + journal().string() + "/manifests/",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find(" (no update of it was committed with JOURNAL set; 'corvane manifest "
                           "--installed " +
                           installed.string() + "' keeps its baseline)\n"),
              std::string::npos)
        << run.err;
    // Wrong uses of the command: each ends with status 2 and one line that says what is missing or
    // does not go together. They are run with a journal set, so it is the arguments and not the
    // settings that are refused.
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{"verify"}, "corvane: verify: --installed DIR or at least one PACKAGE is required"},
        {{"verify", "--installed"}, "corvane: verify: --installed needs a directory"},
        {{"verify", "--installed", "nothing"},
         "corvane: verify: nothing: not an existing directory"},
        {{"verify", "--installed", installed.string(), package.string()},
         "corvane: verify: either --installed DIR or packages, not both"},
        {{"verify", "--frob"},
         "corvane: verify: unknown option '--frob' (see 'corvane verify --help')"},
    };
    for (const auto& [args, err] : usage) {
        SCOPED_TRACE(err);
        run = corvaneRun(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, err + "\n");
    }
}

TEST_F(ManifestTest, VerifyNamesTheFileAndLineOfADamagedKeptManifest) {
    useJournal();
    const fs::path installed = makeInstalled();
    ASSERT_EQ(update(installed, {makePackage("package")}).status, 0);
    const Outcome verify = corvaneRun({"verify", "--installed", installed.string()});
    ASSERT_EQ(verify.status, 0) << verify.err;
    const std::size_t at = verify.err.find(journal().string());
    const std::string kept = verify.err.substr(at, verify.err.find(": 0 changed") - at);
    const std::string good = readFile(kept);
    ASSERT_EQ(lines(good).size(), 3u) << good;
    // The damage is either in the kept manifest or in its pending part, and the message has to
    // name the file that holds it, since both are read for one verify.
    struct Case {
        std::string name;
        std::string file;  // the kept manifest or its pending part
        std::string bytes; // its content
        std::string line;  // after "corvane: verify: the kept manifest cannot be read: FILE: "
    };
    const std::vector<Case> cases = {
        {"a line that is not a checksum line", kept, good + "garbage\n",
         "line 4: not a SHA-256 checksum line of a file inside the tree"},
        {"a path that leaves the tree", kept, sha256Line(hexOfNewA, "../a.txt"),
         "line 1: not a SHA-256 checksum line of a file inside the tree"},
        {"a path listed twice", kept, good + "\n" + sha256Line(std::string(64, 'f'), "lib/b.so"),
         "line 5: lib/b.so is listed twice with different checksums"},
        {"the pending part of an update kept without commit", kept + ".pending",
         "\r\n" + good.substr(1), "line 2: not a SHA-256 checksum line of a file inside the tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The good manifest is restored and the pending part removed before the damage is written,
        // so a round has exactly one faulty file. fs::remove does not mind a file that is not
        // there.
        writeFile(kept, good);
        fs::remove(kept + ".pending");
        writeFile(c.file, c.bytes);
        const Outcome run = corvaneRun({"verify", "--installed", installed.string()});
        // Status 1 with nothing on standard output: no file is reported as changed when the list
        // to check against could not be read.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "corvane: verify: the kept manifest cannot be read: " + c.file + ": " +
                               c.line + "\n");
    }
}

TEST_F(ManifestTest, VerifyTellsOfNamesThatAreNotUtf8) {
    // A key's user id as gpgv gives it, with the bytes that are not UTF-8 escaped as gpgv
    // escapes a control character; in the message and in the JSON document.
    const TestKey key = makeKey("latin", "never", "Corvane Test \xff\xfe <latin@example.org>");
    trust(key, "latin.gpg");
    const fs::path package = makePackage("package");
    ASSERT_EQ(gpg(key, {"--batch", "--local-user", key.fingerprint, "--detach-sign",
                        (package / "SHA256SUMS").string()})
                  .status,
              0);
    // The two bytes ff and fe of the user id come back as %FF%FE, so the text is plain ASCII and
    // can stand unchanged both in the message and in the document.
    const std::string user = "Corvane Test %FF%FE <latin@example.org>";
    Outcome run = corvaneRun({"verify", "--require-signature", package.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(withoutTimes(run.err),
              std::vector<std::string>{"corvane: verify: package 1 of 1: " + package.string() +
                                       ": 3 files match SHA256SUMS, signed by key " +
                                       key.fingerprint + " (" + user + ") in"});
    run = corvaneRun({"verify", "--require-signature", "--json", package.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // parse refuses text that is not valid UTF-8, so reaching the next line already shows that the
    // raw bytes did not get into the document.
    nlohmann::json document = nlohmann::json::parse(run.out);
    EXPECT_EQ(document["packages"][0]["signature"]["user"], user);

    // A file name that is not UTF-8: the document holds U+FFFD in its place.
    writeFile(package / "lib" / "extra\xff.so", "x");
    run = corvaneRun({"verify", "--json", package.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    document = nlohmann::json::parse(run.out);
    EXPECT_EQ(document["packages"][0]["result"], "not in manifest");
    // The byte ff of the file name has become ef bf bd, the three bytes of U+FFFD. The name in the
    // document can therefore be shown but no longer used to open the file.
    EXPECT_EQ(document["packages"][0]["file"],
              (package / "lib").string() + "/extra\xef\xbf\xbd.so");
}

TEST_F(ManifestTest, HelpTellsOfManifestsAndSignatures) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "  manifest [--sign KEYID] DIR\n"},
        {{"--help"}, "  verify --installed DIR | verify PACKAGE...\n"},
        {{"update", "--help"}, "  --require-signature\n"},
        {{"update", "--help"}, "trusted.gpg.d/"},
        {{"manifest", "--help"}, "Usage: corvane manifest [--sign KEYID] DIR\n"},
        {{"--help"}, "  manifest --installed DIR [--force]\n"},
        {{"manifest", "--help"}, "       corvane manifest --installed DIR [--force]\n"},
        {{"manifest", "--help"}, "  --force          replace the records kept of DIR"},
        {{"help", "verify"}, "Usage: corvane verify --installed DIR [--json]\n"},
        {{"verify", "--help"}, "  missing     DIR/FILE (No such file or directory)\n"},
    };
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(text);
        // The help goes to standard output with status 0, unlike the usage errors. Only a piece of
        // the text is looked for, so other parts of it may change without touching this test.
        const Outcome run = corvaneRun(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
    }
}

// --- corvane manifest --installed: the baseline of an existing tree ---------------------------

/* An installed tree of two files, an empty directory, a link to a file, a dangling link, a
   link whose name and target need escapes, and a FIFO; made again inside root (root itself
   is kept: its records are found by it). */
void makeBaselineTree(const fs::path& root) {
    fs::create_directories(root);
    for (const fs::directory_entry& entry : fs::directory_iterator(root))
        fs::remove_all(entry.path());
    writeFile(root / "a.txt", "old a\n");
    writeFile(root / "lib" / "b.so", std::string(5000, 'b'));
    fs::create_directories(root / "var" / "empty");
    fs::create_symlink("b.so", root / "lib" / "libb.so");
    fs::create_symlink("/nonexistent/corvane-target", root / "dangling");
    fs::create_symlink("x\ny", root / "odd\tname");
    // Neither a file nor a link, so a baseline cannot record it. It is here to bring out the
    // warning, and it must not be opened, because reading a FIFO without a writer blocks.
    ASSERT_EQ(mkfifo((root / "var" / "fifo").c_str(), 0600), 0) << std::strerror(errno);
}

TEST_F(ManifestTest, ABaselineOfAnInstalledTreeIsWhatVerifyChecks) {
    useJournal();
    const fs::path installed = dir() / "installed";
    makeBaselineTree(installed);
    // Compared again after the command: the baseline belongs in the journal, not in the tree that
    // it describes.
    const Tree before = tree(installed);
    Outcome run = corvaneRun({"manifest", "--installed", installed.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> err = withoutTimes(run.err);
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0], "corvane: manifest: warning: " + (installed / "var" / "fifo").string() +
                          ": not a regular file, a directory or a symbolic link: left out");
    // The path is cut from between " hashed into " and ", 3 links into ". The whole line is then
    // built from its directory and compared, so a wrong cut does not pass unnoticed.
    const std::string into = " hashed into ";
    const std::size_t from = err[1].find(into) + into.size();
    const fs::path kept = err[1].substr(from, err[1].find(", 3 links into ") - from);
    const fs::path keptDir = kept.parent_path();
    EXPECT_EQ(keptDir.parent_path(), journal() / "manifests");
    EXPECT_EQ(err[1], "corvane: manifest: the baseline of " + installed.string() +
                          ": 2 files hashed into " + (keptDir / "SHA256SUMS").string() +
                          ", 3 links into " + (keptDir / "SYMLINKS").string() + " in");
    EXPECT_EQ(tree(installed), before); // nothing written into the tree

    // The files as sha256sum writes and checks them in the tree; the links by their targets.
    const Outcome reference = runIn(installed, "/usr/bin/sha256sum", {"a.txt", "lib/b.so"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(readFile(kept), reference.out);
    EXPECT_EQ(runIn(installed, "/usr/bin/sha256sum", {"-c", "--quiet", kept.string()}).status, 0);
    // One link per line: its name, a tab, its target. A tab or line feed inside either part is
    // written as \t or \n, so the separators stay unambiguous. The targets are recorded as text,
    // which is why a dangling link can be kept too.
    EXPECT_EQ(readFile(keptDir / "SYMLINKS"), "dangling\t/nonexistent/corvane-target\n"
                                              "lib/libb.so\tb.so\n"
                                              "odd\\tname\tx\\ny\n");
    EXPECT_EQ(readFile(keptDir / "installed"), installed.string() + "\n");

    const std::string summary = "corvane: verify: 2 files and 3 links of " + installed.string() +
                                " checked against " + kept.string() + ": ";
    run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(withoutTimes(run.err), std::vector<std::string>{summary + "0 changed, 0 missing in"});

    // The text before the first "/" in out is the marker, and the rest is the path inside the tree
    // with its explanation; the tree's own path is put between them when the case runs.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string out; // after the marker and the tree's path
        std::string counts;
    };
    const std::vector<Case> cases = {
        {"a file changed", [](const fs::path& p) { writeFile(p / "a.txt", "changed a\n"); },
         "??5??????   /a.txt\n", "1 changed, 0 missing"},
        {"a link retargeted",
         [](const fs::path& p) {
             fs::remove(p / "lib" / "libb.so");
             // The new target exists, and the old one does too. What counts is the text of the
             // link, which the message gives for both.
             fs::create_symlink("../a.txt", p / "lib" / "libb.so");
         },
         "??5??????   /lib/libb.so (a symbolic link to ../a.txt, not to b.so)\n",
         "1 changed, 0 missing"},
        {"a link replaced by a file",
         [](const fs::path& p) {
             fs::remove(p / "dangling");
             writeFile(p / "dangling", "a file now");
         },
         "??5??????   /dangling (a regular file, not a symbolic link)\n", "1 changed, 0 missing"},
        {"a file deleted", [](const fs::path& p) { fs::remove(p / "lib" / "b.so"); },
         "missing     /lib/b.so (No such file or directory)\n", "0 changed, 1 missing"},
        {"a file replaced by a link",
         [](const fs::path& p) {
             fs::remove(p / "a.txt");
             fs::create_symlink("lib/b.so", p / "a.txt");
         },
         "??5??????   /a.txt (a symbolic link, not a regular file)\n", "1 changed, 0 missing"},
        {"a link deleted", [](const fs::path& p) { fs::remove(p / "odd\tname"); },
         "missing     /odd\tname (No such file or directory)\n", "0 changed, 1 missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is built again, so a case shows its own change alone. That this brings back a
        // clean state also shows that a file written anew with the same content does not count as
        // changed.
        makeBaselineTree(installed);
        c.change(installed);
        run = corvaneRun({"verify", "--installed", installed.string()});
        EXPECT_EQ(run.status, 1);
        const std::size_t slash = c.out.find('/');
        EXPECT_EQ(run.out, c.out.substr(0, slash) + installed.string() + c.out.substr(slash));
        EXPECT_EQ(withoutTimes(run.err), std::vector<std::string>{summary + c.counts + " in"});
    }

    // The document counts the links beside the files.
    makeBaselineTree(installed);
    fs::remove(installed / "lib" / "libb.so");
    fs::remove(installed / "a.txt");
    run = corvaneRun({"verify", "--installed", installed.string(), "--json"});
    EXPECT_EQ(run.status, 1);
    const nlohmann::json document = nlohmann::json::parse(run.out);
    // The counts are those of the records, two files and three links, and not of what is still
    // there after one of each was removed.
    EXPECT_EQ(document["files"], 2);
    EXPECT_EQ(document["links"], 3);
    EXPECT_EQ(document["changed"], nlohmann::json::array());
    // Missing files and links share one list, ordered by path, so a.txt comes before lib/libb.so.
    EXPECT_EQ(document["missing"],
              nlohmann::json::array(
                  {(installed / "a.txt").string(), (installed / "lib" / "libb.so").string()}));
}

TEST_F(ManifestTest, ABaselineIsRefusedWithoutAJournalAndForAnUnfinishedUpdate) {
    const fs::path installed = makeInstalled();
    Outcome run = corvaneRun({"manifest", "--installed", installed.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: manifest: no manifests are kept: JOURNAL is not set in " +
                           configDirectory().string() + "/Corvane.ini\n");
    EXPECT_FALSE(fs::exists(journal()));

    useJournal();
    const fs::path package = makePackage("package");
    ASSERT_EQ(update(installed, {package}, {"--no-commit"}).status, 0);
    const Tree journalBefore = tree(journal());
    // --force replaces records but does not get past an unfinished update. Its files may still be
    // rolled back, and a baseline of them would then describe a tree that no longer exists.
    run = corvaneRun({"manifest", "--installed", installed.string(), "--force"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "corvane: manifest: " + installed.string() +
                           " has an unfinished update (at the step apply): run 'corvane recover "
                           "--installed " +
                           installed.string() + "' first\n");
    EXPECT_EQ(tree(journal()), journalBefore);

    // A tree that another process updates (holds its lock) is not read.
    ASSERT_EQ(corvaneRun({"rollback", "--installed", installed.string()}).status, 0);
    const Tree journalRolledBack = tree(journal());
    const int lock = open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    // The lock is taken on the directory itself, without waiting. It belongs to this open
    // descriptor, which O_CLOEXEC closes in the started corvane, so corvane meets it as the lock
    // of another process. Closing the descriptor releases it.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    run = corvaneRun({"manifest", "--installed", installed.string(), "--force"});
    close(lock);
    // Status 2, not the 3 of an unfinished update: there is nothing to recover here, and the
    // command can be tried again when the other process is done.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: manifest: " + installed.string() +
                           " is being updated by another process\n");
    EXPECT_EQ(tree(journal()), journalRolledBack);

    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{"manifest", "--installed"}, "corvane: manifest: --installed needs a directory"},
        {{"manifest", "--installed", "nothing"},
         "corvane: manifest: nothing: not an existing directory"},
        {{"manifest", "--installed", installed.string(), package.string()},
         "corvane: manifest: either --installed DIR or DIR, not both"},
        {{"manifest", "--sign", "KEY", "--installed", installed.string()},
         "corvane: manifest: --sign is for a package's SHA256SUMS, not --installed"},
        {{"manifest", "--force", package.string()},
         "corvane: manifest: --force is for --installed"},
    };
    for (const auto& [args, err] : usage) {
        SCOPED_TRACE(err);
        run = corvaneRun(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, err + "\n");
    }
    // Checked once after the whole list: none of the refused calls, nor the one that met the lock,
    // left anything in the journal.
    EXPECT_EQ(tree(journal()), journalRolledBack);
}

TEST_F(ManifestTest, ABaselineReplacesKeptRecordsOnlyWithForceAndLaterUpdatesKeepItTrue) {
    useJournal();
    const fs::path installed = makeInstalled();
    ASSERT_EQ(update(installed, {makePackage("package")}).status, 0);
    // Made by hand after the update and so not recorded. The verify that follows stays clean, and
    // just the baseline taken with --force brings the link into the records.
    fs::create_symlink("b.so", installed / "lib" / "link");
    Outcome run = corvaneRun({"verify", "--installed", installed.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string against = " checked against ";
    const std::size_t from = run.err.find(against) + against.size();
    const fs::path kept = run.err.substr(from, run.err.find(": 0 changed") - from);
    const fs::path keptDir = kept.parent_path();
    const std::string keptBefore = readFile(kept);

    // Kept by an update: left alone, and said so.
    run = corvaneRun({"manifest", "--installed", installed.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: manifest: the records of 3 files of " + installed.string() +
                           " are kept already in " + keptDir.string() +
                           " (by its updates or an earlier baseline): --force replaces them\n");
    EXPECT_EQ(readFile(kept), keptBefore);
    // The refused call must not leave half of a baseline: the tree has a link by now, but no file
    // for links was started.
    EXPECT_FALSE(fs::exists(keptDir / "SYMLINKS"));

    run = corvaneRun({"manifest", "--installed", installed.string(), "--force"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        withoutTimes(run.err),
        (std::vector<std::string>{
            "corvane: manifest: the records of 3 files of " + installed.string() + " kept in " +
                keptDir.string() + " are replaced",
            "corvane: manifest: the baseline of " + installed.string() + ": 4 files hashed into " +
                kept.string() + ", 1 link into " + (keptDir / "SYMLINKS").string() + " in"}));
    // keep.txt is now in the list: the baseline records what is in the tree, whether an update
    // installed it or not, which makes it four files instead of three.
    Outcome expected =
        runIn(installed, "/usr/bin/sha256sum", {"a.txt", "keep.txt", "lib/b.so", "share/c.txt"});
    EXPECT_EQ(readFile(kept), expected.out);
    EXPECT_EQ(readFile(keptDir / "SYMLINKS"), "lib/link\tb.so\n");

    // A later update puts a file where the baseline has a link and a link where it has a
    // file: what it installs takes the place of what was kept at those paths.
    const fs::path second = dir() / "second";
    // The two paths change their kind: lib/link was a link and becomes a file, keep.txt was a file
    // and becomes a link. A path must then be in one of the two records alone; left in both,
    // verify would report it under its old kind.
    writeFile(second / "lib" / "link", "a file now\n");
    fs::create_directories(second);
    fs::create_symlink("a.txt", second / "keep.txt");
    run = update(installed, {second});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::is_symlink(installed / "keep.txt"));
    run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    // The totals are the same as in the baseline, four files and one link, but lib/link and
    // keep.txt have changed places.
    EXPECT_EQ(withoutTimes(run.err),
              std::vector<std::string>{"corvane: verify: 4 files and 1 link of " +
                                       installed.string() + " checked against " + kept.string() +
                                       ": 0 changed, 0 missing in"});
    expected =
        runIn(installed, "/usr/bin/sha256sum", {"a.txt", "lib/b.so", "lib/link", "share/c.txt"});
    EXPECT_EQ(readFile(kept), expected.out);
    EXPECT_EQ(readFile(keptDir / "SYMLINKS"), "keep.txt\ta.txt\n");
    // The links have a pending part of their own beside that of the files, and the commit has to
    // clear it away as well.
    EXPECT_FALSE(fs::exists(keptDir / "SYMLINKS.pending"));

    // And the link the update installed is checked by its target.
    fs::remove(installed / "keep.txt");
    // The new target is an existing file too, so the link still works; it is reported because the
    // recorded target, a.txt, is not the one it has now.
    fs::create_symlink("share/c.txt", installed / "keep.txt");
    run = corvaneRun({"verify", "--installed", installed.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "??5??????   " + (installed / "keep.txt").string() +
                           " (a symbolic link to share/c.txt, not to a.txt)\n");
}

} // namespace
