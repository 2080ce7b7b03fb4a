#include "C_FILE_API_Logger.h"

#include "C_CorvaneLogger.h"

namespace {
const char* const NULL_TEXT = "[null]";
const char* const VALUE_SEPARATOR = " : ";
const char* const CODE_SEPARATOR = "  - GetLastError : ";
const char* const ENTRY_SEPARATOR = " /// ";
} // namespace

C_FILE_API_Logger::C_FILE_API_Logger(const std::string& name) : m_sName(name), m_iTopLevel(1) {
    write("Entering " + m_sName);
}

C_FILE_API_Logger::C_FILE_API_Logger(const std::string& name, const int& topLevel)
    : m_sName(name), m_iTopLevel(topLevel) {
    write("Entering " + m_sName);
}

C_FILE_API_Logger::~C_FILE_API_Logger() {
    try {
        write("Leaving " + m_sName);
    } catch (...) {
        // A destructor runs while an export may be unwinding; nothing may escape it.
    }
}

void C_FILE_API_Logger::setInParam(const std::string& name, const char* value) {
    m_mInParams[name] = value != nullptr ? value : NULL_TEXT;
}

void C_FILE_API_Logger::setOutParam(const std::string& name, const std::string& value) {
    m_mOutParams[name] = value;
}

void C_FILE_API_Logger::traceParams(int kind) {
    if (!writes())
        return;
    const std::map<std::string, std::string>& entries = kind == 0 ? m_mInParams : m_mOutParams;
    std::string record = kind == 0 ? "    [in] " : "    [out] ";
    bool first = true;
    for (const auto& entry : entries) {
        if (!first)
            record += ENTRY_SEPARATOR;
        first = false;
        record += entry.first;
        record += " = \"";
        record += entry.second;
        record += '"';
    }
    write(record);
}

bool C_FILE_API_Logger::writes() const {
    const C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    return m_iTopLevel != 0 ? logger.isInfoOn() : logger.isDebugOn();
}

void C_FILE_API_Logger::write(const std::string& record) const {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (m_iTopLevel != 0)
        logger.logInfo(record);
    else if (logger.isDebugOn())
        logger.logDebug("\t" + record);
}

void traceInfo(const std::string& text) {
    C_CorvaneLogger::getInstance().logInfo(text);
}

void traceInfo(const std::string& text, const std::string& value) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo(text + VALUE_SEPARATOR + value);
}

void traceDebug(const std::string& text, const std::string& value) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isDebugOn())
        logger.logDebug(text + VALUE_SEPARATOR + value);
}

void traceWarn(const std::string& text, const std::string& value) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isWarnOn())
        logger.logWarn(text + VALUE_SEPARATOR + value);
}

void traceWarn(const std::string& text, const std::string& value, const std::string& code) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isWarnOn())
        logger.logWarn(text + VALUE_SEPARATOR + value + CODE_SEPARATOR + code);
}

void traceError(const std::string& text) {
    C_CorvaneLogger::getInstance().logError(text);
}

void traceError(const std::string& text, const std::string& value) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isErrorOn())
        logger.logError(text + VALUE_SEPARATOR + value);
}
