/* The road of corvane update: the checks before anything moves, the preparation of every
   package, the copy, then the commit or the rollback, each through the library's exports;
   the update's state and journal through the core (core/Update.h), its failures and progress
   through the library's events (LibraryEvents.h).

   Map: Report (what the run tells) - LibraryStore (the library's store, opened and closed by
   its owner) - Road (one method a step) - runUpdateRoad. */
#include "CheckCommand.h"
#include "History.h"
#include "Host.h"
#include "LibraryEvents.h"
#include "Manifest.h"
#include "SpaceCheck.h"
#include "Transaction.h"

#include "Corvane.h"
#include "Finish.h"
#include "Removal.h"

#include "StatusLine.h"
#include "UpdatePlan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

typedef std::chrono::steady_clock Clock;

std::string entryCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* As elapsedText writes a time: "12.3 ms", "4.56 s". */
std::string secondsText(double seconds) {
    char text[64];
    if (seconds < 1.0)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000.0);
    else
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

/* What the run tells: the progress lines (standard error unless -q), the reason of a failure
   (always), and the JSON document (--json) at the end. */
class Report {
  public:
    Report(const UpdateRequest& request, std::ostream& progress)
        : m_request(request), m_progress(progress),
          m_status(&progress == &std::cerr && !request.quiet && !request.verbose &&
                   isatty(STDERR_FILENO) == 1) {
        m_document["outcome"] = nullptr;
        m_document["installed"] = request.installed;
        m_document["staging"] = request.staging;
        m_document["packages"] = request.packages;
        m_document["steps"] = nlohmann::json::array();
        plan(UpdatePlan());
        m_document["backups_kept"] = nlohmann::json::array();
        m_document["warnings"] = nlohmann::json::array();
        m_document["space"] = nlohmann::json::array();
        m_document["check"] = nullptr;
    }

    /* Called as the run ends, with its outcome, status and reason (the history's line). */
    std::function<void(const char*, int, const std::string&)> finished;

    /* A progress line (without "corvane: "). */
    void line(const std::string& text) {
        if (!m_request.quiet)
            m_progress << "corvane: " << text << '\n';
    }
    /* The line that says why, shown even with -q; the first one is the document's reason. */
    void reason(const std::string& text) {
        m_progress << "corvane: " << text << '\n';
        if (m_reason.empty())
            m_reason = text;
    }
    std::ostream& progress() { return m_progress; }

    /* A step of the library, timed, with the progress line on a terminal. */
    void beginStep(const std::string& label, std::size_t total) {
        LibraryEvents::instance().clear();
        m_start = Clock::now();
        m_status.begin("corvane: " + label, total);
    }
    void endStep(const std::string& name, std::size_t entries, bool done,
                 const std::string& package = std::string()) {
        m_status.end();
        nlohmann::json step = {{"name", name},
                               {"entries", entries},
                               {"seconds", secondsSince(m_start)},
                               {"result", done ? "done" : "failed"}};
        if (!package.empty())
            step["package"] = package;
        m_document["steps"].push_back(step);
    }
    std::string elapsed() const { return elapsedText(m_start); }
    /* A step of the command's own, timed by itself. */
    void addStep(const std::string& name, std::size_t entries, double seconds, bool done) {
        m_document["steps"].push_back({{"name", name},
                                       {"entries", entries},
                                       {"seconds", seconds},
                                       {"result", done ? "done" : "failed"}});
    }

    void plan(const UpdatePlan& plan) {
        // The document is read only with --json or by the check: elsewhere the lists of every
        // entry would be kept for nobody, at a hundred bytes an entry.
        if (!m_request.json && m_request.check.empty()) {
            for (const char* list : {"replaced", "added", "created", "removed"})
                m_document[list] = nlohmann::json::array();
            return;
        }
        m_document["replaced"] = plan.replaced;
        m_document["added"] = plan.added;
        m_document["created"] = plan.created;
        std::vector<std::string> removed = plan.removed;
        for (const std::string& directory : plan.removedDirectories)
            removed.push_back(directory + "/");
        std::sort(removed.begin(), removed.end());
        m_document["removed"] = removed;
    }
    void warnings(const std::vector<std::string>& lines) { m_document["warnings"] = lines; }
    void space(const nlohmann::json& space) { m_document["space"] = space; }
    void check(const nlohmann::json& check) { m_document["check"] = check; }
    /* The document so far, for the check to read. */
    nlohmann::json snapshot(const char* outcome) const {
        nlohmann::json document = m_document;
        document["outcome"] = outcome;
        document["exit_status"] = nullptr;
        document["reason"] = nullptr;
        return document;
    }
    void verification(const nlohmann::json& verification) {
        m_document["verification"] = verification;
    }
    void backupsKept(const std::vector<std::string>& backups) {
        m_document["backups_kept"] = backups;
    }

    /* The log, where it is (or that there is none): with -v always, on a failure unless -q. */
    void log(bool failed) {
        std::string why;
        const std::string log = openableLog(why);
        m_document["log"] = log.empty() ? nlohmann::json(nullptr) : nlohmann::json(log);
        if (m_request.quiet || (!failed && !m_request.verbose))
            return;
        m_progress << "corvane: " << (log.empty() ? why : "the library's log: " + log) << '\n';
    }

    int finish(const char* outcome, int status) {
        m_document["outcome"] = outcome;
        m_document["exit_status"] = status;
        m_document["reason"] =
            m_reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(m_reason);
        if (!m_document.contains("log"))
            log(status != ExitOk);
        if (finished)
            finished(outcome, status, m_reason);
        if (m_request.json) {
            m_progress.flush();
            std::cout << m_document.dump(2) << std::endl;
        }
        return status;
    }

  private:
    const UpdateRequest& m_request;
    std::ostream& m_progress;
    StatusLine m_status;
    nlohmann::json m_document;
    std::string m_reason;
    Clock::time_point m_start;
};

/* The reason of a failed step: the library's failures, else the text given. */
std::string stepReason(const std::string& step, const std::string& fallback) {
    const std::string reason = reasonOf(LibraryEvents::instance().failures());
    return step + ": " + (reason.empty() ? fallback : reason);
}

/* Relative paths one after the other, each ended by a NUL (which no entry holds): a list that
   an update keeps to its end at the cost of its bytes, not of a string each. */
class PackedPaths {
  public:
    void pack(std::vector<std::string>& paths) {
        for (const std::string& path : paths)
            m_text.append(path).push_back('\0');
        m_count += paths.size();
        std::vector<std::string>().swap(paths);
    }
    std::size_t size() const { return m_count; }
    template <typename Take> void each(Take take) const {
        for (std::size_t at = 0; at < m_text.size();) {
            const std::size_t end = m_text.find('\0', at);
            take(m_text.substr(at, end - at));
            at = end + 1;
        }
    }

  private:
    std::string m_text;
    std::size_t m_count = 0;
};

/* Calls found with the path of each replaced file's backup that is there. */
template <typename Found>
void eachExistingBackup(const std::string& installed, const PackedPaths& replaced, Found found) {
    const std::string extension = backupExtension();
    replaced.each([&](const std::string& file) {
        const std::string backup = installed + "/" + file + extension;
        struct stat status;
        if (lstat(backup.c_str(), &status) == 0)
            found(backup);
    });
}

/* How many of the replaced files have a backup beside them, without a list of them. */
std::size_t countExistingBackups(const std::string& installed, const PackedPaths& replaced) {
    std::size_t count = 0;
    eachExistingBackup(installed, replaced, [&count](const std::string&) { ++count; });
    return count;
}

std::vector<std::string> existingBackups(const std::string& installed,
                                         const PackedPaths& replaced) {
    std::vector<std::string> backups;
    eachExistingBackup(installed, replaced,
                       [&backups](const std::string& backup) { backups.push_back(backup); });
    return backups;
}

/* core::entryStatus of a library path, read by its name in its directory: the entries come a
   directory at a time, and each is then one look-up of a name, not of the whole path. */
core::StatusReader statusByDirectory(DirectoryWalk& walk) {
    return [&walk](const std::string& libraryPath) {
        std::string name;
        const int dir = walk.entry(posixFromLibrary(libraryPath), name);
        if (dir < 0 || name.empty())
            return core::entryStatus(libraryPath);
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetEntryInformationAt(dir, name.c_str(), &info))
            return core::EntryStatus();
        return core::entryStatusFrom(info);
    };
}

/* The library's store for the length of a step: made by initCorvane, ended by closeCorvane
   whatever way its owner leaves. */
class LibraryStore {
  public:
    LibraryStore() { initCorvane(); }
    ~LibraryStore() { closeCorvane(); }
    /* A fresh store: the next export records its own step alone. */
    void renew() {
        closeCorvane();
        initCorvane();
    }
    LibraryStore(const LibraryStore&) = delete;
    LibraryStore& operator=(const LibraryStore&) = delete;
};

/* The road: one method a step; each returns the exit status when the road ends there. */
class Road {
  public:
    Road(const UpdateRequest& request, core::Update& update, std::ostream& progress)
        : m_request(request), m_update(update), m_report(request, progress),
          m_refName(referenceFileName()), m_installed(toLibraryRoot(request.installed)),
          m_staging(toLibraryRoot(request.staging)),
          m_stagingRefPosix(stagingReferenceFile(request.staging)),
          m_stagingRef(toLibraryPath(m_stagingRefPosix)), m_started(historyTime()) {
        m_report.finished = [this, &progress](const char* outcome, int status,
                                              const std::string& reason) {
            remember(outcome, status, reason, progress);
        };
    }

    int run();

  private:
    std::optional<int> check();
    void confirmRemovalLists();
    int dryRun();
    std::optional<int> begin();
    std::optional<int> makeReferences();
    std::optional<int> prepareAll(LibraryStore& store);
    std::optional<int> preparationFailed(std::size_t index);
    std::optional<int> stopBeforeCopy();
    std::optional<int> apply(LibraryStore& store);
    std::optional<int> removeListed();
    std::optional<int> checkUpdate();
    /* cause: why, when the rollback's outcome ends the reason ("check: 'x' exited with 2: "). */
    int rollBack(bool interrupted, const std::string& cause = std::string());
    std::optional<int> copyPackages();
    void dropPackageCopies();
    std::string givePackagesBack();
    void tidyPackages();
    int keep();
    int commit();
    void forgetUpdate(core::State outcome);
    /* The copy's journal as it is now; valid until the update's view is read again. */
    const std::vector<core::Journal::Record>& applyRecords();
    std::vector<std::string> keptBackups() const;
    void remember(const char* outcome, int status, const std::string& reason,
                  std::ostream& progress) const;

    const UpdateRequest& m_request;
    core::Update& m_update;
    Report m_report;
    const std::string m_refName;
    const std::string m_installed;
    const std::string m_staging;
    const std::string m_stagingRefPosix;
    const std::string m_stagingRef;
    UpdateVerification m_verification;
    UpdatePlan m_plan;
    std::size_t m_added = 0; // files added, once the plan's list of them is gone
    PackedPaths m_replaced;  // the files replaced, once the copy is done
    bool m_stagingCreated = false;
    /* The packages that had no reference file: the preparation makes it. */
    std::vector<bool> m_refMade;
    /* What the preparation moves from: the packages, or with --keep-packages their copies;
       and the request as the staged files' checks see it. */
    std::vector<std::string> m_sources;
    UpdateRequest m_prepared;
    bool m_rollback = true;
    std::vector<SpaceNeed> m_space;
    /* The installed tree, confined from before the copy (its older links are those it had
       then), for the removals and their end. */
    std::unique_ptr<core::Tree> m_tree;
    core::Removals m_removals;
    std::string m_checkResult;
    const std::string m_started;
    /* The kept manifest's pending part, from before the copy to its end. */
    std::unique_ptr<PendingManifest> m_pending;
};

int Road::run() {
    // Before the check, which may make a package's reference file.
    for (const std::string& package : m_request.packages) {
        struct stat status;
        m_refMade.push_back(lstat((package + "/" + m_refName).c_str(), &status) != 0);
    }
    if (const std::optional<int> refused = check())
        return *refused;
    if (m_request.dryRun)
        return dryRun();
    if (const std::optional<int> refused = begin())
        return *refused;
    LibraryStore store;
    if (const std::optional<int> ended = prepareAll(store))
        return *ended;
    if (const std::optional<int> ended = stopBeforeCopy())
        return *ended;
    // The preparation recorded the directories it made in the staging tree; a rollback of the
    // copy must not try to remove those (they hold the staged files), so the copy starts with
    // a fresh store that records the copy alone.
    store.renew();
    if (const std::optional<int> ended = apply(store))
        return *ended;
    // Before the check and the commit: a commit completed by a recovery merges it.
    m_verification.installedManifest = m_pending->keep(m_report.progress(), m_plan.removed);
    m_pending.reset();
    m_report.verification(verificationJson(m_verification));
    if (const std::optional<int> ended = checkUpdate())
        return *ended;
    return m_request.commit ? commit() : keep();
}

/* Every package's content (and, when required, the signature of its manifest) is proven, and
   the plan checked, before anything is created or moved; a dry run only looks. */
std::optional<int> Road::check() {
    m_verification = verifyUpdatePackages(m_request, m_refName, m_request.dryRun);
    for (const auto& [reason, text] : m_verification.messages)
        reason ? m_report.reason(text) : m_report.line(text);
    m_report.verification(verificationJson(m_verification));
    if (m_verification.refused)
        return m_report.finish("refused", ExitUsage);
    int rollback = 0;
    getRollbackAvailable(&rollback);
    m_rollback = rollback != 0;
    core::RemovalSettings settings;
    settings.rollback = m_rollback;
    settings.extension = backupExtension();
    m_plan = planUpdate(m_request, m_refName, settings);
    m_report.plan(m_plan);
    for (const std::string& warning : m_plan.warnings)
        m_report.line(warning);
    m_report.warnings(m_plan.warnings);
    confirmRemovalLists();
    m_space = spaceNeeded(m_request, m_plan, m_refName, journalDirectory());
    // The space check was the last to ask where each file comes from.
    std::vector<std::pair<std::string, std::size_t>>().swap(m_plan.stagedOrigins);
    m_report.space(spaceJson(m_space));
    for (const SpaceNeed& need : m_space)
        if (!need.enough())
            m_plan.problems.push_back("update: " + spaceText(need));
    if (m_request.precheck && !m_plan.problems.empty()) {
        for (const std::string& problem : m_plan.problems)
            m_report.reason(problem);
        m_report.plan(UpdatePlan());
        return m_report.finish("refused", ExitUsage);
    }
    return std::nullopt;
}

/* A removal list that a package's manifest vouched for must be the file that was checked:
   its content decides what is removed. */
void Road::confirmRemovalLists() {
    const std::string name = removalListName();
    for (std::size_t i = 0; i < m_verification.packages.size() && i < m_plan.removalLists.size();
         ++i) {
        const PackageCheck& check = m_verification.packages[i];
        const auto known = check.identities.find(name);
        if (check.result != "match" || known == check.identities.end() ||
            m_plan.removalLists[i] == known->second)
            continue;
        m_plan.problems.push_back("verify: " + check.package + "/" + name +
                                  ": not the file checked against " + check.manifest +
                                  " (replaced or written since)");
    }
}

int Road::dryRun() {
    if (!m_request.json) {
        for (const std::string& path : m_plan.replaced)
            std::cout << "replace " << path << '\n';
        for (const std::string& path : m_plan.added)
            std::cout << "add " << path << '\n';
        for (const std::string& path : m_plan.created)
            std::cout << "create " << path << "/\n";
        for (const std::string& path : m_plan.removed)
            std::cout << "remove " << path << '\n';
        for (const std::string& path : m_plan.removedDirectories)
            std::cout << "remove " << path << "/\n";
    }
    const bool removes = !m_plan.removed.empty() || !m_plan.removedDirectories.empty();
    m_report.line("dry run: " + plural(m_plan.replaced.size(), "file", "files") +
                  " would be replaced, " + plural(m_plan.added.size(), "file", "files") + " added" +
                  (removes
                       ? ", " + plural(m_plan.removed.size(), "file", "files") + " and " +
                             plural(m_plan.removedDirectories.size(), "directory", "directories") +
                             " removed"
                       : std::string()) +
                  " and " + plural(m_plan.created.size(), "directory", "directories") +
                  " created in " + m_request.installed + "; nothing was changed");
    for (const SpaceNeed& need : m_space)
        m_report.line("dry run: space: " + spaceText(need));
    if (!m_request.check.empty())
        m_report.line("dry run: the check '" + m_request.check +
                      "' would run before the commit; it was not run");
    return m_report.finish("dry run", ExitOk);
}

/* The update's journal, then the staging directory: a journal that cannot be made stops the
   update before anything is. */
std::optional<int> Road::begin() {
    m_sources = m_request.packages;
    std::vector<std::string> packages;
    for (std::size_t i = 0; i < m_request.packages.size(); ++i) {
        struct stat status;
        if (m_request.keepPackages) {
            m_sources[i] = packageCopyPath(m_request.staging, i + 1);
            if (lstat(m_sources[i].c_str(), &status) == 0) {
                m_report.reason("update: --keep-packages: " + m_sources[i] +
                                " exists: an update with --keep-packages that did not end left "
                                "it; run 'corvane recover --installed " +
                                m_request.installed + "', or remove it");
                m_report.plan(UpdatePlan());
                return m_report.finish("refused", ExitUsage);
            }
        }
        packages.push_back(toLibraryRoot(m_sources[i]));
    }
    m_prepared = m_request;
    m_prepared.packages = m_sources;
    // The journal names the copies before they are made: a recovery deletes them.
    const core::Refusal refused = m_update.begin(m_staging, m_stagingRef, packages);
    // The installed tree as it is before the copy: its directory links now are its own.
    m_tree.reset(new core::Tree(m_installed, true));
    if (refused.refused()) {
        m_report.reason("update: " + m_request.installed + ": " + refused.what);
        m_report.plan(UpdatePlan());
        return m_report.finish("refused", ExitUsage);
    }
    // A reference file that the preparation is to make in a package is the update's own, as
    // the road's end treats it: a recovery deletes it, whichever way it ends the update, so
    // that a later update of the package does not take it for the package's own list.
    for (std::size_t i = 0; !m_request.keepPackages && i < m_request.packages.size(); ++i) {
        if (i >= m_refMade.size() || !m_refMade[i])
            continue;
        const core::Refusal noted =
            m_update.announce('Y', {toLibraryPath(m_request.packages[i] + "/" + m_refName)});
        if (!noted.refused())
            continue;
        m_report.reason("update: " + m_request.installed + ": " + noted.what);
        m_report.plan(UpdatePlan());
        forgetUpdate(core::State::RolledBack);
        return m_report.finish("refused", ExitUsage);
    }
    if (m_request.keepPackages)
        if (const std::optional<int> failed = copyPackages())
            return failed;
    std::error_code error;
    m_stagingCreated = !fs::exists(fs::symlink_status(m_request.staging, error));
    fs::create_directories(m_request.staging, error);
    if (!error)
        return makeReferences();
    m_report.reason("update: cannot create the staging directory " + m_request.staging + ": " +
                    error.message());
    m_report.plan(UpdatePlan());
    forgetUpdate(core::State::RolledBack);
    return m_report.finish("refused", ExitUsage);
}

/* A package with a removal list and no reference file: the library would make one from a
   listing of the whole package and install the removal list with the rest. The same reference
   file is made here through the same export, without the removal list (nor SHA256SUMS and its
   signatures), beside the staging reference file (outside the package, whose listing it is),
   announced in the update journal, then linked into the package whole: a process that dies
   on the way leaves the package as it was, and recover deletes what it left. */
std::optional<int> Road::makeReferences() {
    bool used = false;
    const std::string removalName = removalListName();
    for (std::size_t i = 0; i < m_sources.size(); ++i) {
        const std::string& package = m_sources[i];
        const std::string target = package + "/" + m_refName;
        struct stat status;
        // With --keep-packages, a package with a manifest too (its copy's, made here).
        const bool manifest =
            m_request.keepPackages && lstat((package + "/" + manifestName).c_str(), &status) == 0;
        if ((m_plan.removalLists[i].device == 0 && !manifest) ||
            lstat(target.c_str(), &status) == 0)
            continue;
        used = true;
        const std::string aside = m_stagingRefPosix + "." + std::to_string(i + 1);
        bool made =
            !m_update.announce('Y', {toLibraryPath(aside)}).refused() &&
            createRefFile(toLibraryPath(aside).c_str(), toLibraryRoot(package).c_str()) == 0;
        for (const std::string& name :
             {std::string(manifestName), std::string(manifestSignatureName),
              std::string(manifestArmoredName), removalName})
            if (made && lstat((package + "/" + name).c_str(), &status) == 0)
                made = removeFileRefList(toLibraryPath(aside).c_str(),
                                         toLibraryEntry("/" + name).c_str()) == 0;
        made = made && link(aside.c_str(), target.c_str()) == 0;
        const int error = errno;
        unlink(aside.c_str());
        if (made)
            continue;
        closeCorvane();
        m_report.reason("prepare: " + target + ": the reference file cannot be made" +
                        (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
        m_report.line("update failed before the first package was prepared; the installed tree "
                      "is untouched");
        m_report.plan(UpdatePlan());
        std::error_code ignored;
        if (m_stagingCreated)
            fs::remove(m_request.staging, ignored);
        forgetUpdate(core::State::RolledBack);
        return m_report.finish("refused", ExitFailed);
    }
    if (used)
        closeCorvane();
    return std::nullopt;
}

std::optional<int> Road::prepareAll(LibraryStore&) {
    const std::size_t count = m_request.packages.size();
    for (std::size_t i = 0; i < count && interruptSignal() == 0; ++i) {
        const std::string& package = m_request.packages[i];
        const std::string& source = m_sources[i];
        const std::string label =
            "package " + std::to_string(i + 1) + " of " + std::to_string(count);
        m_report.beginStep(label, m_plan.packageEntries[i]);
        const int result =
            prepareMaj((toLibraryRoot(source) + "\\" + m_refName).c_str(),
                       toLibraryRoot(source).c_str(), m_stagingRef.c_str(), m_staging.c_str());
        const std::size_t entries = countReferenceEntries(source + "/" + m_refName);
        m_report.endStep("prepare", entries, result == 0, package);
        if (result != 0)
            return preparationFailed(i);
        m_report.line(label + ": " + package + ": " + entryCount(entries) + " prepared in " +
                      m_report.elapsed());
        m_update.prepared(i + 1);
    }
    return std::nullopt;
}

std::optional<int> Road::preparationFailed(std::size_t index) {
    const std::string& package = m_request.packages[index];
    m_report.line("package " + std::to_string(index + 1) + " of " +
                  std::to_string(m_request.packages.size()) + ": " + package +
                  ": preparation failed after " + m_report.elapsed());
    m_report.reason(stepReason("prepare", package + ": the package cannot be prepared"));
    std::string summary = "update failed while preparing " + package + " (checked against " +
                          package + "/" + m_refName + "); the installed tree is untouched";
    std::error_code error;
    if (!fs::is_empty(m_request.staging, error)) {
        summary += "; the files moved so far are in " + m_request.staging;
    } else if (m_stagingCreated) {
        fs::remove(m_stagingRefPosix, error);
        fs::remove(m_request.staging, error);
    }
    m_report.line(summary);
    m_report.plan(UpdatePlan());
    forgetUpdate(core::State::RolledBack);
    return m_report.finish("refused", ExitFailed);
}

/* An interrupt during the preparation, or a staged file that is not the one checked: nothing
   is installed yet. */
std::optional<int> Road::stopBeforeCopy() {
    if (interruptSignal() != 0) {
        m_report.reason(signalName(interruptSignal()) + " received: the update stops");
        std::vector<core::Failure> failures;
        const bool back =
            core::givePackagesBack(m_update.view(), m_request.packages.size(), m_refName, failures);
        if (back)
            dropPackageCopies();
        forgetUpdate(core::State::RolledBack);
        m_report.line("update interrupted; the installed tree is untouched; " +
                      (back ? std::string("the packages' files are back in their packages")
                            : "the prepared packages' files are in " + m_request.staging));
        m_report.plan(UpdatePlan());
        return m_report.finish("interrupted", ExitInterrupted);
    }
    const std::string replacedSince = confirmStagedFiles(m_prepared, m_verification, m_refName);
    if (!replacedSince.empty()) {
        m_report.reason(replacedSince);
        m_report.plan(UpdatePlan());
        forgetUpdate(core::State::RolledBack);
        return m_report.finish("refused", ExitFailed);
    }
    // The staged files that no manifest vouched for are read while the copy runs.
    m_pending.reset(new PendingManifest(m_prepared, m_verification, m_refName));
    m_verification.installedManifest = m_pending->path();
    m_report.verification(verificationJson(m_verification));
    return std::nullopt;
}

/* 2. The copy. An interrupt waits for its end, then the copy is rolled back as if it had
   failed. */
std::optional<int> Road::apply(LibraryStore&) {
    int rollback = 0;
    getRollbackAvailable(&rollback);
    if (rollback == 0)
        m_report.line("warning: ROLLBACK is off in " + configurationDirectory() +
                      "/Corvane.ini: replaced files are deleted, not kept, so a failed copy "
                      "cannot bring them back");
    const std::size_t entries = countReferenceEntries(m_stagingRefPosix);
    m_update.beginApply();
    m_report.beginStep("apply", m_plan.stagedFiles);
    const int copied = applyCopyMaj(m_installed.c_str(), m_staging.c_str(), m_stagingRef.c_str());
    m_report.endStep("apply", entries, copied == 0);
    if (copied == 0 && interruptSignal() != 0) {
        m_report.reason(signalName(interruptSignal()) + " received: rolling the update back");
        return rollBack(true);
    }
    if (copied != 0) {
        m_report.line("apply: copy of " + entryCount(entries) + " into " + m_request.installed +
                      " failed after " + m_report.elapsed());
        m_report.reason(stepReason("apply", "the copy failed"));
        return rollBack(false);
    }
    m_report.line("apply: " + entryCount(entries) + " copied into " + m_request.installed + " in " +
                  m_report.elapsed());
    if (const std::optional<int> ended = removeListed())
        return ended;
    m_update.applied();
    if (m_request.verbose) {
        for (const std::string& path : m_plan.replaced)
            m_report.line("apply: replaced " + path);
        for (const std::string& path : m_plan.added)
            m_report.line("apply: added " + path);
        for (const std::string& path : m_plan.created)
            m_report.line("apply: created " + path + "/");
        for (const std::string& path : m_plan.removed)
            m_report.line("apply: removed " + path);
        for (const std::string& path : m_plan.removedDirectories)
            m_report.line("apply: removed " + path + "/ (at the commit)");
    }
    // Nothing after the copy asks which files were added or which directories made, only how
    // many: the lists go, and the memory of a large update with them.
    m_added = m_plan.added.size();
    std::vector<std::string>().swap(m_plan.added);
    std::vector<std::string>().swap(m_plan.created);
    m_replaced.pack(m_plan.replaced);
    return std::nullopt;
}

/* The removal lists' entries, once the library's copy is complete: each announced in the
   update journal, then moved to its backup (or deleted, ROLLBACK off); the directories go at
   the commit. A failure rolls the whole update back. */
std::optional<int> Road::removeListed() {
    if (m_plan.removed.empty() && m_plan.removedDirectories.empty())
        return std::nullopt;
    core::RemovalPlan plan;
    for (const std::string& path : m_plan.removed)
        plan.files.push_back(toLibraryPath(m_request.installed + "/" + path));
    for (const std::string& path : m_plan.removedDirectories)
        plan.directories.push_back(toLibraryPath(m_request.installed + "/" + path));
    const Clock::time_point start = Clock::now();
    core::Failure failure;
    const core::Refusal refused = m_update.beginRemoval();
    if (refused.refused()) {
        failure.fault = core::Fault::JournalWrite;
        failure.path = toLibraryRoot(journalDirectory());
    } else {
        failure = core::removeEntries(
            *m_tree, plan, m_rollback, backupExtension(),
            [this](char type, const std::vector<std::string>& fields) {
                return !m_update.announce(type, fields).refused();
            },
            m_removals);
    }
    const double seconds = secondsSince(start);
    m_report.addStep("remove", m_removals.files.size() + m_removals.directories.size(), seconds,
                     !failure.failed());
    if (failure.failed()) {
        m_report.line("remove: " + plural(plan.files.size(), "file", "files") + " to remove from " +
                      m_request.installed + ", failed after " + elapsedText(start));
        m_report.reason("remove: " + failureText(failure));
        return rollBack(false);
    }
    m_report.line("remove: " + plural(m_removals.files.size(), "file", "files") + " removed from " +
                  m_request.installed +
                  (m_removals.directories.empty()
                       ? std::string()
                       : ", " + plural(m_removals.directories.size(), "directory", "directories") +
                             " to go at the commit") +
                  " in " + elapsedText(start));
    if (interruptSignal() != 0) {
        m_report.reason(signalName(interruptSignal()) + " received: rolling the update back");
        return rollBack(true);
    }
    return std::nullopt;
}

/* --check: the administrator's command proves the new version before the commit; anything but
   exit status 0 rolls the update back. */
std::optional<int> Road::checkUpdate() {
    if (m_request.check.empty())
        return std::nullopt;
    const CheckSetting setting = {m_request.check, m_request.checkTimeout, m_request.installed,
                                  m_request.staging, m_request.staging + ".outcome.json"};
    // The outcome file is announced like a temporary copy: recover deletes what a process that
    // died during the check left.
    core::Refusal refused = m_update.announce('Y', {toLibraryPath(setting.outcome)});
    if (!refused.refused())
        refused = m_update.beginCheck();
    CheckRun run;
    if (refused.refused()) {
        run.problem = refused.what;
    } else {
        m_report.line("check: '" + setting.command + "' runs in " + m_request.installed +
                      " (for at most " + std::to_string(setting.timeout) + " s)");
        run = runCheck(setting, m_report.snapshot("checking"));
    }
    static const char* const results[] = {"passed",    "failed",      "killed",
                                          "timed out", "interrupted", "not started"};
    m_checkResult = results[run.result];
    m_report.addStep("check", 0, run.seconds, run.result == CheckRun::Passed);
    m_report.check(checkJson(setting, run));
    if (run.result == CheckRun::Passed) {
        m_update.checked();
        m_report.line("check: '" + setting.command + "' passed in " + secondsText(run.seconds));
        return std::nullopt;
    }
    if (run.result == CheckRun::Interrupted) {
        m_report.reason(signalName(interruptSignal()) +
                        " received: the check is stopped and the update rolled back");
        return rollBack(true);
    }
    return rollBack(false, checkFailure(setting, run));
}

const std::vector<core::Journal::Record>& Road::applyRecords() {
    // The records are what the road reads: not what each change left on the disk.
    m_update.refresh(false);
    return m_update.view().apply.contents.records;
}

/* 3. The rollback of the copy, in the store that made it; the tree is claimed to be the old
   version only when every entry the journal recorded is (invariant 9). */
int Road::rollBack(bool interrupted, const std::string& cause) {
    const std::size_t done = LibraryEvents::instance().done();
    m_update.beginRollback();
    const std::vector<core::Journal::Record> records = applyRecords();
    m_report.beginStep("rollback", done + 1);
    // The removals came after the copy: they are undone first.
    const std::vector<core::Failure> removalFailures =
        m_tree != nullptr ? core::undoRemovals(*m_tree, m_removals) : std::vector<core::Failure>();
    const int undone = rollBackCopyMaj();
    const std::string why = removalFailures.empty() || undone != 0
                                ? stepReason("rollback", "the rollback did not finish")
                                : "rollback: " + failureText(removalFailures.front());
    const std::size_t entries = countReferenceEntries(m_stagingRefPosix);
    m_report.endStep("rollback", entries, undone == 0 && removalFailures.empty());
    m_report.plan(UpdatePlan());
    std::vector<std::string> differences;
    if (undone == 0 && removalFailures.empty()) {
        differences = core::oldVersionDifferences(records, backupExtension());
        for (const std::string& difference : core::removalOldVersionDifferences(m_removals))
            differences.push_back(difference);
    }
    if (undone != 0 || !removalFailures.empty() || !differences.empty()) {
        m_report.line("rollback: incomplete after " + m_report.elapsed());
        if (!cause.empty())
            m_report.reason(cause + "the rollback did not finish");
        m_report.reason(undone != 0 || !removalFailures.empty()
                            ? why
                            : "rollback: the installed tree is not the old version: " +
                                  posixFromLibrary(differences.front()));
        m_report.line(std::string("update ") + (interrupted ? "interrupted" : "failed") +
                      " and the rollback did not finish: the installed tree is not whole; run "
                      "'corvane recover --installed " +
                      m_request.installed + "'; the packages' files are in " + m_request.staging);
        m_report.backupsKept(keptBackups());
        m_report.log(true);
        return m_report.finish("unfinished", ExitNotWhole);
    }
    finishPendingManifest(m_request.installed, false);
    const std::string packages = givePackagesBack();
    forgetUpdate(core::State::RolledBack);
    m_report.line(
        "rollback: the copy of " + entryCount(entries) +
        (m_removals.files.empty()
             ? std::string()
             : " and the removal of " + plural(m_removals.files.size(), "file", "files")) +
        " undone in " + m_report.elapsed());
    if (!cause.empty())
        m_report.reason(cause + "the update is rolled back");
    m_report.line(std::string("update ") + (interrupted ? "interrupted" : "failed") +
                  " and rolled back; the installed tree is as it was; " + packages);
    m_report.log(true);
    return interruptSignal() != 0 ? m_report.finish("interrupted", ExitInterrupted)
                                  : m_report.finish("rolled back", ExitFailed);
}

/* --keep-packages: each package is copied beside the staging directory, under the name the
   journal already gives it, so that a recovery gives the files back to the copies and then
   deletes them. */
std::optional<int> Road::copyPackages() {
    for (std::size_t i = 0; i < m_request.packages.size(); ++i) {
        PackageCheck* check =
            i < m_verification.packages.size() && m_verification.packages[i].result == "match"
                ? &m_verification.packages[i]
                : nullptr;
        const std::string problem = copyPackage(m_request.packages[i], m_sources[i], check);
        if (problem.empty())
            continue;
        dropPackageCopies();
        m_report.reason("update: --keep-packages: " + problem);
        m_report.line("update failed before the first package was prepared; the installed tree "
                      "is untouched");
        m_report.plan(UpdatePlan());
        forgetUpdate(core::State::RolledBack);
        return m_report.finish("refused", ExitFailed);
    }
    return std::nullopt;
}

void Road::dropPackageCopies() {
    for (std::string& source : m_sources) {
        if (!isPackageCopy(m_request.staging, source))
            continue;
        std::error_code error;
        fs::remove_all(source, error);
    }
}

/* After a whole rollback the staged files are the packages' again: they go back, and the
   staging directory goes if this update made it, so that the same command can run again.
   Returns what the last line says of them. */
std::string Road::givePackagesBack() {
    m_update.refresh(false);
    std::vector<core::Failure> failures;
    if (core::givePackagesBack(m_update.view(), m_request.packages.size(), m_refName, failures,
                               !m_stagingCreated)) {
        // Each package as it was: without the reference file the preparation made for it.
        for (std::size_t i = 0; i < m_refMade.size(); ++i) {
            std::error_code error;
            if (m_refMade[i])
                fs::remove(m_sources[i] + "/" + m_refName, error);
        }
        dropPackageCopies();
        return std::string("the packages' files are back in their packages") +
               (m_stagingCreated ? " and the staging directory " + m_request.staging + " is removed"
                                 : std::string()) +
               ", so the same command can run again";
    }
    for (const core::Failure& failure : failures)
        m_report.line("rollback: " + failureText(failure));
    return "the packages' files are in " + m_request.staging +
           (failures.empty() ? " (two packages bring the same file, which only one of them "
                               "could get back)"
                             : "");
}

/* After a commit, what the preparation left of each package goes: the directories it emptied
   (bottom up) and the reference file it made. The package's own directory stays, as the
   directory the user named; a file the package still holds keeps its directories. */
void Road::tidyPackages() {
    if (m_request.keepPackages) {
        dropPackageCopies();
        return;
    }
    for (std::size_t i = 0; i < m_request.packages.size(); ++i) {
        const fs::path package = m_request.packages[i];
        std::error_code error;
        if (i < m_refMade.size() && m_refMade[i])
            fs::remove(package / m_refName, error);
        removeEmptiedDirectories(package.string());
    }
}

/* --no-commit: the update stays, its backups beside their files. */
std::vector<std::string> Road::keptBackups() const {
    std::vector<std::string> kept = existingBackups(m_request.installed, m_replaced);
    for (const core::RemovedFile& file : m_removals.files)
        if (!file.backup.empty() && core::entryIdentity(file.backup) == file.identity)
            kept.push_back(posixFromLibrary(file.backup));
    std::sort(kept.begin(), kept.end());
    return kept;
}

int Road::keep() {
    const std::vector<std::string> kept = keptBackups();
    if (!m_request.json)
        for (const std::string& backup : kept)
            std::cout << backup << '\n';
    m_report.backupsKept(kept);
    if (!journalDirectory().empty())
        m_report.line("end it with 'corvane commit --installed " + m_request.installed +
                      "' or 'corvane rollback --installed " + m_request.installed + "'");
    m_report.line("not committed: " + plural(kept.size(), "backup", "backups") +
                  " of replaced files kept beside them" +
                  (m_request.json ? "" : " (listed on standard output)") +
                  "; the staging directory " + m_request.staging + " and " + m_stagingRefPosix +
                  " are kept");
    m_report.log(false);
    return m_report.finish("not committed", ExitOk);
}

/* 4. The commit: the backups, then the staging tree and its reference file; the tree is
   claimed to be the new version only when every entry the journal recorded is. */
int Road::commit() {
    const std::size_t backups = countExistingBackups(m_request.installed, m_replaced);
    DirectoryWalk stagedWalk;
    const core::Expectations expected =
        core::installedExpectations(applyRecords(), statusByDirectory(stagedWalk));
    m_update.releaseRecords();
    m_update.beginCommit();
    m_report.beginStep("commit", m_plan.stagedFiles);
    const int committed = majApplied(m_installed.c_str(), m_stagingRef.c_str(), m_staging.c_str());
    const std::string why = stepReason("commit", "the clean-up did not finish");
    const int refDeleted = deleteFile(m_stagingRef.c_str());
    // The removals' backups and directories go once the library's commit is through; after a
    // failed one, what the journal says decides ('corvane recover').
    const std::vector<core::Failure> removalFailures =
        committed == 0 ? core::commitRemovals(*m_tree, m_removals) : std::vector<core::Failure>();
    DirectoryWalk installedWalk;
    std::vector<std::string> differences = core::newVersionDifferences(
        expected, {},
        [this](const std::string& path) { return keptContentMatches(m_request.installed, path); },
        statusByDirectory(installedWalk));
    for (const std::string& difference : core::removalNewVersionDifferences(m_removals))
        differences.push_back(difference);
    finishPendingManifest(m_request.installed, true);
    m_report.endStep("commit", backups,
                     committed == 0 && refDeleted == 0 && removalFailures.empty());
    if (committed != 0 || refDeleted != 0 || !removalFailures.empty()) {
        m_report.line("commit: incomplete after " + m_report.elapsed());
        m_report.reason(committed != 0    ? why
                        : refDeleted != 0 ? "commit: " + m_stagingRefPosix + ": cannot be deleted"
                                          : "commit: " + failureText(removalFailures.front()));
        m_report.line("the update is installed, but its clean-up did not finish: " +
                      (committed != 0 && !journalDirectory().empty()
                           ? "run 'corvane recover --installed " + m_request.installed + "'"
                           : "remove what is left of the backups, " + m_request.staging + " and " +
                                 m_stagingRefPosix));
        m_report.backupsKept(keptBackups());
        m_report.log(true);
        if (committed == 0 && removalFailures.empty())
            forgetUpdate(core::State::Done);
        return m_report.finish("clean-up incomplete", ExitCleanUp);
    }
    // Before the update ends: a process that dies in between leaves it to recover.
    tidyPackages();
    forgetUpdate(core::State::Done);
    if (!differences.empty()) {
        m_report.reason("commit: the installed tree is not the new version: " +
                        posixFromLibrary(differences.front()));
        m_report.log(true);
        return m_report.finish("unfinished", ExitNotWhole);
    }
    if (m_removals.empty())
        m_report.line("commit: " + plural(backups, "backup", "backups") +
                      " and the staging directory deleted in " + m_report.elapsed());
    else
        m_report.line(
            "commit: " + plural(backups, "backup", "backups") + ", " +
            plural(m_removals.files.size(), "removed file", "removed files") + ", " +
            plural(m_removals.directories.size(), "removed directory", "removed directories") +
            " and the staging directory deleted in " + m_report.elapsed());
    m_report.log(false);
    return m_report.finish("committed", ExitOk);
}

/* The history's line of this run; a dry run changes nothing and leaves none. */
void Road::remember(const char* outcome, int status, const std::string& reason,
                    std::ostream& progress) const {
    if (m_request.dryRun)
        return;
    HistoryEntry entry;
    entry.started = m_started;
    entry.command = "update";
    entry.outcome = outcome;
    entry.exitStatus = status;
    entry.packages = m_request.packages;
    // What the update does to the tree; refused, it moved nothing.
    if (entry.outcome != "refused") {
        entry.replaced = m_plan.replaced.size() + m_replaced.size();
        entry.added = m_plan.added.size() + m_added;
        entry.removed = m_plan.removed.size() + m_plan.removedDirectories.size();
    }
    entry.check = m_checkResult;
    entry.reason = reason;
    recordHistory(m_request.installed, entry, progress);
}

/* The update is over: its journal goes. */
void Road::forgetUpdate(core::State outcome) {
    if (outcome == core::State::RolledBack && core::unfinished(m_update.state()) &&
        m_update.state() != core::State::RollingBack)
        m_update.beginRollback();
    m_update.end(outcome);
}

} // namespace

int runUpdateRoad(const UpdateRequest& request, core::Update& update, std::ostream& progress) {
    return Road(request, update, progress).run();
}

int runUpdateRoad(const UpdateRequest& request, std::ostream& progress) {
    std::unique_ptr<core::Update> update;
    switch (openUpdate(request.installed, update)) {
    case core::Update::Opened:
        return runUpdateRoad(request, *update, progress);
    case core::Update::Busy:
        throw RefusedError("update: " + request.installed + " is being updated by another process");
    default:
        throw RefusedError("update: " + request.installed + ": cannot lock it");
    }
}

} // namespace corvane_host
