// The disk database data: creating a file, sessions of one and of two processes, the table
// list, table locks and commits. A second process is a forked child driven over pipes; a
// second open in this process (its own file descriptor) behaves like another process too.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "db/base/tests/support/native_code.h"
#include "db/storage/diskdatabase.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;
using namespace zdbtest;

namespace {

// A session that rolls its database data back for its own session ID.
struct Session : TestSession {
    Session(TZDBDiskDatabaseData& db, bool multiUser) : Db(db) { MultiUser = multiUser; }
    void Rollback() override {
        Db.Rollback(SessionID);
        InTransaction = 0;
    }
    TZDBDiskDatabaseData& Db;
};

void quick(TZDBDiskPageManager& m) {
    m.LockTries = 2;
    m.Sleep = [](uint32_t) {};
}

std::unique_ptr<TZDBDiskDatabaseData> newData(const std::string& path) {
    auto db = std::make_unique<TZDBDiskDatabaseData>();
    db->DatabaseFileName = path;
    db->ConfigurePageManager = quick;
    return db;
}

void createFile(const std::string& path, int32_t maxConnections, int32_t pageSize = 8192) {
    auto db = newData(path);
    db->MaxConnections = maxConnections;
    db->PageSize = pageSize;
    db->CreateDatabase();
}

// A table as far as the table list and its locks go (its pages written as the engine writes
// them: under the database lock).
void createTable(TZDBDiskDatabaseData& db, const std::string& name) {
    TZDBDatabaseLock held(db);
    TZDBDatabaseTablesLockGuard tables(db);
    TZDBTableLocksFile locks(db.DiskPageManager());
    const int32_t locksStart = locks.CreateLocksFile(db.MaxConnections);
    db.AddTableEntry(db.GetNextObjectID(), name, locksStart, -1, -1);
    db.DiskPageManager()->Commit(SystemSessionID);
}

bool lockTable(TZDBDiskDatabaseData& db, int32_t session, const std::string& table, TZDBLockType type) {
    TZDBDatabaseLock held(db);
    TZDBTableLocksFile locks(db.DiskPageManager());
    locks.OpenLocksFile(db.FindTableEntry(table).LocksStartPage);
    return db.TableLockManager->LockTable(session, type, false, 10, 2, locks);
}

std::string join(const TZDBStringList& names) {
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

// The child's side: one database data, sessions opened on request.
int serve(const std::string& path, ot::testsupport::Channel& test) {
    auto db = newData(path);
    std::vector<std::unique_ptr<Session>> sessions;
    while (const std::optional<std::string> line = test.ReceiveLine()) {
        std::istringstream words(*line);
        std::string cmd, arg;
        words >> cmd >> arg;
        std::string reply = "ok";
        try {
            if (cmd == "open") {
                sessions.push_back(std::make_unique<Session>(*db, arg == "mu"));
                db->ConnectSession(sessions.back().get());
                reply +=
                    " " + std::to_string(sessions.back()->SessionID) + " " + std::to_string(db->ReadOnly);
            } else if (cmd == "close") {
                for (auto& s : sessions)
                    db->DisconnectSession(s.get());
                sessions.clear();
            } else if (cmd == "create") {
                createTable(*db, arg);
            } else if (cmd == "tables") {
                TZDBStringList names;
                db->GetTablesList(names);
                reply += " " + join(names);
            } else if (cmd == "lock") {
                int type = 0;
                words >> type;
                reply += lockTable(*db, sessions.front()->SessionID, arg, TZDBLockType(type)) ? " 1" : " 0";
            } else if (cmd == "quit") {
                break;
            }
        } catch (const EZDBException& e) {
            reply = "err " + std::to_string(e.NativeErrorCode);
        }
        if (!test.SendLine(reply)) break;
    }
    return 0;
}

// Another process with a database data of path of its own, driven by one-line commands (serve).
class Child {
public:
    explicit Child(const std::string& path)
        : process_([&](ot::testsupport::Channel& test) { return serve(path, test); }) {}
    // Sends one command and waits (at most 20 s) for its one-line reply.
    std::string Send(const std::string& command) { return process_.Talk().Ask(command, 20000); }
    // As if the process crashed: nothing of it is given back but by the system.
    void Kill() { process_.Kill(); }

private:
    ot::testsupport::ChildProcess process_;
};

struct Connected {
    Connected(const std::string& path, bool multiUser) : Db(newData(path)), S(*Db, multiUser) {
        Db->ConnectSession(&S);
    }
    ~Connected() {
        if (Db->SessionCount() > 0) Db->DisconnectSession(&S);
    }
    std::unique_ptr<TZDBDiskDatabaseData> Db;
    Session S;
};

} // namespace

TEST(DiskDatabase, NewFileLayout) {
    TempFolder dir;
    const std::string path = dir.File("new.zdb");
    createFile(path, 500);
    auto r = OpenDatabase(path);
    auto type = [&](int32_t page) { return r.Manager->GetPageRef(0, page, true, ptAny)->GetPageType(); };
    EXPECT_EQ(ptFileSystemDirectory, type(2));
    EXPECT_EQ(ptActiveSessionList, type(3));
    EXPECT_EQ(ptTableList, type(4));
    r.Manager->CloseDatabaseFile();

    auto db = newData(path);
    Session s(*db, false);
    db->ConnectSession(&s);
    EXPECT_EQ(8192, db->PageSize);
    EXPECT_EQ(500, db->MaxConnections);
    EXPECT_FALSE(db->NeedRepair);
    TZDBStringList names;
    db->GetTablesList(names);
    EXPECT_TRUE(names.empty());
    db->DisconnectSession(&s);
    EXPECT_FALSE(db->IsOpen());
    EXPECT_TRUE(db->FreeIfUnused());
    // Closed: the table list is not there.
    EXPECT_EQ(20129, codeOf([&] { db->FindTableEntry("x"); }));
    EXPECT_EQ(20130, codeOf([&] { db->DeleteTableEntry("x"); }));
    EXPECT_EQ(20131, codeOf([&] { db->RenameTableEntry("x", "y"); }));
}

// A new file whose system pages cannot be committed is not left behind: half a database would
// be taken for a damaged one when it is opened. Its first commit fails because the journal's
// name is one too long for the folder, or because the disk fills as the pages are written.
TEST(DiskDatabase, ANewFileThatCannotBeFinishedIsNotLeft) {
    TempFolder dir;
    const long longest = pathconf(dir.Path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 12);
    constexpr int64_t FirstPageOffset =
        TZDBDatabaseFileHeader::Size + TZDBEncryptionBlock::Size + TZDBLockArea::Size + 4;
    struct Case {
        std::string name;
        bool diskFull;
    };
    for (const Case& c :
         {Case{std::string(size_t(longest) - 4, 'n') + ".zdb", false}, Case{"full.zdb", true}}) {
        SCOPED_TRACE(c.name.substr(0, 10));
        auto db = newData(dir.File(c.name));
        db->ConfigurePageManager = [&](TZDBDiskPageManager& m) {
            quick(m);
            if (c.diskFull)
                m.BeforeWrite = [](bool journal, int64_t offset, const uint8_t*, int64_t) {
                    if (!journal && offset >= FirstPageOffset)
                        throw EZDBException(10469, "No space left on device");
                };
        };
        EXPECT_EQ(c.diskFull ? 10469 : 10478, codeOf([&] { db->CreateDatabase(); }));
        EXPECT_FALSE(db->IsOpen());
        EXPECT_EQ(dir.Names(), std::vector<std::string>{}) << "neither the file nor its journal";
    }
}

// The page manager of a database runs under the database's lock: a use of it by a thread
// that does not hold the lock stops a checked build at once.
TEST(DiskDatabaseDeathTest, PagesUsedWithoutTheDatabaseLockStopACheckedBuild) {
    if (!ChecksEnabled) GTEST_SKIP() << "checks are compiled out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder dir;
    const std::string path = dir.File("held.zdb");
    createFile(path, 4);
    Connected c(path, false);
    TZDBDiskPageManager& pages = *c.Db->DiskPageManager();
    const int32_t session = c.S.SessionID;
    const char* unheld = "check failed: ::zdb::HeldOrNone\\(Guard\\)";
    EXPECT_DEATH(pages.GetPageRef(session, 4, true, ptTableList), unheld);
    EXPECT_DEATH(pages.AddPageRef(session, ptTableRecord), unheld);
    EXPECT_DEATH(pages.Commit(session), unheld);
    TZDBDatabaseLock lock(*c.Db);
    EXPECT_EQ(ptTableList, pages.GetPageRef(session, 4, true, ptTableList)->GetPageType());
}

TEST(DiskDatabase, SessionsOfOneProcess) {
    TempFolder dir;
    const std::string path = dir.File("s.zdb");
    createFile(path, 3);
    auto db = newData(path);
    Session a(*db, true), b(*db, true), c(*db, true), d(*db, true), single(*db, false);
    db->ConnectSession(&a);
    db->ConnectSession(&b);
    db->ConnectSession(&c);
    EXPECT_EQ(0, a.SessionID);
    EXPECT_EQ(1, b.SessionID);
    EXPECT_EQ(2, c.SessionID);
    EXPECT_EQ(20094, codeOf([&] { db->ConnectSession(&d); }));
    EXPECT_EQ(20235, codeOf([&] { db->ConnectSession(&single); }));
    db->DisconnectSession(&c);
    db->ConnectSession(&d);
    EXPECT_EQ(2, d.SessionID);

    // Tables made, renamed and deleted; object IDs differ.
    createTable(*db, "Links");
    createTable(*db, "Urls");
    EXPECT_EQ(30395, codeOf([&] { createTable(*db, "LINKS"); }));
    EXPECT_NE(db->FindTableEntry("links").TableID, db->FindTableEntry("URLS").TableID);
    db->RenameTableEntry("urls", "Pages");
    db->DeleteTableEntry("LINKS");
    TZDBStringList names;
    db->GetTablesList(names);
    EXPECT_EQ("Pages", join(names));
    EXPECT_EQ(30396, codeOf([&] { db->FindTableEntry("Links"); }));
    EXPECT_TRUE(db->TableExists("pages"));

    db->DisconnectSession(&a);
    db->DisconnectSession(&b);
    db->DisconnectSession(&d);
    EXPECT_FALSE(db->IsOpen());
}

TEST(DiskDatabase, SessionsKeepTheirOwnSlotsWithoutByteRangeLocks) {
    TempFolder dir;
    const std::string path = dir.File("s.zdb");
    createFile(path, 3);
    auto db = newData(path);
    db->ConfigurePageManager = [](TZDBDiskPageManager& m) {
        quick(m);
        m.DatabaseFile().InjectedLockError = 50; // the file system keeps no byte-range locks
    };
    Session a(*db, true), b(*db, true), c(*db, true), d(*db, true);
    db->ConnectSession(&a);
    db->ConnectSession(&b);
    db->ConnectSession(&c);
    EXPECT_TRUE(db->DiskPageManager()->DatabaseFile().LockingUnavailable);
    EXPECT_EQ(0, a.SessionID);
    EXPECT_EQ(1, b.SessionID);
    EXPECT_EQ(2, c.SessionID);
    EXPECT_EQ(20094, codeOf([&] { db->ConnectSession(&d); }));
    db->DisconnectSession(&b);
    db->ConnectSession(&d);
    EXPECT_EQ(1, d.SessionID);
    db->DisconnectSession(&a);
    db->DisconnectSession(&c);
    db->DisconnectSession(&d);
}

TEST(DiskDatabase, DisconnectInsideATransactionLeavesNothingOnItsSlot) {
    TempFolder dir;
    const std::string path = dir.File("t.zdb");
    createFile(path, 4);
    auto db = newData(path);
    Session a(*db, true), b(*db, true), c(*db, true);
    db->ConnectSession(&a);
    db->ConnectSession(&b);
    createTable(*db, "T");
    ASSERT_TRUE(lockTable(*db, b.SessionID, "T", ltTransactionWrite));
    {
        TZDBDatabaseLock held(*db);
        db->DiskPageManager()->AddPageRef(b.SessionID, ptTableRecord);
    }
    b.InTransaction = 1;
    db->DisconnectSession(&b);
    EXPECT_EQ(0, b.InTransaction);

    db->ConnectSession(&c);
    EXPECT_EQ(1, c.SessionID);
    EXPECT_FALSE(db->DiskPageManager()->HasPendingChanges(1));
    EXPECT_TRUE(db->TableLockManager->SessionLocks(1).Entries.empty());
    EXPECT_TRUE(lockTable(*db, a.SessionID, "T", ltExclusive));
    db->DisconnectSession(&a);
    db->DisconnectSession(&c);
}

TEST(DiskDatabase, CommitsWriteOnlyWhatChangedAndWaitForReaders) {
    TempFolder dir;
    const std::string path = dir.File("c.zdb");
    createFile(path, 4);
    Connected writer(path, true), reader(path, true);
    createTable(*writer.Db, "T");
    auto before = ReadAll(path);
    writer.Db->Commit(writer.S.SessionID, true); // nothing changed: not even the header
    EXPECT_EQ(before, ReadAll(path));

    ASSERT_TRUE(lockTable(*reader.Db, reader.S.SessionID, "T", ltRead));
    ASSERT_TRUE(lockTable(*writer.Db, writer.S.SessionID, "T", ltTransactionWrite));
    {
        TZDBDatabaseLock held(*writer.Db);
        writer.Db->DiskPageManager()->AddPageRef(writer.S.SessionID, ptTableRecord);
    }
    before = ReadAll(path); // the new page is counted in the header at once
    EXPECT_EQ(20233, codeOf([&] { writer.Db->Commit(writer.S.SessionID, false); }));
    EXPECT_EQ(before, ReadAll(path));

    {
        TZDBDatabaseLock held(*reader.Db);
        TZDBTableLocksFile locks(reader.Db->DiskPageManager());
        locks.OpenLocksFile(reader.Db->FindTableEntry("T").LocksStartPage);
        reader.Db->TableLockManager->UnlockTable(reader.S.SessionID, ltRead, false, false, locks);
    }
    writer.Db->Commit(writer.S.SessionID, false);
    EXPECT_NE(before, ReadAll(path));
    EXPECT_TRUE(writer.Db->TableLockManager->SessionLocks(writer.S.SessionID).Entries.empty());
}

TEST(DiskDatabase, DatabaseTablesLockIsCountedAndSharedBetweenProcesses) {
    TempFolder dir;
    const std::string path = dir.File("l.zdb");
    createFile(path, 4);
    Connected a(path, true), b(path, true);
    a.Db->LockDatabaseTables();
    a.Db->LockDatabaseTables(); // nested within one process
    a.Db->AddTableEntry(1, "A", -1, -1, -1);
    EXPECT_EQ(20210, codeOf([&] { b.Db->LockDatabaseTables(); }));
    EXPECT_EQ(20210, codeOf([&] { b.Db->AddTableEntry(2, "B", -1, -1, -1); }));
    {
        TZDBDatabaseLock held(*a.Db);
        a.Db->DiskPageManager()->Commit(SystemSessionID);
    }
    a.Db->UnlockDatabaseTables();
    EXPECT_EQ(20210, codeOf([&] { b.Db->LockDatabaseTables(); }));
    a.Db->UnlockDatabaseTables();
    EXPECT_EQ(20211, codeOf([&] { a.Db->UnlockDatabaseTables(); }));
    b.Db->AddTableEntry(2, "B", -1, -1, -1);
    TZDBStringList names;
    a.Db->GetTablesList(names);
    EXPECT_EQ("A,B", join(names));
}

TEST(DiskDatabase, ReadOnlyOpenerNeverWrites) {
    TempFolder dir;
    const std::string path = dir.File("r.zdb");
    createFile(path, 2);
    Connected first(path, false);
    createTable(*first.Db, "T");
    EXPECT_FALSE(first.Db->ReadOnly);

    Connected second(path, false);
    EXPECT_TRUE(second.Db->ReadOnly);

    const auto before = ReadAll(path);
    EXPECT_NE(0, codeOf([&] { createTable(*second.Db, "U"); }));
    EXPECT_EQ(errDatabaseReadOnly, codeOf([&] { second.Db->DeleteTableEntry("T"); }));
    EXPECT_FALSE(second.Db->DiskPageManager()->HasPendingChanges(SystemSessionID));
    EXPECT_EQ(before, ReadAll(path));
    TZDBStringList names;
    second.Db->GetTablesList(names);
    EXPECT_EQ("T", join(names));
}

TEST(DiskDatabase, TwoProcessesShareSlotsTablesAndLocks) {
    TempFolder dir;
    const std::string path = dir.File("p.zdb");
    createFile(path, 3);
    Child child(path); // forked before this process opens the file
    auto db = newData(path);
    Session a(*db, true), b(*db, true);
    db->ConnectSession(&a);
    EXPECT_EQ(0, a.SessionID);
    EXPECT_EQ("ok 1 0", child.Send("open mu"));
    EXPECT_EQ("ok 2 0", child.Send("open mu"));
    EXPECT_EQ(20094, codeOf([&] { db->ConnectSession(&b); }));

    // Each process sees the tables the other made; neither drops the other's.
    EXPECT_EQ("ok", child.Send("create LINKS"));
    TZDBStringList names;
    db->GetTablesList(names);
    EXPECT_EQ("LINKS", join(names));
    createTable(*db, "URLS");
    EXPECT_EQ("ok LINKS,URLS", child.Send("tables"));
    EXPECT_EQ("err 30395", child.Send("create urls"));

    // Locks across processes.
    EXPECT_EQ("ok 1", child.Send("lock LINKS 1"));
    EXPECT_FALSE(lockTable(*db, a.SessionID, "LINKS", ltWrite));
    EXPECT_TRUE(lockTable(*db, a.SessionID, "LINKS", ltEdit));
    EXPECT_EQ("ok 1", child.Send("lock URLS 6"));
    EXPECT_FALSE(lockTable(*db, a.SessionID, "URLS", ltOpen));

    // A killed process's slots and locks are released by the system.
    child.Kill();
    db->ConnectSession(&b);
    EXPECT_EQ(1, b.SessionID);
    EXPECT_TRUE(lockTable(*db, b.SessionID, "LINKS", ltWrite));
    EXPECT_TRUE(lockTable(*db, b.SessionID, "URLS", ltExclusive));
    db->DisconnectSession(&b);
    db->DisconnectSession(&a);
}

TEST(DiskDatabase, SingleUserBesideMultiUserProcesses) {
    TempFolder dir;
    const std::string path = dir.File("m.zdb");
    createFile(path, 3);
    Child child(path);
    {
        Connected multi(path, true);
        EXPECT_EQ("ok 0 1", child.Send("open su")); // another process uses it: read only
        EXPECT_EQ("ok", child.Send("close"));
    }
    EXPECT_EQ("ok 0 0", child.Send("open su")); // alone now
    {
        auto db = newData(path);
        Session s(*db, true);
        EXPECT_EQ(20094, codeOf([&] { db->ConnectSession(&s); }));
        EXPECT_FALSE(db->IsOpen());
    }
    EXPECT_EQ("ok", child.Send("close"));
    // After the last session the file is closed: it can be opened exclusively.
    auto r = NewManager();
    bool multiUser = false, needRepair = false, readOnly = false;
    r->OpenDatabaseFile(path, {}, multiUser, true, needRepair, readOnly);
    EXPECT_FALSE(readOnly);
}
