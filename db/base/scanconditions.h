#pragma once
// Index scan conditions: what the table layer builds from a filter before it chooses an index.
// Filter expressions (query engine) and index definitions (storage engine) are reached through
// the small interfaces below, which those layers implement.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zdb {

class TZDBExprNode;    // a predicate node of a filter expression (query engine); opaque here
class TZDBBaseSession; // the session a scan runs in (storage engine); opaque here
class TZDBScanSearchCondition;
class TZDBScanSearchConditionArray;

// An index definition as the scan conditions see it. Columns are numbered from 0 in key order.
class IScanIndexDef {
public:
    virtual ~IScanIndexDef() = default;
    virtual int32_t GetColumnCount() const = 0;
    virtual int32_t GetObjectID() const = 0;
    // The name of the field the column indexes.
    virtual std::string GetColumnName(int32_t column) const = 0;
    virtual bool IsColumnDescending(int32_t column) const = 0;
    virtual bool IsColumnCaseInsensitive(int32_t column) const = 0;
    // Characters of a string column kept in a key (0: the whole value); longer values are cut.
    virtual int32_t GetColumnIndexedLength(int32_t column) const = 0;
    // A temporary index serves only the session that made it.
    virtual bool IsTemporary() const = 0;
    virtual int32_t GetTemporarySessionID() const = 0;
};

// A table's index definitions.
class IScanIndexDefs {
public:
    virtual ~IScanIndexDefs() = default;
    virtual int32_t GetCount() const = 0;
    // 0 <= i < GetCount().
    virtual const IScanIndexDef& GetDef(int32_t i) const = 0;
    // nullptr when no definition has that ObjectID.
    virtual const IScanIndexDef* GetDefByObjectID(int32_t objectID) const = 0;
};

// A filter expression as the scan conditions see it.
class IScanExpression {
public:
    virtual ~IScanExpression() = default;
    // Appends an index condition for each AND-ed comparison or IS [NOT] NULL predicate and each
    // index whose first column can serve it.
    virtual void CollectScanConditions(TZDBScanSearchConditionArray& conditions,
                                       const IScanIndexDefs& indexDefs, TZDBBaseSession* session) = 0;
    // True when a predicate extended the condition by the index's next column.
    virtual bool ExtendScanCondition(TZDBScanSearchCondition& condition, const IScanIndexDef& indexDef,
                                     TZDBBaseSession* session) = 0;
    // Takes out of the tree the nodes that the conditions at i1 and i2 consumed.
    virtual void RemoveScanConditionNodes(TZDBScanSearchConditionArray& conditions, int32_t i1,
                                          int32_t i2) = 0;
    // Gives a node back: the root when there is none, else one more operand of the root.
    virtual void AddOperand(TZDBExprNode* node) = 0;
};

// Comparison types of a condition.
enum : uint8_t {
    sctNone = 0,
    sctEqual = 1,
    sctLess = 2,
    sctGreater = 3,
    sctLessEqual = 4,
    sctGreaterEqual = 5
};

// Whether a comparison result c (< 0, 0, > 0: the compared value against the condition's)
// meets a comparison type; sctNone and unknown types never do.
bool ComparisonHolds(int c, uint8_t comparisonType);

class TZDBScanSearchCondition {
public:
    // With keyIsReference the key buffer belongs to someone else and is never freed here.
    explicit TZDBScanSearchCondition(bool keyIsReference = false) : KeyIsReference(keyIsReference) {}
    ~TZDBScanSearchCondition();
    TZDBScanSearchCondition(const TZDBScanSearchCondition&) = delete;
    TZDBScanSearchCondition& operator=(const TZDBScanSearchCondition&) = delete;

    // Copies every field; the key becomes a new block of KeyBufferSize bytes owned by this
    // condition (any key it owned before is freed), and both lists' entries are copied.
    void Assign(const TZDBScanSearchCondition& source);
    // Replaces the key by an owned copy of `size` bytes (nullptr / 0 for none).
    void SetKey(const void* key, int32_t size);

    IScanExpression* FilterExpression = nullptr; // nullptr for an index condition
    uint8_t ComparisonType = sctNone;
    void* KeyBuffer = nullptr; // MemoryManager block with the key values in index column order
    int32_t KeyBufferSize = 0;
    int32_t KeyFieldCount = 0;
    int32_t IndexObjectID = -1;
    uint8_t Used = 0;
    // One entry each per consumed predicate: the expression it came from and the node.
    std::vector<IScanExpression*> Expressions;
    std::vector<TZDBExprNode*> Nodes;
    uint8_t KeyIsReference = 0;
    uint8_t PartialKey = 0;

private:
    void freeKey();
};

class TZDBScanSearchConditionArray {
public:
    int32_t Count() const { return int32_t(items_.size()); }
    TZDBScanSearchCondition& operator[](int32_t i) { return *items_[size_t(i)]; }
    const TZDBScanSearchCondition& operator[](int32_t i) const { return *items_[size_t(i)]; }

    // A condition for a filter expression (no key, ObjectID -1, not used).
    TZDBScanSearchCondition& AddCondition(IScanExpression* filterExpression);
    // An empty index condition, for the expression layer to fill.
    TZDBScanSearchCondition& AddIndexCondition(bool keyIsReference = false);
    // A copy of the condition (the caller keeps its own). A condition with neither a filter
    // expression nor an index raises 10388 "Invalid scan condition - indexID = %d, count = %d".
    TZDBScanSearchCondition& AddCopy(const TZDBScanSearchCondition& condition);
    // Raises 10413 "Invalid item number - ItemNo = %d, ItemCount = %d" outside 0..Count-1.
    void Delete(int32_t itemNo);
    void Clear() { items_.clear(); }

    // Every expression condition collects index conditions; when there are expressions,
    // each index condition is then widened over further columns of its index.
    void BuildFromExpressions(const IScanIndexDefs& indexDefs, TZDBBaseSession* session);
    // Offers the condition to the expressions in turn until a whole round extends nothing
    // (nothing for an index of fewer than 2 columns).
    void ExtendIndexCondition(int32_t itemNo, const IScanIndexDef& indexDef,
                              const std::vector<IScanExpression*>& expressions, TZDBBaseSession* session);
    // Removes every used condition other than those at i1 and i2 (at any position); i1 and i2
    // are renumbered to keep naming the same conditions.
    void DeleteMarked(int32_t& i1, int32_t& i2);
    // Every filter expression takes out the nodes the conditions at i1 and i2 consumed;
    // ReattachUsedNodes gives them back, in the order recorded. Positions outside the array
    // are skipped; the same position given twice is handled once.
    void DetachUsedNodes(int32_t i1, int32_t i2);
    void ReattachUsedNodes(int32_t i1, int32_t i2);

private:
    std::vector<std::unique_ptr<TZDBScanSearchCondition>> items_;
};

// Takes the nodes consumed by the conditions at i1 and i2 out of their expressions for its
// lifetime and gives them back when it ends, also when the scan in between raises.
class TZDBScanNodesDetached {
public:
    TZDBScanNodesDetached(TZDBScanSearchConditionArray& conditions, int32_t i1, int32_t i2)
        : conditions_(conditions), i1_(i1), i2_(i2) {
        conditions_.DetachUsedNodes(i1_, i2_);
    }
    ~TZDBScanNodesDetached() { conditions_.ReattachUsedNodes(i1_, i2_); }
    TZDBScanNodesDetached(const TZDBScanNodesDetached&) = delete;
    TZDBScanNodesDetached& operator=(const TZDBScanNodesDetached&) = delete;

private:
    TZDBScanSearchConditionArray& conditions_;
    int32_t i1_, i2_;
};

} // namespace zdb
