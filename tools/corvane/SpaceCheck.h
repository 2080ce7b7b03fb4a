/* The space an update needs, checked before anything moves: on each file system it writes to,
   the bytes (in that file system's blocks) and the inodes it takes while every backup still
   exists, with a margin, against what is free.

   The installed tree's file system (and that of each older directory link an entry lands
   below) takes every staged file whole, replaced or new (the backups keep the old blocks until
   the commit), one inode per file, and a block and an inode per new directory. The packages'
   files are moved into the staging tree, which takes no space; the staging tree's file system
   takes its directories, the staging reference file twice over (a rewrite goes aside first)
   and a reference file for each package without one. The journal's file system takes the
   journals, the kept checksums and the history, counted per entry. Removals free space only
   after the copy, so they count for nothing.

   The margin, on each file system: 1% of its size or 16 MiB, whichever is larger, and 1% of its
   inodes or 1024, whichever is larger (a file system without an inode limit is not counted in
   inodes). Free is what an unprivileged user may take (f_bavail, f_favail): an update never
   eats into the blocks kept for root. */
#ifndef CORVANE_TOOLS_SPACE_CHECK_H
#define CORVANE_TOOLS_SPACE_CHECK_H

#include "Host.h"
#include "UpdatePlan.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvane_host {

constexpr unsigned long long kMarginBytes = 16ULL << 20;
constexpr unsigned long long kMarginInodes = 1024;

struct SpaceNeed {
    std::string path; // the tree (or link target) it holds, as the message names it
    unsigned long long device = 0;
    unsigned long long blockSize = 0;
    unsigned long long bytes = 0, inodes = 0; // needed, without the margin
    unsigned long long marginBytes = 0, marginInodes = 0;
    unsigned long long freeBytes = 0, freeInodes = 0;
    bool inodesCounted = true;
    bool enough() const;
};

/* What the update needs on each file system it writes to, the installed tree's first. */
std::vector<SpaceNeed> spaceNeeded(const UpdateRequest& request, const UpdatePlan& plan,
                                   const std::string& refName, const std::string& journalDir);

/* "/opt/tool: 1.2 GiB and 3500 inodes needed (with a margin of 16 MiB and 1024 inodes), 800 MiB
   and 120000 inodes free": needed counts the margin; needed is rounded up, free down. */
std::string spaceText(const SpaceNeed& need);
/* "16 MiB", "1.2 GiB", "512 bytes"; up rounds up to the tenth shown, else down. */
std::string sizeText(unsigned long long bytes, bool up);

/* The "space" member of the update's JSON document. */
nlohmann::json spaceJson(const std::vector<SpaceNeed>& needs);

} // namespace corvane_host

#endif
