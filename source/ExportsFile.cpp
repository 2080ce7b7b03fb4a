/* The single-file exports: direct access to the file and directory primitives. They return 0
   for success, the opposite of the primitives. An export given a null path traces it as
   "[null]" and returns 1 without touching anything. */
#include "ExportsFile.h"

#include "Corvane.h"

#include "C_CorvaneLogger.h"
#include "C_FILE_API_Logger.h"
#include "Conversions.h"
#include "ExportGuard.h"
#include "NU_Directory.h"
#include "NU_File.h"
#include "Platform.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

/* The frame shared by the exports that hand two paths to one primitive. */
template <typename Work>
int twoPathExport(const char* scope, const char* firstName, const char* first,
                  const char* secondName, const char* second, Work work) {
    // Records follow a fixed order: the parameters, traceParams(0) for the [in] record, the work,
    // then the result and traceParams(1) for the [out] record. The scope stays open until the
    // return.
    C_FILE_API_Logger logger(scope);
    // Failure is the starting value, so a null path and a failed primitive both leave 1 without a
    // branch of their own.
    int result = 1;
    logger.setInParam(firstName, first);
    logger.setInParam(secondName, second);
    logger.traceParams(0);
    // The short circuit keeps a null path away from the primitive. This is also where the result
    // is turned round: a primitive that returns 1 gives 0 here, and one that returns 0 leaves the
    // 1.
    if (first != nullptr && second != nullptr && work(first, second) != 0)
        result = 0;
    logger.setOutParam("Result ", toString(result));
    logger.traceParams(1);
    return result;
}

// Deleter that lets a unique_ptr own a C stream. The unique_ptr calls it only for a non-null
// pointer, so fclose never receives null.
struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

} // namespace

// NU_MoveFile is itself the work, so tracing, the null test and the turned result all come from
// twoPathExport. The package merge calls moveFileNoLog instead, which does not write a trace for
// every file at the coarser log levels.
CORVANE_API int CORVANE_CALL moveFile(const char* i_pcPathFileSource,
                                      const char* i_pcPathFileDestination) {
    return guardExport([&] {
        return twoPathExport("moveFile", "i_pcPathFileSource ", i_pcPathFileSource,
                             "i_pcPathFileDestination ", i_pcPathFileDestination, NU_MoveFile);
    });
}

// Nothing here looks at an existing destination; what happens to it is up to NU_CopyFile.
CORVANE_API int CORVANE_CALL copyFile(const char* i_pcPathFileSource,
                                      const char* i_pcPathFileDestination) {
    return guardExport([&] {
        return twoPathExport("copyFile", "i_pcPathFileSource ", i_pcPathFileSource,
                             "i_pcPathFileDestination ", i_pcPathFileDestination, NU_CopyFile);
    });
}

// Differs from moveFile only in its primitive and in the labels of its trace.
CORVANE_API int CORVANE_CALL renameFile(const char* i_pcFileOldName, const char* i_pcFileNewName) {
    return guardExport([&] {
        return twoPathExport("renameFile", "i_pcFileOldName ", i_pcFileOldName, "i_pcFileNewName ",
                             i_pcFileNewName, NU_RenameFile);
    });
}

// With a single path it cannot use twoPathExport, so it repeats that frame by hand and must keep
// the same order of records.
CORVANE_API int CORVANE_CALL deleteFile(const char* i_pcFileName) {
    return guardExport([&] {
        C_FILE_API_Logger logger("deleteFile");
        int result = 1;
        logger.setInParam("i_pcFileName ", i_pcFileName);
        logger.traceParams(0);
        // The primitive answers a null or empty name itself, with its KO record.
        if (NU_DeleteFile(i_pcFileName) != 0)
            result = 0;
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

// Tests by opening the file for reading, so a file that exists but cannot be opened also gives 1.
// checkRefFile, by contrast, asks NU_FileExists.
CORVANE_API int CORVANE_CALL checkFile(const char* i_pcFileName) {
    return guardExport([&] {
        C_FILE_API_Logger logger("checkFile");
        int result = 1;
        logger.setInParam("i_pcFileName ", i_pcFileName);
        logger.traceParams(0);
        // Kept open until after the [out] record; closed before the Leaving one.
        std::unique_ptr<std::FILE, StreamCloser> stream;
        // A failed open stores null in the stream, which the next test reads as "not there".
        if (i_pcFileName != nullptr)
            stream.reset(crt_fopen(i_pcFileName, "r"));
        if (stream)
            result = 0;
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        stream.reset();
        return result;
    });
}

// Renames the destination to the backup name, then copies the source into the freed place. The
// source is copied, not moved, so it is still there after a success. When the copy fails, the
// former destination is found under the backup name.
CORVANE_API int CORVANE_CALL replaceFile(const char* i_pcFileSourceName,
                                         const char* i_pcFileDestName,
                                         const char* i_pcFileBackupName) {
    return guardExport([&] {
        C_FILE_API_Logger logger("replaceFile");
        int result = 1;
        logger.setInParam("i_pcFileSourceName ", i_pcFileSourceName);
        logger.setInParam("i_pcFileDestName ", i_pcFileDestName);
        logger.setInParam("i_pcFileBackupName ", i_pcFileBackupName);
        logger.traceParams(0);
        if (i_pcFileSourceName != nullptr && i_pcFileDestName != nullptr &&
            i_pcFileBackupName != nullptr) {
            // These copies serve only the trace texts; the primitives get the caller's pointers.
            // They are built after the null test because a std::string must not be made from a
            // null pointer.
            const std::string source = i_pcFileSourceName;
            const std::string backup = i_pcFileBackupName;
            // An old backup goes first to free its name for the rename. A failed delete is traced
            // but does not end the call: the rename is still tried and its own result decides.
            if (NU_FileExists(i_pcFileBackupName) == 1) {
                traceDebug("\treplaceFile : the backup file exist so delete it ", backup);
                if (NU_DeleteFile(i_pcFileBackupName) != 0)
                    traceDebug("\treplaceFile : delete the backup file done ", backup);
                else
                    traceError("\treplaceFile : error during delete of the backup file ", backup);
            }
            traceDebug("\treplaceFile : rename of destination file to backup file ", source);
            // The rename has to come before the copy, or the copy would write over the very
            // content the backup is to keep. Zero means failure here, and the copy is then
            // skipped.
            if (NU_RenameFile(i_pcFileDestName, i_pcFileBackupName) == 0) {
                traceError("\treplaceFile : error rename file ", source);
            } else {
                traceDebug("\treplaceFile : rename done ", backup);
                traceDebug("\treplaceFile : copy of the file ", source);
                // Only this success sets the result to 0, so a completed rename alone still
                // reports 1.
                if (NU_CopyFile(i_pcFileSourceName, i_pcFileDestName) != 0) {
                    traceDebug("\treplaceFile : rename done : ok ", backup);
                    traceDebug("\treplaceFile : copy of the file : ok ", source);
                    result = 0;
                } else {
                    traceError("\treplaceFile : error copy file ", source);
                }
            }
        }
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

// Keeps its own frame because it writes an outcome record between the [in] and [out] records,
// which twoPathExport has no place for. With a null path neither outcome record is written.
CORVANE_API int CORVANE_CALL moveDir(const char* i_pcPathFileSource,
                                     const char* i_pcPathFileDestination) {
    return guardExport([&] {
        C_FILE_API_Logger logger("moveDir");
        int result = 1;
        logger.setInParam("i_pcPathFileSource ", i_pcPathFileSource);
        logger.setInParam("i_pcPathFileDestination ", i_pcPathFileDestination);
        logger.traceParams(0);
        if (i_pcPathFileSource != nullptr && i_pcPathFileDestination != nullptr) {
            if (NU_MoveDirectory(i_pcPathFileSource, i_pcPathFileDestination) != 0) {
                result = 0;
                traceInfo("\tmoveDir : move directory done ", i_pcPathFileDestination);
            } else {
                traceError("\tmoveDir : error move directory ", i_pcPathFileDestination);
            }
        }
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

// Runs without guardExport and tests no pointer, so the caller must pass real paths; mergePackage
// passes the text of its own strings. The move is done before any record, so the [in] record here
// follows the work.
int moveFileNoLog(const char* source, const char* destination) {
    int result = 1;
    const std::string levels = C_CorvaneLogger::getInstance().getEnabledLevels();
    if (NU_MoveFile(source, destination) != 0)
        result = 0;
    // A plain text search: either word anywhere in the level text turns the trace on. Otherwise no
    // logger is built, which spares its scope records too.
    if (levels.find("Trace") != std::string::npos || levels.find("Debug") != std::string::npos) {
        C_FILE_API_Logger logger("moveFileNoLog");
        logger.setInParam("i_pcPathFileSource ", source);
        logger.setInParam("i_pcPathFileDestination ", destination);
        logger.traceParams(0);
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
    }
    return result;
}

// Changes the caller's text in place and also returns a copy of it. Only one match is replaced and
// the inserted text is not searched again: "a.b.c" with "." and "--" becomes "a--b.c". Without a
// match the text stays as it was; an empty find matches at position 0, so the replacement is put
// in front.
std::string replaceFirst(std::string& text, const std::string& find,
                         const std::string& replacement) {
    const std::string::size_type position = text.find(find);
    if (position != std::string::npos)
        text.replace(position, find.size(), replacement);
    return text;
}
