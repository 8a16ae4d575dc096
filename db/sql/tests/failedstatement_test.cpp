// A statement that fails part-way leaves nothing: after a failed multi-row INSERT (VALUES or
// SELECT) or UPDATE, the table's rows, its record count, every index walk and its BLOB values
// are those of before the statement, in and out of a transaction, on disk (opened single- and
// multi-user) and in memory, also after reconnecting; and the next successful write leaves the
// right count in the file.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "db/sql/dbquery.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/script_owner.h"

namespace {

using namespace zdb;
using namespace zdbtest;

// What a reader sees of one table.
struct TableState {
    std::vector<std::string> Rows;                 // physical order, every field
    std::vector<std::vector<std::string>> Indexes; // each index walked in its order
    int64_t Count = -1;                            // COUNT(*)
    int64_t EngineCount = -1;                      // the table's own record count
    bool operator==(const TableState&) const = default;
};

void PrintTo(const TableState& s, std::ostream* os) {
    *os << "COUNT(*) " << s.Count << ", engine count " << s.EngineCount << ", rows:";
    for (const std::string& r : s.Rows)
        *os << " [" << r << "]";
    for (size_t i = 0; i < s.Indexes.size(); ++i) {
        *os << "; index " << i << ":";
        for (const std::string& k : s.Indexes[i])
            *os << " " << k;
    }
}

enum class Mode { Autocommit, Transaction };
void PrintTo(Mode m, std::ostream* os) {
    *os << (m == Mode::Transaction ? "in a transaction" : "autocommit");
}

struct Case {
    const char* name;
    const char* table;  // the table the statement writes
    const char* before; // run first, successfully
    const char* failing;
};

// P is the table of a primary key only; T has an autoinc primary key, a unique and a plain
// secondary index, a NOT NULL, a range-checked and a narrow column, and BLOBs. Src feeds
// INSERT ... SELECT.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.failing;
}

constexpr const char* kTables =
    "CREATE TABLE P (Id INTEGER NOT NULL, Name VARCHAR(10), PRIMARY KEY (Id)); "
    "INSERT INTO P VALUES (1,'a'),(2,'b'); "
    "CREATE TABLE T (Id AUTOINC, Tag VARCHAR(10), P INTEGER NOT NULL, Q INTEGER MINVALUE 0 MAXVALUE 100, "
    "S SMALLINT, Doc BLOB, PRIMARY KEY (Id)); "
    "CREATE UNIQUE INDEX ByTag ON T (Tag); CREATE INDEX ByQ ON T (Q DESC); "
    "INSERT INTO T (Tag, P, Q, S, Doc) VALUES ('a',1,10,1,'first document'),('b',2,20,2,'second'),"
    "('c',3,30,3,NULL); "
    "CREATE TABLE Src (Id INTEGER, Tag VARCHAR(10), P INTEGER, Q INTEGER, S INTEGER, Doc BLOB); "
    "INSERT INTO Src VALUES (10,'x',1,5,1,'copied'),(10,'y',NULL,500,70000,'again')";

const Case kCases[] = {
    {"DuplicatePrimaryKeyValues", "P", "", "INSERT INTO P VALUES (3,'c'),(3,'d')"},
    {"DuplicatePrimaryKeySelect", "P", "", "INSERT INTO P SELECT Id, Tag FROM Src"},
    {"NotNullValues", "P", "", "INSERT INTO P VALUES (3,'c'),(NULL,'d')"},
    {"NotNullAfterEmptying", "T", "DELETE FROM T", "INSERT INTO T (Tag,P) VALUES ('ghost',3),('jones',NULL)"},
    {"NotNullSelect", "T", "", "INSERT INTO T (Tag, P) SELECT Tag, P FROM Src"},
    {"RangeValues", "T", "", "INSERT INTO T (Tag,P,S) VALUES ('d',4,4),('e',5,70000)"},
    {"RangeSelect", "T", "", "INSERT INTO T (Tag, P, S) SELECT Tag, 7, S FROM Src"},
    {"CheckValues", "T", "", "INSERT INTO T (Tag,P,Q) VALUES ('d',4,40),('e',5,500)"},
    {"CheckSelect", "T", "", "INSERT INTO T (Tag, P, Q) SELECT Tag, 7, Q FROM Src"},
    {"DuplicateUniqueKeyValues", "T", "", "INSERT INTO T (Tag,P,Doc) VALUES ('d',4,'new blob'),('a',5,'x')"},
    {"DuplicateUniqueKeySelect", "T", "UPDATE Src SET Tag = 'b' WHERE P IS NULL",
     "INSERT INTO T (Tag, P, Doc) SELECT Tag, 9, Doc FROM Src"},
    {"UpdateDuplicateUniqueKey", "T", "", "UPDATE T SET Tag = 'z', Doc = 'changed'"},
    {"UpdateCheck", "T", "", "UPDATE T SET Q = Q * 4, Doc = 'changed', Tag = Tag + 'x'"},
    {"UpdateNotNull", "T", "", "UPDATE T SET S = 9, P = CASE WHEN Id < 3 THEN P + 1 ELSE NULL END"},
    {"UpdateDuplicatePrimaryKey", "P", "INSERT INTO P VALUES (3,'c')",
     "UPDATE P SET Id = 5 - Id, Name = 'x'"},
};

class FailedStatement : public TableFixture,
                        public ::testing::WithParamInterface<std::tuple<std::string, Mode, Case>> {
protected:
    ScriptOwner owner;
    TZDBDatabase memory;
    std::string last;

    // "Disk" and "Shared" (the file opened multi-user) are the file "Links".
    std::string database() const { return std::get<0>(GetParam()) == "Memory" ? "MEMORY" : "Links"; }
    TZDBDatabase& component() { return database() == "MEMORY" ? memory : db; }

    void SetUp() override {
        TableFixture::SetUp();
        if (std::get<0>(GetParam()) == "Shared") {
            db.Disconnect();
            db.MultiUser = true;
            db.Connect();
        }
        owner.databaseName = database();
        owner.database = &db;
        if (database() == "MEMORY") {
            memory.SetDatabaseName("MEMORY");
            memory.Connect();
            owner.database = &memory;
        }
    }
    void TearDown() override {
        if (component().InTransaction()) component().Rollback();
        for (const char* name : {"P", "T", "Src"}) {
            TZDBTable t;
            t.SetDatabaseName(database());
            t.SetTableName(name);
            if (t.Exists()) t.DeleteTable();
        }
    }
    // The native code of what the script raised (-1 for an error without one); 0 when none.
    int Run(const std::string& sql) {
        TZDBSQLProcessor processor(&owner);
        processor.Sleeper = [](uint32_t) {};
        return RunScript(processor, sql, last);
    }
    int64_t Scalar(const std::string& sql) {
        TZDBQuery q;
        q.SetDatabaseName(database());
        q.SQL().Add(sql);
        q.Open();
        const int64_t value = q.Fields(0).AsLargeInt();
        q.Close();
        return value;
    }
    TableState State(const std::string& name) {
        TableState s;
        TZDBTable t;
        t.SetDatabaseName(database());
        t.SetTableName(name);
        t.Open();
        s.EngineCount = t.RecordCount();
        for (t.First(); !t.Eof(); t.Next()) {
            std::string row;
            for (int i = 0; i < t.FieldCount(); ++i)
                row +=
                    (t.Fields(i).IsNull() ? std::string("null") : "'" + t.Fields(i).AsString() + "'") + ",";
            s.Rows.push_back(row);
        }
        t.UpdateIndexDefs();
        std::vector<std::string> indexes;
        for (int i = 0; i < t.IndexDefs().Count(); ++i)
            indexes.push_back(t.IndexDefs().Items(i).Name);
        t.Close();
        for (const std::string& index : indexes) {
            t.SetIndexName(index);
            std::vector<std::string> walk;
            const std::string message = MessageOf([&] {
                t.Open();
                for (t.First(); !t.Eof(); t.Next())
                    walk.push_back(t.Fields(0).AsString());
            });
            if (!message.empty()) walk.push_back("error: " + message);
            t.Close();
            s.Indexes.push_back(walk);
        }
        s.Count = Scalar("SELECT COUNT(*) FROM " + name);
        return s;
    }
    void Reconnect() {
        component().Disconnect();
        component().Connect();
    }
};

TEST_P(FailedStatement, LeavesTheTableAsItWas) {
    const Mode mode = std::get<1>(GetParam());
    const Case& c = std::get<2>(GetParam());
    ASSERT_EQ(Run(kTables), 0) << last;
    if (*c.before) {
        ASSERT_EQ(Run(c.before), 0) << last;
    }
    const TableState before = State(c.table);

    if (mode == Mode::Transaction) component().StartTransaction();
    EXPECT_NE(Run(c.failing), 0) << c.failing;
    const std::string failure = last;
    EXPECT_EQ(State(c.table), before) << "right after the failure: " << failure;
    if (mode == Mode::Transaction) component().Commit(false);
    EXPECT_EQ(State(c.table), before) << "after the commit";

    // A following write counts from the right number, also in the file.
    const bool p = std::string(c.table) == "P";
    ASSERT_EQ(Run(p ? "INSERT INTO P VALUES (50,'next')"
                    : "INSERT INTO T (Tag, P, Doc) VALUES ('next', 50, 'doc')"),
              0)
        << last;
    for (bool reconnected : {false, true}) {
        SCOPED_TRACE(reconnected ? "after reconnecting" : "after the next write");
        if (reconnected) Reconnect();
        const TableState after = State(c.table);
        EXPECT_EQ(after.Count, before.Count + 1);
        EXPECT_EQ(after.EngineCount, before.Count + 1);
        EXPECT_EQ(after.Rows.size(), size_t(before.Count + 1));
        for (const auto& walk : after.Indexes)
            EXPECT_EQ(walk.size(), size_t(before.Count + 1));
    }
    ASSERT_EQ(Run(p ? "DELETE FROM P WHERE Id = 50" : "DELETE FROM T WHERE Tag = 'next'"), 0) << last;
    Reconnect();
    EXPECT_EQ(State(c.table), before) << "after reconnecting";
}

INSTANTIATE_TEST_SUITE_P(Statements, FailedStatement,
                         ::testing::Combine(::testing::Values("Disk", "Shared", "Memory"),
                                            ::testing::Values(Mode::Autocommit, Mode::Transaction),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             const std::string engine = std::get<0>(info.param);
                             const std::string mode =
                                 std::get<1>(info.param) == Mode::Transaction ? "InTransaction" : "";
                             return engine + mode + std::get<2>(info.param).name;
                         });

} // namespace
