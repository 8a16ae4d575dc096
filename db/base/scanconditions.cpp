#include "db/base/scanconditions.h"

#include <algorithm>
#include <cstring>

#include "db/base/errors.h"
#include "db/base/memory.h"

namespace zdb {

bool ComparisonHolds(int c, uint8_t comparisonType) {
    switch (comparisonType) {
    case sctEqual:
        return c == 0;
    case sctLess:
        return c < 0;
    case sctGreater:
        return c > 0;
    case sctLessEqual:
        return c <= 0;
    case sctGreaterEqual:
        return c >= 0;
    default:
        return false;
    }
}

// ---- TZDBScanSearchCondition ----

TZDBScanSearchCondition::~TZDBScanSearchCondition() {
    try {
        freeKey();
    } catch (...) {
    }
}

void TZDBScanSearchCondition::freeKey() {
    if (KeyBuffer && !KeyIsReference) MemoryManager.FreeMem(KeyBuffer);
    KeyBuffer = nullptr;
}

void TZDBScanSearchCondition::SetKey(const void* key, int32_t size) {
    void* copy = nullptr;
    if (key && size > 0) {
        copy = MemoryManager.AllocMem(size);
        std::memcpy(copy, key, size_t(size));
    }
    freeKey();
    KeyBuffer = copy;
    KeyBufferSize = size > 0 ? size : 0;
    KeyIsReference = 0;
}

void TZDBScanSearchCondition::Assign(const TZDBScanSearchCondition& source) {
    if (&source == this) return;
    // the copy owns its key: a referenced source key is duplicated like an owned one
    SetKey(source.KeyBuffer, source.KeyBufferSize);
    FilterExpression = source.FilterExpression;
    ComparisonType = source.ComparisonType;
    KeyBufferSize = source.KeyBufferSize;
    KeyFieldCount = source.KeyFieldCount;
    IndexObjectID = source.IndexObjectID;
    Used = source.Used;
    Expressions = source.Expressions;
    Nodes = source.Nodes;
    PartialKey = source.PartialKey;
}

// ---- TZDBScanSearchConditionArray ----

TZDBScanSearchCondition& TZDBScanSearchConditionArray::AddCondition(IScanExpression* filterExpression) {
    items_.push_back(std::make_unique<TZDBScanSearchCondition>());
    items_.back()->FilterExpression = filterExpression;
    return *items_.back();
}

TZDBScanSearchCondition& TZDBScanSearchConditionArray::AddIndexCondition(bool keyIsReference) {
    items_.push_back(std::make_unique<TZDBScanSearchCondition>(keyIsReference));
    return *items_.back();
}

TZDBScanSearchCondition& TZDBScanSearchConditionArray::AddCopy(const TZDBScanSearchCondition& condition) {
    if (!condition.FilterExpression && condition.IndexObjectID == -1)
        throw EZDBException::CreateFmt(10388, "Invalid scan condition - indexID = %d, count = %d",
                                       {condition.IndexObjectID, Count()});
    auto copy = std::make_unique<TZDBScanSearchCondition>();
    copy->Assign(condition);
    items_.push_back(std::move(copy));
    return *items_.back();
}

void TZDBScanSearchConditionArray::Delete(int32_t itemNo) {
    if (itemNo < 0 || itemNo >= Count())
        throw EZDBException::CreateFmt(10413, "Invalid item number - ItemNo = %d, ItemCount = %d",
                                       {itemNo, Count()});
    if (!items_[size_t(itemNo)]) throw EZDBException(10414, "Nil pointer occured");
    items_.erase(items_.begin() + itemNo);
}

void TZDBScanSearchConditionArray::BuildFromExpressions(const IScanIndexDefs& indexDefs,
                                                        TZDBBaseSession* session) {
    // conditions appended on the way are index conditions and are not visited as expressions
    for (int32_t i = 0; i < Count(); ++i)
        if (IScanExpression* e = (*this)[i].FilterExpression)
            e->CollectScanConditions(*this, indexDefs, session);
    std::vector<IScanExpression*> expressions;
    for (int32_t i = 0; i < Count(); ++i)
        if ((*this)[i].FilterExpression) expressions.push_back((*this)[i].FilterExpression);
    if (expressions.empty()) return;
    for (int32_t i = 0; i < Count(); ++i) {
        if ((*this)[i].FilterExpression) continue;
        if (const IScanIndexDef* def = indexDefs.GetDefByObjectID((*this)[i].IndexObjectID))
            ExtendIndexCondition(i, *def, expressions, session);
    }
}

void TZDBScanSearchConditionArray::ExtendIndexCondition(int32_t itemNo, const IScanIndexDef& indexDef,
                                                        const std::vector<IScanExpression*>& expressions,
                                                        TZDBBaseSession* session) {
    int32_t columns = indexDef.GetColumnCount();
    if (columns < 2) return;
    TZDBScanSearchCondition& condition = (*this)[itemNo];
    // each round adds at most one column, so more rounds than columns cannot extend anything
    for (int32_t round = 0; round < columns; ++round) {
        bool extended = false;
        for (IScanExpression* e : expressions)
            if (e->ExtendScanCondition(condition, indexDef, session)) {
                extended = true;
                break;
            }
        if (!extended) break;
    }
}

void TZDBScanSearchConditionArray::DeleteMarked(int32_t& i1, int32_t& i2) {
    for (int32_t i = 0; i < Count();) {
        if ((*this)[i].Used && i != i1 && i != i2) {
            Delete(i);
            if (i1 > i) --i1;
            if (i2 > i) --i2;
        } else {
            ++i;
        }
    }
}

void TZDBScanSearchConditionArray::DetachUsedNodes(int32_t i1, int32_t i2) {
    auto valid = [&](int32_t i) { return i >= 0 && i < Count(); };
    int32_t a = valid(i1) ? i1 : -1;
    int32_t b = valid(i2) && i2 != i1 ? i2 : -1;
    if (a < 0 && b < 0) return;
    std::vector<IScanExpression*> done;
    for (int32_t i = 0; i < Count(); ++i) {
        IScanExpression* e = (*this)[i].FilterExpression;
        if (!e || std::find(done.begin(), done.end(), e) != done.end()) continue;
        done.push_back(e);
        e->RemoveScanConditionNodes(*this, a, b);
    }
}

void TZDBScanSearchConditionArray::ReattachUsedNodes(int32_t i1, int32_t i2) {
    const int32_t positions[2] = {i1, i2 != i1 ? i2 : -1};
    for (int32_t pos : positions) {
        if (pos < 0 || pos >= Count()) continue;
        const TZDBScanSearchCondition& c = (*this)[pos];
        for (size_t k = 0; k < c.Nodes.size() && k < c.Expressions.size(); ++k)
            if (c.Expressions[k]) c.Expressions[k]->AddOperand(c.Nodes[k]);
    }
}

} // namespace zdb
