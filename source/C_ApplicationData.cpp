/*
 * Maps the host's executable to an application name taken from the configuration. The constructor
 * stores the primary pair first and the list of others after it, so a later pair with the same key
 * wins. Keys are lowered when stored, but the lookup uses the module's file name as it gets it.
 */
#include "C_ApplicationData.h"

#include "C_ModulePath.h"
#include "Conversions.h"

namespace {
const char* const SECTION_PRIMARY = "PRIMARY_APPLICATION";
const char* const KEY_PRIMARY = "Value";
const char* const SECTION_OTHERS = "OTHER_APPLICATIONS";
const char* const KEY_OTHERS = "Values";
const char* const SEPARATOR = "|";
} // namespace

C_ApplicationData::C_ApplicationData() {
    const std::vector<std::string> primary = split(
        readConfigValue(CORVANE_CONFIG_FILE, "FALSE", SECTION_PRIMARY, KEY_PRIMARY), SEPARATOR);
    if (primary.size() == 2)
        m_mApplications[toLowerAscii(primary[0])] = primary[1];

    const std::vector<std::string> others =
        split(readConfigValue(CORVANE_CONFIG_FILE, "FALSE", SECTION_OTHERS, KEY_OTHERS), SEPARATOR);
    // Names and values alternate, so an odd count drops the whole list. A lone "FALSE" is one
    // piece and adds nothing.
    if (others.size() % 2 == 0)
        for (std::size_t i = 0; i < others.size(); i += 2)
            m_mApplications[toLowerAscii(others[i])] = others[i + 1];
}

C_ApplicationData::~C_ApplicationData() {}

bool C_ApplicationData::findApplication(std::string& applicationName) const {
    applicationName.clear();
    const auto found = m_mApplications.find(C_ModulePath::getInstance()->getApplicationFileName());
    if (found == m_mApplications.end())
        return false;
    applicationName = found->second;
    return true;
}

// The separator must not be empty, or the position would never advance. "a||b" gives an empty
// middle piece, while "a|b|" gives just two.
std::vector<std::string> C_ApplicationData::split(const std::string& text,
                                                  const std::string& separator) {
    std::vector<std::string> pieces;
    std::string::size_type position = 0;
    std::string::size_type found;
    while ((found = text.find(separator, position)) != std::string::npos) {
        pieces.push_back(text.substr(position, found - position));
        position = found + separator.size();
    }
    if (position < text.size())
        pieces.push_back(text.substr(position));
    return pieces;
}
