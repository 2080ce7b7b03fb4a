/* The reader of gpgv's status lines (readGpgvStatus), on the instrumented sources of the host.
 * Input byte 0 is gpgv's exit status, the rest what gpgv wrote on its status descriptor. Against
 * a model of the rules:
 *  - the result is the model's: the first line that speaks against the signature decides
 *    (BADSIG: "bad", EXPKEYSIG or EXPSIG: "expired key", REVKEYSIG: "revoked key", ERRSIG with
 *    code 9 or NO_PUBKEY: "untrusted key", another ERRSIG: "error"); "good" only with a GOODSIG,
 *    a VALIDSIG with a key id and exit status 0; a GOODSIG and VALIDSIG with another exit status
 *    is an "error"; none of these (NODATA, say), "not a signature";
 *  - a key named is one of gpgv's key ids (16, 40 or 64 hex digits) that the input holds; a
 *    good signature names the key of its last VALIDSIG;
 *  - the user id is one that the input gives, %XX-escaped where it is not printable UTF-8;
 *  - the problem is one line of printable UTF-8 that names the key and the user reported;
 *  - lines that are no status lines (gpgv's messages) change nothing. */
#include "Signature.h"
#include "fuzz_support.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using corvane_host::SignatureCheck;

const char* const kTrusted = "/etc/corvane/trusted.gpg.d";

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool keyId(const std::string& word) {
    if (word.size() != 16 && word.size() != 40 && word.size() != 64)
        return false;
    for (char c : word)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

/* A status line: its words, and the text from its third word to its end. */
struct Line {
    std::vector<std::string> words;
    std::string rest;
};

std::vector<Line> statusLines(const std::string& text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 9, "[GNUPG:] ") != 0)
            continue;
        Line parsed;
        std::size_t at = 9;
        while (true) {
            while (at < line.size() && blank(line[at]))
                ++at;
            if (at >= line.size())
                break;
            if (parsed.words.size() == 2)
                parsed.rest = line.substr(at);
            const std::size_t from = at;
            while (at < line.size() && !blank(line[at]))
                ++at;
            parsed.words.push_back(line.substr(from, at - from));
        }
        if (!parsed.words.empty())
            lines.push_back(parsed);
    }
    return lines;
}

/* gpgv's escapes kept, every byte that is not printable UTF-8 as %XX. */
std::string escapedUser(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = fuzz::printableUtf8Length(text, at);
        if (length == 0) {
            const unsigned char c = static_cast<unsigned char>(text[at++]);
            out += std::string("%") + digits[c >> 4] + digits[c & 15];
        } else {
            out += text.substr(at, length);
            at += length;
        }
    }
    return out;
}

bool fault(const Line& line) {
    static const std::set<std::string> faults = {"BADSIG", "EXPKEYSIG", "REVKEYSIG",
                                                 "EXPSIG", "ERRSIG",    "NO_PUBKEY"};
    return line.words.size() > 1 && faults.count(line.words[0]) != 0;
}

std::string expectedResult(const std::vector<Line>& lines, int exitStatus) {
    bool good = false, valid = false;
    for (const Line& line : lines) {
        if (fault(line)) {
            const std::string& keyword = line.words[0];
            if (keyword == "BADSIG")
                return "bad";
            if (keyword == "EXPKEYSIG" || keyword == "EXPSIG")
                return "expired key";
            if (keyword == "REVKEYSIG")
                return "revoked key";
            if (keyword == "NO_PUBKEY" || (line.words.size() > 6 && line.words[6] == "9"))
                return "untrusted key";
            return "error";
        }
        good = good || (line.words[0] == "GOODSIG" && line.words.size() > 1);
        valid =
            valid || (line.words[0] == "VALIDSIG" && line.words.size() > 1 && keyId(line.words[1]));
    }
    if (good && valid)
        return exitStatus == 0 ? "good" : "error";
    return "not a signature";
}

SignatureCheck read(const std::string& status, int exitStatus) {
    SignatureCheck check;
    corvane_host::readGpgvStatus(status, exitStatus, kTrusted, check);
    return check;
}

std::string keyText(const SignatureCheck& check) {
    return (check.key.empty() ? std::string("a key that gpgv did not name") : "key " + check.key) +
           (check.user.empty() ? "" : " (" + check.user + ")");
}

/* The one message that fits the result and the key and user reported. */
std::string expectedProblem(const SignatureCheck& check, int exitStatus) {
    if (check.result == "good")
        return "";
    if (check.result == "bad")
        return "bad signature by " + keyText(check) +
               ": the manifest is not the one that was signed";
    if (check.result == "expired key")
        return "signed by " + keyText(check) + ", which has expired";
    if (check.result == "revoked key")
        return "signed by " + keyText(check) + ", which has been revoked";
    if (check.result == "untrusted key")
        return "signed by " + keyText(check) + ", which is not in the keyrings of " + kTrusted;
    if (check.result == "not a signature")
        return "not a valid OpenPGP signature";
    if (check.problem.find(": gpgv exited with status ") != std::string::npos)
        return "the signature by " + keyText(check) +
               " cannot be checked: gpgv exited with status " + std::to_string(exitStatus);
    return "the signature by " + keyText(check) + " cannot be checked";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int exitStatus = data[0];
    const std::string status(reinterpret_cast<const char*>(data) + 1, size - 1);
    const SignatureCheck check = read(status, exitStatus);
    const std::vector<Line> lines = statusLines(status);

    const std::string result = expectedResult(lines, exitStatus);
    FUZZ_CHECK(check.result == result, "result \"%s\", expected \"%s\" (exit %d) for \"%s\"",
               check.result.c_str(), result.c_str(), exitStatus, fuzz::shown(status).c_str());

    // The key: one of gpgv's key ids from the input; for a good signature, its last VALIDSIG's.
    std::set<std::string> keys, users;
    std::string lastValid;
    for (const Line& line : lines) {
        for (const std::string& word : line.words)
            keys.insert(word);
        users.insert(escapedUser(line.rest));
        if (line.words[0] == "VALIDSIG" && line.words.size() > 1 && keyId(line.words[1]))
            lastValid = line.words[1];
    }
    FUZZ_CHECK(check.key.empty() || (keyId(check.key) && keys.count(check.key) != 0),
               "key \"%s\" is not a key id of the input", fuzz::shown(check.key).c_str());
    if (check.result == "good")
        FUZZ_CHECK(check.key == lastValid, "good by \"%s\", the last VALIDSIG is \"%s\"",
                   check.key.c_str(), lastValid.c_str());
    if (check.result == "not a signature")
        FUZZ_CHECK(check.key.empty() && check.user.empty(), "not a signature, yet key \"%s\"",
                   check.key.c_str());
    if (check.result == "untrusted key" || check.result == "error")
        FUZZ_CHECK(check.user.empty() ||
                       check.problem.find(": gpgv exited with status ") != std::string::npos,
                   "a user id \"%s\" for a key that is not known", check.user.c_str());

    FUZZ_CHECK(check.user.empty() || users.count(check.user) != 0,
               "user \"%s\" is no user id of the input", fuzz::shown(check.user).c_str());
    FUZZ_CHECK(fuzz::printableText(check.user), "user not printable: \"%s\"",
               fuzz::shown(check.user).c_str());
    FUZZ_CHECK(fuzz::printableText(check.problem), "problem not printable: \"%s\"",
               fuzz::shown(check.problem).c_str());
    const std::string problem = expectedProblem(check, exitStatus);
    FUZZ_CHECK(check.problem == problem, "problem \"%s\", expected \"%s\"",
               fuzz::shown(check.problem).c_str(), fuzz::shown(problem).c_str());

    // gpgv's own messages between the status lines change nothing.
    std::string mixed = "gpgv: Signature made today\n";
    for (std::size_t start = 0; start < status.size();) {
        std::size_t end = status.find('\n', start);
        end = end == std::string::npos ? status.size() : end + 1;
        mixed += status.substr(start, end - start);
        if (mixed.back() != '\n')
            mixed += '\n';
        mixed += "gpgv: [GNUPG:] GOODSIG 0123456789ABCDEF not a status line\n";
        start = end;
    }
    const SignatureCheck again = read(mixed, exitStatus);
    FUZZ_CHECK(again.result == check.result && again.key == check.key && again.user == check.user &&
                   again.problem == check.problem,
               "messages between the status lines changed \"%s\" into \"%s\"",
               check.problem.c_str(), again.problem.c_str());
    return 0;
}
