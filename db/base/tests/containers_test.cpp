#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "db/base/containers.h"
#include "db/base/errors.h"
#include "db/base/tests/support/native_code.h"
#include "db/base/streams.h"

using namespace zdb;

namespace {

using zdbtest::codeOf;
using zdbtest::messageOf;

TEST(IntegerArrayTest, CapacityStepsAndItems) {
    TZDBIntegerArray a(0, 100, 1);
    std::vector<int> caps;
    for (int v : {1, 2, 3}) {
        a.Append(v);
        caps.push_back(a.Capacity());
    }
    EXPECT_EQ(caps, (std::vector<int>{2, 2, 6}));
    for (int v = 4; v <= 20; ++v)
        a.Append(v);
    EXPECT_EQ(a.Count(), 20);
    EXPECT_EQ(a.Capacity(), 30); // steps 2, 4, 8, 16: 2, 6, 14, 30
    EXPECT_TRUE(a.Contains(20));
    EXPECT_FALSE(a.Contains(21));
    a.Delete(0);
    EXPECT_EQ(a[0], 2);
    EXPECT_EQ(a.Count(), 19);
    EXPECT_EQ(a.Capacity(), 19); // 22 - 19 exceeds the shrink step 1: cut to the count
    EXPECT_FALSE(a.Contains(1));
    EXPECT_EQ(codeOf([&] { a.Delete(19); }), 10413);
    EXPECT_EQ(codeOf([&] { a.Delete(-1); }), 10413);
    a.SetSize(0);
    EXPECT_EQ(a.Capacity(), 0);
    TZDBIntegerArray b(5, 10, 4);
    EXPECT_EQ(b.Count(), 5);
    EXPECT_EQ(b.Capacity(), 8); // 0 + 8 > 5
    EXPECT_EQ(b[4], 0);
}

TEST(BlockHeadersArrayTest, AppendFindAndStoredForm) {
    TZDBCompressedStreamBlockHeadersArray a;
    EXPECT_EQ(a.FindBlock(100), 0);
    for (int i = 0; i < 25; ++i)
        a.AppendHeader({uint32_t(i), 1000, 7, int64_t(i) + 20}, 100 + 50 * i);
    EXPECT_EQ(a.Count(), 25);
    EXPECT_EQ(a.Capacity(), 60); // 0 -> 20 -> 60 (steps 20, 40)
    struct Case {
        int64_t pos, block;
    } cases[] = {{0, 0},   {99, 0},    {100, 0},   {149, 0},   {150, 1},
                 {151, 1}, {1299, 23}, {1300, 24}, {99999, 24}};
    for (const Case& c : cases)
        EXPECT_EQ(a.FindBlock(c.pos), c.block) << c.pos;
    EXPECT_EQ(a.Header(3).CompressedSize, 3u);

    TZDBCompressedBlockHeader h{0x01020304, 0x0A0B0C0D, 0xDEADBEEF, 0x1122334455667788LL};
    unsigned char raw[20];
    h.Encode(raw);
    const unsigned char want[20] = {4,    3,    2,    1,    0x0D, 0x0C, 0x0B, 0x0A, 0xEF, 0xBE,
                                    0xAD, 0xDE, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(raw, want, 20), 0);
    EXPECT_EQ(TZDBCompressedBlockHeader::Decode(raw), h);
}

// A forward search over long empty stretches (sparse search results) finds each set bit.
TEST(BitsArrayTest, ForwardSearchCrossesLongEmptyRuns) {
    TZDBBitsArray b;
    b.SetSize(1001);
    const std::vector<int32_t> set = {0, 8, 63, 64, 71, 72, 135, 520, 999, 1000};
    for (int32_t bit : set)
        b.SetBit(bit, true);
    std::vector<int32_t> found;
    int32_t n = -1;
    for (bool more = b.FindNext(true, true, n, 0); more; more = b.FindNext(false, true, n, n))
        found.push_back(n);
    EXPECT_EQ(found, set);
    b.SetBit(1000, false);
    EXPECT_FALSE(b.FindNext(false, true, n, 999));
}

TEST(BitsArrayTest, RankSelectAndFind) {
    TZDBBitsArray b;
    b.SetSize(10);
    b.SetBit(2, true);
    b.SetBit(7, true);
    b.SetBit(7, true); // already set: count unchanged
    EXPECT_EQ(b.SetCount(), 2);
    EXPECT_EQ(b.GetBitNoBySetBitNo(1), 7);
    EXPECT_EQ(b.GetSetBitNoByBitNo(5), 0);
    EXPECT_EQ(b.GetSetBitNoByBitNo(1), -1);
    int32_t n = -1;
    EXPECT_TRUE(b.FindNext(false, true, n, 2));
    EXPECT_EQ(n, 7);
    EXPECT_FALSE(b.FindNext(false, true, n, 7));
    EXPECT_TRUE(b.FindNext(false, false, n, 7));
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(b.FindNext(true, false, n, 0));
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(b.FindNext(true, true, n, 99));
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(b.FindFirst(false, n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(b.FindFirst(true, n));
    EXPECT_EQ(n, 2);
    for (auto f : std::vector<std::function<void()>>{[&] { b.GetBit(10); }, [&] { b.GetBit(-1); }})
        EXPECT_EQ(codeOf(f), 10394);
    EXPECT_EQ(codeOf([&] { b.SetBit(10, true); }), 10395);
    EXPECT_EQ(codeOf([&] { b.SetBit(-8, true); }), 10395);
    EXPECT_EQ(codeOf([&] { b.GetBitNoBySetBitNo(2); }), 10428);
    EXPECT_EQ(codeOf([&] { b.GetBitNoBySetBitNo(-1); }), 10428);
    EXPECT_EQ(codeOf([&] { b.GetSetBitNoByBitNo(10); }), 10429);
    try {
        b.GetBit(12);
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.Message, "Invalid bit no = 12, number of bits = 10 - Native error: 10394");
    }
}

TEST(BitsArrayTest, PaddingBitsNeverReadAsSet) {
    TZDBBitsArray b;
    b.SetSize(13);
    b.SetAll();
    EXPECT_EQ(b.SetCount(), 13);
    EXPECT_EQ(b.Buffer()[1], 0x1F); // bits 13..15 of the last byte stay clear
    EXPECT_EQ(b.GetBitNoBySetBitNo(12), 12);
    b.SetBit(0, false);
    b.SetSize(24); // grown after SetAll: the new bits are clear
    EXPECT_EQ(b.SetCount(), 12);
    EXPECT_EQ(b.GetBitNoBySetBitNo(11), 12);
    int32_t n;
    EXPECT_FALSE(b.FindNext(false, true, n, 12));
    EXPECT_TRUE(b.FindFirst(false, n));
    EXPECT_EQ(n, 0);
    b.SetSize(5); // shrink inside a byte, then grow again
    EXPECT_EQ(b.SetCount(), 4);
    b.SetSize(9);
    EXPECT_EQ(b.SetCount(), 4);
    for (int i = 5; i < 9; ++i)
        EXPECT_FALSE(b.GetBit(i)) << i;
    EXPECT_EQ(b.GetSetBitNoByBitNo(8), 3);
    b.SetSize(0);
    EXPECT_EQ(b.Buffer(), nullptr);
    EXPECT_EQ(b.SetCount(), 0);
}

TEST(BitsArrayTest, AgreesWithASimpleModel) {
    std::mt19937 gen(12345);
    TZDBBitsArray b;
    std::vector<bool> model;
    for (int step = 0; step < 3000; ++step) {
        int op = int(gen() % 10);
        if (op == 0) {
            int size = int(gen() % 200); // several 64-bit words
            b.SetSize(size);
            model.resize(size_t(size), false);
        } else if (op == 1 && !model.empty()) {
            b.SetAll();
            model.assign(model.size(), true);
        } else if (!model.empty()) {
            int bit = int(gen() % model.size());
            bool v = gen() % 2;
            b.SetBit(bit, v);
            model[size_t(bit)] = v;
        }
        int32_t count = 0;
        for (bool x : model)
            count += x;
        ASSERT_EQ(b.SetCount(), count);
        ASSERT_EQ(b.Bits(), int32_t(model.size()));
        int32_t rank = -1;
        for (int32_t i = 0; i < int32_t(model.size()); ++i) {
            ASSERT_EQ(b.GetBit(i), model[size_t(i)]);
            if (model[size_t(i)]) {
                ++rank;
                ASSERT_EQ(b.GetBitNoBySetBitNo(rank), i);
            }
            ASSERT_EQ(b.GetSetBitNoByBitNo(i), rank);
        }
        int32_t start = model.empty() ? 0 : int32_t(gen() % model.size());
        int32_t want = -1;
        for (int32_t i = start + 1; i < int32_t(model.size()); ++i)
            if (model[size_t(i)]) {
                want = i;
                break;
            }
        int32_t got = -1;
        ASSERT_EQ(b.FindNext(false, true, got, start), want >= 0);
        if (want >= 0) {
            ASSERT_EQ(got, want);
        }
    }
}

TEST(BitsArrayTest, StreamForm) {
    TZDBMemoryStream s;
    TZDBBitsArray empty;
    empty.SaveToStream(s);
    EXPECT_EQ(s.Size(), 8);

    TZDBBitsArray b;
    b.SetSize(20);
    b.SetBit(0, true);
    b.SetBit(19, true);
    TZDBMemoryStream t;
    b.SaveToStream(t);
    ASSERT_EQ(t.Size(), 11);
    const unsigned char want[11] = {20, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x00, 0x08};
    EXPECT_EQ(std::memcmp(t.Memory(), want, 11), 0);

    // a wrong stored count and set padding bits are corrected on loading
    auto* raw = static_cast<unsigned char*>(t.Memory());
    raw[4] = 9;
    raw[10] = 0xF8;
    t.SetPosition(0);
    TZDBBitsArray c;
    c.LoadFromStream(t);
    EXPECT_EQ(c.Bits(), 20);
    EXPECT_EQ(c.SetCount(), 2);
    EXPECT_EQ(c.GetBitNoBySetBitNo(1), 19);

    raw[3] = 0x80; // negative size
    t.SetPosition(0);
    EXPECT_EQ(codeOf([&] { c.LoadFromStream(t); }), 10401);
    TZDBMemoryStream shortStream;
    shortStream.Write(want, 9);
    shortStream.SetPosition(0);
    EXPECT_EQ(codeOf([&] { c.LoadFromStream(shortStream); }), 10402);
    shortStream.SetPosition(5);
    EXPECT_EQ(codeOf([&] { c.LoadFromStream(shortStream); }), 10426);
    shortStream.SetPosition(7);
    EXPECT_EQ(codeOf([&] { c.LoadFromStream(shortStream); }), 10401);
}

TEST(RawBitsTest, LeastSignificantFirst) {
    unsigned char buf[3] = {0, 0, 0};
    SetBit(true, 0, buf);
    SetBit(true, 9, buf);
    SetBit(true, 23, buf);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(buf[2], 0x80);
    EXPECT_TRUE(GetBit(23, buf));
    SetBit(false, 23, buf);
    EXPECT_FALSE(GetBit(23, buf));
}

TEST(SmallHelpersTest, IndexPositionCache) {
    struct Path : TZDBKeyPathBase {
        explicit Path(int* freed) : freed_(freed) {}
        ~Path() override { ++*freed_; }
        int* freed_;
    };
    int freed = 0;
    {
        TZDBIndexPositionCache cache(std::make_unique<Path>(&freed));
        EXPECT_EQ(cache.IndexObjectID, -1);
        EXPECT_EQ(cache.RecordID, -1);
        cache.RecordID = 5;
        cache.Invalidate();
        EXPECT_EQ(cache.RecordID, -1);
    }
    EXPECT_EQ(freed, 1);
}

} // namespace
