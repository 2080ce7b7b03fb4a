/* The reference-file exports: hand out the reference file name, test, extend, shrink, merge
   and create reference files, and queue changes while a reference file does not exist. */
#include "Corvane.h"

#include "C_CorvaneData.h"
#include "C_CorvaneLogger.h"
#include "C_FILE_API_Logger.h"
#include "Conversions.h"
#include "EntryPath.h"
#include "ExportGuard.h"
#include "NU_Directory.h"
#include "NU_File.h"
#include "Platform.h"
#include "RefFileWriter.h"
#include "TextFile.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {
enum class ReadOutcome {
    NotOpened, // the file did not open for reading
    Complete,  // every line was read
    Failed     // a read failed before the end: the lines are incomplete
};

/* Adds every line of the file to lines. A rewrite built from an incomplete read would drop
   the lines after the failure, so the callers tell a failed read from a complete one. */
ReadOutcome readRefLines(const char* path, PathList& lines) {
    std::FILE* file = crt_fopen_regular(path, "r");
    // Only a file that is not there is a new one; an existing file that does not open would
    // lose its lines when it is written anew.
    if (file == nullptr)
        return errno == ENOENT ? ReadOutcome::NotOpened : ReadOutcome::Failed;
    std::string line;
    bool kept = true;
    while (kept && readLine(file, line))
        kept = lines.put(line, NoValue());
    const bool failed = !kept || std::ferror(file) != 0;
    std::fclose(file);
    return failed ? ReadOutcome::Failed : ReadOutcome::Complete;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

CORVANE_API int CORVANE_CALL getRefName(char* NameOfFileRef) {
    return guardExport([NameOfFileRef] {
        C_FILE_API_Logger logger("getRefName");
        int result = 1;
        C_CorvaneData* data = C_CorvaneData::getInstance();
        if (NameOfFileRef == nullptr) {
            logger.setOutParam("NameOfFileRef ", "[null]");
        } else if (data != nullptr) {
            fromString(data->getFileRefName(), NameOfFileRef, CORVANE_TEXT_CAPACITY);
            logger.setOutParam("NameOfFileRef ", NameOfFileRef);
            result = 0;
        }
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL checkRefFile(const char* FileRefName) {
    return guardExport([FileRefName] {
        C_FILE_API_Logger logger("checkRefFile");
        int result = 1;
        logger.setInParam("FileRefName ", FileRefName);
        logger.traceParams(0);
        if (FileRefName != nullptr && NU_FileExists(FileRefName))
            result = 0;
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL addFileRefList(const char* FileRefName, const char* FileToAdd) {
    return guardExport([FileRefName, FileToAdd] {
        C_FILE_API_Logger logger("addFileRefList");
        int result = 1;
        logger.setInParam("FileRefName ", FileRefName);
        logger.setInParam("FileToAdd ", FileToAdd);
        logger.traceParams(0);

        if (FileRefName != nullptr && FileToAdd != nullptr) {
            if (!NU_FileExists(FileRefName)) {
                // The next createRefFile writes the entry.
                C_CorvaneData* data = C_CorvaneData::getInstance();
                if (data != nullptr) {
                    data->addFileToAddList(FileToAdd);
                    traceInfo("\taddFileRefList : add file in list m_sListFileToAdd done ",
                              FileToAdd);
                    result = 0;
                }
            } else {
                std::FILE* file = crt_fopen(FileRefName, "a");
                bool written = false;
                if (file != nullptr) {
                    std::fputs(FileToAdd, file);
                    std::fputc('\n', file);
                    written = std::fflush(file) == 0 && std::ferror(file) == 0;
                    if (std::fclose(file) != 0)
                        written = false;
                }
                if (written) {
                    traceInfo("\taddFileRefList : add file in reference file done ", FileToAdd);
                    result = 0;
                } else {
                    traceError("\taddFileRefList : open file error ", FileToAdd);
                }
            }
        }

        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL removeFileRefList(const char* FileRefName, const char* FileToRemove) {
    return guardExport([FileRefName, FileToRemove] {
        C_FILE_API_Logger logger("removeFileRefList");
        int result = 1;
        logger.setInParam("FileRefName ", FileRefName);
        logger.setInParam("FileToRemove ", FileToRemove);
        logger.traceParams(0);

        if (FileRefName != nullptr && FileToRemove != nullptr) {
            if (!NU_FileExists(FileRefName)) {
                C_CorvaneData* data = C_CorvaneData::getInstance();
                if (data != nullptr) {
                    data->addFileToDelList(FileToRemove);
                    traceInfo("\taddFileRefList : add file in list m_sListFileToDel done ",
                              FileToRemove);
                    result = 0;
                }
            } else {
                PathList lines;
                RefFileWriter writer;
                if (readRefLines(FileRefName, lines) != ReadOutcome::Complete) {
                    traceError("\tremoveFileRefList : error open reference file", FileRefName);
                } else if (!writer.open(FileRefName)) {
                    traceError("\tremoveFileRefList : error write reference file", FileRefName);
                } else {
                    const std::string removed = toLowerAscii(FileToRemove);
                    bool matched = false;
                    for (const std::string& line : lines) {
                        const std::string lower = toLowerAscii(line);
                        if (lower == removed) {
                            traceInfo("\tremoveFileRefList : delete file in reference file done ",
                                      lower);
                            matched = true;
                        } else {
                            writer.writeLine(line);
                        }
                    }
                    if (!writer.commit())
                        traceError("\tremoveFileRefList : error write reference file", FileRefName);
                    else if (matched)
                        result = 0;
                }
            }
        }

        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL mergeRefFile(const char* FileRefName, const char* FileRefNameFusion) {
    return guardExport([FileRefName, FileRefNameFusion] {
        C_FILE_API_Logger logger("mergeRefFile");
        int result = 1;
        logger.setInParam("FileRefName ", FileRefName);
        logger.setInParam("FileRefNameFusion ", FileRefNameFusion);
        logger.traceParams(0);

        PathList lines;
        if (FileRefName == nullptr || FileRefNameFusion == nullptr) {
            // Nothing to read from or write to.
        } else if (readRefLines(FileRefName, lines) != ReadOutcome::Complete) {
            traceError("\tmergeRefFile : error open merge reference file ", FileRefName);
        } else {
            const ReadOutcome fusion = readRefLines(FileRefNameFusion, lines);
            const char* const done = fusion == ReadOutcome::Complete
                                         ? "\tmergeRefFile : merge file done"
                                         : "\tmergeRefFile : merge reference file done";
            RefFileWriter writer;
            // A second file that failed while being read would lose its unread lines.
            if (fusion == ReadOutcome::Failed || !writer.open(FileRefNameFusion)) {
                traceError("\tmergeRefFile : error write merge reference file ", FileRefNameFusion);
            } else {
                const bool debug = C_CorvaneLogger::getInstance().isDebugOn();
                for (const std::string& line : lines) {
                    writer.writeLine(line);
                    if (debug)
                        traceDebug("\tmergeRefFile : add file in merge reference file ", line);
                }
                if (writer.commit()) {
                    traceInfo(done);
                    result = 0;
                } else {
                    traceError("\tmergeRefFile : error write merge reference file ",
                               FileRefNameFusion);
                }
            }
        }

        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL createRefFile(const char* FileRefName, const char* FileRefPath) {
    return guardExport([FileRefName, FileRefPath] {
        C_FILE_API_Logger logger("createRefFile");
        int result = 1;
        logger.setInParam("FileRefName ", FileRefName);
        logger.setInParam("FileRefPath ", FileRefPath);
        logger.traceParams(0);

        ConfinedTrees trees;
        trees.add(FileRefPath);
        // The listing comes before the temporary file exists: when the reference file lies
        // inside the tree, the temporary file must not describe itself.
        std::vector<std::string> elements;
        std::string unseen;
        if (FileRefName == nullptr || FileRefPath == nullptr) {
            // Nothing to list or to write.
        } else if (!NU_ListDirectory(FileRefPath, elements, unseen)) {
            // A list that misses a file would leave that file out of every update built on
            // it; nothing is written, and the queues wait for a listing that succeeds.
            traceError("\tcreateRefFile : error list directory ", unseen);
        } else {
            // The queues are used up before the output opens, whatever becomes of it.
            C_CorvaneData* data = C_CorvaneData::getInstance();
            if (data != nullptr) {
                for (const std::string& entry : data->getListFileToAdd())
                    elements.push_back(entry);
                data->clearListFileToAdd();
                for (const std::string& entry : data->getListFileToDel()) {
                    std::vector<std::string> kept;
                    kept.reserve(elements.size());
                    for (std::string& element : elements)
                        if (element != entry)
                            kept.push_back(std::move(element));
                    elements.swap(kept);
                }
                data->clearListFileToDel();
            }

            RefFileWriter writer;
            if (!writer.open(FileRefName)) {
                traceError("\tcreateRefFile : error write reference file ", FileRefName);
            } else {
                const std::string root = FileRefPath;
                const bool debug = C_CorvaneLogger::getInstance().isDebugOn();
                for (const std::string& element : elements) {
                    // Only a root text at the very start is cut: an entry that merely holds
                    // that text further in stays whole.
                    const std::size_t cut = startsWith(element, root) ? root.size() : 0;
                    writer.writeLine(element.data() + cut, element.size() - cut);
                    if (debug)
                        traceDebug("\tcreateRefFile : add file in reference file ",
                                   element.substr(cut));
                    result = 0;
                }
                traceInfo("\tcreateRefFile : creation of reference file done ");
                if (!writer.commit()) {
                    traceError("\tcreateRefFile : error write reference file ", FileRefName);
                    result = 1;
                }
            }
        }

        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}
