/* What names an entry beyond its path: the file system and the index of its inode (the volume
   serial number and the file index of Win32), and for a tree also the birth time of its root.

   A journal or a kept manifest names its tree by all three and by its path. The device and
   the inode alone are no name: ext4 gives a deleted directory's inode number to the next
   directory made, at once, so a tree deleted and installed again would inherit an unfinished
   update of the one before it. A random mark written into the tree would tell them apart too,
   but it would be a file (or an attribute) of the user's tree that the update did not bring,
   and a copy of the tree would carry it along; the birth time is kept by the file system
   itself, changes with nothing an update does, and is not copied. Where a file system keeps no
   birth time (the field is then zero), the device, the inode and the path are what is left,
   and the README says so. */
#ifndef CORVANE_CORE_IDENTITY_H
#define CORVANE_CORE_IDENTITY_H

#include <string>

struct _BY_HANDLE_FILE_INFORMATION;

namespace core {

/* "<volume>-<index>" of the entry itself (a link is not followed), empty when it cannot be
   opened. The last error is kept as it was. */
std::string entryIdentity(const std::string& path);

/* "<volume>-<index>-<birth>" of a tree's root: the entry identity and the root's birth time
   (0 where the file system keeps none). Empty when the root cannot be opened. */
std::string treeIdentity(const std::string& root);

/* Whether the tree identity recorded in a journal is that of the tree found now. A record of
   an older journal without the birth time ("<volume>-<index>") is compared on what it has. */
bool sameTree(const std::string& recorded, const std::string& current);

/* Whether a journal's record of a tree (its path and identity as recorded) names the tree at
   root now (its identity now): the same tree, whatever the spelling of its path; or the same
   path where the record has no identity. A tree made again at the path is another tree. */
bool namesTree(const std::string& recordedPath, const std::string& recordedIdentity,
               const std::string& root, const std::string& identity);

/* Whether an entry of that exact name exists (a directory or a link counts), without a record. */
bool entryPresent(const std::string& path);

/* What a look-up of one entry tells, without following a link at its last level. */
struct EntryStatus {
    bool present = false;
    bool directory = false;
    bool link = false;
    unsigned long long size = 0;
    unsigned long long modified = 0; // FILETIME ticks
    std::string identity;            // "<volume>-<index>"
};
EntryStatus entryStatus(const std::string& path);
/* What entryStatus tells of an entry whose information was read otherwise. */
EntryStatus entryStatusFrom(const _BY_HANDLE_FILE_INFORMATION& info);

} // namespace core

#endif
