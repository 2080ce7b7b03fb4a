/* Ending an update that a process left unfinished: its rollback and its commit as the corvane
   command runs them (the library's rollBackCopyMaj and majApplied do the same from their
   records, with their log), and the packages given back their files. Each reads the update's
   journals through Recovery.h, takes its transition through Update.h, and checks its claim
   (invariant 9) before it says it is done. */
#ifndef CORVANE_CORE_FINISH_H
#define CORVANE_CORE_FINISH_H

#include "Failure.h"
#include "Identity.h"
#include "Update.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

/* What a step tells as it goes. */
class Progress {
  public:
    virtual ~Progress() = default;
    /* A step begins: "rollback", "commit", with the number of its entries. */
    virtual void begin(const char* step, std::size_t entries) {
        (void)step;
        (void)entries;
    }
    virtual void entry() {}
    virtual void failure(const Failure& failure) { (void)failure; }
};

struct FinishOutcome {
    /* The transition was refused before anything was touched. */
    Refusal refusal;
    /* Every entry was handled; false: the journals stay for another try. */
    bool complete = true;
    /* The backups and the staging tree are gone (a commit); false: clean-up incomplete. */
    bool cleanedUp = true;
    std::vector<Failure> failures;
    /* The claim's check: the first entries that are not what the claim says. */
    std::vector<std::string> differences;
    std::size_t entries = 0;
    /* The packages got their files back (false: they stay in the staging tree). */
    bool packagesGivenBack = false;
};

/* The most differences a claim's check lists. */
const std::size_t kDifferencesShown = 5;

/* Invariant 9 for "the old version": from the apply journal's records, each replaced file is
   the one recorded (its identity), each new file and directory is gone, and so is each backup;
   the first entries that differ. */
std::vector<std::string> oldVersionDifferences(const std::vector<Journal::Record>& apply,
                                               const std::string& extension);
/* For "the new version": what each installed entry must be once committed, read while the
   staging tree is still there (a copy keeps the staged file's size and modification time),
   and the identity of the file it replaced, which it must not be. One entry a file, in the
   order of their paths, and the paths one after the other in one string: an update of many
   files keeps this through its commit. */
struct Expected {
    /* An identity is 25 characters ("<volume>-<index>", Identity.h); one recorded longer is
       kept as no identity an entry can have. */
    static const std::size_t kIdentityBytes = 32;
    static const unsigned char kUnmatched = 0xFF;

    unsigned long long size = 0;     // the staged file's
    unsigned long long modified = 0; // the staged file's
    std::size_t pathAt = 0;
    std::uint32_t pathLength = 0;
    bool staged = false; // the staged file was there when it was read
    bool link = false;
    /* A record of its path was a backup (R): the replaced file is the last such one's. */
    bool backedUp = false;
    /* The replaced file's identity, its length (0: none); kUnmatched: longer than the room. */
    unsigned char replacedLength = 0;
    char replaced[kIdentityBytes] = {};
};
struct Expectations {
    std::string paths;
    std::vector<Expected> entries;
    std::string_view path(const Expected& entry) const {
        return std::string_view(paths).substr(entry.pathAt, entry.pathLength);
    }
};
/* How an entry's status is read: entryStatus unless a caller that walks the trees a
   directory at a time gives its own, which must tell the same. */
typedef std::function<EntryStatus(const std::string& path)> StatusReader;
Expectations installedExpectations(const std::vector<Journal::Record>& apply,
                                   const StatusReader& statusOf = nullptr);
/* sameContent, when given, decides for a file whose size or time is not the staged one's
   (written again since with the same bytes): the content where identity cannot tell. */
typedef std::function<bool(const std::string& path)> ContentCheck;
std::vector<std::string> newVersionDifferences(const Expectations& expected,
                                               const std::vector<BackupMade>& backups,
                                               const ContentCheck& sameContent = nullptr,
                                               const StatusReader& statusOf = nullptr);

FinishOutcome rollBackUpdate(Update& update, Progress& progress);
FinishOutcome commitUpdate(Update& update, Progress& progress,
                           const ContentCheck& sameContent = nullptr);

/* Gives the files of the first count packages back from the staging tree, all or nothing,
   when no two of them bring the same file (the staging tree holds one version of such a file
   only); then removes the staging tree and its reference file once they hold nothing but
   directories (keepStagingRoot: the staging directory itself stays, empty, for one that the
   update did not make). refName: the packages' reference file name. True when every file went
   back. */
bool givePackagesBack(const UpdateView& view, std::size_t count, const std::string& refName,
                      std::vector<Failure>& failures, bool keepStagingRoot = false);

} // namespace core

#endif
