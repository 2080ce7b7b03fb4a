/* Where this process keeps its journals. The configured directory (JOURNAL) of a system
   install is root's: a user who is not root and cannot write it keeps the journals of their
   own trees in a directory of their own, $XDG_STATE_HOME/corvane or ~/.local/state/corvane,
   and the library is told so through CORVANE_JOURNAL_DIR before it makes its store. */
#include "Host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

/* Why this process cannot keep journals in dir ("" when it can): the directory itself when it
   is there, else the nearest existing directory above it, in which it would be made. */
std::string whyUnwritable(const std::string& dir) {
    std::string at = dir;
    for (;;) {
        struct stat st;
        if (stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return at + " is not a directory";
            if (access(at.c_str(), W_OK | X_OK) != 0)
                return at == dir ? std::strerror(errno) : at + ": " + std::strerror(errno);
            return std::string();
        }
        if (errno == ENOTDIR) {
            // Something above is a file: find it for the words.
            const std::string::size_type slash = at.rfind('/');
            if (slash == std::string::npos || slash == 0)
                return std::strerror(ENOTDIR);
            at.resize(slash);
            continue;
        }
        if (errno != ENOENT)
            return at == dir ? std::strerror(errno) : at + ": " + std::strerror(errno);
        const std::string::size_type slash = at.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return std::strerror(ENOENT);
        at.resize(slash);
    }
}

/* The directory of this user's own journals; empty when the environment names none. */
std::string ownJournalDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/corvane";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/corvane";
    return std::string();
}

JournalPlace choosePlace() {
    JournalPlace place;
    place.configured = configText("CONFIG", "JOURNAL", "");
    place.used = place.configured;
    if (place.configured.empty() || geteuid() == 0)
        return place;
    place.why = whyUnwritable(place.configured);
    if (place.why.empty())
        return place;
    const std::string own = ownJournalDirectory();
    if (own.empty())
        return place;
    place.used = own;
    place.own = true;
    return place;
}

} // namespace

const JournalPlace& journalPlace() {
    static const JournalPlace place = choosePlace();
    return place;
}

std::string journalDirectory() {
    return journalPlace().used;
}

void settleJournalPlace() {
    const JournalPlace& place = journalPlace();
    if (place.own)
        setenv("CORVANE_JOURNAL_DIR", place.used.c_str(), 1);
}

std::string journalPlaceNote() {
    const JournalPlace& place = journalPlace();
    if (!place.own)
        return std::string();
    return "the journal directory " + place.configured + " cannot be written by this user (" +
           place.why + "): the journals of this user's updates are kept in " + place.used;
}

std::string journalTrouble() {
    const JournalPlace& place = journalPlace();
    if (place.used.empty())
        return std::string();
    std::string why = whyUnwritable(place.used);
    if (why.empty()) {
        std::error_code error;
        fs::create_directories(place.used, error);
        // A user's own state stays private to them.
        if (!error && place.own)
            fs::permissions(place.used, fs::perms::owner_all, error);
        if (error)
            why = error.message();
        else
            why = whyUnwritable(place.used);
    }
    if (why.empty())
        return std::string();
    return "the journal directory " + place.used + " cannot be used: " + why;
}

} // namespace corvane_host
