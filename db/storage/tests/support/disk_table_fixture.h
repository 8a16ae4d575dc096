#pragma once
// Disk tables for tests: a database file in a private temporary folder, one connected session
// and tables whose lifetime a test controls.
//
// Two ways to use it:
//
//   1. Through the database, as cursors do:
//        zdbtest::DiskTableFixture disk;
//        zdbtest::TestCursor cursor(&disk.Session);
//        cursor.TableName = "T";
//        cursor.TableFieldDefs.AddFieldDef("K", dtInteger);
//        zdb::TZDBTableData* table = disk.CreateTable(cursor); // created, open for the cursor
//        ... table->InsertRecord(cursor) ...
//        disk.CloseTable(cursor);                              // or leave it to the destructor
//
//   2. As an owner of the engine-independent tests' shape (std::unique_ptr<TZDBTableData>):
//        std::unique_ptr<zdb::TZDBTableData> table = disk.MakeTable("T");
//        table->CreateTable(&cursor);   // the creating cursor is open on the table afterwards
//        cursor.LoadFrom(*table);
//        table->EmptyTable(&cursor);    // works with that cursor open
//      The table is not listed in the database; destroy it before the fixture.
//
// The destructor closes what is still open, disconnects the session and removes the folder;
// cursors still open on a table must outlive the fixture, or be DiskCursors, which leave their
// table when they go.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/cursor.h"
#include "db/storage/diskdatabase.h"
#include "db/storage/disktabledata.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"
#include "db/storage/tests/support/storage_fakes.h"

namespace zdbtest {

// A disk table that keeps its creating cursor open, as the engine-independent tests expect
// of every engine: the disk engine's own emptying, renaming and deleting open the table
// themselves, so the cursor steps out of the list around them.
class DiskTestTable : public zdb::TZDBDiskTableData {
public:
    using zdb::TZDBDiskTableData::TZDBDiskTableData;
    ~DiskTestTable() override {
        while (!Cursors.empty())
            RemoveCursor(Cursors.back());
    }
    void CreateTable(zdb::TZDBCursor* cursor) override {
        zdb::TZDBDiskTableData::CreateTable(cursor);
        AddCursor(cursor);
    }
    void EmptyTable(zdb::TZDBCursor* cursor) override {
        Stepped out(*this, cursor);
        zdb::TZDBDiskTableData::EmptyTable(cursor);
    }
    void RenameTable(const std::string& newName, zdb::TZDBCursor* cursor = nullptr) override {
        Stepped out(*this, cursor);
        zdb::TZDBDiskTableData::RenameTable(newName, cursor);
    }
    void DeleteTable(zdb::TZDBCursor* cursor, bool skip) override {
        if (cursor) RemoveCursor(cursor);
        zdb::TZDBDiskTableData::DeleteTable(cursor, skip);
    }

private:
    // Takes the cursor out of the list for a scope and opens it again afterwards.
    struct Stepped {
        Stepped(DiskTestTable& table, zdb::TZDBCursor* cursor) : table_(table), cursor_(cursor) {
            listed_ = cursor_ && std::find(table_.Cursors.begin(), table_.Cursors.end(), cursor_) !=
                                     table_.Cursors.end();
            if (listed_) table_.RemoveCursor(cursor_);
        }
        ~Stepped() {
            if (listed_) table_.AddCursor(cursor_);
        }
        DiskTestTable& table_;
        zdb::TZDBCursor* cursor_;
        bool listed_ = false;
    };
};

class DiskTableFixture {
    TempFolder folder_; // made before Path is computed, removed last

public:
    explicit DiskTableFixture(bool multiUser = false, int32_t pageSize = 4096, int32_t maxConnections = 4)
        : Path(folder_.File("tables.zdb")) {
        Database = NewDatabase();
        Database->MaxConnections = maxConnections;
        Database->PageSize = pageSize;
        Database->CreateDatabase();
        Session.MultiUser = multiUser;
        Connect();
    }
    ~DiskTableFixture() {
        try {
            Disconnect();
        } catch (...) {
        }
    }
    DiskTableFixture(const DiskTableFixture&) = delete;
    DiskTableFixture& operator=(const DiskTableFixture&) = delete;

    // A database data object on the fixture's file whose lock retries do not wait.
    std::unique_ptr<zdb::TZDBDiskDatabaseData> NewDatabase() const {
        auto db = std::make_unique<zdb::TZDBDiskDatabaseData>();
        db->DatabaseFileName = Path;
        db->ConfigurePageManager = [](zdb::TZDBDiskPageManager& m) {
            m.LockTries = 2;
            m.Sleep = [](uint32_t) {};
        };
        return db;
    }

    void Connect() {
        if (!Database) Database = NewDatabase();
        Database->ConnectSession(&Session);
    }
    // Every table closed, the session gone, the database data freed: the file is closed.
    void Disconnect() {
        if (!Database) return;
        for (int32_t i = Database->TableDataCount(); i-- > 0;) {
            zdb::TZDBTableData* table = Database->GetTableDataAt(i);
            while (!table->Cursors.empty())
                table->RemoveCursor(table->Cursors.back());
        }
        Database->DisconnectSession(&Session);
        Database.reset();
    }

    // The cursor's table made from its name and definitions, then opened for it.
    zdb::TZDBTableData* CreateTable(TestCursor& cursor) {
        zdb::TZDBTableData* table = Database->GetTableData(cursor);
        table->CreateTable(&cursor);
        table->AddCursor(&cursor);
        cursor.LoadFrom(*table);
        return table;
    }
    // The cursor's existing table, opened for it.
    zdb::TZDBTableData* OpenTable(TestCursor& cursor) {
        zdb::TZDBTableData* table = Database->GetTableData(cursor);
        try {
            table->AddCursor(&cursor);
        } catch (...) {
            if (table->Cursors.empty()) Database->FreeTableData(table);
            throw;
        }
        cursor.LoadFrom(*table);
        return table;
    }
    // The cursor leaves its table; the table data goes with the last cursor.
    void CloseTable(TestCursor& cursor) {
        zdb::TZDBTableData* table = Database->FindTableData(cursor);
        if (!table) return;
        table->RemoveCursor(&cursor);
        if (table->Cursors.empty()) Database->FreeTableData(table);
    }

    // A table of the fixture's database that the caller owns (not listed in the database).
    std::unique_ptr<zdb::TZDBTableData> MakeTable(const std::string& name) {
        return std::make_unique<DiskTestTable>(Database.get(), name);
    }

    const std::string Path;
    std::unique_ptr<zdb::TZDBDiskDatabaseData> Database;
    TestSession Session;
};

// A test cursor on a table of the fixture that leaves its table when it goes.
class DiskCursor : public TestCursor {
public:
    DiskCursor(DiskTableFixture& disk, const std::string& tableName)
        : TestCursor(&disk.Session), disk_(disk) {
        TableName = tableName;
    }
    ~DiskCursor() override {
        try {
            if (disk_.Database) disk_.CloseTable(*this);
        } catch (...) {
        }
    }

private:
    DiskTableFixture& disk_;
};

} // namespace zdbtest
