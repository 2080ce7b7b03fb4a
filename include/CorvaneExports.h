/* The 26 exports of libCorvane as one list, for the programs that must name every one of
   them: the corvane command's table, the tests, and the symbol list of the shared library's
   version script (CMake and tools/ci/check-windows-build read the names from the lines of the list
   below; keep one export a line).

   Each entry names the export, then its kinds, traced names and synopsis:
   - kinds: one kind a parameter, in order: CvPath (a file or directory), CvRoot (the root
     of a tree, no trailing backslash), CvEntry (a reference-file entry such as \bin\a.sh),
     CvText (any text) are inputs (const char*); CvOutText (a char* buffer of
     CORVANE_TEXT_CAPACITY bytes), CvOutVersion (CORVANE_VERSION_CAPACITY bytes) and CvOutFlag
     (an int*) are what the export hands back;
   - traced: the name of each parameter's entry in the call's [in] or [out] record;
   - synopsis: the arguments as the corvane command takes them.
   Not installed: Corvane.h is the interface. */
#ifndef CORVANE_EXPORTS_H
#define CORVANE_EXPORTS_H

#include "Corvane.h"

/* clang-format off */
#define CORVANE_EXPORT_LIST(X) \
    X(initCorvane, (), (), "") \
    X(closeCorvane, (), (), "") \
    X(getNameLog, (CvOutText), ("NameOfLog "), "(prints the log file name)") \
    X(writeLog, (CvText), ("LogToWrite "), "TEXT") \
    X(getVersionDll, (CvOutVersion), ("VersionDll "), "(prints the library version)") \
    X(getRollbackAvailable, (CvOutFlag), ("RollBackAvailable "), "(prints 1 or 0)") \
    X(getRetryAvailable, (CvOutFlag), ("RetryAvailable "), "(prints 1 or 0)") \
    X(moveFile, (CvPath, CvPath), ("i_pcPathFileSource ", "i_pcPathFileDestination "), "SOURCE DESTINATION") \
    X(copyFile, (CvPath, CvPath), ("i_pcPathFileSource ", "i_pcPathFileDestination "), "SOURCE DESTINATION") \
    X(renameFile, (CvPath, CvPath), ("i_pcFileOldName ", "i_pcFileNewName "), "OLD NEW") \
    X(deleteFile, (CvPath), ("i_pcFileName "), "FILE") \
    X(checkFile, (CvPath), ("i_pcFileName "), "FILE") \
    X(replaceFile, (CvPath, CvPath, CvPath), ("i_pcFileSourceName ", "i_pcFileDestName ", "i_pcFileBackupName "), "SOURCE DESTINATION BACKUP") \
    X(moveDir, (CvPath, CvPath), ("i_pcPathFileSource ", "i_pcPathFileDestination "), "SOURCE DESTINATION") \
    X(getRefName, (CvOutText), ("NameOfFileRef "), "(prints the reference file name)") \
    X(checkRefFile, (CvPath), ("FileRefName "), "REFFILE") \
    X(addFileRefList, (CvPath, CvEntry), ("FileRefName ", "FileToAdd "), "REFFILE ENTRY") \
    X(removeFileRefList, (CvPath, CvEntry), ("FileRefName ", "FileToRemove "), "REFFILE ENTRY") \
    X(mergeRefFile, (CvPath, CvPath), ("FileRefName ", "FileRefNameFusion "), "REFFILE MERGED_REFFILE") \
    X(createRefFile, (CvPath, CvRoot), ("FileRefName ", "FileRefPath "), "REFFILE ROOT") \
    X(prepareMaj, (CvPath, CvRoot, CvPath, CvRoot), ("FileRef ", "Destination ", "FileRefFusion ", "DestinationFusion "), "PACKAGE_REFFILE PACKAGE STAGING_REFFILE STAGING") \
    X(checkDataMaj, (CvPath, CvRoot), ("FileRef ", "Destination "), "REFFILE ROOT") \
    X(applyCopyMaj, (CvRoot, CvRoot, CvPath), ("Destination ", "Source ", "FileRef "), "INSTALLED STAGING REFFILE") \
    X(rollBackCopyMaj, (), (), "") \
    X(majApplied, (CvRoot, CvPath, CvRoot), ("Destination ", "FileRef ", "Origine "), "INSTALLED REFFILE STAGING") \
    X(deleteMAJ, (CvRoot), ("DeleteMaj "), "DIRECTORY")
/* clang-format on */

#ifdef __cplusplus
enum CorvaneParameterKind { CvPath, CvRoot, CvEntry, CvText, CvOutText, CvOutVersion, CvOutFlag };

/* Turns a parenthesised list of the table into a braced one: CORVANE_BRACED (a, b) is {a, b}. */
#define CORVANE_BRACED(...)                                                                        \
    { __VA_ARGS__ }
#endif

#endif
