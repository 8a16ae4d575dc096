#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/base/tests/support/native_code.h"
#include "db/base/memory.h"
#include "db/base/scanconditions.h"

using namespace zdb;

namespace zdb {
// Stand-in for the query engine's predicate node.
class TZDBExprNode {
public:
    explicit TZDBExprNode(std::string n) : name(std::move(n)) {}
    std::string name;
};
} // namespace zdb

namespace {

using zdbtest::codeOf;
using zdbtest::messageOf;

struct FakeIndexDef : IScanIndexDef {
    int32_t columns;
    explicit FakeIndexDef(int32_t c) : columns(c) {}
    int32_t GetColumnCount() const override { return columns; }
    int32_t GetObjectID() const override { return 0; }
    std::string GetColumnName(int32_t) const override { return {}; }
    bool IsColumnDescending(int32_t) const override { return false; }
    bool IsColumnCaseInsensitive(int32_t) const override { return false; }
    int32_t GetColumnIndexedLength(int32_t) const override { return 0; }
    bool IsTemporary() const override { return false; }
    int32_t GetTemporarySessionID() const override { return -1; }
};

struct FakeIndexDefs : IScanIndexDefs {
    std::map<int32_t, FakeIndexDef> defs;
    int32_t GetCount() const override { return int32_t(defs.size()); }
    const IScanIndexDef& GetDef(int32_t i) const override { return std::next(defs.begin(), i)->second; }
    const IScanIndexDef* GetDefByObjectID(int32_t id) const override {
        auto it = defs.find(id);
        return it == defs.end() ? nullptr : &it->second;
    }
};

// An AND list of predicates "column = value" over named columns; index columns are numbered.
struct FakeExpression : IScanExpression {
    struct Pred {
        int column; // the index column it can serve
        TZDBExprNode* node;
    };
    std::vector<Pred> preds;
    std::vector<TZDBExprNode*> operands; // the tree: the root's operand list
    std::vector<std::string> log;

    void CollectScanConditions(TZDBScanSearchConditionArray& conditions, const IScanIndexDefs&,
                               TZDBBaseSession*) override {
        for (const Pred& p : preds)
            if (p.column == 0) {
                TZDBScanSearchCondition& c = conditions.AddIndexCondition();
                c.IndexObjectID = 7;
                c.ComparisonType = sctEqual;
                int32_t key = 100;
                c.SetKey(&key, 4);
                c.KeyFieldCount = 1;
                c.Used = 1;
                c.Expressions.push_back(this);
                c.Nodes.push_back(p.node);
                log.push_back("collect " + p.node->name);
            }
    }
    bool ExtendScanCondition(TZDBScanSearchCondition& c, const IScanIndexDef& def,
                             TZDBBaseSession*) override {
        if (c.KeyFieldCount >= def.GetColumnCount()) return false;
        for (const Pred& p : preds)
            if (p.column == c.KeyFieldCount) {
                c.Expressions.push_back(this);
                c.Nodes.push_back(p.node);
                ++c.KeyFieldCount;
                log.push_back("extend " + p.node->name);
                return true;
            }
        return false;
    }
    void RemoveScanConditionNodes(TZDBScanSearchConditionArray& conditions, int32_t i1, int32_t i2) override {
        for (int32_t pos : {i1, i2}) {
            if (pos < 0) continue;
            const TZDBScanSearchCondition& c = conditions[pos];
            for (size_t k = 0; k < c.Nodes.size(); ++k)
                if (c.Expressions[k] == this) std::erase(operands, c.Nodes[k]);
        }
        log.push_back("remove");
    }
    void AddOperand(TZDBExprNode* node) override {
        operands.push_back(node);
        log.push_back("add " + node->name);
    }
};

TEST(ScanConditionTest, AssignCopiesTheKeyIntoAnOwnedBlock) {
    int64_t live = MemoryManager.AllocatedBytes();
    unsigned char external[6] = {1, 2, 3, 4, 5, 6};
    FakeExpression e;
    TZDBExprNode n("a");
    {
        TZDBScanSearchCondition ref(true);
        ref.KeyBuffer = external;
        ref.KeyBufferSize = 6;
        ref.KeyFieldCount = 2;
        ref.IndexObjectID = 3;
        ref.ComparisonType = sctLessEqual;
        ref.Used = 1;
        ref.PartialKey = 1;
        ref.Expressions = {&e};
        ref.Nodes = {&n};
        TZDBScanSearchCondition copy;
        copy.SetKey(external, 2); // a key owned before is released by Assign
        copy.Assign(ref);
        EXPECT_NE(copy.KeyBuffer, external);
        EXPECT_EQ(copy.KeyIsReference, 0);
        EXPECT_EQ(MemoryManager.GetMemSize(copy.KeyBuffer), 6);
        EXPECT_EQ(std::memcmp(copy.KeyBuffer, external, 6), 0);
        EXPECT_EQ(copy.KeyFieldCount, 2);
        EXPECT_EQ(copy.IndexObjectID, 3);
        EXPECT_EQ(copy.ComparisonType, sctLessEqual);
        EXPECT_EQ(copy.Used, 1);
        EXPECT_EQ(copy.PartialKey, 1);
        EXPECT_EQ(copy.Nodes, std::vector<TZDBExprNode*>{&n});
        EXPECT_EQ(MemoryManager.AllocatedBytes(), live + 6);
    }
    EXPECT_EQ(MemoryManager.AllocatedBytes(), live); // the copy freed its key; the reference was left alone
    EXPECT_EQ(external[5], 6);
}

TEST(ScanConditionArrayTest, AddCopyAndDelete) {
    TZDBScanSearchConditionArray a;
    FakeExpression e;
    a.AddCondition(&e);
    TZDBScanSearchCondition loose;
    try {
        a.AddCopy(loose);
        FAIL();
    } catch (const EZDBException& x) {
        EXPECT_EQ(x.Message, "Invalid scan condition - indexID = -1, count = 1 - Native error: 10388");
    }
    loose.IndexObjectID = 4;
    int32_t key = 9;
    loose.SetKey(&key, 4);
    TZDBScanSearchCondition& copy = a.AddCopy(loose);
    EXPECT_NE(copy.KeyBuffer, loose.KeyBuffer);
    EXPECT_EQ(a.Count(), 2);
    EXPECT_EQ(codeOf([&] { a.Delete(2); }), 10413);
    EXPECT_EQ(codeOf([&] { a.Delete(-1); }), 10413);
    a.Delete(0);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(a[0].IndexObjectID, 4);
}

TEST(ScanConditionArrayTest, DeleteMarked) {
    struct Case {
        std::vector<int> flagged;
        int count, i1, i2;
        int wantCount, wantI1, wantI2;
        std::vector<int> survivors; // original positions, in order
    } cases[] = {
        {{0, 2}, 4, 1, 3, 2, 0, 1, {1, 3}},
        {{3}, 4, 0, 1, 3, 0, 1, {0, 1, 2}},      // a flagged last condition is removed too
        {{0, 1, 2, 3}, 4, 2, -1, 1, 0, -1, {2}}, // flagged but chosen: kept
        {{}, 3, 0, 2, 3, 0, 2, {0, 1, 2}},
        {{1, 2}, 3, 2, 2, 2, 1, 1, {0, 2}},
    };
    for (const Case& c : cases) {
        TZDBScanSearchConditionArray a;
        for (int i = 0; i < c.count; ++i) {
            TZDBScanSearchCondition& x = a.AddIndexCondition();
            x.IndexObjectID = i;
        }
        for (int f : c.flagged)
            a[f].Used = 1;
        int32_t i1 = c.i1, i2 = c.i2;
        a.DeleteMarked(i1, i2);
        ASSERT_EQ(a.Count(), c.wantCount);
        EXPECT_EQ(i1, c.wantI1);
        EXPECT_EQ(i2, c.wantI2);
        for (int i = 0; i < a.Count(); ++i)
            EXPECT_EQ(a[i].IndexObjectID, c.survivors[size_t(i)]);
    }
}

TEST(ScanConditionArrayTest, DeleteMarkedProtectsPositionsBeyond256) {
    TZDBScanSearchConditionArray a;
    for (int i = 0; i < 400; ++i) {
        TZDBScanSearchCondition& x = a.AddIndexCondition();
        x.IndexObjectID = i;
        x.Used = i % 2 == 0 || i == 399; // every even one and the last
    }
    int32_t i1 = 300, i2 = 399;
    a.DeleteMarked(i1, i2);
    EXPECT_EQ(a.Count(), 199 + 2); // the odd ones below 399, plus the two chosen
    EXPECT_EQ(a[i1].IndexObjectID, 300);
    EXPECT_EQ(a[i2].IndexObjectID, 399);
    EXPECT_EQ(i2, a.Count() - 1);
}

TEST(ScanConditionArrayTest, BuildDetachAndReattach) {
    TZDBExprNode a("a"), b("b"), c("c"), other("x");
    FakeExpression e;
    e.preds = {{0, &a}, {1, &b}, {2, &c}};
    e.operands = {&a, &b, &c};
    FakeExpression unrelated; // a second filter with nothing for the index
    unrelated.preds = {{5, &other}};
    unrelated.operands = {&other};
    FakeIndexDefs defs;
    defs.defs.emplace(7, FakeIndexDef(3));

    TZDBScanSearchConditionArray arr;
    arr.AddCondition(&unrelated);
    arr.AddCondition(&e);
    arr.BuildFromExpressions(defs, nullptr);
    ASSERT_EQ(arr.Count(), 3);
    TZDBScanSearchCondition& idx = arr[2];
    EXPECT_EQ(idx.FilterExpression, nullptr);
    EXPECT_EQ(idx.KeyFieldCount, 3); // widened over both further columns
    EXPECT_EQ(idx.Nodes, (std::vector<TZDBExprNode*>{&a, &b, &c}));
    EXPECT_EQ(e.log, (std::vector<std::string>{"collect a", "extend b", "extend c"}));

    int32_t i1 = 2, i2 = -1;
    arr.DeleteMarked(i1, i2);
    EXPECT_EQ(i1, 2);
    arr.DetachUsedNodes(i1, i2);
    EXPECT_TRUE(e.operands.empty());
    EXPECT_EQ(unrelated.operands, std::vector<TZDBExprNode*>{&other});
    arr.ReattachUsedNodes(i1, i2);
    EXPECT_EQ(e.operands, (std::vector<TZDBExprNode*>{&a, &b, &c}));

    e.log.clear();
    arr.ReattachUsedNodes(2, 2); // one position named twice gives its nodes back once
    EXPECT_EQ(e.log.size(), 3u);
}

TEST(ScanConditionArrayTest, SingleColumnIndexesAreNotWidened) {
    TZDBExprNode a("a"), b("b");
    FakeExpression e;
    e.preds = {{0, &a}, {1, &b}};
    FakeIndexDefs defs;
    defs.defs.emplace(7, FakeIndexDef(1));
    TZDBScanSearchConditionArray arr;
    arr.AddCondition(&e);
    arr.BuildFromExpressions(defs, nullptr);
    ASSERT_EQ(arr.Count(), 2);
    EXPECT_EQ(arr[1].KeyFieldCount, 1);
    defs.defs.clear(); // an index the table no longer has: left as it is
    TZDBScanSearchConditionArray arr2;
    arr2.AddCondition(&e);
    arr2.BuildFromExpressions(defs, nullptr);
    EXPECT_EQ(arr2[1].KeyFieldCount, 1);
}

} // namespace
