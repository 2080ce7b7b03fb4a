/* The journal's format (core/Journal.h): what is written reads back the same, a cut last line
   is a write not finished, and anything else that does not read is damage with its line. */
#include <gtest/gtest.h>

#include "Journal.h"

#include <string>
#include <vector>

namespace {

using Record = core::Journal::Record;

// Joins the lines of several records into one text and parses that, so a field that broke its line
// would also upset the records after it.
TEST(JournalFormat, WhatIsWrittenReadsBackTheSame) {
    const std::vector<Record> records = {
        {'T', {"apply"}},
        {'I', {"Z:\\opt\\tool", "0000fe00-00000000000000a1-01dd9b68cc1fda4e"}},
        {'V', {"2"}},
        {'R', {"0000fe00-00000000000000b2", "Z:\\opt\\tool\\a\tb%c\r\nd", "Z:\\st\\a"}},
        {'N', {"Z:\\opt\\tool\\\xe9t\xe9", ""}},
        {'G', {"prepared", "3"}},
        // A field longer than 127 bytes, and one with a NUL: each is kept whole.
        {'M', {"Z:\\p\\" + std::string(300, 'x'), std::string("Z:\\st\0b", 7)}},
        {'K', {std::string(20000, 'd')}},
    };
    std::string text;
    for (const Record& record : records)
        text += core::Journal::line(record.type, record.fields());
    // A raw CR must not reach the text, and a tab or LF inside a field would be taken for a
    // separator. The percent sign is escaped as well, or a name that really holds "%09" would read
    // back with a tab.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_NE(text.find("a%09b%25c%0D%0Ad"), std::string::npos) << text;
    std::vector<Record> read;
    const core::Journal::Damage damage = core::Journal::parse(text, read);
    EXPECT_FALSE(damage.damaged()) << damage.what;
    // Asserted, not expected: the loop below indexes both lists by the same number.
    ASSERT_EQ(read.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(read[i].type, records[i].type);
        EXPECT_EQ(read[i].fields(), records[i].fields());
    }
}

// A record's fields as it was made: none is not one empty field, and a field it lacks reads
// empty.
TEST(JournalFormat, ARecordKeepsItsFieldsApart) {
    // One record, the fields it must give back and the exact line it must become.
    struct Case {
        Record record;
        std::vector<std::string> fields;
        const char* line;
    };
    // The tab stands before each field, so the count of tabs is the count of fields: "G" alone has
    // none, "G" and a tab has one that is empty.
    const Case cases[] = {
        {{'G', {}}, {}, "G\n"},
        {{'G', {""}}, {""}, "G\t\n"},
        {{'N', {"", ""}}, {"", ""}, "N\t\t\n"},
        {{'N', {"Z:\\a", "Z:\\s\ta"}}, {"Z:\\a", "Z:\\s\ta"}, "N\tZ:\\a\tZ:\\s%09a\n"},
        {{'D', std::vector<std::string>{"id", "Z:\\a", ""}},
         {"id", "Z:\\a", ""},
         "D\tid\tZ:\\a\t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.record.fieldCount(), c.fields.size());
        EXPECT_EQ(c.record.fields(), c.fields);
        for (std::size_t i = 0; i < c.fields.size(); ++i)
            EXPECT_EQ(c.record.field(i), c.fields[i]);
        // The index one past the last field is allowed and gives an empty string.
        EXPECT_EQ(c.record.field(c.fields.size()), "");
        EXPECT_EQ(core::Journal::line(c.record), c.line);
        // The line made from a type and a list of fields must match the one made from the record
        // itself.
        EXPECT_EQ(core::Journal::line(c.record.type, c.fields), c.line);
    }
}

// A copy shares its original's fields: each reads them whole after the other is gone, and an
// assignment lets go of what the record held.
TEST(JournalFormat, ACopyOfARecordOutlivesItsOriginal) {
    const std::string path = "Z:\\opt\\tool\\" + std::string(200, 'p');
    std::vector<Record> copies;
    {
        std::vector<Record> records = {{'N', {path, "Z:\\st\\a"}}, {'K', {"Z:\\opt\\d"}}};
        // The copies are made here and read after the block has destroyed the records they came
        // from.
        copies = records;
        Record assigned = {'G', {"apply"}};
        // The record already holds a field, so this assignment has something to let go of.
        assigned = records[0];
        EXPECT_EQ(assigned.fields(), (std::vector<std::string>{path, "Z:\\st\\a"}));
        Record moved = std::move(records[1]);
        EXPECT_EQ(moved.field(0), "Z:\\opt\\d");
        // A record that was moved from can be given a value again.
        records[1] = moved;
        // Through the reference the record is assigned to itself: if it let go of its fields
        // before taking them over, the path would be lost.
        const Record& same = records[0];
        records[0] = same;
        EXPECT_EQ(records[0].field(0), path);
    }
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].type, 'N');
    EXPECT_EQ(core::Journal::line(copies[0]), "N\t" + path + "\tZ:\\st\\a\n");
    EXPECT_EQ(copies[1].fields(), std::vector<std::string>{"Z:\\opt\\d"});
}

// The update journal's removals: a deleted file's backup field is empty, and still a field.
TEST(JournalFormat, TheRemovalsReadBackWithAnEmptyBackup) {
    // The last line is written by hand with two fields where D needs three. It ends in LF, so it
    // counts as damage and not as a cut write.
    const std::string text =
        core::Journal::line('T', {"update"}) +
        core::Journal::line('D', {"0000fe00-00000000000000c3", "Z:\\opt\\tool\\old.so", ""}) +
        core::Journal::line('E', {"0000fe00-00000000000000c4", "Z:\\opt\\tool\\doc"}) +
        "D\t0000fe00-00000000000000c5\tZ:\\x\n";
    std::vector<Record> read;
    const core::Journal::Damage damage = core::Journal::parse(text, read);
    EXPECT_EQ(damage.line, 4u);
    EXPECT_EQ(damage.what, "a record without its fields");
    // The three records before the damaged line are still handed over.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[1].type, 'D');
    EXPECT_EQ(read[1].fields(),
              (std::vector<std::string>{"0000fe00-00000000000000c3", "Z:\\opt\\tool\\old.so", ""}));
    EXPECT_EQ(read[2].fieldCount(), 2u);
}

// A journal text, the number of its damaged line counted from 1, and the message expected for it.
struct Broken {
    const char* text;
    std::size_t line;
    const char* what;
};

TEST(JournalFormat, WhatDoesNotReadIsDamageWithItsLine) {
    const Broken cases[] = {
        {"T\tapply\nG\n", 2, "a record without its fields"},
        {"T\tapply\nG\t%zz\n", 2, "a bad escape"},
        {"T\tapply\nG\tcommit%4\n", 2, "a bad escape"},
        {"T\tapply\nQ\tx\n", 2, "an unknown record type"},
        {"T\tapply\nNx\ty\n", 2, "no tab after the record type"},
        {"R\tid\tpath\tsource\n", 1, "no header: the first record is not the journal's kind"},
        {"T\tapply\nV\t3\n", 2, "a journal of version 3, which this version cannot read"},
        {"T\tapply\nV\t%1B[2J\n", 2,
         "a journal of an unknown version, which this version cannot read"},
        {"T\tapply\n\nR\tonly-an-identity\n", 3, "a record without its fields"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Record> records;
        const core::Journal::Damage damage = core::Journal::parse(c.text, records);
        EXPECT_EQ(damage.line, c.line);
        EXPECT_EQ(damage.what, c.what);
    }
}

// The last line has one field, which would be damage for an R record if a LF followed. Without the
// LF the line is dropped, and the two records before it stand.
TEST(JournalFormat, ACutLastLineIsAWriteThatDidNotFinish) {
    std::vector<Record> records;
    const core::Journal::Damage damage =
        core::Journal::parse("T\tapply\nK\tZ:\\t\\d\nR\t0000fe00-00", records);
    EXPECT_FALSE(damage.damaged());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].type, 'K');
    EXPECT_EQ(records[1].fields(), std::vector<std::string>{"Z:\\t\\d"});
}

} // namespace
