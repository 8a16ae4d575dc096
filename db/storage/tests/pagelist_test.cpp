// The sorted page list: page order, errors and use order; the hashed list against a model.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "db/base/tests/support/native_code.h"
#include "db/storage/pagelist.h"
#include "db/storage/pages.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;
using zdbtest::codeOf;
using zdbtest::messageOf;

namespace {

constexpr int32_t PageSize = 256;

} // namespace

TEST(SortedPageList, OrderErrorsAndUseOrder) {
    zdbtest::MemoryPageStore store(PageSize);
    TZDBPageManager pm(PageSize, 40, &store);
    TZDBPage p5(&pm), p1(&pm), p9(&pm), dup(&pm);
    p5.PageNo = 5;
    p1.PageNo = 1;
    p9.PageNo = 9;
    dup.PageNo = 5;
    TZDBSortedPageList list(true);
    EXPECT_EQ(codeOf([&] { list.Delete(1); }), 20165);
    list.Add(&p5);
    list.Add(&p1);
    list.Add(&p9);
    EXPECT_EQ(codeOf([&] { list.Add(&dup); }), 20084);
    EXPECT_EQ(list.Items(0), &p1);
    EXPECT_EQ(list.Items(2), &p9);
    EXPECT_EQ(list.IndexOf(9), 2);
    EXPECT_EQ(list.Find(4), nullptr);
    EXPECT_EQ(p1.OwnerList, &list);

    EXPECT_EQ(list.FindLeastRecentlyUsed(), &p5);
    list.Touch(&p5);
    EXPECT_EQ(list.FindLeastRecentlyUsed(), &p1);
    EXPECT_EQ(TZDBSortedPageList::FindNewer(&p1), &p9);
    EXPECT_EQ(codeOf([&] { list.Touch(&dup); }), 20167);
    EXPECT_EQ(messageOf([&] { list.Delete(4); }),
              "TSortedPageList.Delete - element not found, key = 4, itemCount = 3 - Native error: 20166");
    list.Delete(1);
    EXPECT_EQ(p1.OwnerList, nullptr);
    EXPECT_EQ(list.FindLeastRecentlyUsed(), &p9);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.FindLeastRecentlyUsed(), nullptr);
}

// A hashed list against a model through thousands of adds and deletes, page numbers chosen
// so that many share their first slot: every page is found, every absent number is not,
// and positions stay those of Items.
TEST(SortedPageList, HashedListFindsExactlyItsPages) {
    zdbtest::MemoryPageStore store(PageSize);
    TZDBPageManager pm(PageSize, 40, &store);
    std::vector<std::unique_ptr<TZDBPage>> pages;
    for (int32_t n = 0; n < 600; ++n) {
        pages.push_back(std::make_unique<TZDBPage>(&pm));
        pages.back()->PageNo = n % 2 ? n * 1024 : n; // clustered and spread numbers
    }
    TZDBSortedPageList list(true, true);
    std::set<size_t> in;
    std::mt19937 random(7);
    auto check = [&] {
        ASSERT_EQ(size_t(list.Count()), in.size());
        for (size_t i = 0; i < pages.size(); ++i) {
            TZDBPage* found = list.Find(pages[i]->PageNo);
            ASSERT_EQ(found, in.count(i) ? pages[i].get() : nullptr) << pages[i]->PageNo;
            if (found) {
                ASSERT_EQ(list.Items(list.IndexOf(pages[i]->PageNo)), found);
            }
        }
    };
    for (int step = 0; step < 4000; ++step) {
        const size_t i = random() % pages.size();
        if (in.count(i)) {
            list.Delete(pages[i]->PageNo);
            in.erase(i);
        } else {
            list.Add(pages[i].get());
            in.insert(i);
        }
        if (step % 500 == 0) check();
    }
    check();
    // The first entries go at once; the rest keep their places.
    const int first = list.Count() / 3;
    for (int k = 0; k < first; ++k)
        for (size_t i = 0; i < pages.size(); ++i)
            if (list.Items(k) == pages[i].get()) in.erase(i);
    list.DeleteFirst(first);
    check();
    list.Clear();
    in.clear();
    check();
}
