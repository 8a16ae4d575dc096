// Searches driven by indexes find exactly the rows a plain evaluation of the filter finds:
// random filters over a fixed-seed table, on every engine, with and without an active index,
// through counts, navigation both ways, Locate, ranges and key searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/sql/cursorexpression.h"
#include "db/storage/memorytables.h"
#include "db/storage/record.h"
#include "db/storage/scanindexdefs.h"
#include "db/storage/tests/support/disk_table_fixture.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;

namespace {

// Makes the table data of one engine for a test database; the name is the table's. What the
// tables of one test live on (a database file) may be kept in state, which goes after them.
using TableFactory = std::function<std::unique_ptr<TZDBTableData>(TZDBDatabaseData*, const std::string&,
                                                                  std::shared_ptr<void>& state)>;

struct Engine {
    std::string name;
    TableFactory make;
};
void PrintTo(const Engine& e, std::ostream* os) {
    *os << e.name;
}

// Columns: 0 Id, 1 A, 2 B, 3 S (40 chars), 4 C, 5 D.
struct Row {
    int32_t id;
    std::optional<int32_t> a, b;
    std::optional<std::string> s, c;
    int32_t d;
};

// 20 characters: the part of S an index keeps.
const std::string Prefix = "http://host.example/";
// "HTTP://host.example/b" keeps a part equal to Prefix but for case: the index orders it
// apart from the values it sorts among as a whole.
const std::vector<std::string> SValues = {Prefix + "a",
                                          Prefix + "b",
                                          Prefix + "ab",
                                          Prefix + "abc",
                                          Prefix + "zz",
                                          Prefix + "a/long/tail",
                                          "HTTP://host.example/b",
                                          "http://host.example",
                                          "http://host.example0",
                                          "apple",
                                          "Apple",
                                          "banana",
                                          "cherry"};
const std::vector<std::string> CValues = {"abc", "ABC", "Abc", "abd", "xyz", "XYZ", "m", "Mm"};

constexpr int32_t RowCount = 2000;

// A table of one engine with its cursor.
// The table goes before its cursor: an engine may still unlist the cursor then.
struct Side {
    std::unique_ptr<zdbtest::TestCursor> cursor;
    std::unique_ptr<TZDBTableData> table;
};

class IndexChoice : public ::testing::TestWithParam<Engine> {
protected:
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession session;
    std::vector<Row> rows;
    std::shared_ptr<void> engineState;
    Side indexed, plain;
    int32_t byId = -1, byA = -1, byAB = -1, byBDesc = -1, byS = -1, byC = -1;
    std::vector<int32_t> indexes;
    std::vector<std::vector<int32_t>> orderOf; // ids in each index's order, parallel to indexes

    void SetUp() override {
        session.SessionID = 0;
        std::mt19937 rng(20240601);
        auto pick = [&](int n) { return int32_t(rng() % uint32_t(n)); };
        for (int32_t i = 0; i < RowCount; ++i) {
            Row r{i + 1, {}, {}, {}, {}, pick(100)};
            if (pick(10)) r.a = pick(60);
            if (pick(20)) r.b = pick(10);
            if (pick(10)) r.s = SValues[size_t(pick(int(SValues.size())))];
            if (pick(10)) r.c = CValues[size_t(pick(int(CValues.size())))];
            rows.push_back(r);
        }
        indexed = makeSide("T");
        plain = makeSide("P");
        zdbtest::TestCursor& c = *indexed.cursor;
        c.EngineInternal = 1;
        auto add = [&](const char* name, std::vector<std::string> columns, bool unique = false,
                       uint8_t descending = 0, uint8_t caseInsensitive = 0) {
            TZDBIndexDef def;
            def.Name = name;
            def.SetColumnsFromLists(columns, TZDBStringList(columns.size()), TZDBStringList(columns.size()));
            if (unique) def.Unique = FlagSet;
            def.GetColumn(0).Descending = descending;
            def.GetColumn(0).CaseInsensitive = caseInsensitive;
            int32_t id = indexed.table->AddIndex(def, &c);
            indexes.push_back(id);
            return id;
        };
        byId = add("ById", {"Id"}, true);
        byA = add("ByA", {"A"});
        byAB = add("ByAB", {"A", "B"});
        byBDesc = add("ByBDesc", {"B"}, false, FlagSet);
        byS = add("ByS", {"S"}); // cut to the default indexed length
        byC = add("ByC", {"C"}, false, 0, FlagSet);
        for (int32_t id : indexes) {
            c.IndexObjectID = id;
            orderOf.push_back(walk(indexed, true));
        }
        c.IndexObjectID = -1;
    }

    Side makeSide(const std::string& name) {
        Side side;
        side.table = GetParam().make(&db, name, engineState);
        side.cursor = std::make_unique<zdbtest::TestCursor>(&session);
        zdbtest::TestCursor& c = *side.cursor;
        c.TableName = name;
        c.TableFieldDefs.AddFieldDef("Id", dtInteger);
        c.TableFieldDefs.AddFieldDef("A", dtInteger);
        c.TableFieldDefs.AddFieldDef("B", dtInteger);
        c.TableFieldDefs.AddFieldDef("S", dtString, 40);
        c.TableFieldDefs.AddFieldDef("C", dtString, 12);
        c.TableFieldDefs.AddFieldDef("D", dtInteger);
        side.table->CreateTable(&c);
        c.LoadFrom(*side.table);
        for (const Row& r : rows) {
            c.InitRecord(c.CurrentRecord, false);
            setInt(c, 0, r.id);
            setInt(c, 1, r.a);
            setInt(c, 2, r.b);
            setString(c, 3, r.s);
            setString(c, 4, r.c);
            setInt(c, 5, r.d);
            EXPECT_TRUE(side.table->InsertRecord(c));
        }
        return side;
    }

    static void setInt(TZDBCursor& c, int32_t field, std::optional<int32_t> value, void* record = nullptr) {
        TZDBVariant v;
        if (value)
            v.SetAsInteger(*value);
        else
            v.Clear(7);
        c.SetFieldValue(v, field, true, record);
    }
    static void setString(TZDBCursor& c, int32_t field, const std::optional<std::string>& value,
                          void* record = nullptr) {
        TZDBVariant v;
        if (value)
            v.SetAsString(*value);
        else
            v.Clear(3);
        c.SetFieldValue(v, field, true, record);
    }
    static int32_t currentId(TZDBCursor& c) {
        TZDBVariant v;
        c.GetFieldValue(v, 0, true);
        return v.GetAsInteger();
    }
    static std::string currentS(TZDBCursor& c) {
        TZDBVariant v;
        c.GetFieldValue(v, 3, true);
        return v.IsNull() ? "<null>" : v.GetAsString();
    }

    // The cursor's records in its order from the start (at most limit), as ids.
    static std::vector<int32_t> walk(Side& side, bool forward, size_t limit = SIZE_MAX) {
        zdbtest::TestCursor& c = *side.cursor;
        c.Position = {};
        c.Position.Bof = forward;
        c.Position.Eof = !forward;
        std::vector<int32_t> ids;
        while (ids.size() < limit && side.table->GetRecord(c, forward ? gmNext : gmPrior) == grOK)
            ids.push_back(currentId(c));
        return ids;
    }

    void useIndex(Side& side, int32_t indexID) {
        side.cursor->IndexObjectID = indexID;
        side.cursor->Position = {};
        side.cursor->ClearRecordBitmap();
    }

    // Ids of the rows for which the filter holds, by evaluating it on every record of the
    // table without indexes.
    std::vector<int32_t> bruteForce(const std::string& text, bool caseInsensitive, bool partial = false) {
        zdbtest::TestCursor& c = *plain.cursor;
        TZDBCursorExpression e(c.TableFieldDefs);
        e.Parse(text, partial, caseInsensitive);
        std::vector<int32_t> ids;
        c.Position = {};
        while (plain.table->GetRecord(c, gmNext) == grOK) {
            e.SetRecordBuffer(c.CurrentRecord, false);
            if (e.GetBooleanValue()) ids.push_back(currentId(c));
        }
        return ids;
    }

    std::vector<int32_t> orderFor(int32_t indexID, const std::vector<int32_t>& ids) const {
        std::set<int32_t> wanted(ids.begin(), ids.end());
        const auto& all =
            orderOf[size_t(std::find(indexes.begin(), indexes.end(), indexID) - indexes.begin())];
        std::vector<int32_t> out;
        for (int32_t id : all)
            if (wanted.count(id)) out.push_back(id);
        return out;
    }

    // The filter, whichever of no index, the cut S index and the case-insensitive C index is
    // active, counts and walks the rows a plain evaluation finds, and Locate finds the first
    // of them in the cursor's order.
    void expectTheRowsOfAPlainEvaluation(const std::string& text, bool ci, bool partial) {
        SCOPED_TRACE(text + (ci ? " (case-insensitive)" : "") + (partial ? " (partial)" : ""));
        zdbtest::TestCursor& c = *indexed.cursor;
        const std::vector<int32_t> expected = bruteForce(text, ci, partial);
        TZDBCursorExpression filter(c.TableFieldDefs);
        filter.Parse(text, partial, ci);
        for (int32_t index : {int32_t(-1), byS, byC}) {
            useIndex(indexed, index);
            c.SetFilterExpression(&filter);
            EXPECT_EQ(indexed.table->GetCursorRecordCount(c), int64_t(expected.size())) << index;
            std::vector<int32_t> got = walk(indexed, true);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << index;
            c.SetFilterExpression(nullptr);
            useIndex(indexed, index);
            const bool found = indexed.table->Locate(c, &filter);
            ASSERT_EQ(found, !expected.empty()) << index;
            if (found) {
                EXPECT_EQ(currentId(c), index == -1 ? expected.front() : orderFor(index, expected).front())
                    << index;
            }
        }
        useIndex(indexed, -1);
    }

    std::string randomFilter(std::mt19937& rng) {
        auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
        static const char* ops[] = {"=", "<", ">", "<=", ">="};
        auto quoted = [](const std::string& s) { return "'" + s + "'"; };
        auto atom = [&]() -> std::string {
            const std::string op = ops[pick(5)];
            switch (pick(8)) {
            case 0:
                return "Id " + op + " " + std::to_string(pick(RowCount + 10));
            case 1:
            case 2:
                if (pick(8) == 0) return pick(2) ? "A IS NULL" : "A IS NOT NULL";
                return "A " + op + " " + std::to_string(pick(62) - 1);
            case 3:
                if (pick(8) == 0) return "B IS NULL";
                return "B " + op + " " + std::to_string(pick(11));
            case 4: {
                std::string v = SValues[size_t(pick(int(SValues.size())))];
                if (pick(4) == 0) v += "x";
                return "S " + op + " " + quoted(v);
            }
            case 5:
                return "C " + op + " " + quoted(CValues[size_t(pick(int(CValues.size())))]);
            case 6: {
                int lo = pick(60), hi = lo + pick(12) - 2;
                return "A >= " + std::to_string(lo) + " AND A <= " + std::to_string(hi);
            }
            default:
                return "D " + op + " " + std::to_string(pick(100));
            }
        };
        switch (pick(6)) {
        case 0:
            return atom();
        case 1: { // contradictions and collapsing bounds on one index
            int v = pick(60);
            switch (pick(3)) {
            case 0:
                return "A = " + std::to_string(v) + " AND A = " + std::to_string(v + 1 + pick(3));
            case 1:
                return "Id > " + std::to_string(v + 5) + " AND Id < " + std::to_string(v);
            default:
                return "A >= " + std::to_string(v) + " AND A <= " + std::to_string(v) + " AND " + atom();
            }
        }
        case 2:
            return "(" + atom() + " OR " + atom() + ") AND " + atom();
        default:
            return atom() + " AND " + atom() + (pick(2) ? " AND " + atom() : "");
        }
    }
};

TEST_P(IndexChoice, EveryFilterFindsTheSameRowsWhicheverIndexDrives) {
    std::mt19937 rng(77);
    zdbtest::TestCursor& c = *indexed.cursor;
    int driven = 0, filters = 0, drivenFromMiddle = 0;
    for (int n = 0; n < 300; ++n) {
        const std::string text = randomFilter(rng);
        const bool ci = rng() % 3 == 0;
        SCOPED_TRACE(text + (ci ? " (case-insensitive)" : ""));
        const std::vector<int32_t> expected = bruteForce(text, ci);
        ++filters;

        // The table without indexes agrees with the evaluation.
        TZDBCursorExpression plainFilter(plain.cursor->TableFieldDefs);
        plainFilter.Parse(text, false, ci);
        plain.cursor->SetFilterExpression(&plainFilter);
        EXPECT_EQ(plain.table->GetCursorRecordCount(*plain.cursor), int64_t(expected.size()));
        plain.cursor->SetFilterExpression(nullptr);

        // Physical order, through the record bitmap.
        TZDBCursorExpression filter(c.TableFieldDefs);
        filter.Parse(text, false, ci);
        useIndex(indexed, -1);
        c.SetFilterExpression(&filter);
        ASSERT_EQ(indexed.table->GetCursorRecordCount(c), int64_t(expected.size()));
        if (indexed.table->LastSearch.IndexObjectID != -1) ++driven;
        EXPECT_EQ(walk(indexed, true), expected);

        // Index order, both ways (the first records of each end).
        const int32_t active = indexes[size_t(n) % indexes.size()];
        useIndex(indexed, active);
        const std::vector<int32_t> ordered = orderFor(active, expected);
        const size_t k = std::min<size_t>(ordered.size(), 12);
        EXPECT_EQ(walk(indexed, true, k), std::vector<int32_t>(ordered.begin(), ordered.begin() + long(k)));
        EXPECT_EQ(walk(indexed, false, k),
                  std::vector<int32_t>(ordered.rbegin(), ordered.rbegin() + long(k)));
        EXPECT_EQ(indexed.table->GetCursorRecordCount(c), int64_t(expected.size()));
        if (!ordered.empty()) {
            const int64_t recNo = int64_t(rng() % ordered.size()) + 1;
            indexed.table->SetRecNo(c, recNo);
            ASSERT_EQ(indexed.table->GetRecord(c, gmCurrent), grOK);
            EXPECT_EQ(currentId(c), ordered[size_t(recNo - 1)]);
            EXPECT_EQ(indexed.table->GetRecNo(c), recNo);
        }

        // A range on A with the filter.
        if (n % 4 == 0) {
            useIndex(indexed, byA);
            const int lo = int(rng() % 50), hi = lo + int(rng() % 15);
            std::vector<uint8_t> start(size_t(c.RecordSize)), end(size_t(c.RecordSize));
            InitRecord(c.TableFieldDefs, start.data());
            InitRecord(c.TableFieldDefs, end.data());
            setInt(c, 1, lo, start.data());
            setInt(c, 1, hi, end.data());
            c.SetRange(start.data(), end.data(), false, n % 8 == 0, 1, 1);
            std::vector<int32_t> inRange;
            for (int32_t id : orderFor(byA, expected)) {
                const Row& r = rows[size_t(id - 1)];
                if (r.a && *r.a >= lo && (n % 8 == 0 ? *r.a < hi : *r.a <= hi)) inRange.push_back(id);
            }
            EXPECT_EQ(indexed.table->GetCursorRecordCount(c), int64_t(inRange.size()));
            const size_t kr = std::min<size_t>(inRange.size(), 12);
            EXPECT_EQ(walk(indexed, true, kr),
                      std::vector<int32_t>(inRange.begin(), inRange.begin() + long(kr)));
            c.CancelRange();
        }
        c.SetFilterExpression(nullptr);

        // Locate finds the first matching record in the cursor's order.
        const int32_t locateOrder = n % 2 ? -1 : active;
        useIndex(indexed, locateOrder);
        TZDBCursorExpression locate(c.TableFieldDefs);
        locate.Parse(text, false, ci);
        const bool found = indexed.table->Locate(c, &locate);
        ASSERT_EQ(found, !expected.empty());
        if (found) {
            EXPECT_EQ(currentId(c),
                      locateOrder == -1 ? expected.front() : orderFor(active, expected).front());
        }

        // A search from a record in the middle finds the nearest match after (before) it in
        // the cursor's order.
        const int32_t from = int32_t(rng() % RowCount) + 1;
        TZDBCursorExpression key(c.TableFieldDefs);
        key.Parse("Id = " + std::to_string(from));
        ASSERT_TRUE(indexed.table->Locate(c, &key));
        std::vector<int32_t> order(static_cast<size_t>(RowCount));
        for (int32_t i = 0; i < RowCount; ++i)
            order[size_t(i)] = i + 1;
        if (locateOrder != -1)
            order = orderOf[size_t(std::find(indexes.begin(), indexes.end(), active) - indexes.begin())];
        const std::set<int32_t> matches(expected.begin(), expected.end());
        const auto at = std::find(order.begin(), order.end(), from);
        for (bool forward : {true, false}) {
            std::optional<int32_t> nearest;
            if (forward) {
                auto it =
                    std::find_if(at + 1, order.end(), [&](int32_t id) { return matches.count(id) > 0; });
                if (it != order.end()) nearest = *it;
            } else {
                auto it = std::find_if(std::make_reverse_iterator(at), order.rend(),
                                       [&](int32_t id) { return matches.count(id) > 0; });
                if (it != order.rend()) nearest = *it;
            }
            TZDBRecordID next;
            const bool hit = indexed.table->FindRecord(c, &locate, nullptr, forward, false, next);
            if (indexed.table->LastSearch.IndexObjectID != -1) ++drivenFromMiddle;
            ASSERT_EQ(hit, nearest.has_value()) << (forward ? "forward" : "backward");
            if (!hit) continue;
            TZDBCursorPosition saved = c.SavePosition();
            c.Position.RecordID = next;
            ASSERT_EQ(indexed.table->GetRecord(c, gmCurrent), grOK);
            EXPECT_EQ(currentId(c), *nearest) << (forward ? "forward" : "backward");
            c.RestorePosition(saved);
            ASSERT_EQ(indexed.table->GetRecord(c, gmCurrent), grOK);
        }
    }
    // Indexes really serve the searches: most filters have an indexable predicate.
    EXPECT_GT(driven, filters / 2);
    EXPECT_GT(drivenFromMiddle, filters / 2);
}

// Physical order through a filter that an index serves, stepped before anything counts the
// subset: each step reads the index's next candidate and tests it. Both ways from the ends,
// and back and forth from the middle, the rows are those a plain evaluation finds.
TEST_P(IndexChoice, PhysicalStepsThroughAnIndexGiveTheFilteredRows) {
    std::mt19937 rng(91);
    zdbtest::TestCursor& c = *indexed.cursor;
    int driven = 0;
    for (int n = 0; n < 200; ++n) {
        const std::string text = randomFilter(rng);
        SCOPED_TRACE(text);
        const std::vector<int32_t> expected = bruteForce(text, false);
        TZDBCursorExpression filter(c.TableFieldDefs);
        filter.Parse(text, false, false);
        useIndex(indexed, -1);
        c.SetFilterExpression(&filter);
        if (indexed.table->SubsetSearchUsesIndex(c)) ++driven;
        EXPECT_EQ(walk(indexed, true), expected);
        EXPECT_EQ(walk(indexed, false), std::vector<int32_t>(expected.rbegin(), expected.rend()));
        if (expected.size() > 2) {
            const size_t mid = expected.size() / 2;
            c.Position = {};
            c.Position.Bof = 1;
            for (size_t i = 0; i <= mid; ++i)
                ASSERT_EQ(indexed.table->GetRecord(c, gmNext), grOK);
            EXPECT_EQ(currentId(c), expected[mid]);
            ASSERT_EQ(indexed.table->GetRecord(c, gmPrior), grOK);
            EXPECT_EQ(currentId(c), expected[mid - 1]);
            ASSERT_EQ(indexed.table->GetRecord(c, gmNext), grOK);
            EXPECT_EQ(currentId(c), expected[mid]);
        }
        c.SetFilterExpression(nullptr);
    }
    EXPECT_GT(driven, 50);
}

TEST_P(IndexChoice, ContradictionsEndTheSearchWithoutReadingRecords) {
    zdbtest::TestCursor& c = *indexed.cursor;
    for (const char* text : {"A = 5 AND A = 6", "Id > 10 AND Id < 5", "A >= 7 AND A < 7 AND D = 1"}) {
        SCOPED_TRACE(text);
        TZDBCursorExpression e(c.TableFieldDefs);
        e.Parse(text);
        EXPECT_FALSE(indexed.table->Locate(c, &e));
        EXPECT_EQ(indexed.table->LastSearch.RecordsRead, 0);
    }
}

// Pairs of conditions on the cut string index and on the case-insensitive one: the index keys
// may call values equal (or different) that the filter does not, so no pair may be merged or
// ruled out on the keys alone. Nor may a strict bound on UPPER or LOWER of a column pass over
// the keys equal to it but for case: UPPER('abc') > 'abc' holds, as upper case sorts after
// lower case.
TEST_P(IndexChoice, StringConditionPairsKeepTheirRows) {
    const std::string p = "'" + Prefix;
    const std::vector<std::string> filters = {
        "C = 'abc' AND C = 'ABC'",
        "C >= 'abc' AND C <= 'ABC'",
        "C > 'abc' AND C < 'abd'",
        "C = 'Abc' AND C >= 'abc'",
        "S = " + p + "a' AND S = " + p + "b'",
        "S >= " + p + "a' AND S <= " + p + "a'",
        "S = " + p + "ab' AND S > " + p + "a'",
        "S > " + p + "a' AND S < " + p + "abc'",
        "UPPER(C) > 'abc'",
        "LOWER(C) < 'ABC'",
        "UPPER(C) > 'abc' AND UPPER(C) < 'xyz'",
    };
    for (const std::string& text : filters)
        for (bool ci : {false, true})
            expectTheRowsOfAPlainEvaluation(text, ci, false);
}

// With partial compare, 'abc*' compares the first characters of a value only. Such a
// condition picks no index: the values that begin alike need not stand together in an index,
// which orders by whole values, case last ("Abc" sorts between "abc" and "abz"), so a search
// bounded by the index would pass by some of them.
TEST_P(IndexChoice, PartialCompareKeepsTheRowsThatBeginAlike) {
    const std::string p = "'" + Prefix;
    const std::vector<std::string> filters = {
        "S = 'Ap*'",      "S = 'ap*'",   "S >= 'Ap*'",      "S < 'b*'",
        "S = 'http*'",    "S = 'HTTP*'", "S = " + p + "*'", "S = " + p + "a*'",
        "C = 'ab*'",      "C = 'Ab*'",   "C > 'Ab*'",       "S = 'Ap*' AND C = 'ab*'",
        "UPPER(C) = 'A*'"};
    for (const std::string& text : filters)
        for (bool ci : {false, true})
            expectTheRowsOfAPlainEvaluation(text, ci, true);
}

TEST_P(IndexChoice, ConditionsOfOneIndexAreMerged) {
    struct Case {
        const char* filter;
        const char* merged; // the conditions on ByA, or "contradiction"
    };
    const Case cases[] = {
        {"A >= 3 AND A <= 3", "=3"},
        {"A > 3 AND A >= 5", ">=5"},
        {"A > 5 AND A >= 5", ">5"},
        {"A = 4 AND A > 3", "=4"},
        {"A = 4 AND A <= 4 AND A >= 4", "=4"},
        {"A = 4 AND A > 4", "contradiction"},
        {"A > 7 AND A < 3", "contradiction"},
        {"A >= 3 AND A < 3", "contradiction"},
        {"A > 3 AND A < 9", ">3 <9"},
    };
    zdbtest::TestCursor& c = *indexed.cursor;
    TZDBScanIndexDefs defs(indexed.table->GetIndexDefs());
    // Merging reads the indexes, as the table's searches do under its lock.
    TZDBTableDataLock held(*indexed.table);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.filter);
        TZDBCursorExpression e(c.TableFieldDefs);
        e.Parse(k.filter);
        TZDBScanSearchConditionArray conditions;
        conditions.AddCondition(&e);
        conditions.BuildFromExpressions(defs, &session);
        if (!indexed.table->MergeConditions(conditions)) {
            EXPECT_STREQ(k.merged, "contradiction");
            continue;
        }
        static const char* types[] = {"", "=", "<", ">", "<=", ">="};
        std::string text;
        for (int32_t i = 0; i < conditions.Count(); ++i) {
            const TZDBScanSearchCondition& cond = conditions[i];
            if (cond.FilterExpression || cond.IndexObjectID != byA) continue;
            TZDBVariant v;
            GetFieldValue(c.TableFieldDefs, 1, cond.KeyBuffer, v, 10000);
            text += std::string(text.empty() ? "" : " ") + types[cond.ComparisonType] + v.GetAsString();
        }
        EXPECT_EQ(text, k.merged);
    }
}

TEST_P(IndexChoice, TheChosenIndexIsVisible) {
    zdbtest::TestCursor& c = *indexed.cursor;
    struct Case {
        const char* filter;
        int32_t index; // -1: none
    };
    const Case cases[] = {
        {"Id = 500", byId},
        {"Id = 500 AND A = 3", byId},
        {"D = 5", -1},
        {"A = 3 OR D = 5", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.filter);
        TZDBCursorExpression e(c.TableFieldDefs);
        e.Parse(k.filter);
        indexed.table->Locate(c, &e);
        EXPECT_EQ(indexed.table->LastSearch.IndexObjectID, k.index);
    }
    // The unique key read no record to find its row: its entry answers the filter.
    TZDBCursorExpression e(c.TableFieldDefs);
    e.Parse("Id = 500");
    ASSERT_TRUE(indexed.table->Locate(c, &e));
    EXPECT_EQ(indexed.table->LastSearch.RecordsRead, 0);
    EXPECT_EQ(currentId(c), 500);
}

TEST_P(IndexChoice, TheFilterCallbackStillDecidesWhenAnIndexDrives) {
    zdbtest::TestCursor& c = *indexed.cursor;
    c.OnFilterRecord = [](TZDBCursor& cursor) {
        TZDBVariant v;
        cursor.GetFieldValue(v, 5, true);
        return v.GetAsInteger() % 2 == 0;
    };
    std::vector<int32_t> expected;
    for (const Row& r : rows)
        if (r.a == 7 && r.d % 2 == 0) expected.push_back(r.id);
    ASSERT_FALSE(expected.empty());
    TZDBCursorExpression e(c.TableFieldDefs);
    e.Parse("A = 7");
    useIndex(indexed, -1);
    ASSERT_TRUE(indexed.table->Locate(c, &e));
    EXPECT_NE(indexed.table->LastSearch.IndexObjectID, -1);
    EXPECT_EQ(currentId(c), expected.front());
    c.SetFilterExpression(&e);
    EXPECT_EQ(indexed.table->GetCursorRecordCount(c), int64_t(expected.size()));
    EXPECT_EQ(walk(indexed, true), expected);
    c.SetFilterExpression(nullptr);
    c.OnFilterRecord = nullptr;
}

TEST_P(IndexChoice, KeySearchesNeedAnIndexAndCompareWholeValues) {
    zdbtest::TestCursor& c = *indexed.cursor;
    std::vector<uint8_t> key(size_t(c.RecordSize));
    InitRecord(c.TableFieldDefs, key.data());
    c.KeyBuffer = key.data();
    c.KeyFieldCount = 1;
    useIndex(indexed, -1);
    try {
        indexed.table->GotoKey(c, sctEqual);
        FAIL() << "no error";
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 20258);
    }
    // S values cut to 20 characters in the index: every value lands on a row of its own value.
    useIndex(indexed, byS);
    for (const std::string& s : SValues) {
        SCOPED_TRACE(s);
        setString(c, 3, s, key.data());
        ASSERT_TRUE(indexed.table->GotoKey(c, sctEqual));
        ASSERT_EQ(indexed.table->GetRecord(c, gmCurrent), grOK);
        EXPECT_EQ(currentS(c), s);
    }
    setString(c, 3, Prefix + "q", key.data());
    EXPECT_FALSE(indexed.table->GotoKey(c, sctEqual));
    c.KeyBuffer = nullptr;
}

TEST_P(IndexChoice, SearchThroughAnotherIndexContinuesInPhysicalOrder) {
    zdbtest::TestCursor& c = *indexed.cursor;
    TZDBCursorExpression e(c.TableFieldDefs);
    e.Parse("A = 7");
    std::vector<int32_t> matching;
    for (const Row& r : rows)
        if (r.a == 7) matching.push_back(r.id);
    ASSERT_GT(matching.size(), 4u);
    useIndex(indexed, -1);
    const int32_t from = matching[matching.size() / 2] - 1; // just before a match
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        c.Position = {};
        c.Position.Bof = 1;
        indexed.table->SetRecNo(c, from);
        ASSERT_EQ(indexed.table->GetRecord(c, gmCurrent), grOK);
        ASSERT_EQ(currentId(c), from);
        TZDBRecordID found;
        ASSERT_TRUE(indexed.table->FindRecord(c, &e, nullptr, forward, false, found));
        EXPECT_EQ(indexed.table->LastSearch.IndexObjectID == byA ||
                      indexed.table->LastSearch.IndexObjectID == byAB,
                  true);
        c.Position.RecordID = found;
        ASSERT_EQ(indexed.table->GetRecord(c, gmCurrent), grOK);
        auto after = std::upper_bound(matching.begin(), matching.end(), from);
        EXPECT_EQ(currentId(c),
                  forward ? *after : *(std::lower_bound(matching.begin(), matching.end(), from) - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, IndexChoice,
    ::testing::Values(Engine{"Memory",
                             [](TZDBDatabaseData* db, const std::string& name,
                                std::shared_ptr<void>&) -> std::unique_ptr<TZDBTableData> {
                                 return std::make_unique<TZDBMemoryTableData>(db, name);
                             }},
                      Engine{"Temporary",
                             [](TZDBDatabaseData* db, const std::string& name,
                                std::shared_ptr<void>&) -> std::unique_ptr<TZDBTableData> {
                                 return std::make_unique<TZDBTemporaryTableData>(db, name);
                             }},
                      // Both tables of a test in one database file of its own.
                      Engine{"Disk",
                             [](TZDBDatabaseData*, const std::string& name,
                                std::shared_ptr<void>& state) -> std::unique_ptr<TZDBTableData> {
                                 if (!state) state = std::make_shared<zdbtest::DiskTableFixture>();
                                 return std::static_pointer_cast<zdbtest::DiskTableFixture>(state)->MakeTable(
                                     name);
                             }}),
    [](const ::testing::TestParamInfo<Engine>& info) { return info.param.name; });

} // namespace
