// Internal files in page chains, the system directory, the table list and the sessions file.
#include <gtest/gtest.h>

#include <numeric>

#include "db/base/compress.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/basesession.h"
#include "db/base/lebytes.h"
#include "db/storage/internalfile.h"
#include "db/storage/systemfiles.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

using namespace zdb;
using namespace zdbtest;

namespace {

constexpr int32_t System = SystemSessionID;

// An open, new database file of the given page size.
std::unique_ptr<TZDBDiskPageManager> newFile(const TempFolder& dir, int32_t pageSize = 512) {
    auto m = NewManager();
    m->CreateDatabaseFile(dir.File("f.zdb"), {}, 8, pageSize);
    return m;
}

std::vector<int32_t> chainOf(TZDBPageManager& m, int32_t start, TZDBPageType type) {
    std::vector<int32_t> pages;
    for (int32_t p = start; p != -1;) {
        pages.push_back(p);
        p = m.GetPageRef(System, p, true, type)->GetNextPageNo();
    }
    return pages;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 7 + seed);
    return v;
}

} // namespace

TEST(InternalFile, DirectPositionsFollowTheCeilingRule) {
    struct Case {
        int64_t position;
        int32_t page, offset;
    } cases[] = {{0, 0, 10},      {4045, 0, 4055}, {4046, 0, 0}, {4047, 1, 1},
                 {8101, 1, 4055}, {8102, 1, 0},    {8103, 2, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.page, InternalFilePageIndex(c.position, 4056)) << c.position;
        EXPECT_EQ(c.offset, InternalFileDataOffset(c.position, 4056)) << c.position;
    }
    EXPECT_EQ(1, InternalFilePageCount(0, 4056));
    EXPECT_EQ(1, InternalFilePageCount(4046, 4056));
    EXPECT_EQ(2, InternalFilePageCount(4047, 4056));
}

TEST(InternalFile, TransactedFileGrowsShrinksAndRoundTrips) {
    TempFolder dir;
    auto m = newFile(dir);
    const int32_t d = m->PageDataSize; // 472
    TZDBInternalDBTransactedAccessFile f(m.get(), ptTableList);
    EXPECT_EQ(30389, codeOf([&] { f.GetPlainSize(System); }));
    f.CreateFile(System);
    EXPECT_EQ(30383, codeOf([&] { f.CreateFile(System); }));

    // Empty: one page saying size 0.
    f.WriteFile(System, nullptr, 0, 0, 0);
    EXPECT_EQ(1u, chainOf(*m, f.StartPageNo, ptTableList).size());
    EXPECT_EQ(0u, f.GetPlainSize(System));

    // Three pages' worth, then one page's worth: the chain grows to 3 and is cut to 1.
    auto big = pattern(size_t(3 * d - 20));
    f.WriteFile(System, big.data(), 0, 0, int32_t(big.size()));
    auto three = chainOf(*m, f.StartPageNo, ptTableList);
    EXPECT_EQ(3u, three.size());
    std::vector<uint8_t> back(big.size());
    f.ReadFile(System, back.data(), true, int32_t(back.size()));
    EXPECT_EQ(big, back);
    m->Commit(System);

    auto small = pattern(size_t(d - 10), 9);
    f.WriteFile(System, small.data(), 0, 0, int32_t(small.size()));
    EXPECT_EQ(1u, chainOf(*m, f.StartPageNo, ptTableList).size());
    m->Commit(System);
    // The pages cut off went back to free space and are handed out again.
    TZDBPageRef reused = m->AddPageRef(System, ptEmpty);
    EXPECT_TRUE(reused->PageNo == three[1] || reused->PageNo == three[2]);
    reused.Release();
    m->RemoveSessionPages(System);

    EXPECT_EQ(30387, codeOf([&] { f.ReadFile(System, back.data(), true, int32_t(small.size()) + 1); }));

    // Compressed content is stored compressed and read back plain.
    std::vector<uint8_t> text(5000, 'a');
    f.WriteFile(System, text.data(), 6, caZlib, int32_t(text.size()));
    auto size = f.GetSize(System, true);
    EXPECT_EQ(caZlib, size.Algorithm);
    EXPECT_EQ(5000u, size.PlainSize);
    EXPECT_LT(size.StoredSize, 1000);
    std::vector<uint8_t> plain(5000);
    f.ReadFile(System, plain.data(), true, 5000);
    EXPECT_EQ(text, plain);

    // Rolled back: the file is as committed.
    m->RemoveSessionPages(System);
    std::vector<uint8_t> committed(small.size());
    f.ReadFile(System, committed.data(), true, int32_t(committed.size()));
    EXPECT_EQ(small, committed);
}

TEST(InternalFile, DirectFileReadsWritesAndLocksAcrossPages) {
    TempFolder dir;
    auto m = newFile(dir);
    const int32_t d = m->PageDataSize;
    TZDBInternalDBDirectAccessFile f(m.get(), ptTableLocks);
    EXPECT_EQ(20156, codeOf([&] { f.GetSize(); }));
    f.CreateFile(2 * d);
    EXPECT_EQ(20157, codeOf([&] { f.CreateFile(10); }));
    EXPECT_EQ(3u, f.PageNumbers.size());
    m->Commit(System);

    TZDBInternalDBDirectAccessFile g(m.get(), ptTableLocks);
    g.OpenFile(f.StartPageNo);
    EXPECT_EQ(f.PageNumbers, g.PageNumbers);
    EXPECT_EQ(2 * d, g.GetSize());

    // A run across both page boundaries, including each page's last position (offset 0).
    auto bytes = pattern(size_t(d + 21));
    const int32_t at = d - 30;
    g.DirectWriteBuffer(bytes.data(), int32_t(bytes.size()), at);
    std::vector<uint8_t> back(bytes.size());
    f.DirectReadBuffer(back.data(), int32_t(back.size()), at);
    EXPECT_EQ(bytes, back);
    auto [page, offset] = g.Seek(d - 10);
    EXPECT_EQ(g.PageNumbers[0], page);
    EXPECT_EQ(TZDBPageHeader::Size, offset);
    EXPECT_EQ(20158, codeOf([&] { g.DirectWriteBuffer(bytes.data(), 2, 2 * d - 1); }));
    EXPECT_EQ(20159, codeOf([&] { g.Seek(2 * d + 1); }));

    // Locks at positions, a region across a page boundary.
    EXPECT_FALSE(g.IsRegionLocked(d - 12, 4));
    EXPECT_TRUE(g.LockByte(d - 9)); // on the second page
    EXPECT_TRUE(f.IsByteLocked(d - 9));
    EXPECT_TRUE(f.IsRegionLocked(d - 12, 4));
    EXPECT_FALSE(f.IsRegionLocked(d - 12, 3));
    EXPECT_FALSE(f.IsRegionLocked(0, 0));
    EXPECT_FALSE(f.LockByte(d - 9));
    EXPECT_TRUE(g.UnlockByte(d - 9));
    EXPECT_TRUE(f.LockFile());
    EXPECT_FALSE(g.LockFile());
    EXPECT_TRUE(f.UnlockFile());

    // A chain of another page type is refused.
    TZDBInternalDBDirectAccessFile wrong(m.get(), ptActiveSessionList);
    EXPECT_EQ(20155, codeOf([&] { wrong.OpenFile(f.StartPageNo); }));
    EXPECT_EQ(-1, wrong.StartPageNo);

    // A one-page file holds a page's capacity whatever size it was made with.
    TZDBInternalDBDirectAccessFile one(m.get(), ptTableLocks);
    one.CreateFile(24);
    m->Commit(System);
    one.OpenFile(one.StartPageNo);
    EXPECT_EQ(d - 10, one.Size);
    EXPECT_EQ(24, one.GetSize());
}

TEST(InternalFile, SystemDirectoryLivesOnPage2) {
    TempFolder dir;
    auto m = newFile(dir, 4096);
    TZDBSystemDirectory directory(m.get());
    directory.CreateDirectory();
    directory.AddEntry(2, 3);
    directory.AddEntry(1, 4);
    directory.SaveDirectory();
    m->Commit(System);
    TZDBSystemDirectory reopened(m.get());
    reopened.OpenDirectory();
    EXPECT_EQ(3, reopened.FindEntry(2));
    EXPECT_EQ(4, reopened.FindEntry(1));
    EXPECT_EQ(-1, reopened.FindEntry(7));
    // Page 2 is taken now.
    TZDBSystemDirectory second(m.get());
    EXPECT_EQ(30392, codeOf([&] { second.CreateDirectory(); }));
}

TEST(TableList, EntriesByNameIgnoringCase) {
    TempFolder dir;
    auto m = newFile(dir);
    TZDBTableListFile list(m.get());
    const int32_t start = list.CreateListFile();
    EXPECT_FALSE(list.IsOpen());
    list.OpenListFile(start);
    EXPECT_EQ(30393, codeOf([&] { list.OpenListFile(start); }));
    TZDBStringList names{"stale"};
    list.GetTablesList(names);
    EXPECT_TRUE(names.empty());

    list.AddTable(1, "URLS", 10, 11, 12);
    list.AddTable(2, "Links", 20, 21, 22);
    list.AddTable(3, "Pages", 30, 31, 32);
    for (const char* dup : {"urls", "Urls", "LINKS"})
        EXPECT_EQ(30395, codeOf([&] { list.AddTable(9, dup, 0, 0, 0); })) << dup;
    auto found = list.FindTable("lInKs");
    EXPECT_EQ(2, found.TableID);
    EXPECT_EQ(22, found.MetadataStartPage);
    EXPECT_EQ(21, found.MostUpdatedStartPage);
    EXPECT_EQ(20, found.LocksStartPage);
    EXPECT_EQ(30396, codeOf([&] { list.FindTable("nope"); }));

    // A name longer than 255 characters is stored cut and still found by its full form.
    const std::string longName(300, 'x');
    list.AddTable(4, longName, 40, 41, 42);
    EXPECT_EQ(30395, codeOf([&] { list.AddTable(5, longName, 0, 0, 0); }));
    EXPECT_EQ(4, list.FindTable(longName).TableID);

    list.DeleteTable("urls");
    EXPECT_EQ(30405, codeOf([&] { list.DeleteTable("urls"); }));
    list.RenameTable("pages", "Documents");
    EXPECT_EQ(30397, codeOf([&] { list.RenameTable("pages", "x"); }));
    list.SaveList();
    m->Commit(System);

    TZDBTableListFile reread(m.get());
    reread.OpenListFile(start);
    reread.GetTablesList(names);
    EXPECT_EQ((TZDBStringList{"Links", "Documents", std::string(255, 'x')}), names);
    EXPECT_EQ(30, reread.FindTable("DOCUMENTS").LocksStartPage);
}

TEST(SessionsFile, SlotsWithinOneProcess) {
    TempFolder dir;
    const std::string path = dir.File("f.zdb");
    int32_t start = -1;
    {
        auto m = NewManager();
        m->CreateDatabaseFile(path, {}, 8, 4096);
        TZDBActiveSessionsFile created(m.get());
        start = created.CreateSessionsFile(3);
        m->Commit(System);
        m->CloseDatabaseFile();
    }
    auto a = OpenDatabase(path, {}, true);
    auto b = OpenDatabase(path, {}, true);
    TZDBActiveSessionsFile sa(a.Manager.get()), sb(b.Manager.get());
    sa.OpenSessionsFile(start);
    sb.OpenSessionsFile(start);
    EXPECT_EQ(3, sa.SessionCount);
    EXPECT_EQ(0, sa.ConnectSession());
    EXPECT_EQ(1, sa.ConnectSession()); // a second session of one process gets its own slot
    EXPECT_EQ(2, sb.ConnectSession());
    EXPECT_EQ(20094, codeOf([&] { sb.ConnectSession(); }));
    EXPECT_FALSE(sb.LockAllSessions());
    sa.DisconnectSession(1);
    EXPECT_EQ(20095, codeOf([&] { sa.DisconnectSession(1); }));
    EXPECT_EQ(1, sb.ConnectSession());
    sb.DisconnectSession(1);
    sb.DisconnectSession(2);
    sa.DisconnectSession(0);
    EXPECT_TRUE(sb.LockAllSessions());
    EXPECT_EQ(20094, codeOf([&] { sa.ConnectSession(); }));
    sb.UnlockAllSessions();
    EXPECT_EQ(0, sa.ConnectSession());

    // Another process keeps the sessions file lock: the work goes on without it, and nothing
    // is given back that was not taken.
    ASSERT_TRUE(sb.SessionsFile->LockFile());
    EXPECT_EQ(1, sa.ConnectSession());
    sa.DisconnectSession(1);
    EXPECT_TRUE(sb.SessionsFile->UnlockFile());
}

TEST(InternalFile, DamagedChainsAreReportedNotFollowedForever) {
    TempFolder dir;
    auto m = newFile(dir);
    TZDBInternalDBTransactedAccessFile f(m.get(), ptTableList);
    f.CreateFile(System);
    auto bytes = pattern(100);
    f.WriteFile(System, bytes.data(), 0, 0, 100);
    const int32_t claimed = m->PageDataSize + 100;
    auto claim = [&](uint32_t stored, uint32_t plain) {
        TZDBPageRef first = m->GetPageRef(System, f.StartPageNo, true, ptTableList);
        PutLE32(first->GetData() + 1, stored);
        PutLE32(first->GetData() + 5, plain);
    };
    // The header claims more than the one page holds.
    claim(uint32_t(claimed), uint32_t(claimed));
    std::vector<uint8_t> back(size_t(claimed), 0);
    const std::string message = messageOf([&] { f.ReadFile(System, back.data(), true, claimed); });
    EXPECT_NE(std::string::npos, message.find("Native error: 30388")) << message;
    {
        // A chain that runs back into itself.
        TZDBPageRef first = m->GetPageRef(System, f.StartPageNo, true, ptTableList);
        first->SetNextPageNo(f.StartPageNo);
    }
    EXPECT_EQ(30388, codeOf([&] { f.ReadFile(System, back.data(), true, claimed); }));
    // Sizes no chain in this file can hold, or a plain size that differs from the stored one
    // of content stored as it is, are refused before anybody allocates for them.
    for (auto [stored, plain] : {std::pair{0x7FFFFFF0u, 0x7FFFFFF0u}, std::pair{100u, 0xFFFFFFF0u},
                                 std::pair{100u, 101u}, std::pair{0x80000000u, 100u}}) {
        claim(stored, plain);
        EXPECT_EQ(30389, codeOf([&] { f.GetPlainSize(System); })) << stored << " " << plain;
    }
    claim(100, 100);
    EXPECT_EQ(30388, codeOf([&] { f.SetSize(System, 10, 0, 10); }));
}
