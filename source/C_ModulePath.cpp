/*
 * Works out the library's directory and drive and the host executable's lower-case name once, in
 * the constructor of a single shared instance. The two configuration readers pass a file name
 * through resolvePath, which joins it to those stored parts, and then query the INI file. The call
 * that creates the instance should carry the library's module handle, since later handles are
 * ignored.
 */
#include "C_ModulePath.h"

#include "C_ApplicationData.h"
#include "Conversions.h"

#include <cstdlib>
#include <cstring>

const char* const CORVANE_CONFIG_FILE = ".\\Corvane.ini";
const char* const CONFIG_DIRECTORY_VARIABLE = "CORVANE_CONFIG_DIR";

C_ModulePath* C_ModulePath::s_pInstance = nullptr;

C_ModulePath* C_ModulePath::getInstance(HMODULE hModule) {
    // With a null handle here, Windows reports the host executable's path, so relative names would
    // resolve beside the host.
    if (s_pInstance == nullptr)
        s_pInstance = new C_ModulePath(hModule);
    return s_pInstance;
}

void C_ModulePath::destroyInstance() {
    delete s_pInstance;
    s_pInstance = nullptr;
}

C_ModulePath::C_ModulePath(HMODULE hModule) : m_pApplicationData(nullptr) {
    char path[1024];
    std::memset(path, 0, sizeof path);
    DWORD length = GetModuleFileNameA(hModule, path, sizeof path);
    if (length > 0 && length < sizeof path) {
        const std::string library(path);
        const std::string::size_type first = library.find('\\');
        // Only a drive path passes: "C:\app\x.dll" has its first backslash at 2 and gives
        // "C:\app\" and "C:". A "\\server" path has it at 0 and leaves both empty.
        if (first == 2) {
            m_sLibraryDirectory = library.substr(0, library.rfind('\\') + 1);
            m_sLibraryDrive = library.substr(0, 2);
        }
    }

    // A directory named by CORVANE_CONFIG_DIR holds Corvane.ini and the log configurations in
    // place of the library's own directory; names that begin with "\" keep the library's drive.
    const char* configured = std::getenv(CONFIG_DIRECTORY_VARIABLE);
    if (configured != nullptr && configured[0] != '\0') {
        m_sLibraryDirectory = configured;
        if (m_sLibraryDirectory.back() != '\\' && m_sLibraryDirectory.back() != '/')
            m_sLibraryDirectory += '\\';
    }

    std::memset(path, 0, sizeof path);
    length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A length equal to the buffer size means the path was cut, so the name stays empty.
    if (length > 0 && length < sizeof path) {
        const std::string host(path);
        const std::string::size_type last = host.rfind('\\');
        if (last != std::string::npos)
            m_sApplicationFileName = toLowerAscii(host.substr(last + 1));
    }
}

C_ModulePath::~C_ModulePath() {
    delete m_pApplicationData;
}

void C_ModulePath::setApplicationData(C_ApplicationData* data) {
    // Setting the pointer already held must not delete it; null drops the current object.
    if (data != m_pApplicationData)
        delete m_pApplicationData;
    m_pApplicationData = data;
}

std::string C_ModulePath::resolvePath(const std::string& name) const {
    if (name.empty())
        return std::string();
    if (name[0] == '.')
        return m_sLibraryDirectory + name;
    if (name[0] == '\\')
        return m_sLibraryDrive + name;
    if (name.size() > 2 && name[1] == ':' && name[2] == '\\')
        return name;
    return m_sLibraryDirectory + name;
}

std::string readConfigValue(const std::string& fileName, const std::string& defaultValue,
                            const std::string& section, const std::string& key) {
    return toUpperAscii(readConfigText(fileName, defaultValue, section, key));
}

std::string readConfigText(const std::string& fileName, const std::string& defaultValue,
                           const std::string& section, const std::string& key) {
    const std::string path = C_ModulePath::getInstance()->resolvePath(fileName);
    char value[1024];
    std::memset(value, 0, sizeof value);
    // The default also comes back when the file or key is absent.
    GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), value, 1023,
                             path.c_str());
    return std::string(value);
}
