// Damaged database files: every copy of a small database with some bytes changed, cut short or
// pages moved must either read or be refused with an engine error; it never crashes, hangs or
// reads outside its buffers (the sanitizers watch the latter).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/blobpages.h"
#include "db/storage/btree.h"
#include "db/storage/internalfile.h"
#include "db/storage/systemfiles.h"
#include "db/storage/tests/support/disk_table_fixture.h"
#include "tests/support/heap_peak.h"

using namespace zdb;
using ot::testsupport::HeapPeak;

namespace {

constexpr int32_t PageSize = 1024;
constexpr int64_t DataOffset = 380; // page 0 of a file without data in front
constexpr int RowCount = 40;

enum { fID, fName, fPrice, fData };

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
    return bytes;
}

// ID autoinc primary key, Name string (indexed, not null), Price float (NULL in every third
// row), Data BLOB: NULL, a few bytes or several pages. A few rows are deleted again so that
// the record pages have free slots.
void buildDatabase(zdbtest::DiskTableFixture& disk) {
    zdbtest::DiskCursor c(disk, "T");
    c.TableFieldDefs.AddFieldDef("ID", dtAutoIncInteger);
    c.TableFieldDefs.AddFieldDef("Name", dtString, 20);
    c.TableFieldDefs.AddFieldDef("Price", dtFloat);
    TZDBFieldDef& data = c.TableFieldDefs.AddFieldDef("Data", dtBlob);
    data.BlobBlockSize = 512;
    TZDBIndexDef& pk = c.IndexDefs.AddIndexDef();
    pk.Name = "PK";
    pk.Primary = pk.Unique = FlagSet;
    pk.SetColumnsFromLists({"ID"}, {""}, {""});
    TZDBIndexDef& byName = c.IndexDefs.AddIndexDef();
    byName.Name = "ByName";
    byName.SetColumnsFromLists({"Name"}, {""}, {""});
    TZDBConstraintDefPrimary& key = c.ConstraintDefs.AddPrimary();
    key.Name = "PK_T";
    key.TargetName = "PK";
    key.Columns = {{"ID", 0}};
    c.ConstraintDefs.AddNotNull().TargetName = "Name";
    TZDBTableData* t = disk.CreateTable(c);

    for (int i = 0; i < RowCount; ++i) {
        c.InitRecord(c.CurrentRecord, false);
        TZDBVariant name(3);
        name.SetAsString("name" + std::to_string((i * 17) % RowCount));
        c.SetFieldValue(name, fName, true);
        TZDBVariant price(13);
        if (i % 3) price.SetAsDouble(i * 1.25);
        c.SetFieldValue(price, fPrice, true);
        if (i % 4) {
            const std::vector<uint8_t> bytes = pattern(i % 4 == 3 ? 2500 : size_t(i), uint32_t(i));
            auto stream = t->GetBlobStream(c, fData, bmWrite);
            stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
            t->WriteBlobStream(c, fData, *stream);
        }
        t->FieldManager->SetAutoincValues(&disk.Session, c.CurrentRecord);
        ASSERT_TRUE(t->InsertRecord(c));
    }
    c.Position = {};
    for (int i = 0; i < RowCount; ++i) {
        ASSERT_EQ(t->GetRecord(c, gmNext), grOK);
        if (i % 7 != 5) continue;
        c.CurrentRecordID = c.Position.RecordID;
        ASSERT_TRUE(t->DeleteRecord(c));
    }
}

// Aborts the process when an attempt makes no progress for a long time: a hang shows as a
// failure naming the attempt instead of a stuck test run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!stop_) {
                  const uint64_t seen = progress_;
                  if (!wake_.wait_for(lock, limit, [&] { return stop_ || progress_ != seen; })) {
                      std::fprintf(stderr, "no progress in damaged file attempt: %s\n", what_.c_str());
                      std::abort();
                  }
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void Step(const std::string& what) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++progress_;
            what_ = what;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    uint64_t progress_ = 0;
    std::string what_;
    std::thread thread_;
};

// Reads a BLOB stream to its end, in pieces, at most a few megabytes.
void drain(plat::TStream& stream) {
    std::vector<uint8_t> chunk(16384);
    stream.SetPosition(0);
    for (int64_t total = 0; total < (int64_t(8) << 20);) {
        const int64_t n = stream.Read(chunk.data(), int64_t(chunk.size()));
        if (n <= 0) break;
        total += n;
    }
}

struct Outcome {
    bool Opened = false;  // the table opened
    bool Walked = false;  // every walk ran to its end
    bool Changed = false; // and a change on top went through
    bool Endless = false; // a walk went on far past the records the table could hold
    std::string Other;    // an exception other than the engine's
};

// Every record of the table in physical order both ways and in every index order, every BLOB
// value read.
void walkTable(TZDBTableData& t, zdbtest::TestCursor& c, Outcome& out) {
    const int bound = RowCount * 4 + 16;
    std::vector<int32_t> orders{-1};
    for (int32_t i = 0; i < t.GetIndexDefs().GetCount(); ++i)
        orders.push_back(t.GetIndexDefs().GetIndexDef(i).ObjectID);
    for (int32_t order : orders) {
        for (uint8_t mode : {gmNext, gmPrior}) {
            c.IndexObjectID = order;
            c.Position = {};
            if (mode == gmPrior) c.Position.Bof = 0, c.Position.Eof = 1;
            int steps = 0;
            while (t.GetRecord(c, mode) == grOK) {
                if (++steps > bound) {
                    out.Endless = true;
                    return;
                }
                for (int32_t f = 0; f < t.GetFieldDefs().GetCount(); ++f) {
                    TZDBVariant v;
                    c.GetFieldValue(v, f, true);
                    if (t.GetFieldDefs().GetFieldDef(f).IsBlob()) {
                        auto stream = t.GetBlobStream(c, f, bmRead);
                        drain(*stream);
                    }
                }
            }
        }
    }
    c.IndexObjectID = -1;
    t.GetRecordCount(&c);
}

// A change on top: a new record with a BLOB value, then the first record updated and deleted.
// Whether every step went through.
bool changeTable(TZDBTableData& t, zdbtest::TestCursor& c) {
    c.InitRecord(c.CurrentRecord, false);
    TZDBVariant name(3);
    name.SetAsString("new");
    c.SetFieldValue(name, fName, true);
    const std::vector<uint8_t> bytes = pattern(1500, 99);
    auto stream = t.GetBlobStream(c, fData, bmWrite);
    stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
    t.WriteBlobStream(c, fData, *stream);
    t.FieldManager->SetAutoincValues(c.Session, c.CurrentRecord);
    if (!t.InsertRecord(c)) return false;
    c.Position = {};
    if (t.GetRecord(c, gmNext) != grOK) return false;
    c.CurrentRecordID = c.Position.RecordID;
    name.SetAsString("changed");
    c.SetFieldValue(name, fName, true);
    if (!t.UpdateRecord(c)) return false;
    c.Position = {};
    if (t.GetRecord(c, gmNext) != grOK) return false;
    c.CurrentRecordID = c.Position.RecordID;
    return t.DeleteRecord(c);
}

// Opens the file at the fixture's path, opens the table and walks it; engine errors end the
// attempt quietly, anything else is reported.
Outcome attempt(zdbtest::DiskTableFixture& disk) {
    Outcome out;
    auto guarded = [&](auto&& step) {
        try {
            step();
            return true;
        } catch (const EZDBException&) {
        } catch (const std::exception& e) {
            out.Other = e.what();
        } catch (...) {
            out.Other = "unknown exception";
        }
        return false;
    };
    {
        zdbtest::TestCursor c(&disk.Session);
        c.TableName = "T";
        TZDBTableData* table = nullptr;
        if (guarded([&] { disk.Connect(); }) && guarded([&] { table = disk.OpenTable(c); })) {
            out.Opened = true;
            out.Walked = guarded([&] { walkTable(*table, c, out); }) && !out.Endless;
            guarded([&] { out.Changed = out.Walked && changeTable(*table, c); });
        }
        guarded([&] { disk.CloseTable(c); });
    }
    guarded([&] { disk.Disconnect(); });
    disk.Database.reset();
    return out;
}

struct Damage {
    std::string What;
    std::vector<uint8_t> Bytes;
    bool Crafted = false; // aimed at one structure rather than random
};

uint16_t pageType(const std::vector<uint8_t>& file, int32_t page) {
    const size_t at = size_t(DataOffset + int64_t(page) * PageSize);
    return uint16_t(file[at + 8] | file[at + 9] << 8);
}

// Where the data of a page (after its header) begins in the file's bytes, plus offset.
size_t pageData(int32_t page, int32_t offset = 0) {
    return size_t(DataOffset + int64_t(page) * PageSize + TZDBPageHeader::Size + offset);
}

int32_t pageCount(const std::vector<uint8_t>& file) {
    return int32_t((file.size() - DataOffset) / PageSize);
}

// The bytes of the database buildDatabase makes, the file closed; empty when the build failed
// (the caller returns on HasFatalFailure).
std::vector<uint8_t> builtFile(zdbtest::DiskTableFixture& disk) {
    buildDatabase(disk);
    if (::testing::Test::HasFatalFailure()) return {};
    disk.Disconnect();
    return zdbtest::ReadAll(disk.Path);
}

// A fixed-seed set of damaged copies of the file.
std::vector<Damage> damagedCopies(const std::vector<uint8_t>& good) {
    std::mt19937 rng(20261212u);
    auto below = [&](size_t n) { return size_t(rng() % n); };
    const int32_t pages = pageCount(good);
    std::vector<Damage> out;
    auto add = [&](std::string what, std::vector<uint8_t> bytes, bool crafted = false) {
        out.push_back({std::move(what), std::move(bytes), crafted});
    };

    for (int i = 0; i < 160; ++i) { // single bytes anywhere
        std::vector<uint8_t> b = good;
        const size_t at = below(b.size());
        b[at] ^= uint8_t(1 + below(255));
        add("byte " + std::to_string(at), std::move(b));
    }
    for (int i = 0; i < 40; ++i) { // zeroed runs
        std::vector<uint8_t> b = good;
        const size_t at = below(b.size()), n = 1 + below(2 * PageSize);
        std::fill(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + n)), 0);
        add("zeros " + std::to_string(at) + "+" + std::to_string(n), std::move(b));
    }
    for (int i = 0; i < 30; ++i) { // cut short
        const size_t n = below(good.size());
        add("cut " + std::to_string(n), std::vector<uint8_t>(good.begin(), good.begin() + long(n)));
    }
    for (int i = 0; i < 30; ++i) { // two pages swapped
        std::vector<uint8_t> b = good;
        const int32_t p = int32_t(below(size_t(pages))), q = int32_t(below(size_t(pages)));
        std::swap_ranges(b.begin() + DataOffset + long(p) * PageSize,
                         b.begin() + DataOffset + long(p + 1) * PageSize,
                         b.begin() + DataOffset + long(q) * PageSize);
        add("swap " + std::to_string(p) + "," + std::to_string(q), std::move(b));
    }
    // The structures the table stands on: the table list, the table's metadata and header, its
    // record and BLOB pages and its index pages. Each keeps its page type (so the type check
    // passes) and gets a few bytes of its data area changed, a plausible number written over a
    // 32-bit field (the start of the data area holds most structure), its owning table changed
    // or its chain link bent.
    static const uint32_t values[] = {0u, 1u, 2u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 100000u};
    std::vector<int32_t> targets;
    for (int32_t p = 0; p < pages; ++p) {
        const uint16_t type = pageType(good, p);
        if (type == ptTableList || type == ptTableMetaData || type == ptTableMostUpdated ||
            type == ptTableRecord || type == ptTableBlob || type == ptTableIndex)
            targets.push_back(p);
    }
    for (int32_t p : targets) {
        for (int k = 0; k < 4; ++k) {
            std::vector<uint8_t> b = good;
            const size_t base = size_t(DataOffset + int64_t(p) * PageSize + TZDBPageHeader::Size);
            // Most structure sits near the start of the data area.
            const size_t at = base + (k < 3 ? below(96) : below(PageSize - TZDBPageHeader::Size - 4));
            std::string what = "page " + std::to_string(p) + " type " + std::to_string(pageType(good, p));
            if (k % 2 == 0) {
                b[at] ^= uint8_t(1 + below(255));
                what += " byte " + std::to_string(at);
            } else {
                const uint32_t v = values[below(std::size(values))];
                for (int j = 0; j < 4; ++j)
                    b[at + size_t(j)] = uint8_t(v >> (8 * j));
                what += " u32 " + std::to_string(at) + "=" + std::to_string(v);
            }
            add(what, std::move(b));
        }
        for (int32_t off : {0, 2, 6, 10}) { // sizes, counts and links of the data area

            std::vector<uint8_t> b = good;
            const size_t at = size_t(DataOffset + int64_t(p) * PageSize + TZDBPageHeader::Size + off);
            const uint32_t v = values[below(std::size(values))];
            for (int j = 0; j < 4; ++j)
                b[at + size_t(j)] = uint8_t(v >> (8 * j));
            add("page " + std::to_string(p) + " start+" + std::to_string(off) + "=" + std::to_string(v),
                std::move(b));
        }
        { // the page header's owning table, then its chain link
            std::vector<uint8_t> b = good;
            b[size_t(DataOffset + int64_t(p) * PageSize + TZDBPageHeader::OffTableID)] ^= 0x10;
            add("page " + std::to_string(p) + " table ID", std::move(b));
        }
        std::vector<uint8_t> b = good;
        const size_t at = size_t(DataOffset + int64_t(p) * PageSize + TZDBPageHeader::OffNextPageNo);
        const uint32_t next = uint32_t(below(size_t(pages) + 2)) - 1;
        for (int j = 0; j < 4; ++j)
            b[at + size_t(j)] = uint8_t(next >> (8 * j));
        add("page " + std::to_string(p) + " next " + std::to_string(int32_t(next)), std::move(b));
    }
    // Damage that random bytes find only now and then:
    for (int32_t p : targets) {
        // A metadata file that ends inside its definitions (the plain size of its header).
        if (pageType(good, p) == ptTableMetaData && good[pageData(p, 0)] == InternalFileHeaderSize) {
            for (uint32_t cut : {1u, 7u, 40u}) {
                std::vector<uint8_t> b = good;
                PutLE32(b.data() + pageData(p, 5), GetLE32(b.data() + pageData(p, 5)) - cut);
                add("metadata " + std::to_string(p) + " shorter by " + std::to_string(cut), std::move(b),
                    true);
            }
        }
        // A record index leaf whose last entry names the record of its first: stepping on from
        // that record's own entry would come back to it.
        if (pageType(good, p) == ptTableIndex && good[pageData(p, 1)] == 1) {
            const uint16_t keySize = GetLE16(good.data() + pageData(p, 12)),
                           count = GetLE16(good.data() + pageData(p, 14));
            const int32_t entry = keySize + 6;
            if (count < 3 || BTreeHeaderSize + count * entry > PageSize - TZDBPageHeader::Size) continue;
            auto valueAt = [&](int32_t i) { return pageData(p, BTreeHeaderSize + i * entry + keySize); };
            bool recordIDs = true; // the values name record pages: a record index, not a page index
            for (int32_t i = 0; i < count && recordIDs; ++i) {
                const int32_t page = int32_t(GetLE32(good.data() + valueAt(i)));
                recordIDs = page >= 0 && page < pages && pageType(good, page) == ptTableRecord;
            }
            if (!recordIDs) continue;
            std::vector<uint8_t> b = good;
            std::copy_n(good.begin() + long(valueAt(0)), 6, b.begin() + long(valueAt(count - 1)));
            add("index leaf " + std::to_string(p) + " names its first record twice", std::move(b), true);
            // Its first entry twice over, as stale entries after a damaged count show: the
            // step from that entry lands on the same record again.
            b = good;
            std::copy_n(good.begin() + long(pageData(p, BTreeHeaderSize)), entry,
                        b.begin() + long(pageData(p, BTreeHeaderSize + entry)));
            add("index leaf " + std::to_string(p) + " holds its first entry twice", std::move(b), true);
        }
    }
    for (int32_t p : targets) { // random bytes over a part of a structure page's data area
        std::vector<uint8_t> b = good;
        const size_t size = PageSize - TZDBPageHeader::Size, from = below(size), n = 1 + below(size - from);
        for (size_t j = 0; j < n; ++j)
            b[pageData(p, int32_t(from + j))] = uint8_t(rng());
        add("garbage " + std::to_string(p) + " at " + std::to_string(from) + "+" + std::to_string(n),
            std::move(b));
    }
    for (int i = 0; i < 20; ++i) { // the file header and fixed areas
        std::vector<uint8_t> b = good;
        const size_t at = below(size_t(DataOffset));
        b[at] ^= uint8_t(1 + below(255));
        add("file header byte " + std::to_string(at), std::move(b));
    }
    return out;
}

// Sizes, counts and lengths of a real file set to values no file of this size can hold: each
// copy is refused with an engine error before memory is taken for what the field says.
TEST(DamagedFile, HugeSizesAndCountsAreRefusedWithoutTakingTheMemory) {
    zdbtest::DiskTableFixture disk(false, PageSize);
    const std::vector<uint8_t> good = builtFile(disk);
    if (HasFatalFailure()) return;
    const int32_t pages = pageCount(good);
    struct Patch {
        std::string What;
        uint16_t Type;  // every page of this type, at most Pages of them
        int32_t Offset; // in the data area
        int Width;      // 1, 2, 4 or 8 bytes
        uint64_t Value;
        int Pages = 1;
        int Kind = 0; // BLOB pages: 1 the first page of a large value, 2 a page of small values
    };
    const uint64_t huge32 = 0x7FFFFFF0u, huge64 = 0x7FFFFFFFFFFFFF00ull;
    const std::vector<Patch> patches = {
        {"system directory stored and plain size", ptFileSystemDirectory, 1, 8, huge32 | huge32 << 32},
        {"system directory plain size", ptFileSystemDirectory, 5, 4, 0xFFFFFFF0u},
        {"table list stored and plain size", ptTableList, 1, 8, huge32 | huge32 << 32},
        {"table list plain size", ptTableList, 5, 4, huge32},
        {"table metadata plain size", ptTableMetaData, 5, 4, huge32},
        {"table metadata compressed, plain size", ptTableMetaData, 5, 5, 0x01FFFFFFF0ull},
        {"table metadata field count", ptTableMetaData, 10, 4, huge32},
        {"table header plain size", ptTableMostUpdated, 5, 4, huge32},
        {"table header autoinc count", ptTableMostUpdated, 10, 4, huge32},
        {"sessions file size", ptActiveSessionList, 1, 4, huge32},
        {"table locks file size", ptTableLocks, 1, 4, huge32},
        {"large BLOB stored size", ptTableBlob, 6, 8, huge64, 2, 1},
        {"large BLOB plain size", ptTableBlob, 14, 8, huge64, 2, 1},
        {"large BLOB page count", ptTableBlob, 28, 4, huge32, 2, 1},
        {"small BLOB stored size", ptTableBlob, 8, 8, huge64, 2, 2},
    };
    const bool measured = HeapPeak::Available();
    HeapPeak::Start();
    ASSERT_TRUE(attempt(disk).Changed);
    const int64_t cleanPeak = HeapPeak::Stop();
    // A few MB above what reading the whole undamaged table takes.
    const int64_t limit = cleanPeak + (int64_t(4) << 20);

    Watchdog watchdog(std::chrono::seconds(60));
    for (const Patch& patch : patches) {
        int patched = 0;
        for (int32_t p = 0; p < pages && patched < patch.Pages; ++p) {
            // Pages freed by the deletes keep their type but are no longer read.
            const size_t page = size_t(DataOffset + int64_t(p) * PageSize);
            if (pageType(good, p) != patch.Type || GetLE32(good.data() + page + 4) == 0x7FFFFFFFu) continue;
            const uint16_t head = GetLE16(good.data() + pageData(p, 0));
            if (patch.Kind == 1 && head != LargeBlobID) continue;
            if (patch.Kind == 2 && (head == 0 || head > 64)) continue;
            ++patched;
            const std::string what = patch.What + " on page " + std::to_string(p);
            watchdog.Step(what);
            std::vector<uint8_t> b = good;
            for (int j = 0; j < patch.Width; ++j)
                b[pageData(p, patch.Offset) + size_t(j)] = uint8_t(patch.Value >> (8 * j));
            zdbtest::WriteAll(disk.Path, b);
            HeapPeak::Start();
            const Outcome o = attempt(disk);
            const int64_t peak = HeapPeak::Stop();
            EXPECT_FALSE(o.Changed) << what << ": read and changed as if nothing were wrong";
            EXPECT_EQ(o.Other, "") << what;
            if (measured) {
                EXPECT_LE(peak, limit) << what;
            }
        }
        EXPECT_GT(patched, 0) << patch.What << ": no such page in the file";
    }

    // Every position of the table's definitions and header, the table list and the system
    // directory with a huge number written over it: field sizes, counts and name lengths among
    // them. These need not all be refused (some bytes are data), but none may cost the memory.
    for (int32_t p = 0; p < pages; ++p) {
        const uint16_t type = pageType(good, p);
        if (type != ptTableMetaData && type != ptTableMostUpdated && type != ptTableList &&
            type != ptFileSystemDirectory)
            continue;
        const int32_t length =
            std::min<int32_t>(int32_t(GetLE32(good.data() + pageData(p, 5))),
                              PageSize - TZDBPageHeader::Size - InternalFileHeaderSize - 4);
        for (int32_t offset = InternalFileHeaderSize; offset < InternalFileHeaderSize + length; ++offset) {
            for (uint32_t value : {0x7FFFFFF0u, 0xFFFFFFF0u}) {
                const std::string what = "page " + std::to_string(p) + " type " + std::to_string(type) +
                                         " offset " + std::to_string(offset) + " = " + std::to_string(value);
                watchdog.Step(what);
                std::vector<uint8_t> b = good;
                PutLE32(b.data() + pageData(p, offset), value);
                zdbtest::WriteAll(disk.Path, b);
                HeapPeak::Start();
                const Outcome o = attempt(disk);
                const int64_t peak = HeapPeak::Stop();
                EXPECT_EQ(o.Other, "") << what;
                if (measured) {
                    EXPECT_LE(peak, limit) << what;
                }
            }
        }
    }
}

// A free-space map that calls pages free which are in use (its bits cleared, or the header's
// last used page behind the pages in use): changes on top take other pages, so the file still
// opens and reads in full afterwards instead of having its system pages, records or map pages
// written over by new ones.
TEST(DamagedFile, PagesInUseThatTheMapCallsFreeAreNotGivenOut) {
    zdbtest::DiskTableFixture disk(false, PageSize);
    const std::vector<uint8_t> good = builtFile(disk);
    if (HasFatalFailure()) return;
    const size_t pfsData = size_t(DataOffset + TZDBPageHeader::Size); // bit n: page n is used
    const size_t mapSize = size_t(PageSize - TZDBPageHeader::Size);
    struct Case {
        std::string What;
        std::function<void(std::vector<uint8_t>&)> Damage;
    };
    const std::vector<Case> cases = {
        {"map pages and system files marked free", [&](auto& b) { b[pfsData] &= 0xE0; }},
        {"map pages marked free", [&](auto& b) { b[pfsData] &= 0xFC; }},
        {"every page marked free", [&](auto& b) { std::fill_n(b.begin() + long(pfsData), mapSize, 0); }},
        {"last used page 2 and no page free",
         [&](auto& b) {
             std::fill_n(b.begin() + long(pfsData), mapSize, 0xFF);
             PutLE32(b.data() + 34, 2);
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.Damage(b);
        zdbtest::WriteAll(disk.Path, b);
        const Outcome changed = attempt(disk);
        EXPECT_TRUE(changed.Changed) << c.What;
        EXPECT_EQ(changed.Other, "") << c.What;
        // What the change wrote went to pages nobody else uses.
        const Outcome after = attempt(disk);
        EXPECT_TRUE(after.Walked) << c.What;
        EXPECT_TRUE(after.Changed) << c.What;
    }
}

// A large BLOB value whose page list names a page of another structure: deleting the records
// (that one's delete is refused) leaves that page in use, so the file still opens and the page
// keeps what it holds.
TEST(DamagedFile, DeletingABlobWhosePageListNamesAnotherPageLeavesThatPageAlone) {
    zdbtest::DiskTableFixture disk(false, PageSize);
    const std::vector<uint8_t> good = builtFile(disk);
    if (HasFatalFailure()) return;
    const int32_t pages = pageCount(good);
    auto live = [&](int32_t p) {
        return GetLE32(good.data() + pageData(p) - TZDBPageHeader::Size + 4) != 0x7FFFFFFFu;
    };
    auto firstOf = [&](uint16_t type) {
        for (int32_t p = 0; p < pages; ++p)
            if (pageType(good, p) == type && live(p)) return p;
        return -1;
    };
    int32_t blob = -1;
    for (int32_t p = 0; p < pages && blob < 0; ++p)
        if (pageType(good, p) == ptTableBlob && live(p) && GetLE16(good.data() + pageData(p)) == LargeBlobID)
            blob = p;
    ASSERT_GE(blob, 0);
    // The second entry of the value's page list (the first names the value's first page).
    const int32_t listPage = int32_t(GetLE32(good.data() + pageData(blob) + BlobEntryHeaderSize));
    const size_t second =
        pageData(listPage) + GetLE16(good.data() + pageData(blob) + BlobEntryHeaderSize + 4) + 4;

    for (uint16_t type : {ptFileSystemDirectory, ptTableRecord, ptTableIndex}) {
        const int32_t target = firstOf(type);
        ASSERT_GE(target, 0) << type;
        std::vector<uint8_t> b = good;
        PutLE32(b.data() + second, uint32_t(target));
        zdbtest::WriteAll(disk.Path, b);
        try {
            disk.Connect();
            zdbtest::DiskCursor c(disk, "T");
            TZDBTableData* t = disk.OpenTable(c);
            c.Position = {};
            for (int i = 0; i < RowCount && t->GetRecord(c, gmNext) == grOK; ++i) {
                c.CurrentRecordID = c.Position.RecordID;
                try {
                    t->DeleteRecord(c);
                } catch (const EZDBException&) {
                }
            }
        } catch (const EZDBException& e) {
            ADD_FAILURE() << "page type " << type << ": " << e.what();
        }
        disk.Disconnect();
        const std::vector<uint8_t> after = zdbtest::ReadAll(disk.Path);
        ASSERT_GT(after.size(), pageData(target));
        EXPECT_EQ(pageType(after, target), type) << "page " << target;
        EXPECT_NE(GetLE32(after.data() + pageData(target) - TZDBPageHeader::Size + 4), 0x7FFFFFFFu)
            << "page " << target << " was freed";
        EXPECT_TRUE(attempt(disk).Opened) << type;
    }
}

// A table list whose second entry names the table ID and files of the first (a bad copy, another
// tool's write): the second table is refused, so deleting it cannot free the first one's pages.
TEST(DamagedFile, ATableListEntryThatSharesAnotherTablesPagesIsRefused) {
    zdbtest::DiskTableFixture disk(false, PageSize);
    buildDatabase(disk);
    if (HasFatalFailure()) return;
    {
        zdbtest::DiskCursor c(disk, "U");
        c.TableFieldDefs.AddFieldDef("A", dtInteger);
        disk.CreateTable(c);
    }
    disk.Disconnect();
    std::vector<uint8_t> b = zdbtest::ReadAll(disk.Path);
    const int32_t pages = pageCount(b);
    int32_t list = 0;
    while (list < pages && pageType(b, list) != ptTableList)
        ++list;
    ASSERT_LT(list, pages);
    // Entries of 272 bytes after the internal file header: name, then ID and three start pages.
    uint8_t* first =
        b.data() + DataOffset + int64_t(list) * PageSize + TZDBPageHeader::Size + InternalFileHeaderSize;
    uint8_t* second = first + TZDBTableListEntry::StoredSize;
    ASSERT_EQ(first[0], 1);
    ASSERT_EQ(second[1], 'U');
    std::copy_n(first + 256, 16, second + 256);
    zdbtest::WriteAll(disk.Path, b);

    disk.Connect();
    {
        zdbtest::DiskCursor c(disk, "U");
        EXPECT_NE(zdbtest::codeOf([&] { disk.OpenTable(c); }), 0);
    }
    {
        zdbtest::DiskCursor c(disk, "U");
        TZDBTableData* t = disk.Database->GetTableData(c);
        EXPECT_NE(zdbtest::codeOf([&] { t->DeleteTable(&c, false); }), 0);
    }
    disk.Disconnect();
    const Outcome o = attempt(disk);
    EXPECT_TRUE(o.Walked);
    EXPECT_TRUE(o.Changed);
}

// Single-user opens read every damaged copy; multi-user opens, which take table locks and
// reload the table header around every read, a quarter of them and every aimed one.
class DamagedFile : public ::testing::TestWithParam<bool> {};

TEST_P(DamagedFile, EveryDamagedCopyReadsOrIsRefusedWithAnEngineError) {
    const bool multiUser = GetParam();
    zdbtest::DiskTableFixture disk(multiUser, PageSize);
    const std::vector<uint8_t> good = builtFile(disk);
    if (HasFatalFailure()) return;
    ASSERT_GT(good.size(), size_t(DataOffset + 20 * PageSize));

    // The undamaged file reads in full and takes changes.
    Outcome clean = attempt(disk);
    ASSERT_TRUE(clean.Changed);
    ASSERT_EQ(clean.Other, "");

    Watchdog watchdog(std::chrono::seconds(60));
    int opened = 0, walked = 0, n = 0;
    for (const Damage& d : damagedCopies(good)) {
        if (multiUser && n++ % 4 != 0 && !d.Crafted) continue;
        watchdog.Step(d.What);
        zdbtest::WriteAll(disk.Path, d.Bytes);
        const Outcome o = attempt(disk);
        opened += o.Opened;
        walked += o.Walked;
        EXPECT_FALSE(o.Endless) << d.What;
        EXPECT_EQ(o.Other, "") << d.What;
    }
    // Much of the damage lands in data or unused space: those copies still open and read, so
    // the walks above did reach the deeper structures.
    EXPECT_GT(opened, 0);
    EXPECT_GT(walked, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DamagedFile, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "MultiUser" : "SingleUser";
                         });

} // namespace
