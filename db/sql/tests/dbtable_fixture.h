/*
 * Gives each test a freshly created and connected database file in a temporary folder, then
 * helpers that build tables on it and read them back. Table only names a component and binds it to
 * the database by name, Make adds the given definitions and creates the table, People also opens
 * it and posts rows, and Ids walks a table from First to Eof. SetUp has to run before any helper,
 * because each component reaches the database through the name it set.
 */
#pragma once
// Table components over a database file in a private folder, known to the default session as
// "Links".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/sql/dbdatabase.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbtable.h"
#include "db/sql/tests/support/localcursor_fixture.h"

namespace zdbtest {

using namespace zdb;

// The message of what f raises; empty when it raises nothing.
template <class F> std::string MessageOf(F&& f) {
    // Only std::exception is caught, so other thrown types pass through, and a throw whose what()
    // is empty reads the same as no throw.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// size is 0 for types without a length, such as integers.
struct FieldSpec {
    const char* name;
    plat::TFieldType type;
    int size;
    bool required;
};
struct IndexSpec {
    const char* name;
    // A semicolon-separated list of field names, as "Service;Host;Port".
    const char* fields;
    plat::TIndexOptions options;
};

class TableFixture : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so db goes before the folder
    // holding its file and before the context.
    EngineContext context;
    TempFolder folder;
    QuickLocks quick;
    TZDBDatabase db;

    void SetUp() override {
        db.SetDatabaseName("Links");
        db.SetDatabaseFileName(folder.File("links.zdb"));
        db.PageSize = 8192;
        db.Password = Password;
        // The callback captures this, so it must not outlive the fixture.
        db.ConfigureSession = [this](TZDBLocalSession& s) { quick.Apply(s); };
        db.CreateDatabase();
        db.Connect();
    }
    // Tests expect 0 here after a table closes or fails to open, as a check that the table let go
    // of the database.
    int Attached() const { return db.DataSetCount(); }

    std::unique_ptr<TZDBTable> Table(const std::string& name) {
        auto t = std::make_unique<TZDBTable>();
        t->SetDatabaseName("Links");
        t->SetTableName(name);
        return t;
    }
    std::unique_ptr<TZDBTable> Make(const std::string& name, const std::vector<FieldSpec>& fields,
                                    const std::vector<IndexSpec>& indexes) {
        auto t = Table(name);
        for (const FieldSpec& f : fields)
            t->FieldDefs().Add(f.name, f.type, f.size, f.required);
        for (const IndexSpec& i : indexes)
            t->IndexDefs().Add(i.name, i.fields, i.options);
        t->CreateTable();
        return t;
    }
    // A table of an Id (primary) and a Name, filled with the ids given.
    std::unique_ptr<TZDBTable> People(const std::vector<int>& ids) {
        // Id is a required integer under the primary index, so a duplicate id makes Post throw;
        // Name is "n" plus the id, e.g. 3 gives "n3", which Locate and FindNearest tests rely on.
        auto t = Make("People", {{"Id", plat::ftInteger, 0, true}, {"Name", plat::ftString, 30, false}},
                      {{"Primary", "Id", plat::ixPrimary}, {"ByName", "Name", 0}});
        t->Open();
        for (int id : ids) {
            t->Append();
            t->FieldByName("Id").SetAsInteger(id);
            t->FieldByName("Name").SetAsString("n" + std::to_string(id));
            t->Post();
        }
        return t;
    }
    // Leaves the cursor at Eof, which stays on the last record, and returns an empty vector for an
    // empty table.
    std::vector<int> Ids(TZDBTable& t, const char* field = "Id") {
        std::vector<int> out;
        for (t.First(); !t.Eof(); t.Next())
            out.push_back(t.FieldByName(field).AsInteger());
        return out;
    }

    std::string Password;
};

} // namespace zdbtest
