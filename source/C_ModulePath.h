/* Where the library lies and which executable hosts it; turns configured file names into
   paths; reads one configuration value. */
#ifndef CORVANE_C_MODULEPATH_H
#define CORVANE_C_MODULEPATH_H

#include "Platform.h"

#include <string>

class C_ApplicationData;

class C_ModulePath {
  public:
    /* The first call creates the instance from the module handle; later calls ignore it. */
    static C_ModulePath* getInstance(HMODULE hModule = nullptr);
    static void destroyInstance();

    std::string resolvePath(const std::string& name) const;
    std::string getApplicationFileName() const { return m_sApplicationFileName; }

    C_ApplicationData* getApplicationData() const { return m_pApplicationData; }
    /* Takes ownership. */
    void setApplicationData(C_ApplicationData* data);

  private:
    explicit C_ModulePath(HMODULE hModule);
    ~C_ModulePath();
    C_ModulePath(const C_ModulePath&) = delete;
    C_ModulePath& operator=(const C_ModulePath&) = delete;

    std::string m_sApplicationFileName;
    std::string m_sLibraryDirectory;
    std::string m_sLibraryDrive;
    C_ApplicationData* m_pApplicationData;

    static C_ModulePath* s_pInstance;
};

/* The value of key in section of the configuration file, or the default, in upper case. */
std::string readConfigValue(const std::string& fileName, const std::string& defaultValue,
                            const std::string& section, const std::string& key);

/* The same as it is written: for a setting that names a path, which upper case would change
   on a file system that tells the cases apart. */
std::string readConfigText(const std::string& fileName, const std::string& defaultValue,
                           const std::string& section, const std::string& key);

/* The configuration file, resolved against the library's directory. */
extern const char* const CORVANE_CONFIG_FILE;

#endif
