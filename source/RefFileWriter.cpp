#include "RefFileWriter.h"

#include "C_CorvaneData.h"
#include "Conversions.h"
#include "Platform.h"

namespace {
/* Another process (or a crashed earlier run with the same id) may hold a name; a few more
   suffixes are enough to get past such leftovers. */
const int TEMPORARY_NAME_ATTEMPTS = 100;
/* Lines are handed to the stream in pieces of about this size. */
const std::size_t PENDING_BYTES = 65536;

/* What a directory search finds under that exact name; false when nothing is there. */
bool lookUp(const std::string& path, DWORD& attributes) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(toWide(path).c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    attributes = data.dwFileAttributes;
    FindClose(search);
    return true;
}
} // namespace

RefFileWriter::~RefFileWriter() {
    discard();
}

bool RefFileWriter::open(const std::string& target) {
    discard();
    // An empty name opens nothing, and its temporary name would be a file of the current
    // directory.
    if (target.empty())
        return false;
    DWORD attributes = 0;
    // A text stream never opens on a directory; the rename at the end would fail only after
    // all the lines had been written and logged.
    if (lookUp(target, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;

    const std::string base = target + "." + toString(GetCurrentProcessId());
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        const std::string candidate =
            attempt == 0 ? base + ".tmp" : base + "." + toString(attempt) + ".tmp";
        // During an update, the journal learns of the name first, so that what a process that
        // dies here leaves can be deleted after it.
        if (C_CorvaneData::exists() && !C_CorvaneData::getInstance()->note('Y', {candidate}))
            return false;
        // Exclusive, so that an existing file of that name is never written into; commit
        // mode, so that the flush before the rename reaches the disk.
        std::FILE* file = crt_fopen(candidate.c_str(), "wxc");
        if (file != nullptr) {
            m_sTarget = target;
            m_sTemporary = candidate;
            m_pFile = file;
            return true;
        }
        if (!lookUp(candidate, attributes))
            return false; // not a name clash: the directory does not take new files
    }
    return false;
}

void RefFileWriter::writeLine(const char* line, std::size_t size) {
    if (m_pFile == nullptr)
        return;
    // Bytes, not a C string: a line read back may hold a NUL byte.
    m_sPending.append(line, size);
    m_sPending.push_back('\n');
    if (m_sPending.size() >= PENDING_BYTES)
        writePending();
}

void RefFileWriter::writePending() {
    if (m_pFile != nullptr && !m_sPending.empty())
        std::fwrite(m_sPending.data(), 1, m_sPending.size(), m_pFile);
    m_sPending.clear();
}

bool RefFileWriter::commit() {
    if (m_pFile == nullptr)
        return false;
    writePending();
    bool written = crt_fflush(m_pFile) == 0;
    if (std::ferror(m_pFile) != 0)
        written = false;
    std::FILE* file = m_pFile;
    m_pFile = nullptr;
    if (std::fclose(file) != 0)
        written = false;
    if (!written) {
        discard();
        return false;
    }

    const std::wstring target = toWide(m_sTarget);
    const std::wstring temporary = toWide(m_sTemporary);
    bool replaced =
        ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, 0, nullptr, nullptr) != FALSE;
    // A first reference file has no permission bits to keep.
    if (!replaced && GetLastError() == ERROR_FILE_NOT_FOUND)
        replaced =
            MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    if (!replaced) {
        discard();
        return false;
    }
    m_sTemporary.clear();
    return true;
}

void RefFileWriter::discard() {
    m_sPending.clear();
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (!m_sTemporary.empty()) {
        crt_remove(m_sTemporary.c_str());
        m_sTemporary.clear();
    }
}
