#include "C_CorvaneData.h"

#include "C_CorvaneLogger.h"
#include "C_FILE_API_Logger.h"
#include "C_ModulePath.h"
#include "Platform.h"
#include "TextFile.h"

#include <new>

namespace {
const char* const SECTION_CONFIG = "CONFIG";
} // namespace

C_CorvaneData* C_CorvaneData::s_pInstance = nullptr;

C_CorvaneData* C_CorvaneData::getInstance() {
    if (s_pInstance == nullptr)
        s_pInstance = new (std::nothrow) C_CorvaneData();
    return s_pInstance;
}

void C_CorvaneData::destroyInstance() {
    delete s_pInstance;
    s_pInstance = nullptr;
}

C_CorvaneData::C_CorvaneData()
    : m_bRetry(false), m_bRollback(false), m_sFileRefName("FileRef.txt"), m_sBackupExt(".bak") {
    C_FILE_API_Logger logger("C_CorvaneData::C_CorvaneData");

    const std::string retry =
        readConfigValue(CORVANE_CONFIG_FILE, "FALSE", SECTION_CONFIG, "RETRY");
    if (retry == "TRUE")
        m_bRetry = true;
    traceInfo("\tConfiguration retry", retry);

    const std::string rollback =
        readConfigValue(CORVANE_CONFIG_FILE, "FALSE", SECTION_CONFIG, "ROLLBACK");
    if (rollback == "TRUE")
        m_bRollback = true;
    traceInfo("\tConfiguration rollback", rollback);

    m_sFileRefName =
        readConfigValue(CORVANE_CONFIG_FILE, "FileRef.txt", SECTION_CONFIG, "FILEREFNAME");
    traceInfo("\tConfiguration reference file", m_sFileRefName);

    m_sBackupExt = readConfigValue(CORVANE_CONFIG_FILE, ".bak", SECTION_CONFIG, "EXT");
    traceInfo("\tConfiguration backup file", m_sBackupExt);

    m_sListFileRef.clear();
    m_sListFileSupervision.clear();
    m_sListDirRef.clear();
    m_sListDirSupervision.clear();
    m_sListFileToAdd.clear();
    m_sListFileToDel.clear();

    logger.traceParams(1);
}

C_CorvaneData::~C_CorvaneData() {}

bool C_CorvaneData::makeListFileRef(std::string path) {
    C_FILE_API_Logger logger("C_CorvaneData::makeListFileRef");
    m_sListFileRef.clear();
    m_sListDirRef.clear();

    // A FIFO, a device or a link is no reference file: it could hang the call, grow without
    // end or show another file's lines.
    std::FILE* file = crt_fopen_regular(path.c_str(), "r");
    if (file == nullptr)
        return false;

    std::string line;
    while (readLine(file, line)) {
        if (line == m_sFileRefName)
            continue;
        if (line.empty() || line.back() == '\\') {
            const std::string directory = line.empty() ? line : line.substr(0, line.size() - 1);
            m_sListDirRef.insert(directory);
            traceDebug("\tadd diretory in reference list ", directory);
        } else {
            m_sListFileRef.insert(line);
            traceDebug("\tadd file in reference list ", line);
        }
    }
    // A read that failed is not the end of the file: a list cut short would verify or copy
    // only part of an update and report success.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        m_sListFileRef.clear();
        m_sListDirRef.clear();
        return false;
    }
    logger.traceParams(1);
    return true;
}

bool C_CorvaneData::addFileSupervision(std::string path) {
    if (path == m_sFileRefName)
        return false;
    m_sListFileSupervision.insert(path);
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo("\tadd file in supervision list : " + path);
    return true;
}

bool C_CorvaneData::addDirSupervision(std::string path) {
    if (path == m_sFileRefName)
        return false;
    m_sListDirSupervision.insert(path);
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo("\tadd directory in supervision list : " + path);
    return true;
}

bool C_CorvaneData::addFileToAddList(std::string entry) {
    if (entry.empty())
        return false;
    m_sListFileToAdd.insert(entry);
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo("\tadd file in reference list : " + entry);
    return true;
}

bool C_CorvaneData::addFileToDelList(std::string entry) {
    if (entry.empty())
        return false;
    m_sListFileToDel.insert(entry);
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo("\tdelete file to reference list : " + entry);
    return true;
}
