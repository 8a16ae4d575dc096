// The page-image cache: each group drops the image kept longest ago when full, a page once
// rewritten stays in the larger group, keeping a page again makes it the newest, forgotten
// images make room without evicting others, and checked builds check its lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "db/storage/storedimages.h"

using namespace zdb;

namespace {

constexpr size_t Bytes = 32;
constexpr int32_t CacheLimit = 1024; // the larger group holds 128

std::vector<uint8_t> imageOf(int32_t pageNo, uint8_t round = 0) {
    return std::vector<uint8_t>(Bytes, uint8_t(pageNo * 7 + round));
}

void keep(TZDBStoredImages& images, int32_t pageNo, bool rewritten, uint8_t round = 0) {
    const std::vector<uint8_t> image = imageOf(pageNo, round);
    images.Keep(pageNo, image.data(), Bytes, rewritten, CacheLimit);
}

// The pages of First..Last (inclusive) whose images are kept.
std::vector<int32_t> keptOf(const TZDBStoredImages& images, int32_t first, int32_t last) {
    std::vector<int32_t> kept;
    for (int32_t p = first; p <= last; ++p)
        if (images.Find(p)) kept.push_back(p);
    return kept;
}

std::vector<int32_t> range(int32_t first, int32_t last) {
    std::vector<int32_t> r;
    for (int32_t p = first; p <= last; ++p)
        r.push_back(p);
    return r;
}

} // namespace

TEST(StoredImages, GroupLimitsFollowTheCache) {
    EXPECT_EQ(TZDBStoredImages::MaxImages(false, 100000), 64u);
    EXPECT_EQ(TZDBStoredImages::MaxImages(true, 100), 64u);
    EXPECT_EQ(TZDBStoredImages::MaxImages(true, 1024), 128u);
    EXPECT_EQ(TZDBStoredImages::MaxImages(true, -5), 64u);
}

TEST(StoredImages, EachGroupDropsItsOldestImageWhenFull) {
    TZDBStoredImages images;
    EXPECT_TRUE(images.Empty());
    for (int32_t p = 0; p < 65; ++p)
        keep(images, p, false);
    for (int32_t p = 1000; p < 1129; ++p)
        keep(images, p, true);
    EXPECT_EQ(keptOf(images, 0, 64), range(1, 64));
    EXPECT_EQ(keptOf(images, 1000, 1128), range(1001, 1128));
    const std::vector<uint8_t> expected = imageOf(64);
    EXPECT_EQ(std::vector<uint8_t>(images.Find(64), images.Find(64) + Bytes), expected);

    // Kept again, a page is the group's newest (and holds the new bytes): the next one pushed
    // out is the oldest other page.
    keep(images, 1, false, 9);
    keep(images, 65, false);
    EXPECT_EQ(keptOf(images, 0, 65), [] {
        auto r = range(3, 65);
        r.insert(r.begin(), 1);
        return r;
    }());
    EXPECT_EQ(images.Find(1)[0], imageOf(1, 9)[0]);
}

TEST(StoredImages, ARewrittenPageStaysInTheLargerGroup) {
    TZDBStoredImages images;
    keep(images, 7, true);
    keep(images, 7, false, 1); // written over once: not a new page again
    for (int32_t p = 100; p < 164 + 10; ++p)
        keep(images, p, false);
    ASSERT_NE(images.Find(7), nullptr);
    EXPECT_EQ(images.Find(7)[0], imageOf(7, 1)[0]);
    // A new page that is later rewritten moves to the larger group and leaves room behind.
    TZDBStoredImages moved;
    for (int32_t p = 0; p < 64; ++p)
        keep(moved, p, false);
    keep(moved, 0, true);
    keep(moved, 64, false);
    EXPECT_EQ(keptOf(moved, 0, 64), range(0, 64));
}

TEST(StoredImages, ForgottenImagesMakeRoomWithoutEvictingOthers) {
    TZDBStoredImages images;
    for (int32_t p = 0; p < 64; ++p)
        keep(images, p, false);
    images.ForgetPages(10, 19);
    for (int32_t p = 100; p < 110; ++p)
        keep(images, p, false);
    std::vector<int32_t> expected = range(0, 9);
    for (int32_t p = 20; p < 64; ++p)
        expected.push_back(p);
    EXPECT_EQ(keptOf(images, 0, 63), expected);
    EXPECT_EQ(keptOf(images, 100, 109), range(100, 109));
    // Stale order entries of forgotten pages, kept again and again, never push anything out.
    for (int round = 0; round < 300; ++round) {
        images.ForgetPages(100, 100);
        keep(images, 100, false, uint8_t(round));
    }
    EXPECT_EQ(keptOf(images, 0, 63), expected);

    images.ForgetFrom(30);
    EXPECT_EQ(keptOf(images, 0, 200),
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}));
    images.Clear();
    EXPECT_TRUE(images.Empty());
    EXPECT_EQ(images.Find(0), nullptr);
    for (int32_t p = 0; p < 64; ++p)
        keep(images, p, false);
    EXPECT_EQ(keptOf(images, 0, 63), range(0, 63));
}

// The cache is its manager's and runs under the lock the manager's callers hold, wherever the
// manager keeps it: none before the database sets it, and then a use by a thread that does not
// hold it stops a checked build.
TEST(StoredImagesDeathTest, UsesWithoutTheManagersLockStopACheckedBuild) {
    if (!ChecksEnabled) GTEST_SKIP() << "checks are compiled out";
    const TZDBOwnedMutex* guard = nullptr;
    TZDBStoredImages images(&guard);
    keep(images, 1, false);
    TZDBOwnedMutex lock;
    guard = &lock;
    const char* unheld = "check failed: ::zdb::HeldOrNone\\(heldLock\\(\\)\\)";
    EXPECT_DEATH(keep(images, 2, false), unheld);
    EXPECT_DEATH(images.Find(1), unheld);
    EXPECT_DEATH(images.ForgetPages(0, 3), unheld);
    EXPECT_DEATH(images.Empty(), unheld);
    std::lock_guard<TZDBOwnedMutex> held(lock);
    keep(images, 2, false);
    EXPECT_EQ(keptOf(images, 0, 3), std::vector<int32_t>({1, 2}));
}
