#pragma once
// Table components over a database file in a private folder: the data sets find the database
// "Links" through the lookup the fixture installs (and the built-in databases through the
// default one), and the fixture counts the data sets attached to it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/sql/dbtable.h"
#include "db/sql/tests/localcursor_fixture.h"

namespace zdbtest {

using namespace zdb;

class FileDatabase : public TZDBDataSetDatabase {
public:
    TZDBLocalSession& GetLocalSession() override {
        if (!Session.IsActive()) Session.SetActive(true);
        return Session;
    }
    void AddDataSet(TZDBDataSet&) override { ++Attached; }
    void RemoveDataSet(TZDBDataSet&) override { --Attached; }

    TZDBLocalSession Session;
    int Attached = 0;
};

struct FieldSpec {
    const char* name;
    plat::TFieldType type;
    int size;
    bool required;
};
struct IndexSpec {
    const char* name;
    const char* fields;
    plat::TIndexOptions options;
};

class TableFixture : public ::testing::Test {
protected:
    TempFolder folder;
    QuickLocks quick;
    FileDatabase db;

    void SetUp() override {
        db.Session.DatabaseName = "Links";
        db.Session.DatabaseFileName = folder.File("links.zdb");
        db.Session.PageSize = 8192;
        db.Session.Password = Password;
        quick.Apply(db.Session);
        db.Session.CreateDatabase();
        DataSetDatabases().Open = [this](const std::string&,
                                         const std::string& name) -> TZDBDataSetDatabase* {
            return name == "Links" ? &db : OpenBuiltInDatabase(name);
        };
    }
    void TearDown() override { DataSetDatabases() = {}; }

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
    std::vector<int> Ids(TZDBTable& t, const char* field = "Id") {
        std::vector<int> out;
        for (t.First(); !t.Eof(); t.Next())
            out.push_back(t.FieldByName(field).AsInteger());
        return out;
    }

    TZDBPassword Password;
};

} // namespace zdbtest
