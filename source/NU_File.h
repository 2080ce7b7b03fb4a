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
/* 1 when an entry of that exact name exists (a directory counts). */
int NU_FileExists(const char* path);

#endif
