/*
 * Converts byte-string messages into log4cxx records and writes them through one shared logger.
 * The first getInstance call finds the host application, loads its XML configuration and sets the
 * enabled flag; without an application the flag stays false and the log calls do nothing. Each log
 * call tests the flag and the level, converts the message and passes it on with its source
 * location.
 */
#include "C_CorvaneLogger.h"

#include "C_ApplicationData.h"
#include "C_ModulePath.h"
#include "ExportGuard.h"
#include "Platform.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/writerappender.h>
#include <log4cxx/xml/domconfigurator.h>

namespace {
const char* const LOGGER_NAME = "Corvane";
const char* const CONFIG_PREFIX = "LogCorvane_";
const char* const CONFIG_SUFFIX = ".xml";
const char* const LOCATION_FILE = ".\\source\\C_CorvaneLogger";

/* Records are byte strings: each byte becomes the code point of the same value, so that an
   appender writing ISO-8859-1 puts exactly the composed bytes into the file. */
log4cxx::LogString toLogString(const std::string& bytes) {
    // ASCII bytes are their own code points: they are copied as a block.
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80)
        ++ascii;
    log4cxx::LogString text;
    // Bytes from 0x80 up may take more than one unit, so an eighth of the remainder is added as
    // headroom: 100 bytes with 20 leading ASCII bytes reserve 100 + 80 / 8 = 110.
    text.reserve(bytes.size() + (bytes.size() - ascii) / 8);
    text.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(ascii));
    // The cast keeps byte 0xE9 at U+00E9; as a signed char it would be negative and give another
    // code point.
    for (std::size_t i = ascii; i < bytes.size(); ++i)
        log4cxx::helpers::Transcoder::encode(static_cast<unsigned char>(bytes[i]), text);
    return text;
}
} // namespace

#define CORVANE_LOCATION(method)                                                                   \
    log4cxx::spi::LocationInfo(LOCATION_FILE, LOCATION_FILE, method, __LINE__)

C_CorvaneLogger& C_CorvaneLogger::getInstance() {
    static C_CorvaneLogger instance;
    return instance;
}

C_CorvaneLogger::C_CorvaneLogger() : m_pLogger(), m_bEnabled(false) {
    C_ModulePath* modulePath = C_ModulePath::getInstance();
    if (modulePath->getApplicationData() == nullptr)
        modulePath->setApplicationData(new C_ApplicationData());

    std::string application;
    if (!modulePath->getApplicationData()->findApplication(application))
        return;

    const std::string configuration =
        modulePath->resolvePath(CONFIG_PREFIX + application + CONFIG_SUFFIX);
    log4cxx::xml::DOMConfigurator::configure(crt_native_path(configuration.c_str()));

    m_pLogger = log4cxx::Logger::getLogger(LOGGER_NAME);
    if (m_pLogger)
        m_bEnabled = true;
}

// The flag is tested first because the logger pointer may be null while it is false. forcedLogLS
// makes no level test of its own, so the one here decides, and it spares converting a message that
// would be dropped.
void C_CorvaneLogger::logDebug(const std::string& message) {
    if (!m_bEnabled || !m_pLogger->isDebugEnabled())
        return;
    m_pLogger->forcedLogLS(log4cxx::Level::getDebug(), toLogString(message),
                           CORVANE_LOCATION("void C_CorvaneLogger::logDebug(const std::string&)"));
}

void C_CorvaneLogger::logInfo(const std::string& message) {
    if (!m_bEnabled || !m_pLogger->isInfoEnabled())
        return;
    m_pLogger->forcedLogLS(log4cxx::Level::getInfo(), toLogString(message),
                           CORVANE_LOCATION("void C_CorvaneLogger::logInfo(const std::string&)"));
}

void C_CorvaneLogger::logWarn(const std::string& message) {
    if (!m_bEnabled || !m_pLogger->isWarnEnabled())
        return;
    m_pLogger->forcedLogLS(log4cxx::Level::getWarn(), toLogString(message),
                           CORVANE_LOCATION("void C_CorvaneLogger::logWarn(const std::string&)"));
}

void C_CorvaneLogger::logError(const std::string& message) {
    if (!m_bEnabled || !m_pLogger->isErrorEnabled())
        return;
    m_pLogger->forcedLogLS(log4cxx::Level::getError(), toLogString(message),
                           CORVANE_LOCATION("void C_CorvaneLogger::logError(const std::string&)"));
}

void C_CorvaneLogger::flushRecords() {
    if (!m_bEnabled)
        return;
    log4cxx::helpers::Pool pool;
    for (log4cxx::LoggerPtr logger = m_pLogger; logger; logger = logger->getParent()) {
        for (const log4cxx::AppenderPtr& appender : logger->getAllAppenders()) {
            const log4cxx::WriterAppenderPtr writer =
                log4cxx::cast<log4cxx::WriterAppender>(appender);
            if (writer && writer->getWriter())
                writer->getWriter()->flush(pool);
        }
        // A logger without additivity passes nothing to its parents, but it still writes to its
        // own appenders, so the walk stops only after those are flushed.
        if (!logger->getAdditivity())
            break;
    }
}

void flushLogRecords() noexcept {
    // getInstance is inside the try block too, because it may have to configure the logger first;
    // an exception leaving a noexcept function would end the process.
    try {
        C_CorvaneLogger::getInstance().flushRecords();
    } catch (...) {
        // A record that cannot be written is lost, as log4cxx itself loses it.
    }
}

// Looks the logger up again, so it also works when the constructor returned early, and leaves the
// enabled flag alone. Only the first appender attached to the logger itself counts; the name is
// empty when there is none or it is not a file appender.
std::string C_CorvaneLogger::getLogFileName() {
    m_pLogger = log4cxx::Logger::getLogger(LOGGER_NAME);
    std::string name;
    if (!m_pLogger)
        return name;
    const log4cxx::AppenderList appenders = m_pLogger->getAllAppenders();
    if (appenders.empty())
        return name;
    const log4cxx::FileAppenderPtr file = log4cxx::cast<log4cxx::FileAppender>(appenders.front());
    if (!file)
        return name;
    // The narrow code page is UTF-8, which is what the log file name is held in.
    log4cxx::helpers::Transcoder::encodeUTF8(file->getFile(), name);
    return name;
}

// Each level is tested separately and adds its name with a closing bar, in alphabetical order: a
// threshold of Warn gives "Error|Fatal|Warn|".
std::string C_CorvaneLogger::getEnabledLevels() {
    m_pLogger = log4cxx::Logger::getLogger(LOGGER_NAME);
    std::string levels;
    if (!m_pLogger)
        return levels;
    if (m_pLogger->isDebugEnabled())
        levels += "Debug|";
    if (m_pLogger->isErrorEnabled())
        levels += "Error|";
    if (m_pLogger->isFatalEnabled())
        levels += "Fatal|";
    if (m_pLogger->isInfoEnabled())
        levels += "Info|";
    if (m_pLogger->isTraceEnabled())
        levels += "Trace|";
    if (m_pLogger->isWarnEnabled())
        levels += "Warn|";
    return levels;
}
