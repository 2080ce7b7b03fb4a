/* Where the host reads the configuration that its checksum and signature checks use. */
#include "Host.h"

namespace corvane_host {

std::string configurationDirectory() {
    return libraryDirectory();
}

} // namespace corvane_host
