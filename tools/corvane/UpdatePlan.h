/* What an update will do, worked out before anything moves: the checks that refuse it, and
   the installed files it replaces, those it adds and the directories it creates. */
#ifndef CORVANE_TOOLS_UPDATE_PLAN_H
#define CORVANE_TOOLS_UPDATE_PLAN_H

#include "Host.h"
#include "Manifest.h"

#include "Plan.h"

#include <string>
#include <utility>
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
    /* Relative POSIX paths, sorted: the installed files (and links) that the packages' removal
       lists remove, and the directories (without a trailing "/"). */
    std::vector<std::string> removed;
    std::vector<std::string> removedDirectories;
    /* One line each, without "corvane: ": a listed entry that is not there. */
    std::vector<std::string> warnings;
    /* The file entries of the staging tree, each with the package it comes from. */
    std::vector<std::pair<std::string, std::size_t>> stagedOrigins;
    /* Each package's removal list as it was read (device 0: none), so that one its manifest
       vouched for can be confirmed to be the file checked. */
    std::vector<FileIdentity> removalLists;
};

/* Checks the packages against their reference files (named refName), their removal lists
   and the installed tree, without changing anything. */
UpdatePlan planUpdate(const UpdateRequest& request, const std::string& refName,
                      const core::RemovalSettings& settings = core::RemovalSettings());

} // namespace corvane_host

#endif
