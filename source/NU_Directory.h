/* Directory primitives. Nonzero means success. No recursive walk follows a directory link:
   a link is removed, listed or moved as the link itself. */
#ifndef CORVANE_NU_DIRECTORY_H
#define CORVANE_NU_DIRECTORY_H

#include <string>
#include <vector>

/* One trailing backslash is ignored; a file of that name also counts as present. */
int NU_DirectoryExists(const char* path, int log);
int NU_CreateDirectory(const char* path);
/* Creates the directory and its missing parents, outermost first, recording each one created
   in the directory supervision list. */
int chekAndCreateDir(const char* path, int log);
/* chekAndCreateDir, where each directory created among the last levels of path takes the
   permission bits, owner and extended attributes of the directory at the same place below
   like, which names the template of path itself (CreateDirectoryExW). A level whose template
   is not a directory is created plain; so is every level above the last levels. */
int chekAndCreateDirLike(const char* path, const std::string& like, int levels, int log);
int NU_RemoveEmptyDirectory(const char* path);
/* Empties the directory; the directory itself stays. */
int NU_DeleteDirectory(const char* path, int recurse);
/* Moves a tree, merging it into an existing destination. */
int NU_MoveDirectory(const char* source, const char* destination);
/* Appends the full path of every file and of every empty directory (with a trailing
   backslash) below root, in search order, depth first. */
/* 0 when an entry of the tree could not be seen (a directory that does not open, a path over
   the system's limit): unseen names the directory whose listing failed, and the list is
   incomplete. */
int NU_ListDirectory(const char* root, std::vector<std::string>& list, std::string& unseen);

#endif
