// What a store knows of URLs rows: found by link and by the text it was met under, kept while
// the table's change counter stands where the store last looked, forgotten when it moved.
#include <gtest/gtest.h>

#include <string>

#include "engine/knownurls.h"

using namespace ot;

namespace {

// A link learnt is found with its stored text and ResultType; a link not learnt is not. A
// text is found only when it was stored as it was met (a cut or changed one is looked up
// again); a row learnt again keeps its text and takes the new ResultType.
TEST(KnownURLs, FindsWhatItLearntAndNothingElse) {
    TKnownURLs known;
    const std::string met = "http://h/a.htm", cut = "http://h/very-long-name.htm";
    known.Learn(7, met, 1, &met);
    known.Learn(8, "http://h/very-long", 2, &cut);
    known.Learn(9, "http://h/c.htm", 3);
    ASSERT_NE(known.Find(7), nullptr);
    EXPECT_EQ(known.Find(7)->Text, met);
    EXPECT_EQ(known.Find(7)->ResultType, 1);
    EXPECT_EQ(known.Find(10), nullptr);
    ASSERT_NE(known.LinkOf(met), nullptr);
    EXPECT_EQ(*known.LinkOf(met), 7);
    for (const char* text :
         {"http://h/very-long-name.htm", "http://h/very-long", "http://h/c.htm", "http://h/x"})
        EXPECT_EQ(known.LinkOf(text), nullptr) << text;

    known.Learn(7, "other text", 4);
    EXPECT_EQ(known.Find(7)->Text, met);
    EXPECT_EQ(known.Find(7)->ResultType, 4);
    known.SetResultType(9, 5);
    known.SetResultType(10, 5); // not known: nothing to set
    EXPECT_EQ(known.Find(9)->ResultType, 5);
    EXPECT_EQ(known.Find(10), nullptr);
}

// Holds: nothing is known of a table that is not the session's alone; a counter that moved
// forgets all and asks whether every row was learnt again; one that stands (or moved only by
// the store's own write, Saw) keeps it. Reset forgets the counter too.
TEST(KnownURLs, HoldsWhileTheChangeCounterStands) {
    TKnownURLs known;
    int asked = 0;
    const auto learnAll = [&] {
        ++asked;
        known.Learn(1, "http://h/", 0);
        return true;
    };
    EXPECT_FALSE(known.Holds(-1, learnAll));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(known.Holds(5, learnAll));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(known.AllKnown());
    known.Learn(2, "http://h/b", 0);
    EXPECT_TRUE(known.Holds(5, learnAll));
    EXPECT_EQ(asked, 1) << "the counter stood";
    EXPECT_NE(known.Find(2), nullptr);
    known.Saw(6);
    EXPECT_TRUE(known.Holds(6, learnAll));
    EXPECT_EQ(asked, 1) << "moved by the store's own write";
    EXPECT_NE(known.Find(2), nullptr);
    known.NotAllKnown();
    EXPECT_FALSE(known.AllKnown());

    EXPECT_TRUE(known.Holds(8, [] { return false; })) << "another writer moved it";
    EXPECT_EQ(known.Find(2), nullptr);
    EXPECT_EQ(known.Find(1), nullptr);
    EXPECT_FALSE(known.AllKnown());
    known.Learn(3, "http://h/c", 0);
    EXPECT_FALSE(known.Holds(-1, learnAll));
    EXPECT_EQ(known.Find(3), nullptr) << "a table not the session's alone";

    EXPECT_TRUE(known.Holds(8, learnAll));
    known.Reset();
    EXPECT_EQ(known.Find(1), nullptr);
    EXPECT_TRUE(known.Holds(8, learnAll));
    EXPECT_EQ(asked, 3) << "after Reset the same counter learns afresh";
}

// Whole rows: the last kept of a link is found, a dropped one not; beyond their bound the
// rows kept are forgotten, the last one kept all the same.
TEST(KnownURLs, KeepsWholeRowsWithinABound) {
    TKnownURLs known;
    URLRecord row;
    row.ResultType = 2;
    EXPECT_EQ(known.KeepRow(4, row).ResultType, 2);
    row.ResultType = 3;
    known.KeepRow(4, row);
    ASSERT_NE(known.Row(4), nullptr);
    EXPECT_EQ(known.Row(4)->ResultType, 3);
    known.DropRow(4);
    EXPECT_EQ(known.Row(4), nullptr);
    EXPECT_EQ(known.Row(5), nullptr);

    constexpr int32_t kMany = 5000;
    int32_t kept = 0;
    for (int32_t link = 1; link <= kMany; ++link)
        known.KeepRow(link, row);
    for (int32_t link = 1; link <= kMany; ++link)
        kept += known.Row(link) != nullptr;
    EXPECT_LT(kept, kMany);
    EXPECT_NE(known.Row(kMany), nullptr);
    known.Forget();
    EXPECT_EQ(known.Row(kMany), nullptr);
}

} // namespace
