#include "Update.h"

#include "Identity.h"
#include "Text.h"

#include <cstdlib>

namespace core {

namespace {

struct Edge {
    State from;
    State to;
};
/* Every allowed transition; anything else is refused. */
const Edge kEdges[] = {
    {State::None, State::Preparing},         {State::Preparing, State::Preparing},
    {State::Preparing, State::Prepared},     {State::Prepared, State::Applying},
    {State::Applying, State::Applied},       {State::Applied, State::Applying},
    {State::Applying, State::Applying},      {State::Applied, State::Checking},
    {State::Checking, State::Applied},       {State::Applied, State::Committing},
    {State::Committing, State::Committing},  {State::Committing, State::Done},
    {State::Preparing, State::RollingBack},  {State::Prepared, State::RollingBack},
    {State::Applying, State::RollingBack},   {State::Applied, State::RollingBack},
    {State::Checking, State::RollingBack},   {State::RollingBack, State::RollingBack},
    {State::RollingBack, State::RolledBack},
};

/* The header of each journal in the directory: enough to tell whose it is. */
struct Header {
    std::string path;
    Journal::Contents contents;
};

std::vector<Header> readHeaders(const std::string& journalDir) {
    std::vector<Header> headers;
    for (const std::string& path : Journal::list(journalDir)) {
        Header header;
        header.path = path;
        if (Journal::readHeader(path, header.contents))
            headers.push_back(std::move(header));
    }
    return headers;
}

/* The tree a journal is about: the installed tree, or for a preparation the staging tree. */
char treeRecord(const Journal::Contents& contents) {
    return contents.kind == Journal::KIND_PREPARE ? 'S' : 'I';
}

void classify(UpdateView& view, const Header& header, const std::string& root,
              const std::string& identity, JournalFound& slot) {
    const Journal::Contents& contents = header.contents;
    const char type = treeRecord(contents);
    if (contents.header(type, 0) != root)
        return;
    if (contents.damage.damaged()) {
        view.damaged.push_back(contents);
        return;
    }
    const std::string recorded = contents.header(type, 1);
    if (!recorded.empty() && !sameTree(recorded, identity)) {
        view.orphans.push_back(
            {header.path, Journal::kindName(contents.kind), root,
             identity.empty() ? "the tree is gone" : "another tree is at that path now"});
        return;
    }
    // The whole journal, now that it is this tree's.
    Journal::Contents whole;
    if (!Journal::read(header.path, whole))
        return;
    if (whole.damage.damaged()) {
        view.damaged.push_back(std::move(whole));
        return;
    }
    slot.present = true;
    slot.contents = std::move(whole);
    slot.busy = Lock::heldElsewhere(Journal::lockPath(header.path));
}

std::size_t preparedCount(const Journal::Contents& update) {
    std::size_t count = 0;
    for (const Journal::Record& record : update.records)
        if (record.type == 'G' && fieldOf(record, 0) == "prepared")
            count = static_cast<std::size_t>(std::strtoul(fieldOf(record, 1).c_str(), nullptr, 10));
    return count;
}

void readUpdateHeader(UpdateView& view) {
    const Journal::Contents& update = view.update.contents;
    view.staging = update.header('S', 0);
    view.stagingRef = update.header('F', 0);
    for (const Journal::Record& record : update.records)
        if (record.type == 'P')
            view.packages.push_back(fieldOf(record, 0));
    view.prepared = preparedCount(update);
}

} // namespace

bool UpdateView::copyBegun() const {
    if (apply.present)
        return true;
    for (const Journal::Record& record : update.contents.records)
        if (record.type == 'G' &&
            (fieldOf(record, 0) == "apply" || fieldOf(record, 0) == "applied"))
            return true;
    return false;
}

const char* stateName(State state) {
    switch (state) {
    case State::None:
        return "none";
    case State::Preparing:
        return "prepare";
    case State::Prepared:
        return "prepared";
    case State::Applying:
        return "apply";
    case State::Applied:
        return "applied";
    case State::Checking:
        return "check";
    case State::Committing:
        return "commit";
    case State::Done:
        return "done";
    case State::RollingBack:
        return "rollback";
    case State::RolledBack:
        return "rolled back";
    }
    return "none";
}

bool unfinished(State state) {
    return state != State::None && state != State::Done && state != State::RolledBack;
}

bool mayGo(State from, State to) {
    for (const Edge& edge : kEdges)
        if (edge.from == from && edge.to == to)
            return true;
    return false;
}

State stateOf(const UpdateView& view) {
    const std::string applyStep = view.apply.present ? view.apply.contents.step() : "";
    const std::string updateStep = view.update.present ? view.update.contents.step() : "";
    // Invariant 5, then 6: a rollback or a commit that has begun is all the update can do.
    if (applyStep == "rollback" || updateStep == "rollback")
        return State::RollingBack;
    if (applyStep == "commit")
        return State::Committing;
    // The command asked for the commit, and the library's journal is gone: the library's
    // commit ended (it deletes its journal last), the command's did not.
    if (updateStep == "commit" && !view.apply.present)
        return State::Committing;
    // The command's own steps after the library's copy: its removals are part of the copy,
    // and a check that did not pass leaves nothing to commit.
    if (updateStep == "remove")
        return State::Applying;
    if (updateStep == "check")
        return State::Checking;
    // The library's own word on its copy is the latest; without one (the copy began, and
    // has not said more), the command's.
    if (view.apply.present && !applyStep.empty())
        return applyStep == "applied" ? State::Applied : State::Applying;
    if (view.apply.present)
        return updateStep == "applied" || updateStep == "commit" ? State::Applied : State::Applying;
    if (updateStep == "apply" || updateStep == "applied")
        return State::Applying;
    if (view.prepare.present)
        return State::Preparing;
    if (view.update.present)
        return view.packages.empty() || view.prepared < view.packages.size() ? State::Preparing
                                                                             : State::Prepared;
    return State::None;
}

UpdateView viewUpdate(const std::string& journalDir, const std::string& installed,
                      const std::string& defaultExtension, bool findings) {
    UpdateView view;
    view.journalDir = journalDir;
    view.installed = installed;
    if (journalDir.empty())
        return view;
    const std::vector<Header> headers = readHeaders(journalDir);
    const std::string identity = treeIdentity(installed);
    for (const Header& header : headers) {
        if (header.contents.kind == Journal::KIND_UPDATE)
            classify(view, header, installed, identity, view.update);
        else if (header.contents.kind == Journal::KIND_APPLY)
            classify(view, header, installed, identity, view.apply);
    }
    if (view.update.present)
        readUpdateHeader(view);
    if (view.staging.empty() && view.apply.present)
        view.staging = view.apply.contents.header('S', 0);
    if (!view.staging.empty()) {
        const std::string staging = treeIdentity(view.staging);
        for (const Header& header : headers)
            if (header.contents.kind == Journal::KIND_PREPARE)
                classify(view, header, view.staging, staging, view.prepare);
    }
    if (findings) {
        view.applied = findApplied(view.apply.contents.records, defaultExtension);
        view.preparing = findPrepared(view.prepare.contents.records);
        view.findings = true;
    }
    view.state = stateOf(view);
    return view;
}

Update::Update(const std::string& journalDir, const std::string& installed,
               const std::string& defaultExtension)
    : m_journalDir(journalDir), m_installed(installed), m_extension(defaultExtension) {}

Update::Opening Update::open(const std::string& journalDir, const std::string& installed,
                             const std::string& defaultExtension, std::unique_ptr<Update>& update) {
    std::unique_ptr<Update> opened(new Update(journalDir, installed, defaultExtension));
    switch (opened->m_treeLock.takeDirectory(installed)) {
    case Lock::Busy:
        return Busy;
    case Lock::Failed:
        return Failed;
    default:
        break;
    }
    // What a process left that died between taking a journal's lock and making the journal.
    if (!journalDir.empty()) {
        Journal::dropStaleLocks(journalDir);
        Journal::dropEmpty(journalDir);
    }
    opened->refresh();
    if (opened->m_view.update.present) {
        opened->m_journal = Journal::adopt(opened->m_view.update.contents.path);
        if (opened->m_journal == nullptr)
            return Busy;
    }
    update = std::move(opened);
    return Opened;
}

void Update::refresh(bool findings) {
    // Without a journal the state is what the transitions made it.
    if (m_journalDir.empty())
        return;
    std::vector<std::string> packages = std::move(m_view.packages);
    // What the view held of the journals goes before they are read again: one copy of a
    // journal's records at a time.
    m_view = UpdateView();
    m_view = viewUpdate(m_journalDir, m_installed, m_extension, findings);
    if (m_view.packages.empty())
        m_view.packages = std::move(packages);
}

void Update::releaseRecords() {
    // The update journal's own records are few, and its removals are read from them.
    for (JournalFound* found : {&m_view.apply, &m_view.prepare})
        std::vector<Journal::Record>().swap(found->contents.records);
}

Refusal Update::note(const std::vector<std::string>& fields, bool flush) {
    if (m_journal == nullptr)
        return Refusal();
    if (!m_journal->append('G', fields) || (flush && !m_journal->flush()))
        return {"cannot write the journal " + m_journal->path()};
    return Refusal();
}

Refusal Update::step(State to, const std::vector<std::string>& fields, bool flush) {
    if (!mayGo(m_view.state, to))
        return {std::string("the update is at the step ") + stateName(m_view.state) +
                ", which cannot go to " + stateName(to)};
    const Refusal written = note(fields, flush);
    if (!written.refused())
        m_view.state = to;
    return written;
}

Refusal Update::begin(const std::string& staging, const std::string& stagingRef,
                      const std::vector<std::string>& packages) {
    if (!mayGo(m_view.state, State::Preparing) || m_view.state != State::None)
        return {std::string("the tree has an unfinished update (at the step ") +
                stateName(m_view.state) + ")"};
    m_view.staging = staging;
    m_view.stagingRef = stagingRef;
    m_view.packages = packages;
    m_view.prepared = 0;
    if (m_journalDir.empty()) {
        m_view.state = State::Preparing;
        return Refusal();
    }
    std::vector<Journal::Record> header = {{'I', {m_installed, treeIdentity(m_installed)}},
                                           {'S', {staging, treeIdentity(staging)}},
                                           {'F', {stagingRef}}};
    for (const std::string& package : packages)
        header.push_back({'P', {package}});
    switch (Journal::begin(m_journalDir, Journal::KIND_UPDATE, m_installed, header, m_journal)) {
    case Journal::OPENED:
        m_view.state = State::Preparing;
        return Refusal();
    case Journal::BUSY:
        return {"the tree is being updated by another process"};
    case Journal::UNFINISHED:
        return {"the tree has an unfinished update"};
    default:
        return {"cannot make the journal in " + m_journalDir};
    }
}

Refusal Update::prepared(std::size_t count) {
    const State to = count >= m_view.packages.size() ? State::Prepared : State::Preparing;
    // A package whose files are in the staging tree must be known for them to go back.
    const Refusal refusal = step(to, {"prepared", std::to_string(count)}, true);
    if (!refusal.refused())
        m_view.prepared = count;
    return refusal;
}

Refusal Update::beginApply() {
    return step(State::Applying, {"apply"}, false);
}

Refusal Update::beginRemoval() {
    return step(State::Applying, {"remove"}, false);
}

Refusal Update::announce(char type, const std::vector<std::string>& fields) {
    if (m_view.state != State::Applying && m_view.state != State::Preparing &&
        m_view.state != State::Applied)
        return {std::string("the update is at the step ") + stateName(m_view.state) +
                ", which changes nothing"};
    if (m_journal == nullptr)
        return Refusal();
    if (!m_journal->append(type, fields))
        return {"cannot write the journal " + m_journal->path()};
    m_announced = true;
    return Refusal();
}

Refusal Update::applied() {
    // The removals' records reach the device before the step that lets a commit go: a commit
    // after a power loss must know every backup it deletes.
    return step(State::Applied, {"applied"}, m_announced);
}

Refusal Update::beginCheck() {
    return step(State::Checking, {"check"}, true);
}

Refusal Update::checked() {
    return step(State::Applied, {"checked"}, false);
}

Refusal Update::beginCommit() {
    if (m_view.state == State::RollingBack)
        return {"a rollback of this update is unfinished"};
    if (m_view.state == State::Committing)
        return Refusal();
    if (m_view.state == State::Checking)
        return {"the check of this update did not pass (it was running when the update "
                "stopped), so it can only be rolled back"};
    if (m_view.state != State::Applied)
        return {std::string("the update did not complete its copy (at the step ") +
                stateName(m_view.state) + ")"};
    // The commit's point of no return is the library's mark (markCommit); until it, what the
    // command asked for is an intention, and the state stays Applied. It is on the device
    // before the library's mark: once the library's journal is gone, it is what tells a
    // completed commit from an update that never began its copy.
    return note({"commit"}, true);
}

Refusal Update::beginRollback() {
    if (m_view.state == State::Committing)
        return {"the commit of this update has begun, so it can only be completed"};
    // Invariant 5 must hold after a power loss too: the mark is on the device before the
    // first entry is undone.
    return step(State::RollingBack, {"rollback"}, true);
}

Refusal Update::end(State outcome) {
    // Where the library's marks took the update forward (its commit, or its rollback), the
    // journals say so now (their state: not what each change left).
    if (!m_journalDir.empty())
        refresh(false);
    // Done is the caller's word that the commit completed (its claim checked), RolledBack that
    // the rollback did: either ends the update from wherever its journals left it, but a
    // commit never ends one whose rollback began, nor a rollback one whose commit began.
    const bool refused = (outcome == State::Done && m_view.state == State::RollingBack) ||
                         (outcome == State::RolledBack && m_view.state == State::Committing) ||
                         (outcome != State::Done && outcome != State::RolledBack);
    if (refused)
        return {std::string("the update cannot end at the step ") + stateName(m_view.state)};
    if (m_journal != nullptr && !m_journal->finish())
        return {"cannot delete the journal " + m_journal->path()};
    m_journal.reset();
    m_view.state = outcome;
    return Refusal();
}

bool markApplied(Journal& apply) {
    return apply.append('G', {"applied"});
}

bool markCommit(Journal& apply) {
    return apply.append('G', {"commit"}) && apply.flush();
}

bool markRollback(Journal& apply) {
    return apply.append('G', {"rollback"}) && apply.flush();
}

} // namespace core
