/* What an update will do, worked out before anything moves: the checks that refuse it, and
   the installed files it replaces, those it adds and the directories it creates. */
#ifndef CORVANE_TOOLS_UPDATE_PLAN_H
#define CORVANE_TOOLS_UPDATE_PLAN_H

#include "Host.h"

#include <string>
#include <vector>

namespace corvane_host {

struct UpdatePlan {
    /* One line each, without "corvane: ": why the update is refused. Empty: it may go. */
    std::vector<std::string> problems;
    /* Relative POSIX paths, sorted: installed files replaced, files added, directories
       created (without a trailing "/"). */
    std::vector<std::string> replaced;
    std::vector<std::string> added;
    std::vector<std::string> created;
    /* Entries of each package (its reference file's lines, or its listing). */
    std::vector<std::size_t> packageEntries;
    /* File entries of the staging tree once every package is in. */
    std::size_t stagedFiles = 0;
};

/* Checks the packages against their reference files (named refName) and the installed tree,
   without changing anything. */
UpdatePlan planUpdate(const UpdateRequest& request, const std::string& refName);

} // namespace corvane_host

#endif
