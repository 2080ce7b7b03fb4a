#include "RefFileWriter.h"

#include "C_CorvaneData.h"

namespace {
/* Lines are written in pieces of about this size. */
const std::size_t PENDING_BYTES = 65536;
} // namespace

bool RefFileWriter::open(const std::string& target) {
    m_sPending.clear();
    // During an update, the journal learns of the name first, so that what a process that
    // dies here leaves can be deleted after it.
    return m_file.open(target, [](const std::string& temporary) {
        return !C_CorvaneData::exists() || C_CorvaneData::getInstance()->note('Y', {temporary});
    });
}

void RefFileWriter::writeLine(const char* line, std::size_t size) {
    if (!m_file.isOpen())
        return;
    // Bytes, not a C string: a line read back may hold a NUL byte. A line feed is written
    // CR LF, as the text stream of the original wrote it.
    for (std::size_t i = 0; i < size; ++i) {
        if (line[i] == '\n')
            m_sPending.push_back('\r');
        m_sPending.push_back(line[i]);
    }
    m_sPending.append("\r\n");
    if (m_sPending.size() >= PENDING_BYTES)
        writePending();
}

void RefFileWriter::writePending() {
    if (!m_sPending.empty())
        m_file.write(m_sPending.data(), m_sPending.size());
    m_sPending.clear();
}

bool RefFileWriter::commit() {
    if (!m_file.isOpen())
        return false;
    writePending();
    return m_file.commit();
}
