/* Corvane: maintenance and update of the files of an installed tool tree.
 *
 * Every export returns 0 for success and 1 for failure. Texts are zero-terminated narrow
 * strings (the ANSI code page: UTF-8 on POSIX); paths use backslashes and, on POSIX, the
 * drive Z: for the root (Z:\opt\tool is /opt/tool). Values are handed back through the
 * caller's storage. Calls must be serialised by the host: the library takes no locks.
 * A null pointer where a path is read or a value written gives result 1 and writes nothing.
 */
#ifndef CORVANE_H
#define CORVANE_H

/* Capacity, NUL included, that the library assumes for the buffers of getNameLog and
   getRefName. A longer text is cut to fit. */
#define CORVANE_TEXT_CAPACITY 1024
/* Capacity, NUL included, of the buffer of getVersionDll ("65535.65535.65535.65535"). */
#define CORVANE_VERSION_CAPACITY 24

#if defined(_WIN32)
#define CORVANE_CALL __cdecl
#else
#define CORVANE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Frame and settings */

/* Creates the settings store, reading [CONFIG] of Corvane.ini, if it does not exist yet. */
int CORVANE_CALL initCorvane(void);
/* Destroys the settings store and with it the records of an update in progress. */
int CORVANE_CALL closeCorvane(void);
/* Copies the log file name of the logger "Corvane" (empty without a file appender). */
int CORVANE_CALL getNameLog(char* NameOfLog);
/* Writes the text into the log as the call's input parameter. */
int CORVANE_CALL writeLog(const char* LogToWrite);
/* Copies the library's file version, "1.0.4.0". */
int CORVANE_CALL getVersionDll(char* VersionDll);
/* Stores 1 when ROLLBACK is on (backups are kept during an update), else 0. */
int CORVANE_CALL getRollbackAvailable(int* RollBackAvailable);
/* Stores 1 when RETRY is on (failed file operations are retried after 1000 ms), else 0. */
int CORVANE_CALL getRetryAvailable(int* RetryAvailable);

/* Single files */

/* Moves a file, replacing an existing destination. */
int CORVANE_CALL moveFile(const char* i_pcPathFileSource, const char* i_pcPathFileDestination);
/* Copies a file; an existing destination makes the first attempt fail. */
int CORVANE_CALL copyFile(const char* i_pcPathFileSource, const char* i_pcPathFileDestination);
/* Renames a file; an existing new name makes it fail. */
int CORVANE_CALL renameFile(const char* i_pcFileOldName, const char* i_pcFileNewName);
/* Deletes a file. */
int CORVANE_CALL deleteFile(const char* i_pcFileName);
/* 0 when the file opens for reading. */
int CORVANE_CALL checkFile(const char* i_pcFileName);
/* Renames the destination to the backup name (deleting an older backup), then copies the
   source to the destination. */
int CORVANE_CALL replaceFile(const char* i_pcFileSourceName, const char* i_pcFileDestName,
                             const char* i_pcFileBackupName);
/* Moves a directory tree, merging it into an existing destination. */
int CORVANE_CALL moveDir(const char* i_pcPathFileSource, const char* i_pcPathFileDestination);

/* Reference files */

/* Copies the reference file name setting (FILEREFNAME, upper case). */
int CORVANE_CALL getRefName(char* NameOfFileRef);
/* 0 when the reference file exists. */
int CORVANE_CALL checkRefFile(const char* FileRefName);
/* Appends an entry, or queues it while the reference file does not exist. */
int CORVANE_CALL addFileRefList(const char* FileRefName, const char* FileToAdd);
/* Removes an entry (letter case ignored), or queues the removal while the file does not exist. */
int CORVANE_CALL removeFileRefList(const char* FileRefName, const char* FileToRemove);
/* Writes the sorted union of both reference files into the second one. */
int CORVANE_CALL mergeRefFile(const char* FileRefName, const char* FileRefNameFusion);
/* Writes a reference file from a listing of the tree at FileRefPath and the queued changes. */
int CORVANE_CALL createRefFile(const char* FileRefName, const char* FileRefPath);

/* The update */

/* Verifies a package, moves it into the merged staging tree and merges its reference file. */
int CORVANE_CALL prepareMaj(const char* FileRef, const char* Destination, const char* FileRefFusion,
                            const char* DestinationFusion);
/* 0 when every entry of the reference file is present under Destination. */
int CORVANE_CALL checkDataMaj(const char* FileRef, const char* Destination);
/* Copies the staging tree Source into the installed tree Destination, backing up (ROLLBACK
   on) or deleting every file it replaces. */
int CORVANE_CALL applyCopyMaj(const char* Destination, const char* Source, const char* FileRef);
/* Undoes the recorded copy: new files deleted, backups renamed back, new directories removed. */
int CORVANE_CALL rollBackCopyMaj(void);
/* Commits: deletes the backups (ROLLBACK on) and the staging tree Origine. */
int CORVANE_CALL majApplied(const char* Destination, const char* FileRef, const char* Origine);
/* Deletes a directory tree and the directory itself. */
int CORVANE_CALL deleteMAJ(const char* DeleteMaj);

#ifdef __cplusplus
}
#endif

#endif
