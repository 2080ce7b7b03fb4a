// A commit deletes the only other copy of every replaced file: it does so only once the new
// file is on disk.
#include "test_update_support.h"

#include <unistd.h>

TEST_F(UpdateTest, CommitKeepsTheBackupOfAFileItCannotMakeDurable) {
    start(true);
    writeAt("installed/a.txt", "old a");
    writeAt("installed/b.txt", "old b");
    writeAt("staging/a.txt", "new a");
    writeAt("staging/b.txt", "new b");
    writeRef("staging.ref", {"\\a.txt", "\\b.txt"});
    ASSERT_EQ(api.applyCopyMaj(winPath("installed").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    // The new a.txt is lost before the commit: its backup is now its only copy.
    ASSERT_EQ(unlink(path("installed/a.txt").c_str()), 0);
    mark();
    EXPECT_EQ(api.majApplied(winPath("installed").c_str(), winPath("staging.ref").c_str(),
                             winPath("staging").c_str()),
              0);
    const std::string newA = winPath("installed") + "\\a.txt";
    const Records warnings = only(newRecords(), "WARN");
    EXPECT_EQ(warnings,
              (Records{Warn(tv("\tmajApplied : new file not on disk, backup kept ", newA) +
                            "  - GetLastError : 2")}));
    EXPECT_EQ(readFile(path("installed/a.txt.BAK")), "old a");
    EXPECT_FALSE(exists(path("installed/b.txt.BAK")));
    EXPECT_EQ(readFile(path("installed/b.txt")), "new b");
    EXPECT_FALSE(exists(path("staging")));
}
