/* The history of the updates of an installed tree: what each run of update, recover, commit or
   rollback did to it, when, with which packages, and what it changed.

   The file: JOURNAL/history/<key>.log, <key> the kept manifests' (a hash of the tree's path and
   its identity, Manifest.h treeKey), kept when HISTORY=TRUE in [CONFIG] and JOURNAL is set.
   One line per run, newest last, a JSON object (the members of historyEntry), appended with
   one write(2) on a descriptor opened with O_APPEND: a line is one write, so a crash leaves
   whole lines only (a cut last line, or the zeros a power loss may leave, is skipped when read),
   and no line is ever rewritten. Not rotated: a line is a few hundred bytes, so ten updates a
   day make about a megabyte a year, and a rotation would be the one rewrite of it; the file may
   be moved or truncated while no update runs. */
#ifndef CORVANE_TOOLS_HISTORY_H
#define CORVANE_TOOLS_HISTORY_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvane_host {

/* One run, as its line holds it. */
struct HistoryEntry {
    std::string started; // UTC, "2026-01-05T10:00:01Z"
    std::string command; // "update", "recover", "commit", "rollback"
    std::string outcome; // the update's outcome ("committed", "rolled back", "refused", ...)
    int exitStatus = 0;
    std::vector<std::string> packages;
    std::size_t replaced = 0, added = 0, removed = 0;
    std::string check; // the check's result, empty without --check
    std::string reason;
};

/* The history file of the tree, empty when none is kept. */
std::string historyPath(const std::string& installed);
/* The time now, as a line writes it. */
std::string historyTime();
/* Appends the line of a run that ends now; a history that cannot be written is a warning on
   progress, never a failure of the update. */
void recordHistory(const std::string& installed, const HistoryEntry& entry, std::ostream& progress);
/* The lines of the history file, in order; skipped counts the lines that do not read. */
std::vector<nlohmann::json> readHistory(const std::string& path, std::size_t& skipped);
/* One entry in words: "2026-01-05T10:00:01Z 2026-01-05T10:00:02Z committed (update) /srv/1.1:
   3 replaced, 1 added, 2 removed; manifest /var/lib/corvane/manifests/KEY/SHA256SUMS". */
std::string historyText(const nlohmann::json& entry);

} // namespace corvane_host

#endif
