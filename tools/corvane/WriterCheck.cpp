/* corvane update run as root: the trees it is given must be out of reach of every other user,
   as sudo and sshd demand of the files they trust. A user who can write a package, the
   staging directory or the installed tree, or a directory above one of them (without the
   sticky bit), can change what root moves, copies and deletes while the update runs. The
   library keeps every call beneath its trees in any case; this check refuses the setting
   that invites the attempt. */
#include "Host.h"

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane_host {

namespace {

std::string ownerName(uid_t uid) {
    const struct passwd* entry = getpwuid(uid);
    if (entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    return "uid " + std::to_string(uid);
}

/* Whether a user other than root can change the entries of the directory. Its owner can
   (an owner may always change the mode); a group other than root's, or every user, can
   through the write bit, unless the sticky bit keeps them to their own entries and sticky
   counts (it does for a directory above a tree, not for the tree, which would still take
   new files). */
bool othersCanWrite(const struct stat& st, bool stickyProtects) {
    if (st.st_uid != 0)
        return true;
    const bool groupWrites = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
    const bool everyoneWrites = (st.st_mode & S_IWOTH) != 0;
    if (!groupWrites && !everyoneWrites)
        return false;
    return !(stickyProtects && (st.st_mode & S_ISVTX) != 0);
}

std::string parentOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

/* Throws for the first directory, from the tree up to "/", that others can write. A tree
   that does not exist yet (the staging directory) is judged by the directories above it. */
void checkTree(const std::string& tree) {
    std::string directory = tree;
    bool isTree = true;
    for (;;) {
        struct stat st;
        if (lstat(directory.c_str(), &st) == 0 && othersCanWrite(st, !isTree))
            throw UsageError("update: " + directory + " (owner " + ownerName(st.st_uid) +
                             ") can be written by a user other than root" +
                             (directory == tree ? "" : ", and it holds " + tree) +
                             "; refusing to update as root (--trust-writers to go on)");
        if (directory == "/")
            return;
        directory = parentOf(directory);
        isTree = false;
    }
}

} // namespace

void checkWriters(const UpdateRequest& request) {
    if (geteuid() != 0)
        return;
    for (const std::string& package : request.packages)
        checkTree(package);
    checkTree(request.staging);
    checkTree(request.installed);
}

} // namespace corvane_host
