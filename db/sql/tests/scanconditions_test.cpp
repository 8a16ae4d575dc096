// Index scan conditions from filter expressions: which predicates become which conditions,
// which of them leave the tree while an index serves them, and that the tree is whole again
// afterwards, also when the scan raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/storage/tests/support/storage_fakes.h"
#include "db/sql/expression.h"
#include "db/storage/scanindexdefs.h"
#include "db/storage/basesession.h"
#include "db/storage/record.h"

using namespace zdb;

namespace {

// Fields A, B (INTEGER), Name (VARCHAR(10)), Big (VARCHAR(30)), Memo, Sm (SMALLINT); indexes:
// 1 (A), 2 (A, B), 3 (Name, case-insensitive), 4 (Name), 5 (B descending), 6 (Big, cut at 20),
// 7 (A, temporary of session 3), 8 (Sm).
struct Table {
    TZDBFieldDefs fields;
    TZDBIndexDefs indexes;
    TZDBFieldDefsSource source{fields};
    std::vector<unsigned char> record;

    Table() {
        fields.AddFieldDef("A", dtInteger);
        fields.AddFieldDef("B", dtInteger);
        fields.AddFieldDef("Name", dtString, 10);
        fields.AddFieldDef("Big", dtString, 30);
        fields.AddFieldDef("Memo", dtMemo);
        fields.AddFieldDef("Sm", dtSmallInt);
        fields.CalcRecordLayout();
        record.assign(size_t(fields.GetMemoryRecordSize()), 0);
        InitRecord(fields, record.data());
        source.Record = record.data();
        add(1, {"A"});
        add(2, {"A", "B"});
        add(3, {"Name"}).Columns[0].CaseInsensitive = 255;
        add(4, {"Name"});
        add(5, {"B"}).Columns[0].Descending = 255;
        add(6, {"Big"}).Columns[0].IndexedLength = 20;
        TZDBIndexDef& t = add(7, {"A"});
        t.Temporary = 1;
        t.TemporarySessionID = 3;
        add(8, {"Sm"});
    }
    TZDBIndexDef& add(int32_t id, std::vector<std::string> columns) {
        TZDBIndexDef& d = indexes.AddIndexDef();
        d.Name = "I" + std::to_string(id);
        d.ObjectID = id;
        for (const auto& c : columns) {
            TZDBIndexColumn col;
            col.FieldName = c;
            col.IndexedLength = 0;
            d.Columns.push_back(col);
        }
        return d;
    }
};

const char* typeText(uint8_t t) {
    static const char* names[] = {"none", "=", "<", ">", "<=", ">="};
    return t < 6 ? names[t] : "?";
}

// "index type key,key consumed-count" for each index condition, " | " between them.
std::string describe(Table& t, TZDBScanSearchConditionArray& a) {
    std::string out;
    for (int32_t i = 0; i < a.Count(); ++i) {
        const TZDBScanSearchCondition& c = a[i];
        if (c.FilterExpression) continue;
        if (!out.empty()) out += " | ";
        out += std::to_string(c.IndexObjectID) + " " + typeText(c.ComparisonType) + " ";
        const TZDBIndexDef* def = nullptr;
        for (int32_t k = 0; k < t.indexes.GetCount(); ++k)
            if (t.indexes.GetIndexDef(k).ObjectID == c.IndexObjectID) def = &t.indexes.GetIndexDef(k);
        for (int32_t k = 0; k < c.KeyFieldCount; ++k) {
            TZDBVariant v;
            int32_t fieldNo = t.fields.IndexOfName(def->GetColumn(k).FieldName);
            bool present = GetFieldValue(t.fields, fieldNo, c.KeyBuffer, v, 10000);
            out += (k ? "," : "") + (present ? v.GetAsString() : std::string("NULL"));
        }
        out += " c" + std::to_string(c.Nodes.size());
    }
    return out;
}

// A canonical text of a tree: operands of AND nodes in sorted order.
std::string dump(const TZDBExprNode* n) {
    if (!n) return "-";
    std::string s;
    if (auto* f = dynamic_cast<const TZDBExprNodeField*>(n)) return f->FieldName;
    if (auto* c = dynamic_cast<const TZDBExprNodeConst*>(n))
        return c->Value.IsNull() ? "NULL" : c->Value.GetAsString();
    std::vector<std::string> kids;
    for (const auto& c : n->Children)
        kids.push_back(dump(c.get()));
    if (n->Operator == opAnd) std::sort(kids.begin(), kids.end());
    s = std::to_string(n->Operator) + "(";
    for (const auto& k : kids)
        s += k + ",";
    return s + ")";
}

struct Case {
    const char* filter;
    const char* expected;
};

TEST(ScanConditions, PredicatesBecomeConditions) {
    const Case cases[] = {
        {"A = 1", "1 = 1 c1 | 2 = 1 c1"},
        {"1 = A", "1 = 1 c1 | 2 = 1 c1"},
        {"A > 5", "1 > 5 c1 | 2 > 5 c1"},
        {"5 < A", "1 > 5 c1 | 2 > 5 c1"},
        {"A >= 5", "1 >= 5 c1 | 2 >= 5 c1"},
        // NULL keys sort first: a range below a value holds them, while A < 5 is false for NULL
        {"A < 5", "1 < 5 c0 | 2 < 5 c0"},
        {"A <= 5", "1 <= 5 c0 | 2 <= 5 c0"},
        {"5 >= A", "1 <= 5 c0 | 2 <= 5 c0"},
        {"B > 2", "5 < 2 c1"},
        {"B <= 2", "5 >= 2 c0"},
        {"A = 1 AND B = 2", "1 = 1 c1 | 2 = 1,2 c2 | 5 = 2 c1"},
        {"A = 1 AND B > 2", "1 = 1 c1 | 2 = 1 c1 | 5 < 2 c1"},
        {"B = 2 AND (A = 1 AND Name = 'x')", "5 = 2 c1 | 1 = 1 c1 | 2 = 1,2 c2 | 4 = x c1"},
        {"A IS NULL", "1 = NULL c1 | 2 = NULL c1"},
        {"A IS NOT NULL", "1 > NULL c1 | 2 > NULL c1"},
        {"B IS NOT NULL", "5 < NULL c1"},
        {"A = 1 AND B IS NULL", "1 = 1 c1 | 2 = 1,NULL c2 | 5 = NULL c1"},
        // nothing for <>, OR, NOT, IN, BETWEEN, LIKE and their negations
        {"A <> 1", ""},
        {"A = 1 OR B = 2", ""},
        {"NOT (A = 1)", ""},
        {"A IN (1, 2)", ""},
        {"A NOT IN (1, 2)", ""},
        {"A BETWEEN 1 AND 3", ""},
        {"A NOT BETWEEN 1 AND 3", ""},
        {"Name LIKE 'x%'", ""},
        {"Name NOT LIKE 'x%'", ""},
        {"A + 1 = 2", ""},
        {"A = B", ""},
        // the value must compare in the field's type: 9 < '10' compares as text
        {"A < '10'", ""},
        {"A = 2.5", ""},
        {"A = 2147483647", "1 = 2147483647 c1 | 2 = 2147483647 c1"}, // 64-bit, in the field's range
        {"A = 2147483648", ""},
        {"Sm = 7", "8 = 7 c1"},
        {"Sm > 70000", ""},
        // case rule: UPPER/LOWER only on a case-insensitive column, and never consumed; a
        // strict bound keeps the keys equal to it but for case (UPPER('a') > 'a')
        {"Name = 'Smith'", "4 = Smith c1"},
        {"UPPER(Name) = 'SMITH'", "3 = SMITH c0"},
        {"LOWER(Name) > 'a'", "3 >= a c0"},
        {"UPPER(Name) < 'x'", "3 <= x c0"},
        // a constant longer than the field is no condition; a cut key is not consumed
        {"Name = 'abcdefghijk'", ""},
        {"Big = 'short'", "6 = short c1"},
        {"Big = 'abcdefghijklmnopqrstuvwxyz'", "6 = abcdefghijklmnopqrstuvwxyz c0"},
        {"Memo IS NULL", ""},
        {"Name = ''", "3 = NULL c1 | 4 = NULL c1"}, // '' is NULL: IS NULL over Name
        {"A = NULL", "1 = NULL c1 | 2 = NULL c1"},  // NULL constant: NULL first and NULL = NULL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        Table t;
        TZDBExpression e;
        e.ParseForFilter(&t.source, c.filter, false, false);
        TZDBScanIndexDefs defs(t.indexes);
        TZDBScanSearchConditionArray a;
        a.AddCondition(&e);
        a.BuildFromExpressions(defs, nullptr);
        EXPECT_EQ(describe(t, a), c.expected);
    }
}

TEST(ScanConditions, TemporaryIndexOnlyForItsSession) {
    Table t;
    TZDBExpression e;
    e.ParseForFilter(&t.source, "A = 1", false, false);
    TZDBScanIndexDefs defs(t.indexes);
    zdbtest::TestSession other, owner;
    other.SessionID = 2;
    owner.SessionID = 3;
    TZDBScanSearchConditionArray a, b;
    a.AddCondition(&e);
    a.BuildFromExpressions(defs, &other);
    EXPECT_EQ(describe(t, a), "1 = 1 c1 | 2 = 1 c1");
    b.AddCondition(&e);
    b.BuildFromExpressions(defs, &owner);
    EXPECT_EQ(describe(t, b), "1 = 1 c1 | 2 = 1 c1 | 7 = 1 c1");
}

// 'Sm*' (begins with Sm) bounds no index: "sMb" sorts between "Sma" and "Smz" there.
TEST(ScanConditions, PartialCompareBoundsNoIndex) {
    Table t;
    TZDBExpression e;
    e.ParseForFilter(&t.source, "Name = 'Sm*'", true, false);
    TZDBScanIndexDefs defs(t.indexes);
    TZDBScanSearchConditionArray a;
    a.AddCondition(&e);
    a.BuildFromExpressions(defs, nullptr);
    EXPECT_EQ(describe(t, a), "");
}

TEST(ScanConditions, OuterReferenceValueIsReadWhenBuilt) {
    Table inner;
    TZDBFieldDefs outerFields;
    outerFields.AddFieldDef("OuterVal", dtInteger);
    outerFields.CalcRecordLayout();
    std::vector<unsigned char> outerRecord(size_t(outerFields.GetMemoryRecordSize()), 0);
    InitRecord(outerFields, outerRecord.data());
    TZDBVariant v;
    v.SetAsInteger(42);
    SetFieldValue(outerFields, 0, outerRecord.data(), v, 10000);
    TZDBFieldDefsSource outer(outerFields);
    outer.Record = outerRecord.data();

    TZDBExpression e;
    TZDBLexer lexer("A = OuterVal", nullptr);
    lexer.NextCommand();
    e.ParseForBooleanExpression(nullptr, lexer);
    e.Bind(&inner.source, &outer);
    TZDBScanIndexDefs defs(inner.indexes);
    TZDBScanSearchConditionArray a;
    a.AddCondition(&e);
    a.BuildFromExpressions(defs, nullptr);
    EXPECT_EQ(describe(inner, a), "1 = 42 c1 | 2 = 42 c1");
}

// Detaching for the scan and giving back: the tree is the same afterwards, also when the scan
// between raises, and a node that is not the root or an AND root's child is never given back.
TEST(ScanConditions, NodesLeaveForTheScanAndComeBack) {
    const char* filters[] = {"A = 1",
                             "A = 1 AND B = 2",
                             "A = 1 AND B > 2 AND Name LIKE 'x%'",
                             "A >= 1 AND A <= 3",
                             "A < 5 AND B IS NOT NULL",
                             "NOT (A = 1) AND A BETWEEN 1 AND 3",
                             "UPPER(Name) = 'X' AND Name NOT LIKE 'y%'"};
    for (const char* f : filters) {
        for (bool raise : {false, true}) {
            SCOPED_TRACE(std::string(f) + (raise ? " (raising)" : ""));
            Table t;
            TZDBExpression e;
            e.ParseForFilter(&t.source, f, false, false);
            const std::string before = dump(e.Root.get());
            TZDBScanIndexDefs defs(t.indexes);
            TZDBScanSearchConditionArray a;
            a.AddCondition(&e);
            a.BuildFromExpressions(defs, nullptr);
            // every index condition in turn, as the first and with the next as second bound
            for (int32_t i = 1; i < a.Count(); ++i) {
                size_t consumed = a[i].Nodes.size() + (i + 1 < a.Count() ? a[i + 1].Nodes.size() : 0);
                try {
                    TZDBScanNodesDetached detached(a, i, i + 1);
                    EXPECT_LE(e.DetachedNodeCount(), consumed);
                    if (a[i].Nodes.size() > 0) {
                        EXPECT_GT(e.DetachedNodeCount(), 0u);
                    }
                    if (e.DetachedNodeCount() > 0) {
                        EXPECT_NE(dump(e.Root.get()), before);
                    }
                    if (raise) throw EZDBException(20253, "Cannot retreive record for index");
                } catch (const EZDBException&) {
                }
                EXPECT_EQ(e.DetachedNodeCount(), 0u);
                EXPECT_EQ(dump(e.Root.get()), before);
            }
        }
    }
}

TEST(ScanConditions, DetachedRootLeavesAnEmptyConditionAndUnknownNodesAreIgnored) {
    Table t;
    TZDBExpression e;
    e.ParseForFilter(&t.source, "A = 1 AND B = 2", false, false);
    TZDBScanIndexDefs defs(t.indexes);
    TZDBScanSearchConditionArray a;
    a.AddCondition(&e);
    a.BuildFromExpressions(defs, nullptr);
    ASSERT_EQ(describe(t, a), "1 = 1 c1 | 2 = 1,2 c2 | 5 = 2 c1");
    {
        TZDBScanNodesDetached detached(a, 2, -1); // the two-column condition takes both
        EXPECT_TRUE(e.IsEmptyCondition());
        EXPECT_EQ(e.DetachedNodeCount(), 2u);
        // a node that is not detached is not taken in twice
        TZDBExprNode* stranger = e.Root.get();
        e.AddOperand(stranger);
        EXPECT_EQ(e.Root->Children.size(), 0u);
    }
    EXPECT_EQ(e.Root->Children.size(), 2u);
    EXPECT_TRUE(e.GetBooleanValue() == false); // the record is all NULL

    // a predicate nested under an AND that was not flattened stays where it is
    TZDBExpression nested;
    nested.ParseForFilter(&t.source, "A = 1", false, false);
    auto inner = std::make_unique<TZDBExprNodeBoolean>(opAnd);
    inner->AddChild(std::move(nested.Root));
    auto outerAnd = std::make_unique<TZDBExprNodeBoolean>(opAnd);
    outerAnd->AddChild(std::move(inner));
    nested.Root = std::move(outerAnd);
    const std::string before = dump(nested.Root.get());
    TZDBScanSearchConditionArray b;
    b.AddCondition(&nested);
    b.BuildFromExpressions(defs, nullptr);
    ASSERT_EQ(describe(t, b), "1 = 1 c1 | 2 = 1 c1");
    {
        TZDBScanNodesDetached detached(b, 1, -1);
        EXPECT_EQ(nested.DetachedNodeCount(), 0u);
        EXPECT_EQ(dump(nested.Root.get()), before);
    }
    EXPECT_EQ(dump(nested.Root.get()), before);
}

} // namespace
