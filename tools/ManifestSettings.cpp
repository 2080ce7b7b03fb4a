/* The settings of Corvane.ini that the host's checksum and signature checks read, through the
   layer's own reader (the one the library uses). */
#include "Host.h"

#include "posix_win32.h"

#include <vector>

namespace corvane_host {

std::string configurationDirectory() {
    return libraryDirectory();
}

std::string configurationSetting(const std::string& key) {
    const std::string file = configurationDirectory() + "/Corvane.ini";
    std::vector<char> value(4096, '\0');
    GetPrivateProfileStringA("CONFIG", key.c_str(), "", value.data(),
                             static_cast<DWORD>(value.size()), file.c_str());
    return value.data();
}

} // namespace corvane_host
