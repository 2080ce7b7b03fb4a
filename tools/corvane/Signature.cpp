/* gpgv and gpg for the signatures of manifests: fixed argument vectors, execve, no shell. */
#include "Signature.h"

#include "Manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#ifndef CORVANE_GPGV
// Must be an absolute path: execve does not search PATH. A build can define another one.
#define CORVANE_GPGV "/usr/bin/gpgv"
#endif
#ifndef CORVANE_GPG
#define CORVANE_GPG "/usr/bin/gpg"
#endif

extern char** environ;

namespace corvane_host {

namespace {

std::string readAll(int fd) {
    std::string text;
    // The child wrote through a duplicate of this descriptor, which shares its file offset.
    // Without going back to the start, the first read would begin after the child's output and
    // find nothing.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // An error other than an interruption ends the loop like the end of the file, and what was
        // read so far is returned.
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

/* A directory made by mkdtemp, removed with what it holds by its owner. */
class TemporaryDirectory {
  public:
    /* 0, or the errno of mkdtemp on pattern ("...XXXXXX"). */
    int make(std::string pattern) {
        if (mkdtemp(pattern.data()) == nullptr)
            return errno;
        m_path = pattern;
        return 0;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

bool isRegularFile(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a symbolic link is refused even when it points to a regular
    // file. This holds for keyrings and for the signature beside the manifest.
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

/* The keyrings of the trusted directory, as apt takes those of trusted.gpg.d: regular files
   named *.gpg, in order of their names. */
std::vector<std::string> trustedKeyrings(const std::string& directory) {
    std::vector<std::string> keyrings;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (dir == nullptr)
        return keyrings;
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".gpg") == 0 &&
            isRegularFile(directory + "/" + name))
            keyrings.push_back(directory + "/" + name);
    }
    std::sort(keyrings.begin(), keyrings.end());
    return keyrings;
}

/* A key id as gpgv writes one: a long key id (16 hex digits) or a fingerprint (40, or 64 for a
   v5 key). ERRSIG gives "-" where the signature names no fingerprint. */
bool isKeyId(const std::string& word) {
    return (word.size() == 16 || word.size() == 40 || word.size() == 64) &&
           std::all_of(word.begin(), word.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
           });
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The words of a status line (after "[GNUPG:] "), split at blanks, and in user the text after
   the second word (the user id of GOODSIG, BADSIG...). */
std::vector<std::string> words(const std::string& line, std::string& user) {
    std::vector<std::string> result;
    user.clear();
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && isBlank(line[at]))
            ++at;
        if (at == line.size())
            break;
        if (result.size() == 2)
            user = line.substr(at);
        std::size_t end = at;
        while (end < line.size() && !isBlank(line[end]))
            ++end;
        result.push_back(line.substr(at, end - at));
        at = end;
    }
    return result;
}

/* A user id as gpgv gives it: gpgv escapes control characters and "%" as %XX but passes the
   other bytes of the key's user id as they are, UTF-8 or not. The bytes that are not printable
   UTF-8 are escaped the same way, so that the id can go into a message and into a JSON
   document. */
std::string printableUser(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = printableLength(text, at);
        if (length == 0) {
            const unsigned char c = static_cast<unsigned char>(text[at++]);
            result += '%';
            result += digits[c >> 4];
            result += digits[c & 15];
        } else {
            result.append(text, at, length);
            at += length;
        }
    }
    return result;
}

std::string lastLine(const std::string& text) {
    std::string trimmed = text;
    // The closing line feeds go first, or the last line would be the empty one after them:
    // "a\nb\n" gives "b".
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    const std::size_t start = trimmed.rfind('\n');
    return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

std::string keyText(const SignatureCheck& check) {
    return (check.key.empty() ? std::string("a key that gpgv did not name") : "key " + check.key) +
           (check.user.empty() ? std::string() : " (" + check.user + ")");
}

std::string temporaryBase() {

    const char* tmp = std::getenv("TMPDIR");
    // An empty or relative TMPDIR is ignored, so the paths built on this do not depend on the
    // current directory.
    if (tmp != nullptr && tmp[0] == '/')
        return tmp;
    return "/tmp";
}

} // namespace

namespace {

/* What gpgv's status lines said: the first fault, and whether the signature was good and
   valid. */
struct GpgvVerdict {
    bool good = false, valid = false;
    std::string fault;

    void note(const std::string& keyword) {
        if (fault.empty())
            fault = keyword;
    }
};

/* One status line's words w (the user id after the second one in user); the key and user it
   names go into check. */
void readStatusWords(const std::vector<std::string>& w, const std::string& user,
                     GpgvVerdict& verdict, SignatureCheck& check) {
    const std::string& keyword = w[0];
    // Only what gpgv writes as a key id is taken for one.
    const std::string key = w.size() > 1 && isKeyId(w[1]) ? w[1] : std::string();
    if (keyword == "GOODSIG" && w.size() > 1) {
        verdict.good = true;
        if (check.key.empty())
            check.key = key;
        check.user = printableUser(user);
    } else if (keyword == "VALIDSIG" && !key.empty()) {
        verdict.valid = true;
        check.key = key;
    } else if ((keyword == "BADSIG" || keyword == "EXPKEYSIG" || keyword == "REVKEYSIG" ||
                keyword == "EXPSIG") &&
               w.size() > 1) {
        verdict.note(keyword);
        check.key = key;
        check.user = printableUser(user);
    } else if (keyword == "ERRSIG" && w.size() > 1) {
        verdict.note(w.size() > 6 && w[6] == "9" ? "NO_PUBKEY" : "ERRSIG");
        check.key = w.size() > 7 && isKeyId(w[7]) ? w[7] : key;
    } else if (keyword == "NO_PUBKEY" && w.size() > 1) {
        verdict.note("NO_PUBKEY");
        if (check.key.empty())
            check.key = key;
    }
}

GpgvVerdict readStatusLines(const std::string& status, SignatureCheck& check) {
    GpgvVerdict verdict;
    std::istringstream in(status);
    std::string line, user;
    while (std::getline(in, line)) {
        if (line.compare(0, 9, "[GNUPG:] ") != 0)
            continue;
        const std::vector<std::string> w = words(line.substr(9), user);
        if (!w.empty())
            readStatusWords(w, user, verdict, check);
    }
    return verdict;
}

/* The result and the problem of a signature that is not good. */
void judgeFault(const GpgvVerdict& verdict, int exitStatus, const std::string& trustedDirectory,
                SignatureCheck& check) {
    const std::string& fault = verdict.fault;
    if (fault == "BADSIG") {
        check.result = "bad";
        check.problem =
            "bad signature by " + keyText(check) + ": the manifest is not the one that was signed";
    } else if (fault == "EXPKEYSIG" || fault == "EXPSIG") {
        check.result = "expired key";
        check.problem = "signed by " + keyText(check) + ", which has expired";
    } else if (fault == "REVKEYSIG") {
        check.result = "revoked key";
        check.problem = "signed by " + keyText(check) + ", which has been revoked";
    } else if (fault == "NO_PUBKEY") {
        check.result = "untrusted key";
        check.user.clear();
        check.problem =
            "signed by " + keyText(check) + ", which is not in the keyrings of " + trustedDirectory;
    } else if (fault.empty() && verdict.good && verdict.valid) {
        // Good, and gpgv failed all the same: a keyring that it could not read, say.
        check.result = "error";
        check.problem = "the signature by " + keyText(check) +
                        " cannot be checked: gpgv exited with status " + std::to_string(exitStatus);
    } else if (fault.empty()) {
        // NODATA, or nothing at all: no signature packet that gpgv could make out.
        check.result = "not a signature";
        check.key.clear();
        check.user.clear();
        check.problem = "not a valid OpenPGP signature";
    } else {
        check.result = "error";
        check.user.clear();
        check.problem = "the signature by " + keyText(check) + " cannot be checked";
    }
}

} // namespace

void readGpgvStatus(const std::string& status, int exitStatus, const std::string& trustedDirectory,
                    SignatureCheck& check) {
    const GpgvVerdict verdict = readStatusLines(status, check);
    if (verdict.fault.empty() && verdict.good && verdict.valid && exitStatus == 0)
        check.result = "good";
    else
        judgeFault(verdict, exitStatus, trustedDirectory, check);
}

namespace {

/* The pointers that execve takes, ending in a null pointer. */
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& text : strings)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

/* The child of runProgram: standard input from /dev/null, its outputs into outFd and errFd. */
[[noreturn]] void execChild(const std::vector<std::string>& argv, char* const* args,
                            char* const* envp, int outFd, int errFd) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
        _exit(127);
    execve(args[0], args, envp);
    const std::string message = argv[0] + ": " + std::strerror(errno) + "\n";
    if (write(2, message.data(), message.size()) < 0)
        _exit(127);
    _exit(127);
}

} // namespace

int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>* env,
               std::string& out, std::string& err) {
    const Descriptor outFd(memfd_create("corvane-out", MFD_CLOEXEC));
    const Descriptor errFd(memfd_create("corvane-err", MFD_CLOEXEC));
    if (outFd.get() < 0 || errFd.get() < 0) {
        err = std::strerror(errno);
        return -1;
    }
    const std::vector<char*> args = pointers(argv);
    const std::vector<char*> envp = env != nullptr ? pointers(*env) : std::vector<char*>();
    const pid_t pid = fork();
    if (pid == 0)
        execChild(argv, args.data(), env != nullptr ? envp.data() : environ, outFd.get(),
                  errFd.get());
    if (pid < 0) {
        err = std::strerror(errno);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out = readAll(outFd.get());
    err = readAll(errFd.get());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

/* gpgv on copies of the signature and the manifest; the result into check. */
void runGpgv(const std::string& manifestBytes, const std::string& trustedDirectory,
             SignatureCheck& check) {
    // A home directory of its own, empty: gpgv then trusts the keyrings given here only, never
    // the caller's GNUPGHOME or its default trustedkeys.kbx.
    TemporaryDirectory home;
    if (const int error = home.make(temporaryBase() + "/corvane-gpgv-XXXXXX")) {
        check.result = "error";
        check.problem =
            "cannot make a directory for gpgv in " + temporaryBase() + ": " + std::strerror(error);
        return;
    }
    std::string signatureBytes, problem;
    if (!readRegularFile(check.signatureFile, signatureBytes, problem) ||
        !writeFileAtomically(home.path() + "/signature", signatureBytes, problem) ||
        !writeFileAtomically(home.path() + "/manifest", manifestBytes, problem)) {
        check.result = "error";
        check.problem = problem;
        return;
    }
    std::vector<std::string> argv = {CORVANE_GPGV, "--homedir", home.path(), "--status-fd", "1"};
    for (const std::string& keyring : trustedKeyrings(trustedDirectory)) {
        argv.push_back("--keyring");
        argv.push_back(keyring);
    }
    argv.push_back("--");
    argv.push_back(home.path() + "/signature");
    argv.push_back(home.path() + "/manifest");
    const std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    std::string out, err;
    const int status = runProgram(argv, &env, out, err);
    if (status < 0 || status == 127) {
        check.result = "error";
        check.problem = "cannot run " CORVANE_GPGV ": " + (status < 0 ? err : lastLine(err));
        return;
    }
    readGpgvStatus(out, status, trustedDirectory, check);
}

} // namespace

SignatureCheck checkManifestSignature(const std::string& manifest, const std::string& manifestBytes,
                                      const std::string& trustedDirectory) {
    SignatureCheck check;
    for (const char* extension : {".sig", ".asc"})
        if (isRegularFile(manifest + extension)) {
            check.signatureFile = manifest + extension;
            break;
        }
    if (check.signatureFile.empty()) {
        check.result = "missing";
        check.problem = "no signature beside it (" + manifest + ".sig or .asc)";
        return check;
    }
    runGpgv(manifestBytes, trustedDirectory, check);
    return check;
}

bool signManifest(const std::string& manifest, const std::string& keyId, std::string& problem) {
    // The caller's own environment: gpg finds the secret key (GNUPGHOME, the agent) there.
    const std::vector<std::string> argv = {CORVANE_GPG,     "--yes",    "--local-user",    keyId,
                                           "--detach-sign", "--output", manifest + ".sig", "--",
                                           manifest};
    std::string out, err;
    const int status = runProgram(argv, nullptr, out, err);
    if (status == 0)
        return true;
    problem =
        status < 0 ? "cannot run " CORVANE_GPG ": " + err : CORVANE_GPG " failed: " + lastLine(err);
    return false;
}

} // namespace corvane_host
