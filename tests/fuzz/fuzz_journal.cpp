/* The journal's reader (core::Journal::parse) and what recovery makes of its records: any text
 * reads to records or to a damage that names a line of it in words; a last line without its
 * line feed (a record cut by its writer's death) is not read; records written again by the
 * writer read back to the same records, byte for byte the same the second time; and the
 * findings of a copy's and a preparation's records are made without a fault from any records
 * that read. */
#include "Journal.h"
#include "Recovery.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string written(const std::vector<core::Journal::Record>& records) {
    std::string text;
    for (const core::Journal::Record& record : records)
        text += core::Journal::line(record.type, record.fields());
    return text;
}

bool sameRecords(const std::vector<core::Journal::Record>& a,
                 const std::vector<core::Journal::Record>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].fields() != b[i].fields())
            return false;
    return true;
}

std::size_t lineCount(const std::string& text) {
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<core::Journal::Record> records;
    const core::Journal::Damage damage = core::Journal::parse(text, records);
    if (damage.damaged()) {
        FUZZ_CHECK(damage.line >= 1 && damage.line <= lineCount(text),
                   "damage at line %zu of a text of %zu lines", damage.line, lineCount(text));
        FUZZ_CHECK(fuzz::printableText(damage.what), "damage not in words: %s",
                   fuzz::shown(damage.what).c_str());
        return 0;
    }
    FUZZ_CHECK(damage.line == 0, "a line without damage");
    FUZZ_CHECK(records.empty() || records[0].type == 'T', "a journal read without its header");

    // What follows the last line feed was never a whole record.
    const std::string::size_type last = text.rfind('\n');
    const std::string whole = last == std::string::npos ? std::string() : text.substr(0, last + 1);
    std::vector<core::Journal::Record> wholeRecords;
    FUZZ_CHECK(!core::Journal::parse(whole, wholeRecords).damaged() &&
                   sameRecords(records, wholeRecords),
               "the cut last line changed the records of %s", fuzz::shown(text).c_str());

    const std::string again = written(records);
    std::vector<core::Journal::Record> reread;
    const core::Journal::Damage rereadDamage = core::Journal::parse(again, reread);
    FUZZ_CHECK(!rereadDamage.damaged(), "written records do not read: line %zu: %s\n%s",
               rereadDamage.line, rereadDamage.what.c_str(), fuzz::shown(again).c_str());
    FUZZ_CHECK(sameRecords(records, reread), "written records read back otherwise: %s",
               fuzz::shown(again).c_str());
    FUZZ_CHECK(written(reread) == again, "a second writing differs");

    core::findApplied(records, ".BAK");
    core::findPrepared(records);
    return 0;
}
