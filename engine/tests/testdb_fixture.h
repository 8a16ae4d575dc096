#pragma once
// A test database file in a private folder: created with its eight tables, known to the
// default session under the application's database name, and emptied for a test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sql/dbdatabase.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbtable.h"
#include "db/sql/tests/support/quicklocks.h"
#include "engine/dbtablemodule.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "tests/support/tempfolder.h"

namespace ot {

class TestDatabaseFile {
public:
    static constexpr const char* kName = "OrbisTarnelDB";

    TestDatabaseFile() : previousName_(Globals().DatabaseName) {
        ModifyGlobals([](GlobalSettings& g) { g.DatabaseName = kName; });
        db.SetDatabaseName(kName);
        db.SetDatabaseFileName(folder.File("test.zdb"));
        db.PageSize = 8192;
        db.ConfigureSession = [this](zdb::TZDBLocalSession& s) { quick.Apply(s); };
        db.CreateDatabase();
        db.Connect();
    }
    ~TestDatabaseFile() {
        db.Disconnect();
        ModifyGlobals([this](GlobalSettings& g) { g.DatabaseName = previousName_; });
    }
    // Makes the eight tables and empties them for a test (State "New").
    void MakeTestTables() {
        TDBTableModule tables;
        ASSERT_TRUE(tables.CreateTables(kName));
        ASSERT_TRUE(tables.ClearProcessingTables());
    }
    // Disconnects and connects again: every later read comes from the file.
    void Reopen() {
        db.Disconnect();
        db.Connect();
    }
    // A table component on the database (inactive).
    std::unique_ptr<zdb::TZDBTable> Table(const std::string& name) {
        auto t = std::make_unique<zdb::TZDBTable>();
        t->SetDatabaseName(kName);
        t->SetTableName(name);
        return t;
    }
    // The rows of a table, each as its fields' texts joined by "|", in stored order.
    std::vector<std::string> Rows(const std::string& name) {
        auto t = Table(name);
        t->Open();
        std::vector<std::string> rows;
        for (t->First(); !t->Eof(); t->Next()) {
            std::string row;
            for (int i = 0; i < t->FieldCount(); ++i)
                row += (i ? "|" : "") + t->Fields(i).AsString();
            rows.push_back(row);
        }
        return rows;
    }

    zdb::EngineContext context;
    ot::testsupport::TempFolder folder;
    zdbtest::QuickLocks quick;
    zdb::TZDBDatabase db;

private:
    std::string previousName_;
};

// The messages shown, for tests.
struct ShownMessages {
    RecordingMessageSink sink;
    ScopedMessageSink scope{&sink};
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const auto& e : sink.Entries())
            out.push_back(e.text);
        return out;
    }
};

} // namespace ot
