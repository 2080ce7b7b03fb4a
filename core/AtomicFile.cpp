#include "AtomicFile.h"

#include "Identity.h"
#include "Text.h"

#include <set>

namespace core {

namespace {

/* Another process (or a crashed earlier run with the same id) may hold a name; a few more
   suffixes are enough to get past such leftovers. */
const int kNameAttempts = 100;

std::set<std::string>& registry() {
    static std::set<std::string>* names = new std::set<std::string>();
    return *names;
}

/* What a directory search finds under that exact name; false when nothing is there. */
bool lookUp(const std::string& path, DWORD& attributes) {
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(toWide(path).c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    attributes = data.dwFileAttributes;
    FindClose(search);
    return true;
}

bool allDigits(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

bool AtomicFile::open(const std::string& target, const Announce& announce) {
    discard();
    // An empty name opens nothing, and its temporary name would be a file of the current
    // directory; a directory would take the rename only after all was written.
    DWORD attributes = 0;
    if (target.empty() ||
        (lookUp(target, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        SetLastError(target.empty() ? ERROR_INVALID_NAME : ERROR_ACCESS_DENIED);
        return false;
    }
    const std::string base = target + "." + std::to_string(GetCurrentProcessId());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string candidate =
            attempt == 0 ? base + ".tmp" : base + "." + std::to_string(attempt) + ".tmp";
        if (announce && !announce(candidate))
            return false;
        // Exclusive, binary, and in commit mode: the flush before the rename reaches the disk.
        std::FILE* file = crt_fopen(candidate.c_str(), "wxbc");
        if (file != nullptr) {
            m_target = target;
            m_temporary = candidate;
            m_file = file;
            m_failed = false;
            registry().insert(candidate);
            return true;
        }
        // Not a name clash: the directory does not take new files.
        if (!lookUp(candidate, attributes))
            return false;
    }
    return false;
}

bool AtomicFile::write(const char* data, std::size_t size) {
    if (m_file == nullptr)
        return false;
    if (size > 0 && std::fwrite(data, 1, size, m_file) != size)
        m_failed = true;
    return !m_failed;
}

bool AtomicFile::commit() {
    if (m_file == nullptr)
        return false;
    // The bytes reach the device before the name does.
    bool written = !m_failed && crt_fflush(m_file) == 0 && std::ferror(m_file) == 0;
    std::FILE* file = m_file;
    m_file = nullptr;
    written = std::fclose(file) == 0 && written;
    if (!written) {
        discard();
        return false;
    }
    const std::wstring target = toWide(m_target);
    const std::wstring temporary = toWide(m_temporary);
    bool replaced =
        ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, 0, nullptr, nullptr) != FALSE;
    // A first file has no permission bits to keep.
    if (!replaced && GetLastError() == ERROR_FILE_NOT_FOUND)
        replaced =
            MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    if (!replaced) {
        const DWORD failed = GetLastError();
        discard();
        SetLastError(failed);
        return false;
    }
    registry().erase(m_temporary);
    m_temporary.clear();
    return true;
}

void AtomicFile::discard() {
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_temporary.empty()) {
        crt_remove(m_temporary.c_str());
        registry().erase(m_temporary);
        m_temporary.clear();
    }
}

bool AtomicFile::isTemporaryName(const std::string& name) {
    const std::string suffix = ".tmp";
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // "<target>.<pid>.tmp" or "<target>.<pid>.<n>.tmp".
    std::string rest = name.substr(0, name.size() - suffix.size());
    for (int parts = 0; parts < 2; ++parts) {
        const std::string::size_type dot = rest.rfind('.');
        if (dot == std::string::npos || dot == 0 || !allDigits(rest.substr(dot + 1)))
            return parts == 1;
        rest = rest.substr(0, dot);
    }
    return true;
}

void AtomicFile::removeLeftovers() {
    for (const std::string& name : registry())
        DeleteFileW(toWide(name).c_str());
    registry().clear();
}

} // namespace core
