/* The history file: one line a run, appended in one write, read back whole lines only. */
#include "History.h"

#include "Host.h"
#include "Manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>

namespace corvane_host {

namespace {

bool historyOn() {
    // configurationValue gives the value in upper case, so "true" in the file counts as well. A
    // missing key, or any other value, leaves the history off.
    return configurationValue("CONFIG", "HISTORY", "FALSE") == "TRUE";
}

std::string manifestOf(const std::string& installed) {
    // The path is recorded only when something exists there, so a line does not name a manifest
    // that was not kept. lstat accepts a link without asking where it leads.
    const std::string kept = keptManifestPath(installed, false);
    struct stat st;
    return !kept.empty() && lstat(kept.c_str(), &st) == 0 ? kept : std::string();
}

nlohmann::json textOrNull(const std::string& text) {
    // An absent text is written as null; textOf reads it back as the empty text.
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

std::string textOf(const nlohmann::json& entry, const char* key) {
    // A missing key, a null or another type gives the empty text instead of an exception, so one
    // odd line does not stop the listing. countOf does the same with 0, also for negative or
    // fractional numbers.
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::size_t countOf(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_number_unsigned() ? found->get<std::size_t>() : 0;
}

} // namespace

std::string historyPath(const std::string& installed) {
    const std::string journal = journalDirectory();
    // The empty path is the sign for "no history": recordHistory returns on it without a word.
    if (journal.empty() || !historyOn())
        return std::string();
    return journal + "/history/" + treeKey(installed) + ".log";
}

std::string historyTime() {
    // UTC with fixed-width fields, so the texts sort in the order of time.
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void recordHistory(const std::string& installed, const HistoryEntry& entry,
                   std::ostream& progress) {
    const std::string path = historyPath(installed);
    if (path.empty())
        return;
    // The end time and the manifest are taken as the line is built, so the call belongs at the
    // very end of a run, after its manifest is in place. Paths may hold bytes that are not UTF-8;
    // the replace handler of dump() substitutes them, where the default one would throw.
    const nlohmann::json line = {{"started", entry.started},
                                 {"ended", historyTime()},
                                 {"installed", installed},
                                 {"command", entry.command},
                                 {"outcome", entry.outcome},
                                 {"exit_status", entry.exitStatus},
                                 {"packages", entry.packages},
                                 {"replaced", entry.replaced},
                                 {"added", entry.added},
                                 {"removed", entry.removed},
                                 {"check", textOrNull(entry.check)},
                                 {"manifest", textOrNull(manifestOf(installed))},
                                 {"reason", textOrNull(entry.reason)}};
    // dump() escapes every control character: the line holds no line feed of its own.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // The journal's directory too, for an update refused before it made its journal.
    const std::string directory = path.substr(0, path.rfind('/'));
    // The results are not looked at: usually the directories exist already, and a real failure
    // shows when the file is opened. Only the last two levels are made, the journal's directory
    // and "history" in it.
    mkdir(directory.substr(0, directory.rfind('/')).c_str(), 0755);
    mkdir(directory.c_str(), 0755);
    // O_NOFOLLOW makes the open fail when the file's name is a symbolic link, so no line is
    // appended to a file elsewhere.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    const ssize_t written = fd >= 0 ? write(fd, text.data(), text.size()) : -1;
    // Kept before close, which may change errno.
    const int error = errno;
    if (fd >= 0)
        close(fd);
    // One test covers a failed open, a failed write (both -1) and a short write. A short write
    // sets no errno, so it is reported as a full disk.
    if (written != static_cast<ssize_t>(text.size()))
        progress << "corvane: warning: the history " << path
                 << " cannot be written: " << std::strerror(written < 0 ? error : ENOSPC) << '\n';
}

std::vector<nlohmann::json> readHistory(const std::string& path, std::size_t& skipped) {
    std::vector<nlohmann::json> entries;
    skipped = 0;
    std::string bytes, problem;
    struct stat st;
    // A history that is missing or cannot be read gives no entries and a skipped count of 0.
    if (lstat(path.c_str(), &st) != 0 || !readRegularFile(path, bytes, problem))
        return entries;
    std::size_t start = 0;
    // Only text up to a line feed counts as a line. Two whole lines followed by {"sta give two
    // entries, and the five bytes left over count as one skipped line.
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        const nlohmann::json entry =
            nlohmann::json::parse(bytes.begin() + start, bytes.begin() + end, nullptr, false);
        // The parser is told not to throw: a broken line gives a discarded value, which is no
        // object. Other JSON values are skipped and counted too; empty lines are passed over
        // uncounted.
        if (entry.is_object())
            entries.push_back(entry);
        else if (end > start)
            ++skipped;
    }
    // A last line without its line feed is a write that did not finish.
    if (start < bytes.size())
        ++skipped;
    return entries;
}

std::string historyText(const nlohmann::json& entry) {
    std::string text = textOf(entry, "started") + " " + textOf(entry, "ended") + " " +
                       textOf(entry, "outcome") + " (" + textOf(entry, "command") + ")";
    // Packages that are no array, or members that are no text, are left out, and the rest of the
    // entry is still shown.
    const auto packages = entry.find("packages");
    if (packages != entry.end() && packages->is_array())
        for (const auto& package : *packages)
            if (package.is_string())
                text += " " + package.get<std::string>();
    text += ": " + std::to_string(countOf(entry, "replaced")) + " replaced, " +
            std::to_string(countOf(entry, "added")) + " added, " +
            std::to_string(countOf(entry, "removed")) + " removed";
    if (!textOf(entry, "check").empty())
        text += "; check " + textOf(entry, "check");
    const std::string manifest = textOf(entry, "manifest");
    text += "; manifest " + (manifest.empty() ? std::string("none") : manifest);
    if (!textOf(entry, "reason").empty())
        text += "; " + textOf(entry, "reason");
    return text;
}

} // namespace corvane_host
