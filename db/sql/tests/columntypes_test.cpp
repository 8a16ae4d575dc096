// Every column type of the dialect through SQL from end to end: CREATE, INSERT (at both
// limits, NULL, and out of range), UPDATE, DELETE, and a live and a non-live SELECT, on a
// disk database and in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "db/sql/dbquery.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "platform/kernel/datetime.h"

namespace {

using namespace zdbtest;
using namespace zdb;

struct Owner : IZDBSQLOwner {
    std::string databaseName;
    TZDBDatabase* database = nullptr;
    bool GetInMemory() const override { return false; }
    std::string GetDatabaseName() const override { return databaseName; }
    TZDBDatabase* GetDatabase() const override { return database; }
};

// A field's value as text, dates in a fixed form, "NULL" for null.
std::string Text(plat::TField& f) {
    if (f.IsNull()) return "NULL";
    switch (f.DataType()) {
    case plat::ftDate:
        return plat::FormatDateTime("yyyy-mm-dd", f.AsDateTime());
    case plat::ftTime:
        return plat::FormatDateTime("hh:nn:ss", f.AsDateTime());
    case plat::ftDateTime:
        return plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", f.AsDateTime());
    case plat::ftWideString:
        return plat::WideToAnsi(f.AsWideString());
    default:
        return f.AsString();
    }
}

// Every row of table X as "id f1 f2 ...", each field by Text, in stored order.
std::vector<std::string> RowsOfX(const std::string& database, std::initializer_list<const char*> fields) {
    TZDBQuery q;
    q.SetDatabaseName(database);
    q.SQL().Add("SELECT * FROM X");
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) {
        std::string row = q.FieldByName("id").AsString();
        for (const char* name : fields)
            row += " " + Text(q.FieldByName(name));
        rows.push_back(row);
    }
    return rows;
}

struct TypeCase {
    const char* type; // as written in CREATE TABLE
    const char* low;  // SQL literals of the two limits (or two typical values)
    const char* high;
    const char* lowText; // how they read back
    const char* highText;
    std::vector<const char*> beyond; // literals the column must refuse
    const char* updated;             // a third value written by UPDATE, and its text
    const char* updatedText;
};

const std::vector<TypeCase> kTypes = {
    {"SHORTINT", "-128", "127", "-128", "127", {"128", "-129", "200"}, "-7", "-7"},
    {"SMALLINT", "-32768", "32767", "-32768", "32767", {"32768", "-32769", "40000"}, "-7", "-7"},
    {"INTEGER",
     "-2147483648",
     "2147483647",
     "-2147483648",
     "2147483647",
     {"2147483648", "3000000000"},
     "-7",
     "-7"},
    {"LARGEINT",
     "-9223372036854775807",
     "9223372036854775807",
     "-9223372036854775807",
     "9223372036854775807",
     {},
     "-7",
     "-7"},
    {"BYTE", "0", "255", "0", "255", {"256", "300", "-1"}, "7", "7"},
    {"WORD", "0", "65535", "0", "65535", {"65536", "70000", "-1"}, "7", "7"},
    {"CARDINAL", "0", "4294967295", "0", "4294967295", {"4294967296", "-1"}, "7", "7"},
    {"SINGLE", "-2.5", "1.25", "-2.5", "1.25", {}, "0.5", "0.5"},
    {"FLOAT", "-1.5E300", "2.25", "-1.5E300", "2.25", {}, "0.5", "0.5"},
    {"DOUBLE", "-2.5", "1.75E-300", "-2.5", "1.75E-300", {}, "0.5", "0.5"},
    {"EXTENDED", "-2.5", "1.25", "-2.5", "1.25", {}, "0.5", "0.5"},
    {"CURRENCY", "-12.3456", "922337203685.25", "-12.3456", "922337203685.25", {}, "0.5", "0.5"},
    {"MONEY", "-0.0001", "100", "-0.0001", "100", {}, "0.5", "0.5"},
    {"DATE", "'0001-01-01'", "'9999-12-31'", "0001-01-01", "9999-12-31", {}, "'2021-03-04'", "2021-03-04"},
    {"TIME", "'00:00:00'", "'23:59:59'", "00:00:00", "23:59:59", {}, "'12:34:56'", "12:34:56"},
    {"DATETIME",
     "'0001-01-01 00:00:00'",
     "'9999-12-31 23:59:59'",
     "0001-01-01 00:00:00",
     "9999-12-31 23:59:59",
     {},
     "'2021-03-04 12:34:56'",
     "2021-03-04 12:34:56"},
    {"TIMESTAMP",
     "'0001-01-01 00:00:00'",
     "'9999-12-31 23:59:59'",
     "0001-01-01 00:00:00",
     "9999-12-31 23:59:59",
     {},
     "'2021-03-04 12:34:56'",
     "2021-03-04 12:34:56"},
    {"BOOLEAN", "FALSE", "TRUE", "False", "True", {}, "TRUE", "True"},
    {"CHAR(5)", "'a'", "'abcde'", "a", "abcde", {}, "'xyz'", "xyz"},
    {"VARCHAR(5)", "'a'", "'abcde'", "a", "abcde", {}, "'xyz'", "xyz"},
    {"WIDECHAR(5)", "'a'", "'abcde'", "a", "abcde", {}, "'xyz'", "xyz"},
    {"WIDESTRING(5)", "'a'", "'abcde'", "a", "abcde", {}, "'xyz'", "xyz"},
    {"BYTES(3)", "'abc'", "'xyz'", "abc", "xyz", {}, "'pqr'", "pqr"},
    {"VARBYTES(3)", "'abc'", "'xyz'", "abc", "xyz", {}, "'pqr'", "pqr"},
    {"BLOB", "'a'", "'a longer BLOB value'", "a", "a longer BLOB value", {}, "'b'", "b"},
    {"GRAPHIC", "'a'", "'picture bytes'", "a", "picture bytes", {}, "'b'", "b"},
    {"MEMO", "'a'", "'a longer memo'", "a", "a longer memo", {}, "'b'", "b"},
    {"FORMATTEDMEMO", "'a'", "'a longer memo'", "a", "a longer memo", {}, "'b'", "b"},
    {"WIDEMEMO", "'a'", "'a longer memo'", "a", "a longer memo", {}, "'b'", "b"},
    {"GUID",
     "'{00000000-0000-0000-0000-000000000000}'",
     "'{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}'",
     "{00000000-0000-0000-0000-000000000000}",
     "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
     {},
     "'{12345678-1234-1234-1234-123456789ABC}'",
     "{12345678-1234-1234-1234-123456789ABC}"},
};

class ColumnTypes : public TableFixture, public ::testing::WithParamInterface<std::string> {
protected:
    Owner owner;
    TZDBSQLProcessor processor{&owner};

    void SetUp() override {
        TableFixture::SetUp();
        owner.databaseName = GetParam();
        owner.database = &db;
    }
    void TearDown() override {
        TZDBTable t;
        t.SetDatabaseName(GetParam());
        t.SetTableName("X");
        if (t.Exists()) t.DeleteTable();
    }
    // What the script raised ("" when nothing).
    std::string Run(const std::string& sql) {
        processor.SetSQLText(sql);
        return MessageOf([&] { processor.ExecSQL(); });
    }
    // "id:value" of every row by id, through a query with or without a live result.
    std::vector<std::string> Select(bool live) {
        TZDBQuery q;
        q.SetDatabaseName(GetParam());
        q.SetRequestLive(live);
        q.SQL().Add("SELECT id, v FROM X");
        std::vector<std::string> rows;
        const std::string failure = MessageOf([&] {
            q.Open();
            EXPECT_EQ(q.ReadOnly(), !live);
            for (; !q.Eof(); q.Next())
                rows.push_back(q.FieldByName("id").AsString() + ":" + Text(q.FieldByName("v")));
        });
        if (!failure.empty()) return {failure};
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, ColumnTypes, ::testing::Values("Links", "MEMORY"),
                         [](const auto& info) { return info.param == "Links" ? "Disk" : info.param; });

TEST_P(ColumnTypes, EveryTypeKeepsItsValuesFromInsertToBothKindsOfSelect) {
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(Run(std::string("CREATE TABLE X (id INTEGER, v ") + c.type + ")"), "");
        ASSERT_EQ(Run(std::string("INSERT INTO X VALUES (1, ") + c.low + "), (2, " + c.high + "), (3, NULL)"),
                  "");
        for (const char* value : c.beyond) {
            const std::string refused = Run(std::string("INSERT INTO X VALUES (4, ") + value + ")");
            EXPECT_NE(refused.find("is not a valid value for field 'v'"), std::string::npos)
                << value << ": " << refused;
            EXPECT_NE(Run(std::string("UPDATE X SET v = ") + value + " WHERE id = 2"), "") << value;
        }
        const std::vector<std::string> stored = {std::string("1:") + c.lowText,
                                                 std::string("2:") + c.highText, "3:NULL"};
        EXPECT_EQ(Select(true), stored);
        EXPECT_EQ(Select(false), stored);

        ASSERT_EQ(Run(std::string("UPDATE X SET v = ") + c.updated + " WHERE id = 3"), "");
        ASSERT_EQ(Run("UPDATE X SET v = NULL WHERE id = 1"), "");
        ASSERT_EQ(Run("DELETE FROM X WHERE id = 2"), "");
        const std::vector<std::string> changed = {"1:NULL", std::string("3:") + c.updatedText};
        EXPECT_EQ(Select(true), changed);
        EXPECT_EQ(Select(false), changed);
        ASSERT_EQ(Run("DROP TABLE X"), "");
    }
}

// A number written to a date or time column is a day number or milliseconds: one beyond the
// dates and times of day the column holds is refused, and the row keeps its value.
TEST_P(ColumnTypes, NumbersBeyondTheDatesAndTimesOfAColumnAreRefused) {
    ASSERT_EQ(Run("CREATE TABLE X (id INTEGER, d DATE, t TIME, ts TIMESTAMP)"), "");
    ASSERT_EQ(Run("INSERT INTO X VALUES (1, 3652059, 86399999, 1)"), "");
    const char* refused[] = {
        "INSERT INTO X (id, d) VALUES (2, 99999999)",
        "INSERT INTO X (id, d) VALUES (2, 0)",
        "INSERT INTO X (id, t) VALUES (2, 86400000)",
        "INSERT INTO X (id, t) VALUES (2, -5)",
        "INSERT INTO X (id, ts) VALUES (2, 3652060)",
        "UPDATE X SET d = -5",
        "UPDATE X SET t = 99999999",
        "UPDATE X SET ts = 99999999",
    };
    for (const char* sql : refused)
        EXPECT_NE(Run(sql).find("Native error: 30051"), std::string::npos) << sql;
    EXPECT_EQ(RowsOfX(GetParam(), {"d", "t", "ts"}),
              std::vector<std::string>{"1 9999-12-31 23:59:59 0001-01-01 00:00:00"});
}

// A time of day written to a date-time column is that time of 1899-12-30 (the host's day 0),
// from INSERT and UPDATE alike; no row keeps a time without a day, which would read back as
// 00/00/00 and a time a few milliseconds off.
TEST_P(ColumnTypes, ATimeWrittenToADateTimeColumnIsATimeOfDayZero) {
    ASSERT_EQ(Run("CREATE TABLE X (id INTEGER, ts TIMESTAMP, dt DATETIME)"), "");
    ASSERT_EQ(Run("INSERT INTO X VALUES (1, TIME '10:00:00', CAST(TIME '12:34:56' AS TIMESTAMP))"), "");
    ASSERT_EQ(Run("INSERT INTO X VALUES (2, '2021-03-04 05:06:07', '2021-03-04 05:06:07')"), "");
    ASSERT_EQ(Run("UPDATE X SET dt = TIME '23:59:59' WHERE id = 2"), "");
    std::vector<std::string> rows = RowsOfX(GetParam(), {"ts", "dt"});
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1 1899-12-30 10:00:00 1899-12-30 12:34:56",
                                              "2 2021-03-04 05:06:07 1899-12-30 23:59:59"}));
    TZDBQuery q;
    q.SetDatabaseName(GetParam());
    q.SQL().Add("SELECT id FROM X WHERE ts = TIMESTAMP '1899-12-30 10:00:00'");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("id").AsString(), "1");
}

// An integer beyond 32 bits (a LARGEINT, or a CARDINAL above 2147483647) reaches float,
// currency and text columns by its value, from INSERT and from UPDATE alike.
TEST_P(ColumnTypes, WideIntegersReachFloatCurrencyAndTextColumnsByValue) {
    ASSERT_EQ(Run("CREATE TABLE X (id INTEGER, f FLOAT, cu CURRENCY, s VARCHAR(20), ws WIDESTRING(20))"), "");
    ASSERT_EQ(Run("INSERT INTO X VALUES (1, 3000000000, 3000000000, 3000000000, -3000000000)"), "");
    const std::string big = "CAST(4294967295 AS CARDINAL)";
    ASSERT_EQ(Run("INSERT INTO X VALUES (2, " + big + ", " + big + ", " + big + ", " + big + ")"), "");
    ASSERT_EQ(Run("INSERT INTO X (id) VALUES (3)"), "");
    ASSERT_EQ(
        Run("UPDATE X SET f = 9000000000, cu = 9000000000, s = 9000000000, ws = 9000000000 WHERE id = 3"),
        "");
    std::vector<std::string> rows = RowsOfX(GetParam(), {"f", "cu", "s", "ws"});
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1 3000000000 3000000000 3000000000 -3000000000",
                                              "2 4294967295 4294967295 4294967295 4294967295",
                                              "3 9000000000 9000000000 9000000000 9000000000"}));
}

// A text written to a float column is read as a number: one naming infinity or NaN is refused,
// and the row keeps its value.
TEST_P(ColumnTypes, TextsNamingNoFiniteNumberAreRefusedByFloatColumns) {
    ASSERT_EQ(Run("CREATE TABLE X (id INTEGER, f FLOAT, d DOUBLE, s SINGLE)"), "");
    ASSERT_EQ(Run("INSERT INTO X VALUES (1, '2.5', ' 1E3', '-0.5')"), "");
    for (const char* sql :
         {"INSERT INTO X (id, f) VALUES (2, 'nan')", "INSERT INTO X (id, d) VALUES (2, 'inf')",
          "INSERT INTO X (id, s) VALUES (2, '-Infinity')", "UPDATE X SET f = 'NAN'", "UPDATE X SET d = 'INF'",
          "UPDATE X SET s = '1e40'"})
        EXPECT_NE(Run(sql).find("Native error: 30051"), std::string::npos) << sql;
    EXPECT_EQ(RowsOfX(GetParam(), {"f", "d", "s"}), std::vector<std::string>{"1 2.5 1000 -0.5"});
}

// A TIME column in a result column is a time of day, as it is in the filter: the date the
// host's value carries does not join in.
TEST_P(ColumnTypes, ATimeColumnReadsAsATimeOfDayInResultColumns) {
    ASSERT_EQ(Run("CREATE TABLE X (id INTEGER, d DATE, v TIME)"), "");
    ASSERT_EQ(Run("INSERT INTO X VALUES (1, '2021-03-04', '12:34:56')"), "");
    const std::pair<const char*, const char*> cases[] = {
        {"CAST(v AS VARCHAR)", "12:34:56"},
        {"CAST(d + v AS VARCHAR)", "2021-03-04 12:34:56"},
        {"CAST(v + d AS VARCHAR)", "2021-03-04 12:34:56"},
        {"CAST(d + TIME '12:34:56' AS VARCHAR)", "2021-03-04 12:34:56"},
    };
    for (const auto& [expression, expected] : cases) {
        SCOPED_TRACE(expression);
        TZDBQuery q;
        q.SetDatabaseName(GetParam());
        q.SQL().Add(std::string("SELECT ") + expression + " AS r FROM X WHERE CAST(" + expression +
                    " AS VARCHAR) = '" + expected + "'");
        std::string got;
        EXPECT_EQ(MessageOf([&] {
                      q.Open();
                      for (; !q.Eof(); q.Next())
                          got += q.FieldByName("r").AsString() + ";";
                  }),
                  "");
        EXPECT_EQ(got, std::string(expected) + ";");
    }
}

// Autoincrement columns of every width number new rows themselves and read back like the
// integers they are.
TEST_P(ColumnTypes, AutoincrementTypesNumberTheirRows) {
    for (const char* type : {"AUTOINC", "AUTOINCSHORTINT", "AUTOINCSMALLINT", "AUTOINCINTEGER",
                             "AUTOINCLARGEINT", "AUTOINCBYTE", "AUTOINCWORD", "AUTOINCCARDINAL"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(Run(std::string("CREATE TABLE X (id INTEGER, v ") + type + ")"), "");
        ASSERT_EQ(Run("INSERT INTO X (id) VALUES (1), (2), (3)"), "");
        ASSERT_EQ(Run("DELETE FROM X WHERE id = 2"), "");
        ASSERT_EQ(Run("UPDATE X SET id = 4 WHERE id = 3"), "");
        const std::vector<std::string> rows = {"1:1", "4:3"};
        EXPECT_EQ(Select(true), rows);
        EXPECT_EQ(Select(false), rows);
        ASSERT_EQ(Run("DROP TABLE X"), "");
    }
}

// A parameter that was never given a value is refused where a value is written; one set to
// NULL writes NULL.
TEST_P(ColumnTypes, AParameterWithoutAValueIsRefused) {
    ASSERT_EQ(Run("CREATE TABLE X (id INTEGER, v SHORTINT)"), "");
    TZDBQuery q;
    q.SetDatabaseName(GetParam());
    q.SQL().Add("INSERT INTO X (id, v) VALUES (1, :p)");
    const std::string unset = MessageOf([&] { q.Open(); });
    EXPECT_NE(unset.find("Parameter Value undefined (FieldName='v', Type='SHORTINT')"), std::string::npos)
        << unset;
    EXPECT_NE(unset.find("30356"), std::string::npos) << unset;
    EXPECT_EQ(Select(false), std::vector<std::string>{});

    q.ParamByName("p").DataType = plat::ftSmallint;
    q.ParamByName("p").Clear();
    MessageOf([&] { q.Open(); }); // a script without a result opens nothing
    ASSERT_EQ(Run("INSERT INTO X VALUES (2, 7)"), "");
    EXPECT_EQ(Select(false), (std::vector<std::string>{"1:NULL", "2:7"}));

    q.Close();
    q.SQL().SetText("UPDATE X SET v = :q");
    const std::string update = MessageOf([&] { q.Open(); });
    EXPECT_NE(update.find("30359"), std::string::npos) << update;
    EXPECT_EQ(Select(false), (std::vector<std::string>{"1:NULL", "2:7"}));
}

} // namespace
