/* Single-file primitives: each converts its paths, calls the system, retries after a pause
   of 1000 ms when RETRY is on, and logs its outcome. Nonzero means success. */
#ifndef CORVANE_NU_FILE_H
#define CORVANE_NU_FILE_H

#include "Platform.h"

int NU_DeleteFile(const char* path);
int NU_MoveFile(const char* source, const char* destination);
int NU_MoveFileWide(const wchar_t* source, const wchar_t* destination);
int NU_CopyFile(const char* source, const char* destination);
/* NU_CopyFile with copyFlags added to the flags of each copy call: COPY_FILE_COPY_SYMLINK
   copies a link as the link instead of the file it points at. Same attempts and records. */
int NU_CopyFileEx(const char* source, const char* destination, DWORD copyFlags);
int NU_RenameFile(const char* oldName, const char* newName);
/* NU_CopyFileEx where an existing destination is replaced in one step, never left missing or
   partly written: the new file takes the old one's name. Same attempts and records. */
int NU_CopyFileOver(const char* source, const char* destination, DWORD copyFlags);
/* The backup of a file an update replaces, as NU_RenameFile(path, backup) records it: backup
   becomes a second name of the file, which keeps its own name until the new file takes its
   place, so that the path is never missing. Where no second name can be made (no hard links
   on the file system, or one the system refuses), the file is renamed, with a Warn record. */
int NU_BackUpFile(const char* path, const char* backup);
/* NU_RenameFile where newName is replaced in one step. */
int NU_RenameFileOver(const char* oldName, const char* newName);
/* The records of an NU_RenameFile that succeeded, for a rename made in one step with another
   (the rollback's backup over the new file, which stands for the deletion and the rename). */
void NU_TraceRenameDone(const char* oldName, const char* newName);
/* 1 when an entry of that exact name exists (a directory counts). */
int NU_FileExists(const char* path);
/* The record of NU_FileExists that found nothing, for a look-up made otherwise. */
void NU_TraceFileMissing(const char* path);

#endif
