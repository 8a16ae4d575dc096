// Index scan conditions from the predicates of an expression (see expression.h).
#include <cstring>

#include "db/base/collation.h"
#include "db/base/errors.h"
#include "db/base/memory.h"
#include "db/base/typeconv.h"
#include "db/sql/expression.h"
#include "db/storage/basesession.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// A predicate as an index sees it: the field, the value it is compared with (none for IS
// [NOT] NULL) and the operator as seen from the field.
struct ScanPredicate {
    TZDBExprNode* node = nullptr;
    TZDBExprNodeField* field = nullptr;
    TZDBExprNode* value = nullptr;
    uint8_t op = 0; // = > < >= <= from the field's side, or opIsNull / opIsNotNull
    bool caseInsensitive = false;
    bool caseFolded = false; // the field is wrapped in UPPER or LOWER
    bool partial = false;
    bool rawNulls = false; // a comparison with NULL is false
};

// A field of the scanned table (not an outer reference), or UPPER/LOWER of one.
TZDBExprNodeField* fieldOperand(TZDBExprNode* n, bool& folded) {
    folded = false;
    if (auto* s = dynamic_cast<TZDBExprNodeStringFunction*>(n);
        s && (s->Operator == opUpper || s->Operator == opLower) && s->Children.size() == 1) {
        folded = true;
        n = s->Children[0].get();
    }
    auto* f = dynamic_cast<TZDBExprNodeField*>(n);
    return f && f->IsBound() && !f->OuterReference ? f : nullptr;
}

// A value fixed for the scan: a constant or an outer reference.
bool valueOperand(TZDBExprNode* n) {
    if (dynamic_cast<TZDBExprNodeConst*>(n)) return true;
    auto* f = dynamic_cast<TZDBExprNodeField*>(n);
    return f && f->IsBound() && f->OuterReference;
}

bool asPredicate(TZDBExprNode* n, ScanPredicate& p) {
    p = ScanPredicate();
    p.node = n;
    if (auto* c = dynamic_cast<TZDBExprNodeComparison*>(n)) {
        if (c->Quantifier != 0 || c->Children.size() != 2) return false;
        const uint8_t op = c->Operator;
        if (op != opEqual && op != opGreater && op != opLess && op != opGreaterEqual && op != opLessEqual)
            return false;
        for (int side = 0; side < 2; ++side) {
            bool folded;
            TZDBExprNodeField* f = fieldOperand(c->Children[size_t(side)].get(), folded);
            TZDBExprNode* v = c->Children[size_t(1 - side)].get();
            if (!f || !valueOperand(v)) continue;
            p.field = f;
            p.value = v;
            p.op = side == 0 ? op : MirrorOperator(op);
            p.caseFolded = folded;
            p.caseInsensitive = c->CaseInsensitive != 0 || folded;
            p.partial = c->Partial != 0;
            p.rawNulls = c->RawNulls != 0;
            return true;
        }
        return false;
    }
    if (dynamic_cast<TZDBExprNodeBoolean*>(n) && (n->Operator == opIsNull || n->Operator == opIsNotNull) &&
        n->Children.size() == 1) {
        p.field = fieldOperand(n->Children[0].get(), p.caseFolded);
        p.op = n->Operator;
        return p.field != nullptr;
    }
    return false;
}

bool isAndNode(const TZDBExprNode* n) {
    return n && n->Operator == opAnd && dynamic_cast<const TZDBExprNodeBoolean*>(n);
}

// Every predicate reachable from n through AND nodes, in tree order.
void collectPredicates(TZDBExprNode* n, std::vector<ScanPredicate>& out) {
    if (!n) return;
    if (isAndNode(n)) {
        for (auto& c : n->Children)
            collectPredicates(c.get(), out);
        return;
    }
    ScanPredicate p;
    if (asPredicate(n, p)) out.push_back(p);
}

// Characters of a string value (0 for other values and NULL).
int32_t stringChars(const TZDBVariant& v) {
    if (v.IsNull() || !v.IsString()) return 0;
    return v.IsWideString() ? int32_t(v.GetAsWideString().size()) : int32_t(v.GetAsString().size());
}

// The value's characters when it is a string constant; an outer field's declared size.
int32_t valueChars(TZDBExprNode* value) {
    if (auto* c = dynamic_cast<TZDBExprNodeConst*>(value)) return stringChars(c->Value);
    if (auto* f = dynamic_cast<TZDBExprNodeField*>(value))
        return IsStringBaseType(f->Info.BaseType) ? f->Info.Size : 0;
    return 0;
}

TZDBBaseDataType valueBaseType(TZDBExprNode* value) {
    if (auto* c = dynamic_cast<TZDBExprNodeConst*>(value)) return c->Value.DataType();
    if (auto* f = dynamic_cast<TZDBExprNodeField*>(value)) return f->Info.BaseType;
    return 0;
}

// An integer constant whose value an integer field can hold compares alike in both types.
bool integerFits(TZDBBaseDataType fieldType, TZDBExprNode* value) {
    auto* c = dynamic_cast<TZDBExprNodeConst*>(value);
    if (!c || c->Value.IsNull() || !IsIntegerBaseType(fieldType) || !IsIntegerBaseType(c->Value.DataType()))
        return false;
    const int64_t x = c->Value.GetAsLargeInt();
    switch (fieldType) {
    case bdtInt8:
        return x >= INT8_MIN && x <= INT8_MAX;
    case bdtInt16:
        return x >= INT16_MIN && x <= INT16_MAX;
    case bdtInt32:
        return x >= INT32_MIN && x <= INT32_MAX;
    case bdtUInt8:
        return x >= 0 && x <= UINT8_MAX;
    case bdtUInt16:
        return x >= 0 && x <= UINT16_MAX;
    case bdtUInt32:
        return x >= 0 && x <= UINT32_MAX;
    default:
        return true;
    }
}

// Characters of a string column that an index keeps of each value (-1: the whole value). The
// indexed length counts bytes, two to a wide character.
int32_t keptChars(const ScanPredicate& p, const IScanIndexDef& def, int32_t column) {
    const int32_t bytes = def.GetColumnIndexedLength(column);
    if (bytes <= 0) return -1;
    return IsWideStringBaseType(p.field->Info.BaseType) ? bytes / 2 : bytes;
}

bool canUseIndex(const ScanPredicate& p, int32_t column, uint8_t previousType, TZDBBaseSession* session,
                 const IScanIndexDef& def) {
    if (column >= def.GetColumnCount()) return false;
    if (p.field->Source->GetRecordSize() <= 0) return false;
    if (plat::AnsiUpperCase(p.field->FieldName) != plat::AnsiUpperCase(def.GetColumnName(column)))
        return false;
    if (column == 0 && def.IsTemporary() && !(session && session->SessionID == def.GetTemporarySessionID()))
        return false;
    if (column > 0 && (previousType != sctEqual || (p.op != opEqual && p.op != opIsNull))) return false;
    const TZDBBaseDataType ft = p.field->Info.BaseType;
    if (p.op == opIsNull || p.op == opIsNotNull) return !p.caseFolded || def.IsColumnCaseInsensitive(column);
    if (IsBlobBaseType(ft)) return false;
    const bool stringField = IsStringBaseType(ft);
    if (stringField && def.IsColumnCaseInsensitive(column) != p.caseInsensitive) return false;
    if (p.caseFolded && !stringField) return false;
    // the value must compare in the field's own type, or the index order would not be the
    // expression's order (9 < '10' compares as text)
    const TZDBBaseDataType vt = valueBaseType(p.value);
    if (stringField) {
        if (!IsStringBaseType(vt) || IsWideStringBaseType(vt) != IsWideStringBaseType(ft)) return false;
        if (valueChars(p.value) > p.field->Info.Size) return false;
        // A partial compare ('abc*') reads only the first characters of a value, but the index
        // orders by the whole value, case and accents last: values that begin alike need not
        // stand together ("Abc" sorts between "abc" and "abz"), so no index range holds them.
        if (p.partial) return false;
        // A key cut to its indexed length is ordered by its cut text, not by the whole value: a
        // range bound that reaches the cut could pass by keys whose whole value lies in the
        // range (a cut text equal to the bound's but for case sorts on either side of it).
        const int32_t kept = keptChars(p, def, column);
        if (p.op != opEqual && kept >= 0 && valueChars(p.value) >= kept) return false;
    } else if (vt != ft && GetResultDataType(ft, vt, true) != ft && !integerFits(ft, p.value)) {
        return false;
    }
    return true;
}

// True when the index answers exactly what the predicate answers, so that the predicate may
// leave the expression while the index serves it.
bool exactlyServed(const ScanPredicate& p, const TZDBVariant* value, int32_t kept) {
    if (p.op == opIsNull || p.op == opIsNotNull) return !p.caseFolded;
    if (p.caseFolded || p.partial) return false;
    if (p.rawNulls) {
        // false for NULL: a NULL value matches nothing, and ranges below a value hold the NULL keys
        if (!value || value->IsNull()) return false;
        if (p.op == opLess || p.op == opLessEqual) return false;
    }
    // a key cut to the indexed length cannot tell values that agree that far
    if (IsStringBaseType(p.field->Info.BaseType) && kept >= 0 && value && stringChars(*value) >= kept)
        return false;
    return true;
}

// Characters that UPPER or LOWER moves to another key of a case-insensitive index (the
// final sigma becomes the capital sigma, whose key is the other sigma's), and every character
// whose key equals theirs.
const std::u16string& refoldedChars() {
    static const std::u16string chars = [] {
        std::u16string r;
        for (uint32_t c = 1; c < 0x10000; ++c) {
            const char16_t x = char16_t(c);
            for (char16_t folded : {WideUpperChar(x), WideLowerChar(x)})
                if (!WideCharsEqual(x, folded, true)) r += {x, folded};
        }
        return r;
    }();
    return chars;
}

// Whether a case-insensitive index orders the keys of a wide column as UPPER or LOWER of it
// compares with the value: not when the value holds a character whose key a folded character
// of the column leaves or reaches (UPPER of a word ending in the final sigma equals the word
// in capitals, while its key sorts apart from theirs).
bool foldKeepsKeyOrder(const ScanPredicate& p, const TZDBVariant* value) {
    if (!p.caseFolded || !p.value || !IsWideStringBaseType(p.field->Info.BaseType)) return true;
    if (!value || value->IsNull() || !value->IsString()) return true;
    const std::u16string text = value->GetAsWideString();
    for (char16_t c : text)
        for (char16_t moved : refoldedChars())
            if (WideCharsEqual(c, moved, true)) return false;
    return true;
}

// The operator the index range takes for a predicate. UPPER or LOWER of a column meets a
// case-insensitive index, whose keys equal but for case are one key: a strict bound keeps
// them, since the folded value may still lie beyond the bound (UPPER('abc') > 'abc').
uint8_t rangeOperator(const ScanPredicate& p) {
    if (p.caseFolded && p.op == opGreater) return opGreaterEqual;
    if (p.caseFolded && p.op == opLess) return opLessEqual;
    return p.op;
}

uint8_t scanType(uint8_t op, bool descending) {
    switch (op) {
    case opEqual:
        return sctEqual;
    case opGreater:
        return descending ? sctLess : sctGreater;
    case opLess:
        return descending ? sctGreater : sctLess;
    case opGreaterEqual:
        return descending ? sctLessEqual : sctGreaterEqual;
    case opLessEqual:
        return descending ? sctGreaterEqual : sctLessEqual;
    case opIsNull:
        return sctEqual;
    default: // IS NOT NULL: the keys after NULL, which sorts first
        return descending ? sctLess : sctGreater;
    }
}

// The value a predicate puts into the key (NULL for IS [NOT] NULL).
const TZDBVariant& keyValue(const ScanPredicate& p, TZDBVariant& nullValue) {
    if (!p.value) {
        nullValue.Clear(p.field->Info.BaseType);
        return nullValue;
    }
    return p.value->GetValue();
}

} // namespace

void TZDBExpression::CollectScanConditions(TZDBScanSearchConditionArray& conditions,
                                           const IScanIndexDefs& indexDefs, TZDBBaseSession* session) {
    std::vector<ScanPredicate> predicates;
    collectPredicates(Root.get(), predicates);
    for (const ScanPredicate& p : predicates) {
        for (int32_t i = 0; i < indexDefs.GetCount(); ++i) {
            const IScanIndexDef& def = indexDefs.GetDef(i);
            if (!canUseIndex(p, 0, sctNone, session, def)) continue;
            if (!p.field->IsBound()) throw EZDBException(p.value ? 20054 : 20254, "Pointer is nil");
            if (def.GetColumnCount() < 1)
                throw EZDBException(p.value ? 20057 : 20255, "Invalid index for search");
            TZDBVariant nullValue;
            const TZDBVariant& v = keyValue(p, nullValue);
            if (!foldKeepsKeyOrder(p, p.value ? &v : nullptr)) continue;
            const int32_t size = p.field->Source->GetRecordSize();
            TZDBScanSearchCondition c;
            c.KeyBuffer = MemoryManager.AllocMem(size);
            std::memset(c.KeyBuffer, 0, size_t(size));
            c.KeyBufferSize = size;
            p.field->Source->SetKeyFieldValue(c.KeyBuffer, p.field->Info.FieldNo, v);
            c.ComparisonType = scanType(rangeOperator(p), def.IsColumnDescending(0));
            c.KeyFieldCount = 1;
            c.IndexObjectID = def.GetObjectID();
            c.Used = 1;
            c.PartialKey = p.partial ? 1 : 0;
            if (exactlyServed(p, p.value ? &v : nullptr, keptChars(p, def, 0))) {
                c.Expressions.push_back(this);
                c.Nodes.push_back(p.node);
            }
            conditions.AddCopy(c);
        }
    }
}

bool TZDBExpression::ExtendScanCondition(TZDBScanSearchCondition& condition, const IScanIndexDef& indexDef,
                                         TZDBBaseSession* session) {
    if (condition.KeyFieldCount >= indexDef.GetColumnCount() || !condition.KeyBuffer) return false;
    std::vector<ScanPredicate> predicates;
    collectPredicates(Root.get(), predicates);
    for (const ScanPredicate& p : predicates) {
        if (!canUseIndex(p, condition.KeyFieldCount, condition.ComparisonType, session, indexDef)) continue;
        if (p.field->Source->GetRecordSize() != condition.KeyBufferSize) continue;
        TZDBVariant nullValue;
        const TZDBVariant& v = keyValue(p, nullValue);
        if (!foldKeepsKeyOrder(p, p.value ? &v : nullptr)) continue;
        p.field->Source->SetKeyFieldValue(condition.KeyBuffer, p.field->Info.FieldNo, v);
        if (p.partial) condition.PartialKey = 1;
        if (exactlyServed(p, p.value ? &v : nullptr, keptChars(p, indexDef, condition.KeyFieldCount))) {
            condition.Expressions.push_back(this);
            condition.Nodes.push_back(p.node);
        }
        ++condition.KeyFieldCount;
        return true;
    }
    return false;
}

void TZDBExpression::RemoveScanConditionNodes(TZDBScanSearchConditionArray& conditions, int32_t i1,
                                              int32_t i2) {
    for (int32_t pos : {i1, i2}) {
        if (pos < 0 || pos > 255 || pos >= conditions.Count()) continue;
        TZDBScanSearchCondition& c = conditions[pos];
        for (size_t k = 0; k < c.Nodes.size() && k < c.Expressions.size(); ++k) {
            if (c.Expressions[k] != this) continue;
            TZDBExprNode* node = c.Nodes[k];
            TZDBExprNodePtr taken;
            if (node && Root.get() == node)
                taken = std::move(Root);
            else if (node && isAndNode(Root.get()))
                taken = Root->RemoveChild(node);
            // a node found nowhere (nested deeper, or already taken) stays put; AddOperand
            // ignores it when it is offered back
            if (taken) detached_.push_back(std::move(taken));
        }
    }
}

void TZDBExpression::AddOperand(TZDBExprNode* node) {
    for (auto it = detached_.begin(); it != detached_.end(); ++it) {
        if (it->get() == node) {
            TZDBExprNodePtr p = std::move(*it);
            detached_.erase(it);
            AddOperand(std::move(p));
            return;
        }
    }
}

} // namespace zdb
