// The database file: layout, opening checks, encryption, commit protocol, locks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "db/base/crc32.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/diskpagemanager.h"
#include "db/storage/freespace.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

using namespace zdb;
using namespace zdbtest;

namespace {

constexpr int32_t System = -2; // the engine's own session

std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

void putBytes(std::vector<uint8_t>& image, size_t offset, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + std::ptrdiff_t(offset));
}

// Pages 2, 3 and 4 of types 4, 5 and 6, written by one commit of the system session; page 2
// starts with Mark.
void addSystemPages(TZDBDiskPageManager& m, const std::string& mark) {
    for (TZDBPageType type : {ptFileSystemDirectory, ptActiveSessionList, ptTableList}) {
        TZDBPageRef p = m.AddPageRef(System, type);
        if (type == ptActiveSessionList) p->EncryptOnWrite = false;
        if (type == ptFileSystemDirectory) std::memcpy(p->GetData(), mark.data(), mark.size());
    }
    m.Commit(System);
}

void createDatabase(const std::string& path, const TZDBPassword& password = {}, int32_t pageSize = 8192) {
    auto m = NewManager();
    m->CreateDatabaseFile(path, password, 8, pageSize);
    addSystemPages(*m, "hello");
    m->CloseDatabaseFile();
}

std::string pageText(TZDBDiskPageManager& m, int32_t pageNo, size_t n) {
    TZDBPageRef p = m.GetPageRef(0, pageNo, true, ptAny);
    return std::string(reinterpret_cast<const char*>(p->GetData()), n);
}

} // namespace

// A file's cache holds a fixed budget of bytes, eight ninths of it pages and the rest left for
// the sole writer's page images, never more than an eighth of the available memory and never
// below the base limit: pages twice as large are half as many, and the cache stays the same
// however much memory there is. A configured number wins.
TEST(DatabaseFile, CacheLimitIsAFixedBudgetOfBytes) {
    constexpr int64_t MiB = int64_t(1) << 20, GiB = int64_t(1) << 30;
    struct Case {
        int64_t available;
        int32_t pageSize, configured, limit;
    } cases[] = {
        {16 * GiB, 8192, 0, 3641}, {16 * GiB, 4096, 0, 7282},  {16 * GiB, 65535, 0, 1000},
        {1 * GiB, 8192, 0, 3641},  {128 * MiB, 8192, 0, 1821}, {10 * MiB, 16384, 0, 160},
        {0, 8192, 0, 1},           {16 * GiB, 8192, 500, 500},
    };
    for (const Case& c : cases) {
        TZDBDiskPageManager::SetDiskCachePages(c.configured);
        EXPECT_EQ(TZDBDiskPageManager::DiskCacheLimitFor(c.available, c.pageSize), c.limit)
            << c.available << " bytes, pages of " << c.pageSize << ", configured " << c.configured;
    }
    TZDBDiskPageManager::SetDiskCachePages(0);

    // An opened file takes the budget.
    // (Twice the memory the budget needs, so that what others take meanwhile does not matter.)
    if (TZDBDiskPageManager::AvailableForCache() < 16 * TZDBDiskPageManager::DefaultDiskCacheBytes)
        GTEST_SKIP() << "less memory available than the budget needs";
    TempFolder dir;
    createDatabase(dir.File("a.zdb"));
    auto r = OpenDatabase(dir.File("a.zdb"));
    EXPECT_EQ(r.Manager->CacheLimit, 3641);
}

TEST(DatabaseFile, FreshFileMatchesItsImageForPageSize8192) {
    TempFolder dir;
    const std::string path = dir.File("fresh.zdb");
    auto m = NewManager();
    m->CreateDatabaseFile(path, {}, 8, 8192);
    EXPECT_EQ(380, m->DatabaseFile().GetSize());
    EXPECT_EQ(0, m->GetHeader().PageCount);
    EXPECT_EQ(-1, m->GetHeader().LastUsedPage);
    addSystemPages(*m, "hello");
    m->CloseDatabaseFile();

    std::vector<uint8_t> file = ReadAll(path);
    ASSERT_EQ(49532u, file.size());
    std::vector<uint8_t> expected(49532, 0);
    putBytes(expected, 0, std::vector<uint8_t>(DatabaseSignature, DatabaseSignature + 16));
    putBytes(expected, 16, hex("4C00 14AE47E17A141440 0020 0800 06000000 04000000 01000000 02 00"));
    putBytes(expected, 76, hex("1801"));
    putBytes(expected, 356, hex("1400"));
    const TZDBPageType types[] = {ptPFS, ptEAM, ptFileSystemDirectory, ptActiveSessionList, ptTableList};
    for (int n = 0; n < 5; ++n) {
        const size_t base = 380 + size_t(n) * 8192;
        putBytes(expected, base, hex("5A444250 00000000"));
        putBytes(expected, base + 8, {uint8_t(types[n]), 0});
        putBytes(expected, base + 10, hex("FFFFFFFF 00000000 00000000 FFFFFFFF FFFFFFFF"));
        putBytes(expected, base + 4, {file[base + 4], file[base + 5], file[base + 6], file[base + 7]});
    }
    expected[380 + 40] = 0x1F;        // pages 0-4 used
    expected[380 + 8192 + 40] = 0x01; // extent 0: a page free
    putBytes(expected, 380 + 2 * 8192 + 40, {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(expected, file);
    for (int n = 2; n < 5; ++n)
        EXPECT_EQ(101u, u32At(file, 380 + size_t(n) * 8192 + 4)) << n; // new version 100, written once

    auto r = OpenDatabase(path);
    EXPECT_FALSE(r.NeedRepair);
    EXPECT_FALSE(r.ReadOnly);
    EXPECT_EQ("hello", pageText(*r.Manager, 2, 5));
    EXPECT_EQ(1u, r.Manager->GetHeader().ChangeCounter);
}

TEST(DatabaseFile, CreateRefusesBadSettingsAndFilesInUse) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    for (auto [pageSize, perExtent] : {std::pair{511, 8}, {65536, 8}, {0, 8}, {4096, 0}}) {
        auto m = NewManager();
        EXPECT_EQ(20237, codeOf([&] { m->CreateDatabaseFile(path, {}, perExtent, pageSize); })) << pageSize;
        EXPECT_FALSE(m->IsOpen());
    }
    auto m = NewManager();
    EXPECT_EQ(20237, codeOf([&] { m->CreateDatabaseFile(path, {"pw", 8}, 8, 4096); }));
    EXPECT_EQ(30374, codeOf([&] { m->CreateDatabaseFile("  ", {}, 8, 4096); }));

    createDatabase(path);
    const std::vector<uint8_t> before = ReadAll(path);
    auto r = OpenDatabase(path);
    // Creating over a file that somebody has open leaves it alone.
    auto other = NewManager();
    std::string msg = messageOf([&] { other->CreateDatabaseFile(path, {}, 8, 4096); });
    EXPECT_NE(std::string::npos, msg.find("Error code: 32.")) << msg;
    EXPECT_EQ(30361, codeOf([&] { other->CreateDatabaseFile(path, {}, 8, 4096); }));
    EXPECT_EQ(before, ReadAll(path));
    EXPECT_EQ("hello", pageText(*r.Manager, 2, 5));
    EXPECT_EQ(10461, codeOf([&] { r.Manager->CreateDatabaseFile(dir.File("b.zdb"), {}, 8, 4096); }));
    EXPECT_EQ(10462, codeOf([&] {
                  bool mu = false, nr = false, ro = false;
                  r.Manager->OpenDatabaseFile(path, {}, mu, false, nr, ro);
              }));
}

TEST(DatabaseFile, DamagedOrTruncatedFilesAreRefused) {
    TempFolder dir;
    const std::string good = dir.File("good.zdb");
    createDatabase(good, {}, 4096);
    const std::vector<uint8_t> image = ReadAll(good);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        int code;
    };
    const Case cases[] = {
        {"empty file", [](auto& b) { b.clear(); }, 10464},
        {"half a header", [](auto& b) { b.resize(50); }, 10464},
        {"no signature", [](auto& b) { b[3] = 'X'; }, 10470},
        {"header size", [](auto& b) { b[16] = 75; }, 20237},
        {"page size 0", [](auto& b) { b[26] = b[27] = 0; }, 20237},
        {"page size 40", [](auto& b) { b[26] = 40, b[27] = 0; }, 20237},
        {"no pages per extent", [](auto& b) { b[28] = b[29] = 0; }, 20237},
        {"negative page count", [](auto& b) { b[33] = 0x80; }, 20237},
        {"last used page beyond the count", [](auto& b) { b[34] = 6; }, 20237},
        {"last used page below -1", [](auto& b) { b[34] = 0xFE, b[35] = b[36] = b[37] = 0xFF; }, 20237},
        {"state 3", [](auto& b) { b[42] = 3; }, 20237},
        {"encrypted flag 7", [](auto& b) { b[43] = 7; }, 20237},
        {"encryption block size", [](auto& b) { b[76] = 0x17; }, 20237},
        {"cipher id 8", [](auto& b) { b[43] = 255, b[78] = 8; }, 20237},
        {"lock area size", [](auto& b) { b[356] = 19; }, 20237},
        {"version not a number", [](auto& b) { std::fill(b.begin() + 18, b.begin() + 26, 0xFF); }, 20237},
        {"pages cut off", [](auto& b) { b.erase(b.end() - 100, b.end()); }, 20237},
        {"text file", [](auto& b) { b.assign(1000, 'x'); }, 10470},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = image;
        c.damage(bytes);
        const std::string path = dir.File("bad.zdb");
        WriteAll(path, bytes);
        OpenResult r;
        r.Manager = NewManager();
        EXPECT_EQ(c.code, codeOf([&] {
                      r.Manager->OpenDatabaseFile(path, {}, r.MultiUser, false, r.NeedRepair, r.ReadOnly);
                  }))
            << c.name;
        EXPECT_FALSE(r.Manager->IsOpen()) << c.name;
        EXPECT_EQ(bytes, ReadAll(path)) << c.name; // refused, not repaired
    }
}

TEST(DatabaseFile, PagesOutsideTheFileOrOnTheMapsAreRefused) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    auto r = OpenDatabase(path);
    TZDBDiskPageManager& m = *r.Manager;
    EXPECT_EQ(30434, codeOf([&] { m.GetPage(0, 0, true, ptAny); }));
    EXPECT_EQ(30434, codeOf([&] { m.GetPage(0, 1, true, ptAny); }));
    EXPECT_EQ(30434, codeOf([&] { m.AddSessionPageNo(0, 1); }));
    EXPECT_EQ(30430, codeOf([&] { m.GetPage(0, 6, true, ptAny); }));
    EXPECT_EQ(30430, codeOf([&] { m.GetPage(0, 0x7FFFFFFF, true, ptAny); }));
    EXPECT_EQ(30430, codeOf([&] { m.AddSessionPageNo(0, -5); }));
    EXPECT_EQ(20153, codeOf([&] { m.GetPage(0, 3, true, ptTableRecord); }));
    EXPECT_EQ(10476, codeOf([&] {
                  uint8_t b[8];
                  m.ReadPagePart(b, 3, 8, 8190);
              }));
    // A page never written reads as a page of no type.
    EXPECT_EQ(20153, codeOf([&] { m.GetPage(0, 5, true, ptTableRecord); }));
    EXPECT_EQ(0, m.UsedPageCount(0));
}

TEST(DatabaseFile, NeedRepairForInterruptedCommitsAndOldVersions) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    const std::vector<uint8_t> image = ReadAll(path);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes; // at offset 18 (version) or 42 (state)
        int64_t offset;
        bool needRepair;
    };
    const Case cases[] = {
        {"clean", {2}, 42, false},
        {"state 1", {1}, 42, true},
        {"version 2.5", hex("0000000000000440"), 18, true},
        {"version 2.99", hex("EC51B81E85EB0740"), 18, false},
    };
    for (const Case& c : cases) {
        WriteAll(path, image);
        Patch(path, c.offset, c.bytes);
        auto r = OpenDatabase(path);
        EXPECT_EQ(c.needRepair, r.NeedRepair) << c.name;
        EXPECT_EQ("hello", pageText(*r.Manager, 2, 5)) << c.name;
    }
}

TEST(DatabaseFile, SignatureFoundBehindOtherData) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path, {"pw", 1});
    const std::vector<uint8_t> image = ReadAll(path);
    for (size_t prefix : {size_t(50000), size_t(9990), size_t(9984 - 8)}) {
        std::vector<uint8_t> bytes(prefix, 'V');
        bytes.insert(bytes.end(), image.begin(), image.end());
        const std::string embedded = dir.File("embedded.zdb");
        WriteAll(embedded, bytes);
        auto r = OpenDatabase(embedded, {"pw", 0});
        EXPECT_EQ(int64_t(prefix), r.Manager->DatabaseOffset());
        EXPECT_EQ("hello", pageText(*r.Manager, 2, 5));
        // Page writes and the locks land behind the prefix.
        {
            TZDBPageRef p = r.Manager->GetPageRef(0, 4, true, ptTableList);
            p->GetData()[0] = 'z';
            p->Modified = true;
        }
        r.Manager->Commit(0);
        EXPECT_TRUE(r.Manager->LockDatabaseTables());
        EXPECT_TRUE(r.Manager->DatabaseFile().IsByteLocked(int64_t(prefix) + 359));
        r.Manager->CloseDatabaseFile();
        std::vector<uint8_t> after = ReadAll(embedded);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + std::ptrdiff_t(prefix), after.begin()));
        auto again = OpenDatabase(embedded, {"pw", 0});
        EXPECT_EQ("z", pageText(*again.Manager, 4, 1));
    }
}

TEST(DatabaseFile, EncryptedFilesOpenOnlyWithTheirPassword) {
    TempFolder dir;
    for (uint8_t alg = 0; alg < 8; ++alg) {
        SCOPED_TRACE(int(alg));
        const std::string path = dir.File("enc" + std::to_string(alg) + ".zdb");
        createDatabase(path, {"Secret", alg}, 4096);
        const std::vector<uint8_t> file = ReadAll(path);
        EXPECT_EQ(255, file[43]);
        EXPECT_EQ(alg, file[78]);
        // Page 2 is stored enciphered, with the cipher id and the CRC of its plain data;
        // the map pages and the sessions page stay plain.
        const size_t page2 = 380 + 2 * 4096;
        std::vector<uint8_t> plain(4096 - 40, 0);
        std::memcpy(plain.data(), "hello", 5);
        EXPECT_EQ(alg, file[page2 + 20]);
        EXPECT_EQ(CRC32Update(0, plain.data(), int64_t(plain.size())), u32At(file, page2 + 14));
        std::vector<uint8_t> fresh = plain;
        ASSERT_TRUE(EncryptBuffer(alg, fresh.data(), fresh.size(), "Secret"));
        EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), file.begin() + std::ptrdiff_t(page2 + 40)));
        // The next page coded by the same prepared cipher starts from the vector again.
        std::vector<uint8_t> zeros(4096 - 40, 0);
        ASSERT_TRUE(EncryptBuffer(alg, zeros.data(), zeros.size(), "Secret"));
        EXPECT_TRUE(
            std::equal(zeros.begin(), zeros.end(), file.begin() + std::ptrdiff_t(page2 + 2 * 4096 + 40)));
        EXPECT_EQ(0x1F, file[380 + 40]);
        EXPECT_EQ(0x01, file[380 + 4096 + 40]);
        EXPECT_EQ(0, file[380 + 3 * 4096 + 20]);

        EXPECT_EQ(30445, codeOf([&] { OpenDatabase(path, {"secret", alg}); }));
        EXPECT_EQ(30445, codeOf([&] { OpenDatabase(path, {}); }));
        auto r = OpenDatabase(path, {"Secret", uint8_t((alg + 3) % 8)}); // the id comes from the file
        EXPECT_EQ(alg, r.Manager->GetPassword().CipherId);
        EXPECT_EQ("hello", pageText(*r.Manager, 2, 5));
        {
            TZDBPageRef p = r.Manager->GetPageRef(0, 2, true, ptAny);
            std::memcpy(p->GetData(), "world", 5);
            p->Modified = true;
        }
        r.Manager->Commit(0);
        // The cached copy stays plain after the write.
        EXPECT_EQ("world", pageText(*r.Manager, 2, 5));
        r.Manager->CloseDatabaseFile();
        EXPECT_EQ("world", pageText(*OpenDatabase(path, {"Secret", alg}).Manager, 2, 5));
    }
}

TEST(DatabaseFile, DamagedEncryptedPageIsRefused) {
    TempFolder dir;
    const std::string path = dir.File("enc.zdb");
    createDatabase(path, {"Secret", 0}, 4096);
    const std::vector<uint8_t> image = ReadAll(path);
    const int64_t page2 = 380 + 2 * 4096;
    for (auto [offset, byte] : {std::pair<int64_t, uint8_t>{page2 + 100, 0x5A},
                                {page2 + 14, 0x00},
                                {page2 + 20, 8},
                                {page2 + 20, 1}}) {
        WriteAll(path, image);
        Patch(path, offset, {byte});
        auto r = OpenDatabase(path, {"Secret", 0});
        EXPECT_EQ(30446, codeOf([&] { r.Manager->GetPage(0, 2, true, ptAny); })) << offset;
        EXPECT_EQ(0, r.Manager->SharedCache().Count()); // nothing of it stays cached
    }
}

TEST(DatabaseFile, CommitProtocol) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    auto r = OpenDatabase(path);
    TZDBDiskPageManager& m = *r.Manager;
    auto change = [&](int32_t pageNo, char c) {
        TZDBPageRef p = m.GetPageRef(0, pageNo, true, ptAny);
        p->GetData()[0] = uint8_t(c);
        p->Modified = true;
    };

    // Nothing to commit: nothing written, not even the header.
    std::vector<uint8_t> before = ReadAll(path);
    pageText(m, 2, 1);
    m.Commit(0);
    EXPECT_EQ(before, ReadAll(path));

    // A commit advances the counter and leaves the state clean.
    change(4, 'a');
    m.Commit(0, true);
    EXPECT_EQ(2u, m.GetHeader().ChangeCounter);
    EXPECT_EQ(2, ReadAll(path)[42]);

    // A page still in use: refused before anything is written.
    before = ReadAll(path);
    change(4, 'b');
    {
        TZDBPageRef held = m.GetPageRef(0, 4, true, ptAny);
        EXPECT_EQ(20086, codeOf([&] { m.Commit(0); }));
    }
    EXPECT_EQ(before, ReadAll(path));

    // A private page without changes cannot be written: refused before anything is written.
    {
        TZDBPageRef p = m.GetPageRef(0, 4, true, ptAny);
        p->Modified = false;
    }
    EXPECT_EQ(20085, codeOf([&] { m.Commit(0); }));
    EXPECT_EQ(before, ReadAll(path));
    EXPECT_EQ(0, m.DatabaseLockCount());
    EXPECT_FALSE(m.DatabaseFile().IsByteLocked(360));

    // A file marked by a writer that kept no journal stays marked by every later commit, of
    // this manager or of another one, until it is repaired.
    r.Manager.reset();
    Patch(path, 42, {1});
    auto marked = OpenDatabase(path);
    EXPECT_TRUE(marked.NeedRepair);
    {
        TZDBPageRef p = marked.Manager->GetPageRef(0, 4, true, ptAny);
        p->GetData()[0] = 'c';
        p->Modified = true;
    }
    marked.Manager->Commit(0);
    EXPECT_EQ(1, ReadAll(path)[42]);
    marked.Manager.reset();
    auto again = OpenDatabase(path);
    EXPECT_TRUE(again.NeedRepair);
    {
        TZDBPageRef p = again.Manager->GetPageRef(0, 3, true, ptAny);
        p->GetData()[0] = 1;
        p->Modified = true;
    }
    const uint32_t counter = again.Manager->GetHeader().ChangeCounter;
    again.Manager->Commit(0);
    EXPECT_EQ(1, ReadAll(path)[42]);
    EXPECT_EQ(counter + 1, u32At(ReadAll(path), 38));
    EXPECT_EQ("c", pageText(*again.Manager, 4, 1));
}

TEST(DatabaseFile, LockedDatabaseRefusesCommitAndLeavesTheFile) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    auto a = OpenDatabase(path, {}, true);
    auto b = OpenDatabase(path, {}, true);
    ASSERT_TRUE(a.MultiUser);
    ASSERT_FALSE(b.ReadOnly);
    for (int i = 0; i < 2; ++i) {
        TZDBPageRef p = a.Manager->AddPageRef(0, ptTableRecord); // pages 5, then 6 (the file grows)
        p->GetData()[0] = 'x';
    }
    b.Manager->LockDatabase(20213);
    b.Manager->LockDatabase(20213); // counted, not taken twice
    EXPECT_EQ(2, b.Manager->DatabaseLockCount());
    const std::vector<uint8_t> before = ReadAll(path);
    EXPECT_EQ(20213, codeOf([&] { a.Manager->Commit(0); }));
    EXPECT_EQ(20236, codeOf([&] { a.Manager->GetTotalPageCount(); }));
    EXPECT_EQ(before, ReadAll(path));
    b.Manager->UnlockDatabase();
    EXPECT_TRUE(a.Manager->DatabaseFile().IsByteLocked(360));
    b.Manager->UnlockDatabase();
    EXPECT_FALSE(a.Manager->DatabaseFile().IsByteLocked(360));
    a.Manager->Commit(0);
    // B's header is stale, but B asks the file before refusing a page number.
    EXPECT_EQ(6, b.Manager->GetHeader().PageCount);
    EXPECT_EQ("x", pageText(*b.Manager, 6, 1));
    EXPECT_EQ(14, b.Manager->GetHeader().PageCount);
}

// Another program cutting the file short of the pages its header counts (a truncate, a copy
// over it) fails the next commit, or the growth before it, with the read error of those pages;
// nothing is written past the cut, which would leave a hole where committed pages were.
TEST(DatabaseFile, FileCutByAnotherProgramFailsTheNextWrite) {
    for (bool multiUser : {false, true}) {
        for (bool grow : {false, true}) {
            SCOPED_TRACE(std::string(multiUser ? "multi-user" : "sole writer") + (grow ? ", growing" : ""));
            TempFolder dir;
            const std::string path = dir.File("a.zdb");
            createDatabase(path);
            auto r = OpenDatabase(path, {}, multiUser);
            TZDBDiskPageManager& m = *r.Manager;
            for (int i = 0; i < 6; ++i) {
                TZDBPageRef p = m.AddPageRef(0, ptTableRecord);
                p->GetData()[0] = 'x';
            }
            m.Commit(0);
            ASSERT_EQ(14, m.GetHeader().PageCount);
            const auto cut = std::filesystem::file_size(path) - 3 * 8192;
            std::filesystem::resize_file(path, cut);
            auto write = [&] {
                for (int i = 0; i < (grow ? 12 : 0); ++i)
                    m.AddPageRef(0, ptTableRecord)->GetData()[0] = 'y';
                {
                    TZDBPageRef p = m.GetPageRef(0, 4, true, ptAny);
                    p->GetData()[0] = 'z';
                    p->Modified = true;
                }
                m.Commit(0);
            };
            EXPECT_EQ(10474, codeOf(write));
            EXPECT_EQ(cut, std::filesystem::file_size(path));
        }
    }
}

TEST(DatabaseFile, ReadOnlyOpensRefuseEveryWrite) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    {
        auto first = OpenDatabase(path); // single-user: keeps others from writing
        auto second = OpenDatabase(path);
        EXPECT_TRUE(second.ReadOnly);
        EXPECT_TRUE(second.Manager->ReadOnly());
    }
    auto r = OpenDatabase(path, {}, false, false, true);
    TZDBDiskPageManager& m = *r.Manager;
    const std::vector<uint8_t> before = ReadAll(path);
    const std::string text = "Database is opened in read-only mode - Native error: 30450";
    EXPECT_EQ(text, messageOf([&] { m.AddPage(0, ptTableRecord); }));
    {
        TZDBPageRef p = m.GetPageRef(0, 4, true, ptAny);
        p->GetData()[0] = 'x';
        p->Modified = true;
    }
    EXPECT_EQ(errDatabaseReadOnly, codeOf([&] { m.Commit(0); }));
    m.RemoveSessionPages(0);
    m.AddSessionPageNo(0, 4);
    EXPECT_EQ(errDatabaseReadOnly, codeOf([&] { m.Commit(0); }));
    m.RemoveSessionPages(0);
    EXPECT_EQ(errDatabaseReadOnly, codeOf([&] { m.WriteHeader(); }));
    EXPECT_EQ(errDatabaseReadOnly, codeOf([&] { m.WritePagePart("x", 3, 1, 0); }));
    EXPECT_EQ(errDatabaseReadOnly, codeOf([&] { m.TruncateFile(); }));
    // Object identifiers go on increasing without being stored.
    m.Random = [](uint32_t n) { return n - 1; };
    EXPECT_EQ(1u + 9999u, m.GetNextObjectID());
    m.Random = [](uint32_t) { return 0u; };
    EXPECT_EQ(1u + 9999u + 1u, m.GetNextObjectID());
    EXPECT_EQ(before, ReadAll(path));
    EXPECT_EQ("hello", pageText(m, 2, 5));
}

TEST(DatabaseFile, NextObjectIDIsStoredUnderItsLock) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    auto a = OpenDatabase(path, {}, true);
    auto b = OpenDatabase(path, {}, true);
    EXPECT_EQ(1u, a.Manager->GetNextObjectID());
    EXPECT_EQ(2u, b.Manager->GetNextObjectID());
    EXPECT_EQ(3u, a.Manager->GetNextObjectID());
    EXPECT_EQ(3u, u32At(ReadAll(path), 376));
    ASSERT_TRUE(b.Manager->LockNextObjectID());
    EXPECT_EQ(30401, codeOf([&] { a.Manager->GetNextObjectID(); }));
    EXPECT_TRUE(b.Manager->UnlockNextObjectID());
    EXPECT_EQ(4u, a.Manager->GetNextObjectID());
    a.Manager->CloseDatabaseFile();
    EXPECT_EQ(30399, codeOf([&] { a.Manager->GetNextObjectID(); }));
}

TEST(DatabaseFile, ByteLocksFollowWin32Rules) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    auto a = OpenDatabase(path, {}, true);
    auto b = OpenDatabase(path, {}, true);
    TZDBDiskPageManager& ma = *a.Manager;
    TZDBDiskPageManager& mb = *b.Manager;
    EXPECT_TRUE(ma.LockPageByte(3, 7));
    EXPECT_FALSE(ma.LockPageByte(3, 7)); // not re-entrant on one file object
    EXPECT_FALSE(mb.LockPageByte(3, 7));
    EXPECT_TRUE(mb.IsPageByteLocked(3, 7));
    EXPECT_TRUE(ma.IsPageByteLocked(3, 7)); // looking does not drop it
    EXPECT_FALSE(mb.LockPageByte(3, 7));
    EXPECT_TRUE(mb.IsPageRegionLocked(3, 0, 10));
    EXPECT_FALSE(mb.IsPageRegionLocked(3, 8, 10));
    EXPECT_FALSE(mb.UnlockPageByte(3, 7)); // not B's
    EXPECT_TRUE(ma.UnlockPageByte(3, 7));
    EXPECT_TRUE(mb.LockPageByte(3, 7));
    EXPECT_TRUE(ma.LockDatabaseTables());
    EXPECT_FALSE(mb.LockDatabaseTables());
    b.Manager.reset(); // closing gives every lock back
    EXPECT_TRUE(ma.LockPageByte(3, 7));

    EXPECT_TRUE(TZDBDatabaseFile::IsLockingUnavailableError(50));
    EXPECT_FALSE(TZDBDatabaseFile::IsLockingUnavailableError(33));
    EXPECT_FALSE(TZDBDatabaseFile::IsLockingUnavailableError(5));

    TZDBDatabaseFile closed;
    EXPECT_EQ("Cannot perform this operation (LockByte) on a closed file - Native error: 30376",
              messageOf([&] { closed.LockByte(1, 0); }));
    EXPECT_EQ(30366, codeOf([&] { closed.OpenFile(path, 2, 0); }));
    EXPECT_EQ(30367, codeOf([&] { closed.OpenFile(path, 0, 3); }));
    EXPECT_EQ(30364, codeOf([&] { closed.OpenFile(dir.File("none.zdb"), 0, 1); }));
}

TEST(DatabaseFile, ExclusiveOpenKeepsOthersOut) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    auto a = OpenDatabase(path, {}, true, true);
    EXPECT_FALSE(a.MultiUser);
    EXPECT_EQ(30364, codeOf([&] { OpenDatabase(path, {}, true, false, true); }));
    a.Manager.reset();
    auto b = OpenDatabase(path, {}, true);
    EXPECT_TRUE(b.MultiUser);
    EXPECT_FALSE(b.ReadOnly);
}

// A process that dies in the middle of a commit leaves the marker, and its lock goes with it.
TEST(DatabaseFile, ProcessDyingInACommitLeavesTheMarkerNotTheLock) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    createDatabase(path);
    const int ended = ot::testsupport::RunInChild([&] {
        auto r = OpenDatabase(path, {}, true);
        {
            TZDBPageRef p = r.Manager->GetPageRef(0, 4, true, ptAny);
            p->GetData()[0] = 'x';
            p->Modified = true;
        }
        r.Manager->LockDatabase(20213);
        r.Manager->ReadHeader();
        r.Manager->Header().State = TZDBDatabaseFileHeader::StateCommitting;
        r.Manager->WriteHeader();
        return 0; // no unlock, no close: as if killed
    });
    ASSERT_EQ(0, ended);
    auto r = OpenDatabase(path, {}, true);
    EXPECT_TRUE(r.NeedRepair);
    EXPECT_EQ("hello", pageText(*r.Manager, 2, 5));
}
