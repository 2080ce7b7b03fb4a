/* The trace scope of one call (Entering, [in], [out], Leaving records) and the one-record
   message functions. */
#ifndef CORVANE_C_FILE_API_LOGGER_H
#define CORVANE_C_FILE_API_LOGGER_H

#include <cstddef>
#include <map>
#include <string>

/* A text argument of the message functions: a view of the caller's text, so that a record
   whose level is off costs no copy of its pieces. A null pointer is refused exactly as a
   std::string made from it would refuse it. */
class TraceText {
  public:
    TraceText(const std::string& text) : m_pText(text.data()), m_uSize(text.size()) {}
    TraceText(const char* text);

    const char* data() const { return m_pText; }
    std::size_t size() const { return m_uSize; }

  private:
    const char* m_pText;
    std::size_t m_uSize;
};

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
    bool writes() const { return m_bWrites; }

    std::string m_sName;
    int m_iTopLevel;
    /* Whether the scope's level is on; the log's levels never change after the logger is
       configured, so a scope that writes nothing records no entries either. */
    bool m_bWrites;
    std::map<std::string, std::string> m_mInParams;
    std::map<std::string, std::string> m_mOutParams;
};

void traceInfo(TraceText text);
void traceInfo(TraceText text, TraceText value);
void traceDebug(TraceText text, TraceText value);
void traceWarn(TraceText text, TraceText value);
void traceWarn(TraceText text, TraceText value, TraceText code);
void traceError(TraceText text);
void traceError(TraceText text, TraceText value);

#endif
