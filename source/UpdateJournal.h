/* How the update exports open the journal of an update, and refuse a tree that another
   update has not finished. */
#ifndef CORVANE_UPDATEJOURNAL_H
#define CORVANE_UPDATEJOURNAL_H

#include "C_CorvaneData.h"
#include "Journal.h"

#include <set>
#include <string>
#include <vector>

/* The Error records of one export. */
struct JournalTexts {
    const char* unfinished;
    const char* busy;
    const char* failed;
};

/* With the JOURNAL setting: refuses (Error record, false) when the tree at root, or the other
   tree of the update, has an update that another process runs or that is unfinished, and
   otherwise makes the store's journal of root the active one: the store's own journal of an
   earlier call, or a new one with the header. Without the setting: true, nothing done. */
bool openUpdateJournal(C_CorvaneData& data, core::Journal::Kind kind, const std::string& root,
                       const std::string& otherRoot,
                       const std::vector<core::Journal::Record>& header, const JournalTexts& texts);

/* The directories below a tree's root that a copy or a preparation found, and those it found
   missing (it will make them, so nothing in them needs looking up). */
struct KnownDirectories {
    std::set<std::string> present;
    std::set<std::string> missing;
    bool known(const std::string& directory) const {
        return present.count(directory) != 0 || missing.count(directory) != 0;
    }
};

/* The levels of directory, below root, that are missing and that the copy or the preparation
   will make, outermost first, as chekAndCreateDir makes them and the journal learns of them
   before they are made. known: the directories looked at already, which it adds to. */
void missingLevels(const std::string& root, const std::string& directory, KnownDirectories& known,
                   std::vector<core::Journal::Record>& records);

/* The end of a preparation, whatever its result: the staged files that its package replaced
   and that it had set aside are deleted, and its journal ends. */
void endPreparation(C_CorvaneData& data, core::Journal* journal);

/* The active journal is the export's only while the export runs. A preparation is complete
   when it returns, whatever its result: its journal ends with it. */
class ActiveJournalScope {
  public:
    explicit ActiveJournalScope(C_CorvaneData& data) : m_data(data) {}
    ~ActiveJournalScope();

  private:
    ActiveJournalScope(const ActiveJournalScope&) = delete;
    ActiveJournalScope& operator=(const ActiveJournalScope&) = delete;
    C_CorvaneData& m_data;
};

#endif
