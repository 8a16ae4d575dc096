// The rollback journal of the commit path: what a commit stopped anywhere leaves is put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/base/tests/support/native_code.h"
#include "db/storage/diskpagemanager.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

using namespace zdb;
using namespace zdbtest;

namespace {

constexpr int32_t System = -2;

// A file of 22 pages with pages 2 to 21 but 5 written (type 10, each marked with its number).
void createFile(const std::string& path, const TZDBPassword& password) {
    auto m = NewManager();
    m->CreateDatabaseFile(path, password, 8, 4096);
    for (int i = 2; i <= 21; ++i) {
        TZDBPageRef p = m->AddPageRef(System, ptTableRecord);
        p->GetData()[0] = uint8_t(p->PageNo);
    }
    m->Commit(System, true);
    m->AddSessionPageNo(System, 5);
    m->Commit(System, true);
    m->CloseDatabaseFile();
}

// The changes of the commit under test: two pages rewritten, a page added (5), the last pages
// freed (the file's end is cut). The added page's number.
int32_t change(TZDBDiskPageManager& m) {
    for (int32_t pageNo : {3, 6}) {
        TZDBPageRef p = m.GetPageRef(0, pageNo, true, ptAny);
        std::memset(p->GetData(), 0x5A, size_t(m.PageDataSize));
        p->Modified = true;
    }
    TZDBPageRef added = m.AddPageRef(0, ptTableRecord);
    added->GetData()[0] = 'n';
    const int32_t pageNo = added->PageNo;
    added.Release();
    for (int32_t freed = 9; freed <= 21; ++freed)
        m.AddSessionPageNo(0, freed);
    return pageNo;
}

// The file without the bytes of one page (a page nothing committed refers to).
std::vector<uint8_t> without(std::vector<uint8_t> file, int32_t pageNo, int32_t pageSize) {
    const size_t at = 380 + size_t(pageNo) * size_t(pageSize);
    if (at < file.size())
        file.erase(file.begin() + std::ptrdiff_t(at),
                   file.begin() + std::ptrdiff_t(std::min(file.size(), at + size_t(pageSize))));
    return file;
}

// Commits m with the failAt-th write of the commit refused as on a full disk; gives the
// commit's error code (0: it needed fewer writes and succeeded) and how many writes it made.
int commitFailingAt(TZDBDiskPageManager& m, int failAt, int& writes) {
    writes = 0;
    m.BeforeWrite = [&](bool, int64_t, const uint8_t*, int64_t) {
        if (++writes == failAt) throw EZDBException(10469, "No space left on device");
    };
    const int code = codeOf([&] { m.Commit(0); });
    m.BeforeWrite = {};
    return code;
}

class Journal : public ::testing::TestWithParam<bool> {
protected:
    TempFolder dir;
    std::string path = dir.File("a.zdb");
    TZDBPassword password;
    void SetUp() override {
        if (GetParam()) password.Password = "secret";
        createFile(path, password);
    }
};

INSTANTIATE_TEST_SUITE_P(Files, Journal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Enciphered" : "Plain"; });

// A write refused anywhere in the commit (a full disk): the commit raises and the file is at
// once as it was before it, lock given back; the changes wait for the caller's rollback.
TEST_P(Journal, CommitFailingAtAnyWriteLeavesTheFileAsBefore) {
    const std::vector<uint8_t> start = ReadAll(path);
    int total = 0;
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE("failing write " + std::to_string(failAt));
        WriteAll(path, start);
        auto r = OpenDatabase(path, password);
        TZDBDiskPageManager& m = *r.Manager;
        const int32_t added = change(m);
        // The new page is allocated already; what it holds counts for nothing until a commit.
        const std::vector<uint8_t> before = without(ReadAll(path), added, m.PageSize);
        int writes = 0;
        const int code = commitFailingAt(m, failAt, writes);
        if (code == 0) {
            total = writes;
            EXPECT_EQ(0, m.JournalsRestored());
            break;
        }
        EXPECT_EQ(10469, code);
        EXPECT_EQ(before, without(ReadAll(path), added, m.PageSize));
        EXPECT_FALSE(m.DatabaseFile().IsByteLocked(360));
        m.RemoveSessionPages(0);
        m.CloseDatabaseFile();
        auto again = OpenDatabase(path, password);
        EXPECT_FALSE(again.NeedRepair);
    }
    EXPECT_GT(total, 5);
    auto r = OpenDatabase(path, password);
    EXPECT_LT(r.Manager->GetHeader().PageCount, 22) << "the freed end is cut";
    TZDBPageRef p = r.Manager->GetPageRef(0, 3, true, ptAny);
    EXPECT_EQ(0x5A, p->GetData()[0]);
}

// With the state byte lost on its way to the disk (power failed; the pages may have gone out
// before the header), the journal alone tells the commit was not finished.
TEST_P(Journal, PagesWrittenWithoutTheirMarkerArePutBackAtOpen) {
    std::vector<uint8_t> atMarker, journalAtMarker;
    {
        auto r = OpenDatabase(path, password);
        TZDBDiskPageManager& m = *r.Manager;
        change(m);
        m.BeforeWrite = [&](bool journal, int64_t offset, const uint8_t*, int64_t) {
            if (!journal && offset == 0 && atMarker.empty()) {
                atMarker = ReadAll(path);
                journalAtMarker = ReadAll(m.JournalPath());
            }
        };
        m.Commit(0, true);
    }
    const std::vector<uint8_t> after = ReadAll(path);
    ASSERT_FALSE(atMarker.empty());
    // Page 3 (offset 380 + 3 * 4096) reached the disk, and the file's cut end: nothing else did.
    ASSERT_LT(after.size(), atMarker.size());
    std::vector<uint8_t> image(atMarker.begin(), atMarker.begin() + std::ptrdiff_t(after.size()));
    std::copy(after.begin() + 380 + 3 * 4096, after.begin() + 380 + 4 * 4096, image.begin() + 380 + 3 * 4096);
    WriteAll(path, image);
    WriteAll(TZDBJournal::PathFor(path), journalAtMarker);
    auto r = OpenDatabase(path, password);
    EXPECT_FALSE(r.NeedRepair);
    EXPECT_EQ(1, r.Manager->JournalsRestored());
    EXPECT_EQ(atMarker, ReadAll(path));
}

// A journal that is not this file's unfinished commit is never applied: the file keeps its
// marker for the repair.
TEST_P(Journal, JournalOfAnotherCommitIsLeftAlone) {
    std::vector<uint8_t> oldJournal;
    {
        auto r = OpenDatabase(path, password);
        TZDBDiskPageManager& m = *r.Manager;
        change(m);
        m.BeforeWrite = [&](bool journal, int64_t, const uint8_t*, int64_t) {
            if (!journal && oldJournal.empty()) oldJournal = ReadAll(m.JournalPath());
        };
        m.Commit(0);
        m.BeforeWrite = {};
        TZDBPageRef p = m.GetPageRef(0, 4, true, ptAny);
        p->GetData()[0] = 'z';
        p->Modified = true;
        p.Release();
        m.Commit(0);
    }
    EXPECT_FALSE(std::filesystem::exists(TZDBJournal::PathFor(path))) << "a closing writer takes it away";
    Patch(path, 42, {1});
    const std::vector<uint8_t> marked = ReadAll(path);
    WriteAll(TZDBJournal::PathFor(path), oldJournal);
    auto r = OpenDatabase(path, password);
    EXPECT_TRUE(r.NeedRepair);
    EXPECT_EQ(0, r.Manager->JournalsRestored());
    EXPECT_EQ(marked, ReadAll(path));
}

// A run of commits of a sole writer: pages rewritten again and again (the commit before wrote
// them), pages added (from the free-space maps kept in memory), bytes written straight to a page
// beside the commits, pages freed at the file's end (cut) and added again.
void soleWriterHistory(TZDBDiskPageManager& m) {
    auto rewrite = [&](int32_t pageNo, uint8_t fill) {
        TZDBPageRef p = m.GetPageRef(0, pageNo, true, ptAny);
        std::memset(p->GetData() + 8, fill, 64);
        p->Modified = true;
    };
    for (uint8_t round = 1; round <= 3; ++round) {
        rewrite(3, round);
        rewrite(4, round);
        m.Commit(0);
        TZDBPageRef added = m.AddPageRef(0, ptTableRecord);
        added->GetData()[0] = round;
        added.Release();
        rewrite(3, uint8_t(round + 10));
        m.Commit(0);
    }
    const uint8_t part[4] = {9, 9, 9, 9};
    m.WritePagePart(part, 4, 4, 200);
    rewrite(4, 0x44);
    m.Commit(0);
    const int32_t last = m.GetHeader().LastUsedPage;
    for (int32_t freed = 22; freed <= last; ++freed)
        m.AddSessionPageNo(0, freed);
    m.Commit(0);
    for (int i = 0; i < 2; ++i) {
        TZDBPageRef added = m.AddPageRef(0, ptTableRecord);
        added->GetData()[0] = 'a';
    }
    m.Commit(0);
    for (int32_t pageNo = 20; pageNo <= m.GetHeader().LastUsedPage; ++pageNo)
        if (!m.IsMapPage(pageNo)) rewrite(pageNo, 0x66);
    m.Commit(0);
}

// A sole writer takes what its commits overwrite from the images it kept of its own writes,
// and the file's length from its own writes: every journal it writes holds exactly the bytes
// and the length the file has at that moment.
TEST_P(Journal, SoleWriterJournalsHoldTheFilesBytes) {
    auto r = OpenDatabase(path, password);
    TZDBDiskPageManager& m = *r.Manager;
    m.SetSoleWriter(true);
    ASSERT_TRUE(m.SoleWriter());
    int journals = 0;
    m.BeforeWrite = [&](bool journal, int64_t offset, const uint8_t* data, int64_t size) {
        if (!journal || offset != 0 || size < TZDBJournal::HeaderSize) return;
        ++journals;
        EXPECT_EQ("", JournalMismatch(m, data, ReadAll(path))) << "journal " << journals;
    };
    soleWriterHistory(m);
    change(m);
    m.Commit(0);
    EXPECT_GT(journals, 8);
    m.BeforeWrite = {};
    m.CloseDatabaseFile();
    auto again = OpenDatabase(path, password);
    TZDBPageRef p = again.Manager->GetPageRef(0, 4, true, ptAny);
    EXPECT_EQ(0x44, p->GetData()[8]);
}

// After such a run, a commit failing at any write still leaves the file as it was before it.
TEST_P(Journal, SoleWriterCommitFailingAtAnyWriteLeavesTheFileAsBefore) {
    const std::vector<uint8_t> start = ReadAll(path);
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE("failing write " + std::to_string(failAt));
        WriteAll(path, start);
        auto r = OpenDatabase(path, password);
        TZDBDiskPageManager& m = *r.Manager;
        m.SetSoleWriter(true);
        soleWriterHistory(m);
        const int32_t added = change(m);
        const std::vector<uint8_t> before = without(ReadAll(path), added, m.PageSize);
        int writes = 0;
        const int code = commitFailingAt(m, failAt, writes);
        if (code == 0) break;
        EXPECT_EQ(before, without(ReadAll(path), added, m.PageSize));
        m.RemoveSessionPages(0);
        // The writer goes on: what it keeps in memory still matches the file.
        TZDBPageRef p = m.GetPageRef(0, 3, true, ptAny);
        p->GetData()[0] = 'x';
        p->Modified = true;
        p.Release();
        m.Commit(0);
        m.CloseDatabaseFile();
        auto again = OpenDatabase(path, password);
        EXPECT_FALSE(again.NeedRepair);
        TZDBPageRef q = again.Manager->GetPageRef(0, 3, true, ptAny);
        EXPECT_EQ('x', q->GetData()[0]);
        EXPECT_EQ(13, q->GetData()[8]);
    }
}

// Read system calls this process made so far, as the kernel counts them (-1 where it does not
// tell). Taking the figure costs the same one read each time.
int64_t readCalls() {
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[1024] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    const char* at = n > 0 ? std::strstr(text, "syscr:") : nullptr;
    return at ? std::strtoll(at + 6, nullptr, 10) : -1;
}

// A sole writer whose commits each rewrite one of many pages, in turn: far more pages than the
// last few commits wrote. Once a page was written over, the journal of its next commit copies
// its image from memory: such commits read nothing from the file, and every journal still
// holds exactly the file's bytes (images going from one group to the other and dropped when
// the groups are full included).
TEST_P(Journal, SoleWriterKeepsImagesOfPagesWrittenOver) {
    auto r = OpenDatabase(path, password);
    TZDBDiskPageManager& m = *r.Manager;
    m.SetSoleWriter(true);
    m.CacheLimit = 8 * 100; // images of 100 pages written over are kept
    std::vector<int32_t> pages;
    for (int i = 0; i < 140; ++i) {
        TZDBPageRef added = m.AddPageRef(0, ptTableRecord);
        added->GetData()[0] = uint8_t(i);
        pages.push_back(added->PageNo);
    }
    m.Commit(0);
    std::vector<uint8_t> journal;
    m.BeforeWrite = [&](bool isJournal, int64_t offset, const uint8_t* data, int64_t size) {
        if (isJournal && offset == 0) journal.assign(data, data + size);
    };
    auto rewrite = [&](int32_t pageNo, uint8_t fill) {
        TZDBPageRef p = m.GetPageRef(0, pageNo, true, ptAny);
        std::memset(p->GetData() + 8, fill, 64);
        p->Modified = true;
    };
    // The stored bytes of a page, as the file holds them.
    auto storedBytes = [&](int32_t pageNo) {
        std::vector<uint8_t> bytes(size_t(m.PageSize));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(ssize_t(bytes.size()), ::pread(fd, bytes.data(), bytes.size(), m.GetPageOffset(pageNo)));
        ::close(fd);
        return bytes;
    };
    // What taking the figure costs: two statements, so that the first reading is taken first.
    const int64_t firstReading = readCalls();
    const int64_t unit = readCalls() - firstReading;
    for (uint8_t round = 1; round <= 3; ++round) {
        // Round 1 writes every page over once (its last 100 stay kept); the later rounds write
        // over those 100 again, the last page first, and find each image kept.
        for (size_t k = 0; k < pages.size(); ++k) {
            const bool kept = round > 1;
            if (kept && k >= 100) break;
            const int32_t pageNo = kept ? pages[pages.size() - 1 - k] : pages[k];
            SCOPED_TRACE("round " + std::to_string(round) + ", page " + std::to_string(pageNo));
            const std::vector<uint8_t> stored = storedBytes(pageNo);
            rewrite(pageNo, uint8_t(round * 16 + k % 16));
            const int64_t before = readCalls();
            m.Commit(0);
            const int64_t reads = readCalls() - before - unit;
            // The journal holds the one page the commit overwrote, as the file held it.
            ASSERT_EQ(size_t(TZDBJournal::HeaderSize + 4) + stored.size(), journal.size());
            EXPECT_EQ(uint32_t(pageNo), GetLE32(journal.data() + TZDBJournal::HeaderSize));
            EXPECT_TRUE(
                std::equal(stored.begin(), stored.end(), journal.begin() + TZDBJournal::HeaderSize + 4));
            if (kept && before >= 0) {
                EXPECT_EQ(0, reads);
            }
        }
    }
    m.BeforeWrite = {};
    m.CloseDatabaseFile();
    auto again = OpenDatabase(path, password);
    EXPECT_FALSE(again.NeedRepair);
    TZDBPageRef p = again.Manager->GetPageRef(0, pages.back(), true, ptAny);
    EXPECT_EQ(3 * 16, p->GetData()[8]);
    EXPECT_EQ(139, p->GetData()[0]);
}

// Pages a sole writer read from the file and then changes in the cache (ChangePage): the journal
// of their commit takes the bytes the cache held before the change, without reading them back,
// on a plain file (an enciphered file holds other bytes than the cache: those are read).
TEST_P(Journal, SoleWriterJournalsPagesChangedInTheCacheWithoutReadingThem) {
    auto r = OpenDatabase(path, password);
    TZDBDiskPageManager& m = *r.Manager;
    m.SetSoleWriter(true);
    std::vector<uint8_t> journal;
    m.BeforeWrite = [&](bool isJournal, int64_t offset, const uint8_t* data, int64_t size) {
        if (isJournal && offset == 0) journal.assign(data, data + size);
    };
    const int64_t firstReading = readCalls();
    const int64_t unit = readCalls() - firstReading;
    for (int32_t pageNo : {3, 4, 6, 7}) {
        SCOPED_TRACE("page " + std::to_string(pageNo));
        TZDBPageRef p = m.GetPageRef(0, pageNo, true, ptTableRecord);
        m.ChangePage(*p);
        std::memset(p->GetData() + 2, 0x6B, 100);
        p.Release();
        const std::vector<uint8_t> file = ReadAll(path);
        const int64_t before = readCalls();
        m.Commit(0);
        const int64_t reads = readCalls() - before - unit;
        if (before >= 0) {
            EXPECT_EQ(GetParam() ? 1 : 0, reads);
        }
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ("", JournalMismatch(m, journal.data(), file));
        journal.clear();
    }
    m.BeforeWrite = {};
    m.CloseDatabaseFile();
    auto again = OpenDatabase(path, password);
    TZDBPageRef p = again.Manager->GetPageRef(0, 3, true, ptTableRecord);
    EXPECT_EQ(0x6B, p->GetData()[101]);
}

// What a writer killed before the last write of a commit (the header that ends it) leaves: the
// file as it is then, and the commit's journal. Change makes the commit's changes. The writer
// opens multi-user, as it must beside a process that reads the file.
void leaveUnfinished(const std::string& path, const TZDBPassword& password,
                     const std::function<void(TZDBDiskPageManager&)>& change) {
    std::vector<uint8_t> file, journal;
    {
        auto r = OpenDatabase(path, password, true);
        TZDBDiskPageManager& m = *r.Manager;
        change(m);
        m.BeforeWrite = [&](bool isJournal, int64_t offset, const uint8_t* data, int64_t size) {
            if (!isJournal && offset == m.DatabaseOffset() && size == TZDBDatabaseFileHeader::Size &&
                data[42] == TZDBDatabaseFileHeader::StateClean && file.empty()) {
                file = ReadAll(path);
                journal = ReadAll(m.JournalPath());
            }
        };
        m.Commit(0);
    }
    ASSERT_FALSE(file.empty());
    WriteAll(path, file);
    WriteAll(TZDBJournal::PathFor(path), journal);
}

void rewrite(TZDBDiskPageManager& m, int32_t pageNo, uint8_t fill) {
    TZDBPageRef p = m.GetPageRef(0, pageNo, true, ptAny);
    std::memset(p->GetData(), fill, size_t(m.PageDataSize));
    p->Modified = true;
}

// A process that may not write the file (the permission bits, for a process without root's
// privileges) finds a commit left unfinished: it reads the file as putting the journal back
// leaves it, writes nothing, and stays right as writers come: one puts the journal back and is
// killed in a commit of its own over other pages (the file's header is again the one the
// reader found, the journal another), one puts that back and commits.
TEST_P(Journal, ReaderThatMayNotWriteReadsThroughTheJournal) {
    chmod(dir.File("").c_str(), 0755);
    // Writers of this process (root, or the file's owner) may write the file; the reader not.
    auto writable = [&](bool on) { chmod(path.c_str(), on ? 0644 : 0444); };
    leaveUnfinished(path, password, [](TZDBDiskPageManager& m) { change(m); });
    const std::vector<uint8_t> torn = ReadAll(path), journal = ReadAll(TZDBJournal::PathFor(path));
    ASSERT_EQ(TZDBDatabaseFileHeader::StateCommitting, torn[42]);
    writable(false);

    // "<read-only> <repair> <through the journal> <may write>: the first byte of pages 2 to 21".
    OpenResult reader;
    UnprivilegedProcess process(path, [&] {
        if (!reader.Manager) {
            reader = OpenDatabase(path, password);
            reader.Manager->CacheLimit = 0; // every page is read from the file, each time
        }
        TZDBDiskPageManager& m = *reader.Manager;
        m.SyncWithFile(true); // as a reader's table does before each read
        std::string text = std::to_string(reader.ReadOnly) + " " + std::to_string(reader.NeedRepair) + " " +
                           std::to_string(m.ReadsThroughJournal()) + " " +
                           std::to_string(access(path.c_str(), W_OK) == 0) + ":";
        for (int32_t pageNo = 2; pageNo <= 21; ++pageNo)
            if (pageNo != 5) text += " " + std::to_string(m.GetPageRef(0, pageNo, true, ptAny)->GetData()[0]);
        return text;
    });
    const std::string before = ": 2 3 4 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21";
    const std::string first = process.Ask();
    if (first.starts_with("skip")) GTEST_SKIP() << first;
    EXPECT_EQ("1 0 1 0" + before, first);
    EXPECT_EQ(torn, ReadAll(path));
    EXPECT_EQ(journal, ReadAll(TZDBJournal::PathFor(path)));

    writable(true);
    leaveUnfinished(path, password, [](TZDBDiskPageManager& m) {
        EXPECT_EQ(1, m.JournalsRestored());
        rewrite(m, 4, 0x44);
        rewrite(m, 7, 0x44);
    });
    writable(false);
    const std::vector<uint8_t> again = ReadAll(path);
    ASSERT_TRUE(std::equal(torn.begin(), torn.begin() + TZDBDatabaseFileHeader::Size, again.begin()));
    EXPECT_EQ("1 0 1 0" + before, process.Ask());

    writable(true);
    {
        auto r = OpenDatabase(path, password, true);
        EXPECT_EQ(1, r.Manager->JournalsRestored());
        rewrite(*r.Manager, 7, 0x77);
        r.Manager->Commit(0);
    }
    writable(false);
    EXPECT_EQ("1 0 0 0: 2 3 4 6 119 8 9 10 11 12 13 14 15 16 17 18 19 20 21", process.Ask());
}

} // namespace

// A committed page goes out only in the 4 KiB pieces of the file whose bytes changed (the one
// with the header always: its version moves on), runs of pieces in one write; the file then
// holds the whole new image.
TEST(PageWrites, OnlyThePiecesOfAPageThatChangedAreWritten) {
    TempFolder dir;
    const std::string path = dir.File("p.zdb");
    constexpr int32_t Size = 8192; // page n spans 3716 + 4096 + 380 bytes of 4 KiB pieces
    int32_t pageNo = -1;
    {
        auto m = NewManager();
        m->CreateDatabaseFile(path, TZDBPassword{}, 8, Size);
        TZDBPageRef p = m->AddPageRef(System, ptTableRecord);
        pageNo = p->PageNo;
        std::memset(p->GetData(), 7, size_t(m->PageDataSize));
        p.Release();
        m->Commit(System, false);
        m->CloseDatabaseFile();
    }
    struct Case {
        int32_t at; // the page byte changed
        std::vector<int64_t> writes;
    };
    const Case cases[] = {
        {40, {3716}}, {Size - 1, {380, 3716}}, {5000, {3716 + 4096}}, {3716, {3716 + 4096}}};
    uint8_t mark = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("byte " + std::to_string(c.at));
        auto r = OpenDatabase(path);
        TZDBDiskPageManager& m = *r.Manager;
        const int64_t start = m.GetPageOffset(pageNo);
        {
            TZDBPageRef p = m.GetPageRef(0, pageNo, true, ptTableRecord);
            p->Buffer[c.at] = ++mark;
            p->Modified = true;
        }
        std::vector<int64_t> writes;
        m.BeforeWrite = [&](bool journal, int64_t offset, const uint8_t*, int64_t size) {
            if (!journal && offset >= start && offset < start + Size) writes.push_back(size);
        };
        m.Commit(0);
        m.BeforeWrite = {};
        EXPECT_EQ(writes, c.writes);
        m.CloseDatabaseFile();
        auto again = OpenDatabase(path);
        TZDBPageRef p = again.Manager->GetPageRef(0, pageNo, true, ptTableRecord);
        EXPECT_EQ(mark, p->Buffer[c.at]);
        EXPECT_EQ(7, p->Buffer[100]);
    }
}

// The journal file on its own: what a write that cannot reach it reports, and which files read
// back as a journal.
namespace {

// A journal of pages 3 and 7, 16 bytes each, every image byte its page number.
void prepareSmall(TZDBJournal& journal) {
    uint8_t header[TZDBJournal::DatabaseHeaderSize];
    for (size_t i = 0; i < sizeof header; ++i)
        header[i] = uint8_t(i);
    journal.Prepare(header, 380, 380 + 8 * 16, 16, {3, 7});
    std::memset(journal.Image(0), 3, 16);
    std::memset(journal.Image(1), 7, 16);
}

} // namespace

TEST(JournalFile, AFailedWriteReportsTheSystemsErrorNumber) {
    TempFolder dir;
    std::filesystem::create_directory(dir.File("folder"));
    // A missing folder is ENOENT as the system says it (not the "path not found" of the file layer).
    const std::pair<std::string, int> cases[] = {{dir.File("folder"), EISDIR},
                                                 {dir.File("missing/a-journal"), ENOENT}};
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        TZDBJournal journal;
        journal.SetPath(path);
        prepareSmall(journal);
        EXPECT_EQ(10478, codeOf([&] { journal.Write(true); }));
        const std::string message = messageOf([&] { journal.Write(false); });
        EXPECT_NE(std::string::npos, message.find("ErrorCode:" + std::to_string(error) +
                                                  ". ErrorMessage: " + std::strerror(error)))
            << message;
        EXPECT_FALSE(journal.IsOpen());
    }
}

TEST(JournalFile, OnlyAWholeJournalReadsBack) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb-journal");
    {
        TZDBJournal journal;
        journal.SetPath(path);
        prepareSmall(journal);
        journal.Write(true);
        EXPECT_TRUE(journal.IsOpen());
    }
    TZDBJournal::Contents contents;
    ASSERT_TRUE(TZDBJournal::Read(path, contents));
    EXPECT_EQ(16, contents.PageSize);
    EXPECT_EQ(380, contents.DatabaseOffset);
    EXPECT_EQ(380 + 8 * 16, contents.FileLength);
    EXPECT_EQ(75, contents.DatabaseHeader[75]);
    EXPECT_EQ((std::vector<int32_t>{3, 7}), contents.Pages);
    ASSERT_EQ(32u, contents.Images.size());
    EXPECT_EQ(3, contents.Images[15]);
    EXPECT_EQ(7, contents.Images[16]);
    EXPECT_TRUE(TZDBJournal::HasHead(path, contents.Head));
    int error = 0;
    EXPECT_FALSE(TZDBJournal::Unreadable(path, error));

    const std::vector<uint8_t> whole = ReadAll(path);
    WriteAll(path, std::vector<uint8_t>(whole.begin(), whole.end() - 1));
    TZDBJournal::Contents cut;
    EXPECT_FALSE(TZDBJournal::Read(path, cut)) << "cut short";
    EXPECT_FALSE(TZDBJournal::HasHead(dir.File("none"), contents.Head));

    // Clearing zeroes the magic and nothing else.
    WriteAll(path, whole);
    EXPECT_TRUE(TZDBJournal::ClearFile(path, true));
    std::vector<uint8_t> cleared = whole;
    std::fill(cleared.begin(), cleared.begin() + 8, 0);
    EXPECT_EQ(cleared, ReadAll(path));
    EXPECT_FALSE(TZDBJournal::Read(path, cut));
    EXPECT_FALSE(TZDBJournal::HasHead(path, contents.Head));

    // Nothing there: no journal, nothing to clear, nothing unreadable.
    for (const std::string& missing : {dir.File("none"), dir.File("missing/none")}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(TZDBJournal::Read(missing, cut));
        EXPECT_TRUE(TZDBJournal::ClearFile(missing, true));
        EXPECT_FALSE(TZDBJournal::Unreadable(missing, error));
        EXPECT_EQ(ENOENT, error);
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

// The stored bytes of a journal, field by field at the offsets older writers and readers use,
// the two checksums included; the reader takes each field from there.
TEST(JournalFile, HeaderFieldsStandAtTheirOffsets) {
    TempFolder dir;
    const std::string path = dir.File("g.zdb-journal");
    uint8_t header[76];
    for (size_t i = 0; i < sizeof header; ++i)
        header[i] = uint8_t(3 * i + 1);
    {
        TZDBJournal journal;
        journal.SetPath(path);
        journal.Prepare(header, 0x1122334455667788, 0x0102030405060708, 16, {5, 0x0A0B0C0D});
        for (size_t i = 0; i < 32; ++i)
            journal.Image(i / 16)[i % 16] = uint8_t(0xA0 + i);
        journal.Write(false);
    }
    const std::vector<uint8_t> bytes = ReadAll(path);
    ASSERT_EQ(120u + 2 * 4 + 2 * 16, bytes.size());
    EXPECT_EQ("ZDBJRNL1", std::string(bytes.begin(), bytes.begin() + 8));
    EXPECT_EQ(16u, GetLE32(bytes.data() + 8));
    EXPECT_EQ(2u, GetLE32(bytes.data() + 12));
    EXPECT_EQ(0x1122334455667788u, GetLE64(bytes.data() + 16));
    EXPECT_EQ(0x0102030405060708u, GetLE64(bytes.data() + 24));
    EXPECT_TRUE(std::equal(header, header + 76, bytes.begin() + 32));
    EXPECT_EQ(0x9FAD0B947C634465u, GetLE64(bytes.data() + 108)); // the images' checksum
    EXPECT_EQ(0xC0FCE4A3u, GetLE32(bytes.data() + 116));         // CRC-32 of 0..115 and the numbers
    EXPECT_EQ(5u, GetLE32(bytes.data() + 120));
    EXPECT_EQ(0x0A0B0C0Du, GetLE32(bytes.data() + 124));
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(0xA0 + i, bytes[128 + i]) << i;

    TZDBJournal::Contents contents;
    ASSERT_TRUE(TZDBJournal::Read(path, contents));
    EXPECT_EQ(16, contents.PageSize);
    EXPECT_EQ(0x1122334455667788, contents.DatabaseOffset);
    EXPECT_EQ(0x0102030405060708, contents.FileLength);
    EXPECT_TRUE(std::equal(header, header + 76, contents.DatabaseHeader));
    EXPECT_EQ((std::vector<int32_t>{5, 0x0A0B0C0D}), contents.Pages);
    EXPECT_TRUE(std::equal(contents.Images.begin(), contents.Images.end(), bytes.begin() + 128));
    EXPECT_TRUE(std::equal(contents.Head, contents.Head + 120, bytes.begin()));
}
