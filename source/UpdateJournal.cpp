/*
 * Decides whether an export may work on a tree, and under which journal. An opening looks at the
 * store's own journals first, then at others in the journal directory, and begins a new one once
 * neither tree is refused; the journal chosen becomes the store's active one. The scope's
 * destructor later clears that and, for a preparation, ends the journal. The search for missing
 * directory levels stands apart and changes nothing but the caller's records and cache.
 */
#include "UpdateJournal.h"

#include "C_FILE_API_Logger.h"
#include "Conversions.h"
#include "EntryPath.h"
#include "Identity.h"
#include "Report.h"
#include "Update.h"

bool openUpdateJournal(C_CorvaneData& data, core::Journal::Kind kind, const std::string& root,
                       const std::string& otherRoot,
                       const std::vector<core::Journal::Record>& header,
                       const JournalTexts& texts) {
    if (!data.journalOn())
        return true;
    C_CorvaneData::JournalEntry* mine = data.journalOf(root);
    // An apply journal of this store is taken up again while its step is empty or "applied". At
    // another step, or with another kind, control falls through to the refusal below.
    if (mine != nullptr && mine->own && mine->journal->kind() == kind &&
        kind == core::Journal::KIND_APPLY &&
        (mine->journal->step().empty() || mine->journal->step() == "applied")) {
        // A second copy into the same tree in this store belongs to the same update, which is
        // in its copy again until that one completes.
        if (mine->journal->step() == "applied" && !mine->journal->append('G', {"apply"})) {
            traceJournalFailure(core::Fault::JournalWrite, texts.failed, mine->journal->path());
            return false;
        }
        data.setActiveJournal(mine->journal);
        return true;
    }
    if (mine != nullptr) {
        traceFailure(core::Fault::Unfinished, texts.unfinished, root);
        return false;
    }
    if (data.journalOf(otherRoot) != nullptr) {
        traceFailure(core::Fault::Unfinished, texts.unfinished, otherRoot);
        return false;
    }
    std::vector<std::string> known;
    for (const C_CorvaneData::JournalEntry& entry : data.journals())
        known.push_back(entry.journal->path());
    // Both trees are looked at before a journal is begun, so a refusal here leaves no new journal
    // behind.
    for (const std::string& tree : {root, otherRoot}) {
        const core::Journal::Opening other =
            core::Journal::findOther(data.getJournalDir(), tree, known);
        if (other == core::Journal::BUSY) {
            traceFailure(core::Fault::Busy, texts.busy, tree);
            return false;
        }
        if (other == core::Journal::UNFINISHED) {
            traceFailure(core::Fault::Unfinished, texts.unfinished, tree);
            return false;
        }
    }
    std::unique_ptr<core::Journal> journal;
    switch (core::Journal::begin(data.getJournalDir(), kind, root, header, journal)) {
    case core::Journal::OPENED:
        // The raw pointer is taken before the move: after it, journal would be null.
        data.setActiveJournal(journal.get());
        data.addJournal(std::move(journal), true);
        return true;
    case core::Journal::BUSY:
        traceFailure(core::Fault::Busy, texts.busy, root);
        return false;
    case core::Journal::UNFINISHED:
        traceFailure(core::Fault::Unfinished, texts.unfinished, root);
        return false;
    default:
        traceJournalFailure(core::Fault::JournalOpen, texts.failed, data.getJournalDir());
        return false;
    }
}

void endPreparation(C_CorvaneData& data, core::Journal* journal) {
    // From here a crash leaves a preparation that is complete: only the files set aside go.
    journal->append('G', {"done"});
    // A failed deletion is not reported and does not keep the journal from ending.
    for (const core::Journal::Record& record : journal->records())
        if (record.type == 'W' && record.fieldCount() > 1)
            DeleteFileW(toWide(record.field(1)).c_str());
    data.finishJournal(journal);
}

ActiveJournalScope::~ActiveJournalScope() {
    core::Journal* journal = m_data.activeJournal();
    m_data.setActiveJournal(nullptr);
    if (journal != nullptr && journal->kind() == core::Journal::KIND_PREPARE)
        endPreparation(m_data, journal);
}

void missingLevels(const std::string& root, const std::string& directory, KnownDirectories& known,
                   std::vector<core::Journal::Record>& records) {
    std::vector<std::string> levels;
    // A known level ends the climb too: if it is missing, the call that noted it has recorded the
    // levels above it.
    for (std::string level = directory; level.size() > root.size() && !known.known(level);
         level = parentOf(level)) {
        if (core::entryPresent(level)) {
            known.present.insert(level);
            break;
        }
        known.missing.insert(level);
        levels.push_back(level);
    }
    // The climb went inwards to outwards, so it is read backwards: with a present and a\b\c asked
    // for, c and b were gathered, and the records name a\b, then a\b\c.
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
        records.push_back({'K', {*it}});
}
