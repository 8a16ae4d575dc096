// Table and record locks between sessions of one process and of two processes (two opens
// of one file behave as two processes: their byte locks conflict).
#include <gtest/gtest.h>

#include "db/base/tests/support/native_code.h"
#include "db/storage/basesession.h"
#include "db/storage/tablelocks.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

using namespace zdb;
using namespace zdbtest;

namespace {

constexpr int32_t Slots = 4;

// One process's view: its own open of the file, its lock manager and the two tables' locks files.
struct Process {
    Process(const std::string& path, int32_t t1, int32_t t2) {
        auto r = OpenDatabase(path, {}, true);
        Manager = std::move(r.Manager);
        Manager->Sleep = [this](uint32_t ms) { Sleeps.push_back(ms); };
        Locks = std::make_unique<TZDBDatabaseTableLockManager>(Slots, Manager.get());
        T1 = std::make_unique<TZDBTableLocksFile>(Manager.get());
        T1->OpenLocksFile(t1);
        T2 = std::make_unique<TZDBTableLocksFile>(Manager.get());
        T2->OpenLocksFile(t2);
    }
    bool Lock(int32_t session, TZDBLockType type, TZDBTableLocksFile& file, int32_t tries = 2) {
        return Locks->LockTable(session, type, false, 100, tries, file);
    }
    std::unique_ptr<TZDBDiskPageManager> Manager;
    std::unique_ptr<TZDBDatabaseTableLockManager> Locks;
    std::unique_ptr<TZDBTableLocksFile> T1, T2;
    std::vector<uint32_t> Sleeps;
};

struct Fixture {
    Fixture() {
        auto m = NewManager();
        m->CreateDatabaseFile(Path, {}, 8, 4096);
        TZDBTableLocksFile f(m.get());
        Table1 = f.CreateLocksFile(Slots);
        Table2 = f.CreateLocksFile(Slots);
        m->Commit(SystemSessionID);
        m->CloseDatabaseFile();
    }
    TempFolder Dir;
    std::string Path = Dir.File("locks.zdb");
    int32_t Table1 = -1, Table2 = -1;
};

} // namespace

TEST(TableLocks, CompatibilityAndCovering) {
    EXPECT_TRUE(LockTypeCovers(ltWrite, ltRead));
    EXPECT_TRUE(LockTypeCovers(ltExclusive, ltOpen));
    EXPECT_TRUE(LockTypeCovers(ltTransactionWrite, ltRecord));
    EXPECT_FALSE(LockTypeCovers(ltRead, ltWrite));
    EXPECT_FALSE(LockTypeCovers(ltTransactionWrite, ltWrite));
    EXPECT_FALSE(LockTypeCovers(ltOpen, ltExclusive));
}

// Every table lock type held by one session against every type another asks for, with the
// other session in another process and in the same process.
TEST(TableLocks, EachTypeAgainstEachOther) {
    const TZDBLockType types[] = {ltOpen, ltRead, ltEdit, ltTransactionWrite, ltWrite, ltExclusive};
    for (bool sameProcess : {false, true}) {
        for (TZDBLockType held : types) {
            for (TZDBLockType wanted : types) {
                Fixture fx;
                Process a(fx.Path, fx.Table1, fx.Table2);
                std::unique_ptr<Process> b;
                if (!sameProcess) b = std::make_unique<Process>(fx.Path, fx.Table1, fx.Table2);
                Process& other = sameProcess ? a : *b;
                ASSERT_TRUE(a.Lock(0, held, *a.T1));
                const bool granted = other.Lock(1, wanted, *other.T1);
                EXPECT_EQ(LockTypesCompatible(held, wanted), granted)
                    << "held " << int(held) << " wanted " << int(wanted) << " same process " << sameProcess;
                // The other table is free whatever is held here.
                EXPECT_TRUE(other.Lock(1, wanted, *other.T2)) << int(held) << "/" << int(wanted);
            }
        }
    }
}

TEST(TableLocks, RetriesWaitHalfTheDelayPlusARandomPart) {
    Fixture fx;
    Process a(fx.Path, fx.Table1, fx.Table2), b(fx.Path, fx.Table1, fx.Table2);
    b.Manager->Random = [](uint32_t n) { return n - 1; };
    ASSERT_TRUE(a.Lock(0, ltRead, *a.T1));
    EXPECT_FALSE(b.Lock(1, ltWrite, *b.T1, 5));
    EXPECT_EQ((std::vector<uint32_t>{99, 99, 99, 99}), b.Sleeps);
    EXPECT_TRUE(b.Lock(1, ltEdit, *b.T1, 1));
    // The reader leaves; the writer gets in.
    EXPECT_TRUE(a.Locks->UnlockTable(0, ltRead, false, false, *a.T1));
    EXPECT_TRUE(b.Lock(1, ltWrite, *b.T1, 1));
}

TEST(TableLocks, CoveringLocksOnTheSameTableOnly) {
    Fixture fx;
    Process a(fx.Path, fx.Table1, fx.Table2), b(fx.Path, fx.Table1, fx.Table2);
    ASSERT_TRUE(a.Lock(0, ltWrite, *a.T1));
    ASSERT_TRUE(a.Lock(0, ltRead, *a.T1)); // covered: no byte of its own
    EXPECT_FALSE(b.T1->IsTableLockedByOthers(1, ltRead));
    EXPECT_FALSE(a.Locks->SessionLocks(0).Entries.back().HasFileByte);

    // A lock on table 1 covers nothing on table 2: table 2 gets its own bytes, so another
    // process cannot take it exclusively.
    ASSERT_TRUE(a.Lock(0, ltExclusive, *a.T1));
    ASSERT_TRUE(a.Lock(0, ltOpen, *a.T2));
    EXPECT_TRUE(b.T2->IsTableLockedByOthers(1, ltOpen));
    EXPECT_FALSE(b.Lock(1, ltExclusive, *b.T2));
    EXPECT_FALSE(b.Lock(1, ltOpen, *b.T1)); // exclusive keeps everybody out of table 1

    // Dropping the write lock hands its byte to the read lock it covered.
    EXPECT_TRUE(a.Locks->UnlockTable(0, ltExclusive, false, false, *a.T1));
    EXPECT_TRUE(a.Locks->UnlockTable(0, ltWrite, false, false, *a.T1));
    EXPECT_TRUE(b.T1->IsTableLockedByOthers(1, ltRead));
    EXPECT_FALSE(b.Lock(1, ltWrite, *b.T1));
    EXPECT_TRUE(b.Lock(1, ltEdit, *b.T1));
}

TEST(TableLocks, NestingEditAndMissingLocks) {
    Fixture fx;
    Process a(fx.Path, fx.Table1, fx.Table2), b(fx.Path, fx.Table1, fx.Table2);
    ASSERT_TRUE(a.Lock(0, ltRead, *a.T1));
    ASSERT_TRUE(a.Lock(0, ltRead, *a.T1));
    ASSERT_TRUE(a.Lock(0, ltEdit, *a.T1));
    EXPECT_FALSE(a.Lock(0, ltEdit, *a.T1)); // an edit lock is not nested
    EXPECT_TRUE(a.Locks->UnlockTable(0, ltRead, false, false, *a.T1));
    EXPECT_FALSE(b.Lock(1, ltWrite, *b.T1)); // still one read
    EXPECT_TRUE(a.Locks->UnlockTable(0, ltRead, false, false, *a.T1));
    EXPECT_TRUE(b.Lock(1, ltWrite, *b.T1));
    EXPECT_EQ(20202, codeOf([&] { a.Locks->UnlockTable(0, ltRead, false, false, *a.T1); }));
    EXPECT_TRUE(a.Locks->UnlockTable(0, ltRead, false, true, *a.T1));
    EXPECT_EQ(20200, codeOf([&] { a.Lock(Slots, ltRead, *a.T2); }));
}

TEST(TableLocks, RecordLocks) {
    Fixture fx;
    Process a(fx.Path, fx.Table1, fx.Table2), b(fx.Path, fx.Table1, fx.Table2);
    const TZDBRecordID r1{7, 1}, r2{7, 2}, r3{9, 0};
    EXPECT_TRUE(a.Locks->LockRecord(0, *a.T1, 10, 2, r1));
    EXPECT_FALSE(a.Locks->LockRecord(0, *a.T1, 10, 2, r3)); // one record lock per table
    EXPECT_TRUE(a.Locks->LockRecord(1, *a.T1, 10, 2, r2));
    EXPECT_FALSE(b.Locks->LockRecord(2, *b.T1, 10, 2, r1));
    EXPECT_FALSE(b.Locks->LockRecord(2, *b.T1, 10, 2, r2));
    EXPECT_TRUE(b.Locks->LockRecord(2, *b.T1, 10, 2, r3));
    EXPECT_TRUE(b.Locks->LockRecord(2, *b.T2, 10, 2, r1)); // another table
    EXPECT_TRUE(a.Locks->UnlockRecord(0, *a.T1, r1));
    EXPECT_FALSE(a.Locks->UnlockRecord(0, *a.T1, r1));
    EXPECT_TRUE(b.Locks->UnlockRecord(2, *b.T1, r3));
    EXPECT_TRUE(b.Locks->LockRecord(2, *b.T1, 10, 2, r1));
    // A record lock blocks an exclusive lock of the table.
    EXPECT_FALSE(a.Lock(0, ltExclusive, *a.T1));
}

TEST(TableLocks, CommitLocksAgainstReaders) {
    Fixture fx;
    Process a(fx.Path, fx.Table1, fx.Table2), b(fx.Path, fx.Table1, fx.Table2);
    ASSERT_TRUE(a.Locks->LockTable(0, ltTransactionWrite, false, 10, 2, *a.T1));
    ASSERT_TRUE(b.Lock(1, ltRead, *b.T1));
    EXPECT_FALSE(a.Locks->LockModifiedTables(0));
    EXPECT_EQ(99u, a.Sleeps.size()); // 100 tries
    const TZDBTableLockList held = a.Locks->SessionLocks(0);
    for (const auto& e : held.Entries)
        EXPECT_NE(ltWrite, e.Type);
    EXPECT_TRUE(b.Locks->UnlockTable(1, ltRead, false, false, *b.T1));
    EXPECT_TRUE(a.Locks->LockModifiedTables(0));
    EXPECT_TRUE(b.T1->IsTableLockedByOthers(1, ltWrite));
    EXPECT_TRUE(a.Locks->ReleaseTransactionLocks(0));
    EXPECT_TRUE(a.Locks->SessionLocks(0).Entries.empty());
    EXPECT_TRUE(b.Lock(1, ltExclusive, *b.T1));
}
