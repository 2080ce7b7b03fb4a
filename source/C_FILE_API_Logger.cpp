/*
 * Writes the records that frame a traced call, and single messages, through the shared
 * C_CorvaneLogger. A scope object writes its Entering record when built and its Leaving record
 * when destroyed; in between, the caller collects parameters and has them written as one record.
 * The free functions check their level before they join any text.
 */
#include "C_FILE_API_Logger.h"

#include "C_CorvaneLogger.h"

#include <cstring>
#include <stdexcept>

namespace {
const char* const NULL_TEXT = "[null]";
const char* const VALUE_SEPARATOR = " : ";
const char* const CODE_SEPARATOR = "  - GetLastError : ";
const char* const ENTRY_SEPARATOR = " /// ";

bool scopeWrites(int topLevel) {
    const C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    return topLevel != 0 ? logger.isInfoOn() : logger.isDebugOn();
}

/* text + " : " + value, and + "  - GetLastError : " + code when there is a code. */
std::string compose(TraceText text, TraceText value, const TraceText* code = nullptr) {
    std::string record;
    // The 3 and the 19 are the lengths of the two separators, so one allocation is enough: a text
    // of 4, a value of 5 and a code of 1 reserve 4 + 5 + 3 + 1 + 19 = 32.
    record.reserve(text.size() + value.size() + 3 + (code != nullptr ? code->size() + 19 : 0));
    record.append(text.data(), text.size());
    record += VALUE_SEPARATOR;
    record.append(value.data(), value.size());
    if (code != nullptr) {
        record += CODE_SEPARATOR;
        record.append(code->data(), code->size());
    }
    return record;
}
} // namespace

TraceText::TraceText(const char* text) : m_pText(text), m_uSize(0) {
    if (text == nullptr)
        throw std::logic_error("basic_string: construction from null is not valid");
    m_uSize = std::strlen(text);
}

// The level is looked up once, here, and the result governs the whole scope, so an Entering record
// is not left without its Leaving record by a later check.
C_FILE_API_Logger::C_FILE_API_Logger(const std::string& name)
    : m_sName(name), m_iTopLevel(1), m_bWrites(scopeWrites(1)) {
    if (m_bWrites)
        write("Entering " + m_sName);
}

C_FILE_API_Logger::C_FILE_API_Logger(const std::string& name, const int& topLevel)
    : m_sName(name), m_iTopLevel(topLevel), m_bWrites(scopeWrites(topLevel)) {
    if (m_bWrites)
        write("Entering " + m_sName);
}

C_FILE_API_Logger::~C_FILE_API_Logger() {
    try {
        if (m_bWrites)
            write("Leaving " + m_sName);
    } catch (...) {
        // A destructor runs while an export may be unwinding; nothing may escape it.
    }
}

// Setting a name again replaces its earlier value. A null value is stored as a marker text,
// because a std::string cannot be made from null.
void C_FILE_API_Logger::setInParam(const std::string& name, const char* value) {
    if (m_bWrites)
        m_mInParams[name] = value != nullptr ? value : NULL_TEXT;
}

void C_FILE_API_Logger::setOutParam(const std::string& name, const std::string& value) {
    if (m_bWrites)
        m_mOutParams[name] = value;
}

// Zero selects the [in] entries and any other kind the [out] entries. They come out sorted by
// name, not in the order they were set, as in [in] a = "1" /// b = "2". With no entries only the
// label is written.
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

void C_FILE_API_Logger::write(const std::string& record) const {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (m_iTopLevel != 0)
        logger.logInfo(record);
    else if (logger.isDebugOn())
        logger.logDebug("\t" + record);
}

void traceInfo(TraceText text) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo(std::string(text.data(), text.size()));
}

void traceInfo(TraceText text, TraceText value) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo(compose(text, value));
}

void traceDebug(TraceText text, TraceText value) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isDebugOn())
        logger.logDebug(compose(text, value));
}

void traceWarn(TraceText text, TraceText value) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isWarnOn())
        logger.logWarn(compose(text, value));
}

void traceWarn(TraceText text, TraceText value, TraceText code) {
    // The string is composed only once the level is known to be on; until then the arguments are
    // just views of the caller's text.
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isWarnOn())
        logger.logWarn(compose(text, value, &code));
}

void traceError(TraceText text) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isErrorOn())
        logger.logError(std::string(text.data(), text.size()));
}

void traceError(TraceText text, TraceText value) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isErrorOn())
        logger.logError(compose(text, value));
}
