// BLOB pages and the disk BLOB manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "db/base/lebytes.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/blobpages.h"
#include "db/storage/fieldmanager.h"
#include "db/storage/record.h"
#include "db/storage/recordpages.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

constexpr int32_t S1 = 1;
constexpr int32_t Table = 41;
constexpr int32_t FieldB = 1, FieldM = 2;

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    std::mt19937 rng(seed);
    // Text-like: compressible, never constant.
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t('a' + rng() % 12);
    return v;
}

// A table of an integer, a BLOB and a memo on pages of PageSize bytes.
class BlobTable : public ::testing::Test {
protected:
    explicit BlobTable(int32_t pageSize = 4096)
        : store(pageSize), pm(pageSize, 40, &store), rm(pm, fm, Table), bm(pm, rm, fm, Table) {
        TZDBFieldDefs defs;
        defs.AddFieldDef("ID", dtInteger);
        defs.AddFieldDef("B", dtBlob);
        defs.AddFieldDef("M", dtMemo);
        fm.SetFieldDefs(defs);
        rm.SetRecordLayout(fm.GetMemoryRecordSize(), fm.GetRecordSize(), 3);
        rm.CreateRecordPageIndex();
        bm.CreateBlobPageIndex();
        pm.Commit(-2);
        baseline = UsedPages();
        record = NewRecord();
    }
    ~BlobTable() override {
        EXPECT_EQ(0, codeOf([&] { bm.CheckCacheReleased(); }));
    }

    std::vector<uint8_t> NewRecord() {
        std::vector<uint8_t> r(size_t(fm.GetMemoryRecordSize()), 0);
        InitRecord(fm.FieldDefs, r.data());
        SetFieldNull(r.data(), 0, false);
        return r;
    }
    int UsedPages() const { return int(std::count(store.Used.begin(), store.Used.end(), true)); }
    TZDBBlobRef Ref(const std::vector<uint8_t>& r, int32_t f = FieldB) {
        return GetBlobRef(fm.FieldDefs.GetFieldDef(f), r.data());
    }
    // Stores bytes as the field's value (as the table data does for a posted record).
    void Put(std::vector<uint8_t>& r, const std::vector<uint8_t>& bytes, int32_t f = FieldB) {
        TZDBBlobData d{7, int64_t(bytes.size()), int64_t(bytes.size())};
        bm.SetBlobData(S1, r.data(), bytes.data(), d, f);
        bm.FlushBlob(S1, r.data(), f);
    }
    std::vector<uint8_t> Get(std::vector<uint8_t>& r, int32_t f = FieldB) {
        TZDBBlobData d;
        const uint8_t* p = bm.GetBlobData(S1, r.data(), d, f);
        std::vector<uint8_t> out(p, p + d.StoredSize);
        bm.FreeBlob(r.data(), f, false);
        return out;
    }

    zdbtest::MemoryPageStore store;
    TZDBPageManager pm;
    TZDBBaseFieldManager fm;
    TZDBDiskRecordManager rm;
    TZDBDiskBlobManager bm;
    int baseline = 0;
    std::vector<uint8_t> record;
};

class BlobPagesTest : public BlobTable {};

// Sizes around the small/large threshold and the page list's placement (D = 4056): each value
// round-trips and takes exactly the pages its layout needs; deleting it frees them all.
TEST_F(BlobPagesTest, ValueSizesAndTheirPages) {
    const int64_t D = 4056;
    struct Case {
        int64_t size;
        int pages; // data pages + list pages of their own (small: the one shared page)
    } cases[] = {
        {1, 1},
        {4031, 1},                  // 4031 + 24 < D: small
        {4032, 2},                  // large: first page + 8 bytes on a second, list after them
        {(D - 32) + D, 3},          // the last data page exactly full: the list on a new page
        {(D - 32) + D - 2, 3},      // two bytes left there: too few for a number
        {(D - 32) + D - 8, 2},      // list of two numbers exactly fills the last page
        {(D - 32) + 2 * D - 12, 3}, // three numbers exactly fill the last page
        {10 * D, 11},
        {(D - 32) + 1100 * D, 1103}, // a list of 1101 numbers spans two list pages
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = Pattern(size_t(c.size), uint32_t(c.size));
        std::vector<uint8_t> r = NewRecord();
        Put(r, bytes);
        TZDBBlobRef ref = Ref(r);
        EXPECT_EQ(c.size + 24 >= D, ref.BlobID == LargeBlobID) << c.size;
        EXPECT_FALSE(IsFieldNull(r.data(), FieldB));
        pm.Commit(S1);
        EXPECT_EQ(baseline + c.pages, UsedPages()) << c.size;
        EXPECT_EQ(bytes, Get(r)) << c.size;
        bm.FreeStoredBlob(S1, r.data(), FieldB);
        EXPECT_EQ((TZDBBlobRef{0xFFFFFFFFu, LargeBlobID}), Ref(r));
        pm.Commit(S1);
        EXPECT_EQ(baseline, UsedPages()) << c.size;
    }
}

TEST_F(BlobPagesTest, EmptyValueIsNoValue) {
    Put(record, {});
    EXPECT_TRUE(IsFieldNull(record.data(), FieldB));
    EXPECT_FALSE(Ref(record).HasValue());
    TZDBBlobData d{1, 1, 1};
    EXPECT_EQ(nullptr, bm.GetBlobData(S1, record.data(), d, FieldB));
    EXPECT_EQ(0, d.StoredSize);
    // A value whose uncompressed size is 0 is not stored either, whatever its bytes.
    std::vector<uint8_t> junk{1, 2, 3};
    TZDBBlobData z{0, 0, 3};
    bm.SetBlobData(S1, record.data(), junk.data(), z, FieldB);
    bm.FlushBlob(S1, record.data(), FieldB);
    EXPECT_TRUE(IsFieldNull(record.data(), FieldB));
    EXPECT_EQ(0, bm.CachedItemCount());
    pm.Commit(S1);
    EXPECT_EQ(baseline, UsedPages());
}

// Several values share a page; deleting one moves the later ones down, deleting the last frees
// the page at commit; the index's figure follows.
TEST_F(BlobPagesTest, SmallValuesShareAPage) {
    std::vector<std::vector<uint8_t>> recs;
    for (int i = 0; i < 5; ++i) {
        recs.push_back(NewRecord());
        Put(recs.back(), Pattern(size_t(100 + i), uint32_t(i)), i % 2 ? FieldM : FieldB);
    }
    pm.Commit(S1);
    EXPECT_EQ(baseline + 1, UsedPages());
    const int32_t page = int32_t(Ref(recs[0]).PageNo);
    EXPECT_EQ(5 * 22 + 100 + 101 + 102 + 103 + 104, bm.BlobPageIndex().GetUsedSpace(S1, page));
    bm.FreeStoredBlob(S1, recs[2].data(), FieldB);
    EXPECT_EQ(4 * 22 + 100 + 101 + 103 + 104, bm.BlobPageIndex().GetUsedSpace(S1, page));
    for (int i : {0, 1, 3, 4})
        EXPECT_EQ(Pattern(size_t(100 + i), uint32_t(i)), Get(recs[size_t(i)], i % 2 ? FieldM : FieldB));
    for (int i : {0, 1, 3, 4})
        bm.FreeStoredBlobs(S1, recs[size_t(i)].data());
    EXPECT_EQ(-1, bm.BlobPageIndex().GetUsedSpace(S1, page));
    pm.Commit(S1);
    EXPECT_EQ(baseline, UsedPages());
}

// Replacing a value frees the old one's pages; with every algorithm, through the field's stream.
TEST_F(BlobPagesTest, CompressedValuesThroughStreams) {
    TZDBFieldDef& field = fm.FieldDefs.GetFieldDef(FieldB);
    field.BlobBlockSize = 65536;
    for (uint8_t algorithm : {caNone, caZlib, caBzip, caPPM}) {
        field.BlobCompressionAlgorithm = algorithm;
        field.BlobCompressionMode = algorithm == caNone ? 0 : 1;
        for (size_t size : {size_t(0), size_t(1), size_t(5000), size_t(300000)}) {
            std::vector<uint8_t> bytes = Pattern(size, uint32_t(size + algorithm));
            std::vector<uint8_t> r = NewRecord();
            {
                auto s = bm.OpenBlobStream(S1, r.data(), FieldB, false, true);
                s->WriteBuffer(bytes.data(), int64_t(bytes.size()));
                bm.SetBlobFromStream(S1, r.data(), FieldB, *s);
            }
            bm.FlushBlob(S1, r.data(), FieldB);
            EXPECT_EQ(size == 0, IsFieldNull(r.data(), FieldB));
            pm.Commit(S1);
            {
                auto s = bm.OpenBlobStream(S1, r.data(), FieldB, true, true);
                std::vector<uint8_t> back(size);
                EXPECT_EQ(int64_t(size), s->GetSize());
                s->ReadBuffer(back.data(), int64_t(size));
                EXPECT_EQ(bytes, back) << int(algorithm) << " " << size;
                EXPECT_EQ(0, s->Modified);
                bm.SetBlobFromStream(S1, r.data(), FieldB, *s); // not modified: nothing happens
                bm.FreeBlob(r.data(), FieldB, false);
            }
            // Replace by a short value: only its page stays.
            {
                auto s = bm.OpenBlobStream(S1, r.data(), FieldB, true, true);
                s->SetSize(0);
                s->WriteBuffer("xyz", 3);
                bm.SetBlobFromStream(S1, r.data(), FieldB, *s);
            }
            bm.FlushBlob(S1, r.data(), FieldB);
            pm.Commit(S1);
            EXPECT_EQ(baseline + 1, UsedPages()) << int(algorithm) << " " << size;
            auto s = bm.OpenBlobStream(S1, r.data(), FieldB, true, true);
            char three[4] = {};
            s->ReadBuffer(three, 3);
            EXPECT_STREQ("xyz", three);
            EXPECT_EQ(3, s->GetSize());
            bm.FreeBlob(r.data(), FieldB, true);
            bm.FreeStoredBlob(S1, r.data(), FieldB);
            pm.Commit(S1);
            EXPECT_EQ(baseline, UsedPages());
        }
    }
    field.BlobBlockSize = 0;
    EXPECT_EQ(20149, codeOf([&] { bm.OpenBlobStream(S1, record.data(), FieldB, true, true); }));
}

// Several MiB through a compressed stream that moves to a temporary file.
TEST_F(BlobPagesTest, SeveralMegabytes) {
    TZDBFieldDef& field = fm.FieldDefs.GetFieldDef(FieldM);
    field.BlobCompressionAlgorithm = caZlib;
    field.BlobCompressionMode = 1;
    field.BlobBlockSize = 1 << 20;
    std::vector<uint8_t> bytes(5u << 20);
    std::mt19937 rng(5);
    for (auto& b : bytes)
        b = uint8_t(rng()); // incompressible: about 1300 data pages, two list pages
    {
        auto s = bm.OpenBlobStream(S1, record.data(), FieldM, false, false);
        s->WriteBuffer(bytes.data(), int64_t(bytes.size()));
        EXPECT_FALSE(s->Storage().InMemory());
        bm.SetBlobFromStream(S1, record.data(), FieldM, *s);
    }
    bm.FlushBlob(S1, record.data(), FieldM);
    pm.Commit(S1);
    EXPECT_GT(UsedPages(), baseline + 1290);
    auto s = bm.OpenBlobStream(S1, record.data(), FieldM, true, false);
    std::vector<uint8_t> back(bytes.size());
    s->ReadBuffer(back.data(), int64_t(back.size()));
    EXPECT_TRUE(bytes == back);
    bm.FreeBlob(record.data(), FieldM, false);
    bm.FreeStoredBlob(S1, record.data(), FieldM);
    pm.Commit(S1);
    EXPECT_EQ(baseline, UsedPages());
}

// Emptying the table's values frees every BLOB page of every record.
TEST_F(BlobPagesTest, EmptyAndDropBlobs) {
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> r = NewRecord();
        Put(r, Pattern(size_t(i * 700), uint32_t(i)));
        Put(r, Pattern(size_t(i), uint32_t(i)), FieldM);
        TZDBRecordID id;
        ASSERT_TRUE(rm.InsertRecord(S1, r.data(), id));
    }
    pm.Commit(S1);
    EXPECT_GT(UsedPages(), baseline + 30);
    bm.EmptyBlobs(S1);
    rm.EmptyRecords(S1);
    pm.Commit(S1);
    EXPECT_EQ(baseline, UsedPages());
    bm.DropBlobs(S1);
    rm.DropRecords(S1);
    pm.Commit(S1);
    EXPECT_EQ(0, UsedPages());
}

TEST_F(BlobPagesTest, CacheItemsAndHandles) {
    std::vector<uint8_t> bytes = Pattern(50, 1);
    TZDBBlobData d{1, 50, 50};
    bm.SetBlobData(S1, record.data(), bytes.data(), d, FieldB);
    EXPECT_NE(0u, GetBlobHandle(fm.FieldDefs.GetFieldDef(FieldB), record.data()));
    bm.FreeBlob(record.data(), FieldB, false); // modified: kept
    EXPECT_EQ(1, bm.CachedItemCount());
    EXPECT_EQ(20150, codeOf([&] { bm.CheckCacheReleased(); }));
    // A record copy carrying a handle the manager no longer has is not trusted.
    std::vector<uint8_t> copy = record;
    bm.FreeBlob(record.data(), FieldB, true);
    EXPECT_EQ(0, bm.CachedItemCount());
    EXPECT_EQ(nullptr, bm.FindItem(copy.data(), FieldB));
    bm.FreeBlob(copy.data(), FieldB, false);
    EXPECT_EQ(0u, GetBlobHandle(fm.FieldDefs.GetFieldDef(FieldB), copy.data()));
    // Not a BLOB field.
    EXPECT_EQ(10000, codeOf([&] { bm.LoadBlob(S1, record.data(), 0); }));
    // A value that cannot be read: a non-NULL field without a stored value.
    SetFieldNull(record.data(), FieldB, false);
    EXPECT_EQ(20291, codeOf([&] { bm.GetBlobData(S1, record.data(), d, FieldB); }));
}

// Values read with their record stay that record's after its stored values are deleted and
// their pages taken by others; a buffer holding another record's bytes since is given that
// record's values; only the latest PrefetchLimit values are kept.
TEST_F(BlobPagesTest, PrefetchedValuesServeTheRecordTheyWereReadWith) {
    const std::vector<uint8_t> large = Pattern(9000, 1), small = Pattern(100, 2), other = Pattern(9000, 3);
    std::vector<uint8_t> a = NewRecord(), b = NewRecord();
    Put(a, large);
    Put(a, small, FieldM);
    Put(b, other);
    pm.Commit(S1);
    std::vector<uint8_t> shown = a, primed = a; // a reader's copies of record a
    bm.PrefetchBlobs(S1, shown.data());
    bm.PrefetchBlobs(S1, primed.data());
    EXPECT_TRUE(bm.IsPrefetched(shown.data(), FieldB));
    bm.FreeStoredBlobs(S1, a.data());
    pm.Commit(S1);
    std::vector<uint8_t> c = NewRecord();
    Put(c, Pattern(9000, 4));
    Put(c, Pattern(100, 5), FieldM);
    pm.Commit(S1);
    EXPECT_EQ(large, Get(shown));
    EXPECT_EQ(small, Get(shown, FieldM));
    // Record b's bytes over the buffer, its own handles kept.
    const TZDBFieldDef& field = fm.FieldDefs.GetFieldDef(FieldB);
    const uint32_t handle = GetBlobHandle(field, primed.data());
    std::vector<uint8_t> copied = b;
    SetBlobHandle(field, copied.data(), handle);
    EXPECT_EQ(other, Get(copied));
    bm.FreeBlob(primed.data(), FieldM, true);

    std::vector<std::vector<uint8_t>> copies(TZDBDiskBlobManager::PrefetchLimit + 1, b);
    for (std::vector<uint8_t>& r : copies)
        bm.PrefetchBlobs(S1, r.data());
    EXPECT_EQ(int(TZDBDiskBlobManager::PrefetchLimit), bm.CachedItemCount());
    EXPECT_FALSE(bm.IsPrefetched(copies.front().data(), FieldB));
    EXPECT_TRUE(bm.IsPrefetched(copies.back().data(), FieldB));
    for (std::vector<uint8_t>& r : copies)
        bm.FreeBlob(r.data(), FieldB, true);
}

// Damaged pages give a clear error and are never read past their data area.
TEST_F(BlobPagesTest, DamagedPagesAreRefused) {
    std::vector<uint8_t> small = NewRecord(), large = NewRecord();
    Put(small, Pattern(300, 1));
    Put(large, Pattern(20000, 2));
    pm.Commit(S1);
    TZDBBlobData d;
    {
        // The large value's page count no longer matches its size.
        TZDBPageRef p = pm.GetPageRef(S1, int32_t(Ref(large).PageNo), true, ptTableBlob);
        PutLE32(p->GetData() + 28, 900);
        p->Modified = true;
    }
    EXPECT_EQ(20291, codeOf([&] { bm.GetBlobData(S1, large.data(), d, FieldB); }));
    EXPECT_EQ(20162, codeOf([&] { bm.FreeStoredBlob(S1, large.data(), FieldB); }));
    {
        // The small entry's stored size runs past the page.
        TZDBPageRef p = pm.GetPageRef(S1, int32_t(Ref(small).PageNo), true, ptTableBlob);
        PutLE64(p->GetData() + 2 + 6, 1u << 20);
        p->Modified = true;
    }
    EXPECT_EQ(20291, codeOf([&] { bm.GetBlobData(S1, small.data(), d, FieldB); }));
    EXPECT_EQ(20171, codeOf([&] { bm.FreeStoredBlob(S1, small.data(), FieldB); }));
    pm.RemoveSessionPages(S1);
}

// A stored value whose entry states another size than its bytes hold (its uncompressed size,
// block count or stored size changed) is refused when a stream opens it, rather than read cut
// short, empty or with the bytes that follow it on the page.
TEST_F(BlobPagesTest, ValueWhoseSizesDisagreeIsRefused) {
    TZDBFieldDef& field = fm.FieldDefs.GetFieldDef(FieldB);
    field.BlobBlockSize = 1000;
    const std::vector<uint8_t> bytes = Pattern(3000, 5);
    struct Damage {
        int32_t offset; // in the entry: 2 block count, 6 stored size, 14 uncompressed size
        int64_t delta;
        bool wide;
    } damages[] = {{14, -1500, true}, {14, -3000, true}, {14, 1000, true},
                   {2, -1, false},    {2, -3, false},    {6, 10, true}};
    for (uint8_t algorithm : {caNone, caZlib, caBzip, caPPM}) {
        field.BlobCompressionAlgorithm = algorithm;
        field.BlobCompressionMode = algorithm == caNone ? 0 : 1;
        std::vector<uint8_t> r = NewRecord();
        {
            auto s = bm.OpenBlobStream(S1, r.data(), FieldB, false, true);
            s->WriteBuffer(bytes.data(), int64_t(bytes.size()));
            bm.SetBlobFromStream(S1, r.data(), FieldB, *s);
        }
        bm.FlushBlob(S1, r.data(), FieldB);
        // A second value behind it on the page: its bytes are what a longer stored size takes in.
        std::vector<uint8_t> next = NewRecord();
        Put(next, Pattern(40, 6));
        pm.Commit(S1);
        ASSERT_NE(LargeBlobID, Ref(r).BlobID);
        TZDBPageRef page = pm.GetPageRef(S1, int32_t(Ref(r).PageNo), true, ptTableBlob);
        uint8_t* entry = page->GetData() + 2; // the page's first entry
        ASSERT_EQ(Ref(r).BlobID, GetLE16(entry));
        for (const Damage& d : damages) {
            // Raw bytes have no blocks, and the blocks of a compressed value end where their
            // headers say: only raw bytes take in what follows them.
            const bool raw = algorithm == caNone;
            if ((d.offset == 2 && raw) || (d.offset == 6 && !raw)) continue;
            uint8_t* at = entry + d.offset;
            const uint64_t was = d.wide ? GetLE64(at) : GetLE32(at);
            d.wide ? PutLE64(at, uint64_t(int64_t(was) + d.delta))
                   : PutLE32(at, uint32_t(int64_t(was) + d.delta));
            // Raw bytes fewer than the size claims are refused as too few (10081).
            const int expected = raw && d.offset == 14 && d.delta > 0 ? 10081 : 20248;
            EXPECT_EQ(expected, codeOf([&] { bm.OpenBlobStream(S1, r.data(), FieldB, true, true); }))
                << int(algorithm) << " at " << d.offset << " by " << d.delta;
            bm.FreeBlob(r.data(), FieldB, true);
            d.wide ? PutLE64(at, was) : PutLE32(at, uint32_t(was));
        }
        page.Release();
        auto s = bm.OpenBlobStream(S1, r.data(), FieldB, true, true);
        std::vector<uint8_t> back(bytes.size());
        s->ReadBuffer(back.data(), int64_t(back.size()));
        EXPECT_EQ(bytes, back) << int(algorithm);
        EXPECT_EQ(int64_t(bytes.size()), s->GetSize());
        bm.FreeBlob(r.data(), FieldB, true);
        bm.FreeStoredBlob(S1, r.data(), FieldB);
        bm.FreeStoredBlob(S1, next.data(), FieldB);
        pm.Commit(S1);
    }
}

// The index offering a page that lacks the room raises 20290 rather than overwriting.
TEST_F(BlobPagesTest, IndexOfferingAFullPage) {
    std::vector<uint8_t> a = NewRecord(), b = NewRecord();
    Put(a, Pattern(3000, 1));
    const int32_t page = int32_t(Ref(a).PageNo);
    bm.BlobPageIndex().SubtractUsedSpace(S1, page, 2000); // the index now under-counts
    std::vector<uint8_t> bytes = Pattern(2000, 2);
    TZDBBlobData d{1, 2000, 2000};
    bm.SetBlobData(S1, b.data(), bytes.data(), d, FieldB);
    EXPECT_EQ(20290, codeOf([&] { bm.FlushBlob(S1, b.data(), FieldB); }));
    bm.FreeBlob(b.data(), FieldB, true);
    pm.RemoveSessionPages(S1);
}

class BlobIDsTest : public BlobTable {
protected:
    BlobIDsTest() : BlobTable(8192) {}
};

// IDs on a page with more than 255 entries skip 255; a value with ID 255 in an older file is
// read as small unless its header passes the large-value test.
TEST_F(BlobIDsTest, IDsSkip255) {
    std::vector<std::vector<uint8_t>> recs;
    for (int i = 0; i < 300; ++i) {
        recs.push_back(NewRecord());
        Put(recs.back(), Pattern(1, uint32_t(i)));
        EXPECT_NE(255, Ref(recs.back()).BlobID);
    }
    EXPECT_EQ(Ref(recs[0]).PageNo, Ref(recs[299]).PageNo);
    EXPECT_EQ(300, Ref(recs[299]).BlobID); // 0..254, 256..300
    for (int i = 0; i < 300; i += 37)
        EXPECT_EQ(Pattern(1, uint32_t(i)), Get(recs[size_t(i)]));

    // Hand-made older page: the entry with ID 255 is read as small.
    TZDBPageRef p = pm.AddPageRef(S1, ptTableBlob);
    TZDBSmallBlobPage view(*p);
    TZDBBlobCacheItem item;
    item.Data = {9, 8, 7};
    item.UncompressedSize = 3;
    TZDBBlobRef ref;
    view.AddBlob(item, ref); // ID 0
    PutLE16(p->GetData() + 2, 255);
    ref.BlobID = 255;
    int32_t pageNo = p->PageNo;
    p.Release();
    EXPECT_FALSE(bm.IsLargeValue(S1, ref));
    TZDBBlobCacheItem back;
    ASSERT_TRUE(bm.ReadValue(S1, ref, back));
    EXPECT_EQ(item.Data, back.Data);
    (void)pageNo;
    pm.RemoveSessionPages(S1);
}

TEST(SmallBlobPage, NewIDsAvoidTakenOnes) {
    zdbtest::MemoryPageStore store(512);
    TZDBPageManager pm(512, 40, &store);
    TZDBPageRef p = pm.AddPageRef(S1, ptTableBlob);
    TZDBSmallBlobPage view(*p);
    TZDBBlobCacheItem item;
    item.Data = {1};
    TZDBBlobRef ref;
    view.AddBlob(item, ref); // 0
    view.AddBlob(item, ref); // 1
    view.AddBlob(item, ref); // 2
    int32_t removed;
    view.DeleteBlob({ref.PageNo, 0}, removed);
    EXPECT_EQ(23, removed);
    EXPECT_EQ(2, view.GetBlobCount());
    EXPECT_EQ(3, view.NewBlobID()); // 2 is taken
    EXPECT_EQ(20171, codeOf([&] { view.DeleteBlob({ref.PageNo, 0}, removed); }));
    TZDBBlobCacheItem untouched;
    untouched.BlockCount = 99;
    EXPECT_FALSE(view.ReadBlob(untouched, {ref.PageNo, 7}));
    EXPECT_EQ(99u, untouched.BlockCount);
    // A count that claims more entries than fit: nothing is found, nothing added.
    PutLE16(p->GetData(), 60000);
    EXPECT_EQ(-1, view.FreeEnd());
    EXPECT_EQ(20290, codeOf([&] { view.AddBlob(item, ref); }));
    p.Release();
    pm.RemoveSessionPages(S1);
}

} // namespace
