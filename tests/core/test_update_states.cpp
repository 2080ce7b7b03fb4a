/* The update's state machine (core/Update.h): every transition allowed and every one refused,
   and the one state that the three journals of an update read as. */
#include <gtest/gtest.h>

#include "Update.h"

#include <set>
#include <utility>
#include <vector>

namespace {

using core::State;

const std::vector<State> kStates = {
    State::None,     State::Preparing,  State::Prepared, State::Applying,    State::Applied,
    State::Checking, State::Committing, State::Done,     State::RollingBack, State::RolledBack};

/* The allowed transitions, as the diagram at the head of Update.h draws them. */
const std::set<std::pair<State, State>> kAllowed = {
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

// Invariants 5 and 6: every pair is either drawn or refused; none of a rollback's or a
// commit's that leads anywhere but forward.
TEST(UpdateStates, EveryTransitionIsAllowedOrRefusedAsDrawn) {
    for (const State from : kStates)
        for (const State to : kStates) {
            SCOPED_TRACE(std::string(core::stateName(from)) + " -> " + core::stateName(to));
            EXPECT_EQ(core::mayGo(from, to), kAllowed.count({from, to}) == 1);
        }
    EXPECT_FALSE(core::mayGo(State::RollingBack, State::Committing));
    EXPECT_FALSE(core::mayGo(State::RollingBack, State::Done));
    EXPECT_FALSE(core::mayGo(State::Committing, State::RollingBack));
    EXPECT_FALSE(core::mayGo(State::Applying, State::Committing));
    // A check that did not pass never leads to a commit.
    EXPECT_FALSE(core::mayGo(State::Checking, State::Committing));
    EXPECT_FALSE(core::mayGo(State::Checking, State::Done));
}

TEST(UpdateStates, OnlyNoneDoneAndRolledBackAreFinished) {
    for (const State state : kStates)
        EXPECT_EQ(core::unfinished(state),
                  state != State::None && state != State::Done && state != State::RolledBack)
            << core::stateName(state);
}

/* A view with the given journals and their last steps; "-" for a journal that is absent. */
core::UpdateView viewWith(const char* update, const char* apply, bool prepare,
                          std::size_t prepared = 2) {
    core::UpdateView view;
    const auto journal = [](core::JournalFound& found, const char* step, const char* kind) {
        if (std::string(step) == "-")
            return;
        found.present = true;
        found.contents.records.push_back({'T', {kind}});
        if (*step != '\0')
            found.contents.records.push_back({'G', {step}});
    };
    journal(view.update, update, "update");
    journal(view.apply, apply, "apply");
    view.prepare.present = prepare;
    if (view.update.present)
        view.packages = {"Z:\\p1", "Z:\\p2"};
    view.prepared = prepared;
    return view;
}

struct Reading {
    const char* update;
    const char* apply;
    bool prepare;
    std::size_t prepared;
    State state;
};

TEST(UpdateStates, TheJournalsReadAsOneState) {
    const Reading readings[] = {
        {"-", "-", false, 0, State::None},
        // The command's journal alone: the preparation.
        {"", "-", false, 0, State::Preparing},
        {"", "-", true, 1, State::Preparing},
        {"prepared", "-", false, 1, State::Preparing},
        {"prepared", "-", false, 2, State::Prepared},
        // The copy: the library's journal decides.
        {"apply", "-", false, 2, State::Applying},
        {"apply", "", false, 2, State::Applying},
        {"apply", "applied", false, 2, State::Applied},
        {"applied", "applied", false, 2, State::Applied},
        {"applied", "apply", false, 2, State::Applying},
        // The commit: an intention until the library marks it; done once its journal is gone.
        {"commit", "applied", false, 2, State::Applied},
        {"commit", "commit", false, 2, State::Committing},
        {"commit", "-", false, 2, State::Committing},
        // A rollback that has begun, in either journal, is all the update can do.
        {"rollback", "applied", false, 2, State::RollingBack},
        {"applied", "rollback", false, 2, State::RollingBack},
        {"commit", "rollback", false, 2, State::RollingBack},
        {"rollback", "-", false, 1, State::RollingBack},
        // The library alone, without the command's journal.
        {"-", "", false, 0, State::Applying},
        {"-", "applied", false, 0, State::Applied},
        {"-", "commit", false, 0, State::Committing},
        {"-", "rollback", false, 0, State::RollingBack},
        // The removals after the library's copy: the copy is incomplete until the command
        // says it is applied.
        {"remove", "applied", false, 2, State::Applying},
        // The check: a state of its own while it runs, Applied again once it passed; a
        // rollback begun from it is a rollback.
        {"check", "applied", false, 2, State::Checking},
        {"checked", "applied", false, 2, State::Applied},
        {"check", "rollback", false, 2, State::RollingBack},
    };
    for (const Reading& r : readings) {
        SCOPED_TRACE(std::string("update ") + r.update + ", apply " + r.apply +
                     (r.prepare ? ", prepare" : ""));
        EXPECT_EQ(
            core::stateName(core::stateOf(viewWith(r.update, r.apply, r.prepare, r.prepared))),
            std::string(core::stateName(r.state)));
    }
}

} // namespace
