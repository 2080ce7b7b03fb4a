/* The store's path tables (source/PathTable.h): the order and the contents of a
   std::set<std::string> whatever the order the paths come in, one value a path with the
   values of a path put twice merged in the order they came, and walks that forget what they
   have handled as they go. */
#include "../source/PathTable.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

/* A value that remembers what was merged into it, in order. */
struct Trail {
    std::string seen;
    void merge(const Trail& later) { seen += later.seen; }
};

std::vector<std::string> walk(const PathTable<Trail>& table) {
    std::vector<std::string> out;
    for (auto it = table.begin(); it != table.end(); ++it)
        out.push_back(*it + "=" + it.value().seen);
    return out;
}

TEST(PathTable, HoldsWhatASetHoldsInItsOrderWhateverTheOrderOfThePuts) {
    // Prefixes of one another, bytes above 0x7F (a set orders them as unsigned), separators,
    // an empty path, and each put more than once.
    std::vector<std::string> paths = {"",         "\\a",       "\\a\\b",       "\\a\\b\\c",
                                      "\\ab",     "\\a b",     "\\A",          "\\\xE9t\xE9",
                                      "\\\xFF",   "\\z\\\x80", "Z:\\t\\x.txt", "Z:\\t\\x.txt.BAK",
                                      "\\d\\e\\f"};
    for (int i = 0; i < 300; ++i)
        paths.push_back("\\d" + std::to_string(i % 37) + "\\f" + std::to_string(i));
    std::mt19937 random(26);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> puts = paths;
        puts.insert(puts.end(), paths.begin(), paths.begin() + 40);
        std::shuffle(puts.begin(), puts.end(), random);
        if (round == 0)
            std::sort(puts.begin(), puts.end()); // the walk's order: every put appends
        PathList list;
        std::set<std::string> set;
        for (std::size_t i = 0; i < puts.size(); ++i) {
            ASSERT_TRUE(list.put(puts[i], NoValue()));
            set.insert(puts[i]);
            if (i % 50 == 0) { // a look-up between puts sorts in what came out of order
                EXPECT_EQ(list.count(puts[i / 2]), set.count(puts[i / 2]));
            }
        }
        EXPECT_EQ(list.size(), set.size());
        std::vector<std::string> walked;
        for (const std::string& path : list)
            walked.push_back(path);
        EXPECT_EQ(walked, std::vector<std::string>(set.begin(), set.end()));
        for (const std::string& path : paths)
            EXPECT_EQ(list.count(path), 1u) << path;
        for (const char* absent : {"\\a\\", "\\d1\\f2", "Z:\\t\\x.tx", "\\ac"})
            EXPECT_EQ(list.count(absent), 0u) << absent;
    }
}

TEST(PathTable, APathPutTwiceKeepsOneValueMergedInTheOrderOfThePuts) {
    PathTable<Trail> table;
    table.put("\\b", {"1"});
    table.put("\\b", {"2"}); // at once: it is the last
    table.put("\\c", {"3"});
    table.put("\\a", {"4"}); // out of order, new: sorted in later
    table.put("\\b", {"5"}); // out of order, present: merged now
    table.put("\\a", {"6"}); // out of order again, before the sort
    EXPECT_EQ(walk(table), (std::vector<std::string>{"\\a=46", "\\b=125", "\\c=3"}));
    ASSERT_NE(table.find("\\b"), nullptr);
    EXPECT_EQ(table.find("\\b")->seen, "125");
    EXPECT_EQ(table.find("\\d"), nullptr);
}

TEST(PathTable, AWalkForgetsWhatItHandledAsItGoes) {
    PathTable<Trail> table;
    for (const char* path : {"\\c", "\\a", "\\e", "\\b", "\\d"})
        table.put(path, {path});
    std::vector<std::string> handled;
    for (auto it = table.begin(); it != table.end(); ++it) {
        handled.push_back(*it);
        if (*it != "\\c") {
            EXPECT_TRUE(table.forget(*it));
        }
    }
    EXPECT_EQ(handled, (std::vector<std::string>{"\\a", "\\b", "\\c", "\\d", "\\e"}));
    EXPECT_EQ(walk(table), (std::vector<std::string>{"\\c=\\c"}));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_FALSE(table.forget("\\a")) << "forgotten already";
    // Forgotten and put again: a new entry, not the old one merged.
    table.put("\\b", {"new"});
    EXPECT_EQ(walk(table), (std::vector<std::string>{"\\b=new", "\\c=\\c"}));
    EXPECT_TRUE(table.forget("\\b"));
    EXPECT_TRUE(table.forget("\\c"));
    EXPECT_TRUE(table.empty());
    // Once everything is forgotten, a put starts a new table.
    table.put("\\z", {"z"});
    EXPECT_EQ(walk(table), (std::vector<std::string>{"\\z=z"}));
}

TEST(PathTable, APathLongerThanAnyTheSystemTakesIsRefused) {
    PathList list;
    EXPECT_TRUE(list.put(std::string(PathList::kLongest, 'x'), NoValue()));
    EXPECT_FALSE(list.put(std::string(PathList::kLongest + 1, 'y'), NoValue()));
    EXPECT_EQ(list.size(), 1u);
}

} // namespace
