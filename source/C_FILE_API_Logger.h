/* The trace scope of one call (Entering, [in], [out], Leaving records) and the one-record
   message functions. */
#ifndef CORVANE_C_FILE_API_LOGGER_H
#define CORVANE_C_FILE_API_LOGGER_H

#include <map>
#include <string>

class C_FILE_API_Logger {
  public:
    /* A top-level scope: records at Info, no indentation. */
    explicit C_FILE_API_Logger(const std::string& name);
    /* Top-level when the flag is nonzero, else nested: records at Debug, indented by a tab. */
    C_FILE_API_Logger(const std::string& name, const int& topLevel);
    virtual ~C_FILE_API_Logger();

    void setInParam(const std::string& name, const char* value);
    void setOutParam(const std::string& name, const std::string& value);
    /* 0 writes the [in] record, 1 the [out] record. */
    void traceParams(int kind);

  private:
    C_FILE_API_Logger(const C_FILE_API_Logger&) = delete;
    C_FILE_API_Logger& operator=(const C_FILE_API_Logger&) = delete;

    void write(const std::string& record) const;
    bool writes() const;

    std::string m_sName;
    int m_iTopLevel;
    std::map<std::string, std::string> m_mInParams;
    std::map<std::string, std::string> m_mOutParams;
};

void traceInfo(const std::string& text);
void traceInfo(const std::string& text, const std::string& value);
void traceDebug(const std::string& text, const std::string& value);
void traceWarn(const std::string& text, const std::string& value);
void traceWarn(const std::string& text, const std::string& value, const std::string& code);
void traceError(const std::string& text);
void traceError(const std::string& text, const std::string& value);

#endif
