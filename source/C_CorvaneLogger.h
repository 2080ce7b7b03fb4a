/* The one logger of the library: the log4cxx logger "Corvane", configured per host
   application by LogCorvane_<application>.xml next to the library. */
#ifndef CORVANE_C_CORVANELOGGER_H
#define CORVANE_C_CORVANELOGGER_H

#include <log4cxx/logger.h>

#include <string>

class C_CorvaneLogger {
  public:
    static C_CorvaneLogger& getInstance();

    void logDebug(const std::string& message);
    void logInfo(const std::string& message);
    void logWarn(const std::string& message);
    void logError(const std::string& message);

    /* Whether a record of that level would be written; lets callers skip composing it. */
    bool isDebugOn() const { return m_bEnabled && m_pLogger->isDebugEnabled(); }
    bool isInfoOn() const { return m_bEnabled && m_pLogger->isInfoEnabled(); }
    bool isWarnOn() const { return m_bEnabled && m_pLogger->isWarnEnabled(); }
    bool isErrorOn() const { return m_bEnabled && m_pLogger->isErrorEnabled(); }

    std::string getLogFileName();
    std::string getEnabledLevels();

    /* Hands what the appenders of the logger (and of the ancestors it writes through) hold in
       their buffers to the file: with a buffered file appender, records wait in memory until
       this, their buffer fills, or the appender closes. */
    void flushRecords();

  private:
    C_CorvaneLogger();
    C_CorvaneLogger(const C_CorvaneLogger&) = delete;
    C_CorvaneLogger& operator=(const C_CorvaneLogger&) = delete;

    log4cxx::LoggerPtr m_pLogger;
    bool m_bEnabled;
};

#endif
