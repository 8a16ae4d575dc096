// Statements that once left a table damaged or a process leaking: a second index of an existing
// name, TRUNCATE inside a transaction, a record page index that counts fewer records than a page
// holds, a connection that may only read beside a writer, failed UPDATE and DELETE statements.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "db/base/memory.h"
#include "db/sql/dbquery.h"
#include "db/sql/localcursor.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/script_owner.h"
#include "db/sql/tests/support/secondconnection.h"
#include "db/storage/disktabledata.h"
#include "tests/support/otherprocess.h"

namespace {

using namespace zdb;
using namespace zdbtest;
using ot::testsupport::Channel;
using ot::testsupport::ChildProcess;

class Statements : public TableFixture, public ::testing::WithParamInterface<std::string> {
protected:
    ScriptOwner owner;
    TZDBSQLProcessor processor{&owner};
    TZDBDatabase memory; // the statements drive the transactions of the tables' database
    std::string last;

    void SetUp() override {
        TableFixture::SetUp();
        owner.databaseName = GetParam();
        owner.database = &db;
        if (GetParam() == "MEMORY") {
            memory.SetDatabaseName("MEMORY");
            memory.Connect();
            owner.database = &memory;
        }
        processor.Sleeper = [](uint32_t) {};
    }
    void TearDown() override {
        TZDBTable t;
        t.SetDatabaseName(owner.databaseName);
        t.SetTableName("Orders");
        if (t.Exists()) t.DeleteTable();
    }
    // The native code of what the script raised (-1 for an error of a record); 0 when nothing.
    int Run(const std::string& sql) { return RunScript(processor, sql, last); }
    std::vector<int> OrderIds(const char* index = "") {
        TZDBTable t;
        t.SetDatabaseName(owner.databaseName);
        t.SetTableName("Orders");
        t.SetIndexName(index);
        t.Open();
        return Ids(t);
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, Statements, ::testing::Values("Links", "MEMORY"),
                         [](const auto& info) { return info.param == "Links" ? "Disk" : info.param; });

constexpr const char* kOrders =
    "CREATE TABLE Orders (Id INTEGER NOT NULL, At INTEGER, Name VARCHAR(20), PRIMARY KEY (Id)); "
    "CREATE INDEX ByName ON Orders (Name); INSERT INTO Orders VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, "
    "'c')";

TEST_P(Statements, SecondIndexOfAnExistingNameIsRefusedAndTheTableStaysUsable) {
    ASSERT_EQ(Run(kOrders), 0);
    ASSERT_EQ(Run("CREATE INDEX G1 ON Orders (At)"), 0);
    EXPECT_EQ(Run("CREATE INDEX G1 ON Orders (At)"), 10424);
    EXPECT_EQ(Run("CREATE INDEX g1 ON Orders (Name)"), 10424) << "names are compared without case";
    EXPECT_EQ(OrderIds("G1"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Run("INSERT INTO Orders VALUES (4, 5, 'd')"), 0);
    EXPECT_EQ(OrderIds("G1"), (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(Run("DROP INDEX Orders.G1"), 0);
    EXPECT_EQ(Run("CREATE INDEX G1 ON Orders (Name)"), 0);
    EXPECT_EQ(OrderIds("G1"), (std::vector<int>{1, 2, 3, 4}));
}

// A unique index is built over the rows there are only when their keys are unique as an insert
// would find them; a refused one leaves the table as it was.
TEST_P(Statements, UniqueIndexOverDuplicateKeysIsRefusedAndLeavesNothing) {
    const std::string stem(300, 'n'); // keys longer than the index holds whole
    ASSERT_EQ(
        Run("CREATE TABLE Orders (Id INTEGER NOT NULL, At INTEGER, Name VARCHAR(20), Note VARCHAR(400), "
            "Tag INTEGER, PRIMARY KEY (Id)); INSERT INTO Orders VALUES (1, 10, 'a', '" +
            stem + "x', 1), (2, 10, 'A', '" + stem + "y', NULL), (3, 20, 'b', '" + stem + "x', NULL)"),
        0)
        << last;
    const std::vector<std::pair<const char*, bool>> cases = {
        {"Name", true},
        {"Name NOCASE", false},
        {"At", false},
        {"At, Name", true},
        {"At, Name NOCASE", false},
        {"Note", false},
        {"Note, Id", true},
        {"Tag", false}, // two NULLs, as a second insert of NULL is refused
        {"At DESC, Id", true}};
    for (const auto& [columns, accepted] : cases) {
        SCOPED_TRACE(columns);
        EXPECT_EQ(Run(std::string("CREATE UNIQUE INDEX U ON Orders (") + columns + ")") == 0, accepted)
            << last;
        auto t = std::make_unique<TZDBTable>();
        t->SetDatabaseName(owner.databaseName);
        t->SetTableName("Orders");
        t->IndexDefs().Updated = false;
        t->UpdateIndexDefs();
        const bool kept = t->IndexDefs().IndexOf("U") >= 0;
        EXPECT_EQ(kept, accepted);
        EXPECT_EQ(OrderIds(), (std::vector<int>{1, 2, 3}));
        if (kept) {
            ASSERT_EQ(Run("DROP INDEX Orders.U"), 0) << last;
        }
    }
    // The table takes rows and a unique index it can hold, in the file as well.
    ASSERT_EQ(Run("INSERT INTO Orders (Id, At) VALUES (4, 40)"), 0) << last;
    if (GetParam() == "Links") {
        db.Disconnect();
        db.Connect();
    }
    ASSERT_EQ(Run("CREATE UNIQUE INDEX U ON Orders (Note, Id)"), 0) << last;
    EXPECT_EQ(OrderIds("U"), (std::vector<int>{4, 1, 3, 2}));
    auto t = std::make_unique<TZDBTable>();
    t->SetDatabaseName(owner.databaseName);
    t->SetTableName("Orders");
    EXPECT_EQ(MessageOf([&] { t->CheckTable(); }), "");
}

TEST_P(Statements, TruncateInsideATransactionWaitsForIt) {
    ASSERT_EQ(Run(kOrders), 0);
    ASSERT_EQ(Run("START TRANSACTION; INSERT INTO Orders VALUES (4, 40, 'd'); UPDATE Orders SET Name = 'x' "
                  "WHERE Id = 1; TRUNCATE TABLE Orders; ROLLBACK"),
              0);
    EXPECT_EQ(OrderIds(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(OrderIds("ByName"), (std::vector<int>{1, 2, 3})) << "the update went with the rest";
    ASSERT_EQ(Run("START TRANSACTION; TRUNCATE TABLE Orders; INSERT INTO Orders VALUES (9, 90, 'z'); COMMIT"),
              0);
    EXPECT_EQ(OrderIds(), (std::vector<int>{9}));
}

// A failing UPDATE or DELETE leaves no engine memory behind (the selection's record buffers
// once stayed, one per statement).
TEST_P(Statements, FailedUpdatesAndDeletesLeaveNothingBehind) {
    ASSERT_EQ(Run(kOrders), 0);
    ASSERT_EQ(
        Run("CREATE TABLE Other (Id INTEGER, S VARCHAR(10)); INSERT INTO Other VALUES (1, 'a'), (NULL, 'b')"),
        0);
    const char* failing[] = {
        "UPDATE Orders SET Id = 2 WHERE Id = 1",
        "UPDATE Orders SET Id = 3 WHERE Id IN (SELECT Id FROM Other)",
        "START TRANSACTION; UPDATE Orders SET Id = Id + 1; COMMIT",
        "DELETE FROM Orders WHERE Id NOT IN (SELECT Nope FROM Other)",
        "DELETE FROM Orders WHERE Id NOT IN (SELECT Id FROM Other WHERE S = Orders.Nope)",
    };
    for (const char* sql : failing) {
        SCOPED_TRACE(sql);
        const auto once = [&] {
            EXPECT_NE(Run(sql), 0);
            if (owner.database->InTransaction()) owner.database->Rollback();
        };
        once();
        const int64_t before = MemoryManager.AllocatedBytes();
        for (int i = 0; i < 3; ++i)
            once();
        EXPECT_EQ(MemoryManager.AllocatedBytes(), before);
    }
    EXPECT_EQ(Run("DROP TABLE Other"), 0);
    EXPECT_EQ(OrderIds(), (std::vector<int>{1, 2, 3}));
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// An aggregate in WHERE or ON has no value for one row: the statement is refused, rather than
// testing COUNT(*) = 0 before any row was counted (which held for every row and emptied the
// table). Aggregates of a subquery there stay allowed.
TEST_P(Statements, AggregatesInWhereOrOnAreRefused) {
    ASSERT_EQ(Run(kOrders), 0);
    const std::pair<const char*, int> refused[] = {
        {"DELETE FROM Orders WHERE COUNT(*) = 0", 30144},
        {"UPDATE Orders SET At = 0 WHERE MAX(Id) > 0", 30144},
        {"SELECT Id FROM Orders WHERE Id > 1 AND SUM(Id) > 0", 30144},
        {"SELECT o.Id FROM Orders o JOIN Orders p ON o.Id = p.Id AND COUNT(*) = 0", 20270},
        {"SELECT o.Id FROM Orders o LEFT JOIN Orders p ON o.Id = p.Id AND MIN(p.Id) > 0", 20270},
    };
    for (const auto& [sql, code] : refused) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(Run(sql), code) << last;
    }
    EXPECT_EQ(Run("DELETE FROM Orders WHERE Id < (SELECT AVG(Id) FROM Orders)"), 0) << last;
    EXPECT_EQ(OrderIds(), (std::vector<int>{2, 3}));
    TZDBTable t;
    t.SetDatabaseName(owner.databaseName);
    t.SetTableName("Orders");
    t.Open();
    EXPECT_EQ(Ids(t, "At"), (std::vector<int>{20, 30}));
}

class StoredTable : public TableFixture {
protected:
    ScriptOwner owner; // statements on "Links"
    TZDBSQLProcessor processor{&owner};
    std::string message;

    void SetUp() override {
        TableFixture::SetUp();
        owner.database = &db;
        processor.Sleeper = [](uint32_t) {};
    }
    // The native code of what the script raised, 0 when nothing; message says what.
    int Run(const std::string& sql) { return RunScript(processor, sql, message); }
    TZDBDiskTableData& tableData(TZDBTable& t) {
        return dynamic_cast<TZDBDiskTableData&>(*t.Handle()->TableData);
    }
    // The page manager of the file t (closed) is in.
    TZDBDiskPageManager& filePages(TZDBTable& t) {
        t.Open();
        TZDBDiskPageManager& pages =
            *dynamic_cast<TZDBDiskDatabaseData&>(*tableData(t).DatabaseData).DiskPageManager();
        t.Close();
        return pages;
    }
    // People with one full record page; the rows it holds.
    std::unique_ptr<TZDBTable> onePage(int32_t& perPage) {
        auto t = People({});
        perPage = tableData(*t).Records().GetRecordsPerPage();
        for (int id = 1; id <= perPage; ++id) {
            t->Append();
            t->FieldByName("Id").SetAsInteger(id);
            t->Post();
        }
        return t;
    }
};

// A writer stopped after a page was written but before its count was: the index says the page
// has room, the page is full. The next insert takes another page, and the counts follow the
// page.
TEST_F(StoredTable, FullPageTheIndexThinksHasRoomIsPassedOver) {
    int32_t perPage = 0;
    auto t = onePage(perPage);
    {
        TZDBDiskTableData& data = tableData(*t);
        TZDBTableDataLock lock(data);
        TZDBBTreeRecordPageIndex& index = data.Records().RecordPageIndex();
        int32_t page = -1;
        ASSERT_TRUE(index.FirstPage(0, page));
        index.DecRecordCount(0, page, perPage - 3);
        data.Records().RecordCount -= 3;
        data.SaveTableHeader(0);
        data.Commit(0, false);
    }
    for (int id = perPage + 1; id <= perPage + 5; ++id) {
        t->Append();
        t->FieldByName("Id").SetAsInteger(id);
        ASSERT_EQ(MessageOf([&] { t->Post(); }), "");
    }
    EXPECT_EQ(t->RecordCount(), perPage + 5);
    TZDBDiskTableData& data = tableData(*t);
    TZDBTableDataLock lock(data);
    EXPECT_NO_THROW(data.Records().CheckRecordCount(0));
}

TEST_F(StoredTable, AnInsertThatFailsSaysWhy) {
    int32_t perPage = 0;
    auto t = onePage(perPage);
    // The next row needs a new page, and the disk is full.
    TZDBDiskPageManager& pages =
        *dynamic_cast<TZDBDiskDatabaseData&>(*tableData(*t).DatabaseData).DiskPageManager();
    pages.BeforeWrite = [](bool, int64_t, const uint8_t*, int64_t) {
        throw EZDBException(10469, "No space left on device");
    };
    t->Append();
    t->FieldByName("Id").SetAsInteger(perPage + 1);
    const std::string message = MessageOf([&] { t->Post(); });
    pages.BeforeWrite = {};
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    t->Cancel();
    t->Append();
    t->FieldByName("Id").SetAsInteger(perPage + 1);
    t->Post();
    EXPECT_EQ(t->RecordCount(), perPage + 1);
}

// A statement whose commit fails (the disk full) leaves nothing of itself: the next statement
// commits its own change alone.
TEST_F(StoredTable, AStatementWhoseCommitFailsLeavesNothingForTheNext) {
    ASSERT_EQ(Run("CREATE TABLE Orders (Id INTEGER NOT NULL, Qty INTEGER, PRIMARY KEY (Id)); "
                  "INSERT INTO Orders VALUES (1, 10), (2, 20), (3, 30)"),
              0)
        << message;
    TZDBTable t;
    t.SetDatabaseName("Links");
    t.SetTableName("Orders");
    TZDBDiskPageManager& pages = filePages(t);
    const auto rows = [&] {
        std::string text;
        t.Open();
        for (t.First(); !t.Eof(); t.Next())
            text += std::to_string(t.FieldByName("Id").AsInteger()) + ":" +
                    std::to_string(t.FieldByName("Qty").AsInteger()) + " ";
        t.Close();
        return text;
    };
    for (const char* failing : {"UPDATE Orders SET Qty = Qty + 1 WHERE Id = 1",
                                "DELETE FROM Orders WHERE Id = 2", "INSERT INTO Orders VALUES (4, 40)"}) {
        SCOPED_TRACE(failing);
        pages.BeforeWrite = [](bool, int64_t, const uint8_t*, int64_t) {
            throw EZDBException(10469, "No space left on device");
        };
        EXPECT_EQ(Run(failing), 10469) << message;
        pages.BeforeWrite = {};
        EXPECT_EQ(rows(), "1:10 2:20 3:30 ");
        ASSERT_EQ(Run("UPDATE Orders SET Qty = Qty + 1 WHERE Id = 3"), 0) << message;
        ASSERT_EQ(Run("UPDATE Orders SET Qty = Qty - 1 WHERE Id = 3"), 0) << message;
        EXPECT_EQ(rows(), "1:10 2:20 3:30 ");
    }
}

// An index refused part-way through its rows (a key repeated near the end) gives back the
// pages it had taken: the next commit does not write them into the file.
TEST_F(StoredTable, ARefusedUniqueIndexLeavesNoPagesInTheFile) {
    std::string fill =
        "CREATE TABLE Orders (Id INTEGER NOT NULL, Qty INTEGER, Note VARCHAR(200), PRIMARY KEY "
        "(Id)); INSERT INTO Orders VALUES ";
    for (int id = 1; id <= 2000; ++id)
        fill += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 0, '" + std::string(150, 'n') +
                std::to_string(id % 1999) + "')";
    ASSERT_EQ(Run(fill), 0) << message;
    TZDBTable t;
    t.SetDatabaseName("Links");
    t.SetTableName("Orders");
    TZDBDiskPageManager& pages = filePages(t);
    const int32_t before = pages.StoredPageCount();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(Run("CREATE UNIQUE INDEX U ON Orders (Note)"), 30320) << message;
        ASSERT_EQ(Run("UPDATE Orders SET Qty = Qty + 1 WHERE Id = 1"), 0) << message;
    }
    EXPECT_EQ(pages.StoredPageCount(), before);
    EXPECT_EQ(MessageOf([&] { t.CheckTable(); }), "");
}

// Index definitions stored twice under one name by older versions: the table opens, reads and
// changes, a repair keeps every row, and the index can be dropped and made again.
TEST_F(StoredTable, IndexNameStoredTwiceStillOpensDropsAndRepairs) {
    auto t = People({1, 2, 3});
    const auto storeTwice = [&] {
        t->Open();
        TZDBDiskTableData& data = tableData(*t);
        TZDBTableDataLock lock(data);
        TZDBIndexDefs& defs = data.IndexManager->IndexDefs;
        auto copy = std::make_unique<TZDBIndexDef>();
        copy->Assign(defs.GetIndexDef(defs.IndexOfName("ByName")));
        defs.Add(std::move(copy));
        data.SaveMetadata(0);
        data.Commit(0, false);
    };
    const auto reconnect = [&] {
        t->Close();
        db.Disconnect();
        db.Connect();
    };
    storeTwice();
    reconnect();
    t->SetIndexName("ByName");
    ASSERT_EQ(MessageOf([&] { t->Open(); }), "");
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3}));
    t->Append();
    t->FieldByName("Id").SetAsInteger(4);
    t->FieldByName("Name").SetAsString("n0");
    t->Post();
    EXPECT_EQ(Ids(*t), (std::vector<int>{4, 1, 2, 3}));
    t->Close();
    db.Disconnect();
    std::string errorText;
    ASSERT_TRUE(RepairDatabaseFile(db, errorText)) << errorText;
    db.Connect();
    t->Open();
    EXPECT_EQ(Ids(*t), (std::vector<int>{4, 1, 2, 3}));

    t->SetIndexName("");
    storeTwice();
    reconnect();
    ASSERT_EQ(MessageOf([&] { t->DeleteIndex("ByName"); }), "");
    reconnect();
    t->SetIndexName("ByName");
    EXPECT_NE(MessageOf([&] { t->Open(); }), "") << "the index is gone";
    t->SetIndexName("");
    ASSERT_EQ(MessageOf([&] { t->AddIndex("ByName", "Name", {}); }), "");
    t->SetIndexName("ByName");
    t->Open();
    EXPECT_EQ(Ids(*t), (std::vector<int>{4, 1, 2, 3}));
}

// A second process that may only read (the writer holds the file, as the program's second
// instance finds it) sees each commit of the writer at its next read, and its own writes are
// refused as read-only.
TEST_F(StoredTable, ReaderBesideAWriterSeesItsCommitsAndMayNotWrite) {
    People({1, 2, 3, 4, 5, 6, 7})->Close();
    db.Disconnect();
    const std::string file = db.DatabaseFileName();
    ChildProcess process([&](Channel& test) {
        EngineContext own;
        char command = 0;
        if (!test.Receive(command)) return 2;
        SecondConnection reader("Reader", file);
        ScriptOwner owner;
        owner.databaseName = "Reader";
        owner.database = &reader.Database;
        TZDBSQLProcessor processor(&owner);
        TZDBTable& t = reader.Table("People");
        while (test.Receive(command)) {
            int32_t reply[4] = {reader.Database.ReadOnly ? 1 : 0, 0, 0, 0};
            if (command == 'c') {
                reply[1] = int32_t(t.RecordCount());
                TZDBQuery q;
                q.SetDatabaseName("Reader");
                q.SQL().Add("SELECT COUNT(*) FROM People");
                q.Open();
                reply[2] = q.Fields(0).AsInteger();
                q.Close();
                reply[3] = int32_t(Ids(t).size());
            } else if (command == 'w') {
                // A table of a read-only database is read-only itself: it refuses the new
                // record before the engine is asked (-1).
                try {
                    t.Append();
                    t.FieldByName("Id").SetAsInteger(999);
                    t.Post();
                } catch (const EZDBException& e) {
                    reply[1] = e.NativeErrorCode;
                    t.Cancel();
                } catch (const plat::EDatabaseError&) {
                    reply[1] = t.ReadOnly() ? -1 : -2;
                }
                processor.SetSQLText("INSERT INTO People (Id) VALUES (998)");
                try {
                    processor.ExecSQL();
                } catch (const EZDBException& e) {
                    reply[2] = e.NativeErrorCode;
                } catch (const plat::EDatabaseError&) {
                    reply[2] = -1; // the statement's table is read-only as well
                }
            }
            if (!test.Send(reply)) break;
        }
        return 0;
    });
    const auto request = [&](char command) {
        std::vector<int32_t> reply(4, -1);
        EXPECT_TRUE(process.Talk().Send(command));
        EXPECT_TRUE(process.Talk().Receive(reply.data(), 16));
        return reply;
    };
    db.Connect();
    ASSERT_TRUE(process.Talk().Send('o'));
    EXPECT_EQ(request('c'), (std::vector<int32_t>{1, 7, 7, 7}));
    auto t = Table("People");
    t->Open();
    for (int id = 8; id <= 416; ++id) {
        t->Append();
        t->FieldByName("Id").SetAsInteger(id);
        t->FieldByName("Name").SetAsString(std::string(25, 'x'));
        t->Post();
        if (id == 9) {
            EXPECT_EQ(request('c'), (std::vector<int32_t>{1, 9, 9, 9}));
        }
    }
    EXPECT_EQ(request('c'), (std::vector<int32_t>{1, 416, 416, 416}));
    EXPECT_EQ(request('w'), (std::vector<int32_t>{1, -1, -1, 0}));
    process.Talk().CloseSending();
    EXPECT_EQ(process.Wait(), 0);
    EXPECT_EQ(t->RecordCount(), 416);
}

} // namespace
