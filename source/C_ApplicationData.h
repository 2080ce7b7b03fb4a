/* The application table: host executable file name (lower case) to application name. */
#ifndef CORVANE_C_APPLICATIONDATA_H
#define CORVANE_C_APPLICATIONDATA_H

#include <map>
#include <string>
#include <vector>

class C_ApplicationData {
  public:
    C_ApplicationData();
    virtual ~C_ApplicationData();

    /* The host's application name; false when the host is in no table. */
    bool findApplication(std::string& applicationName) const;

    static std::vector<std::string> split(const std::string& text, const std::string& separator);

  private:
    std::map<std::string, std::string> m_mApplications;
};

#endif
