/* The text of the status line: entries done of the total, the rate and the time left while
   entries are being done, and once all are done only the time the step's end takes. */
#include <gtest/gtest.h>

#include "StatusLine.h"

namespace {

TEST(StatusLineText, SaysTheRateUntilEveryEntryIsDoneThenThatTheStepIsFinishing) {
    struct Case {
        std::size_t done, total;
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, 40000, 0.6, "corvane: apply: 0 of 40000 entries, 0.6 s"},
        {1200, 40000, 0.6, "corvane: apply: 1200 of 40000 entries, 2000/s, 19 s left"},
        {1, 1, 0.7, "corvane: apply: 1 of 1 entry, finishing, 0.7 s"},
        // The commit's flush and check after its last entry: no rate that falls.
        {6721, 6721, 2.25, "corvane: apply: 6721 of 6721 entries, finishing, 2.2 s"},
        {0, 0, 1.0, "corvane: apply: 0 of 0 entries, 1.0 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(corvane_host::StatusLine::text("corvane: apply", c.done, c.total, c.seconds),
                  c.text);
}

} // namespace
