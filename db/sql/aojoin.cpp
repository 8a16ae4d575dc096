#include "db/sql/aojoin.h"

#include <algorithm>
#include <cstring>

#include "db/base/lebytes.h"
#include "db/base/typeconv.h"
#include "db/sql/sqloperators_internal.h"
#include "platform/kernel/strings.h"

namespace zdb {

using namespace sqlops;

// --- TZDBAOJoin --------------------------------------------------------------------------------

TZDBAOJoin::TZDBAOJoin(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right, uint8_t joinKind,
                       bool natural, const TZDBFields* leftKeyItems, const TZDBFields* rightKeyItems,
                       std::unique_ptr<TZDBExpression> onCondition)
    : TZDBAO(std::move(left), std::move(right)), JoinKind(joinKind), OnCondition(std::move(onCondition)) {
    if (!left_ || !right_) raise(10513, "Nil pointer occured", {});
    int32_t leftCount = leftKeyItems ? leftKeyItems->Count() : 0;
    int32_t rightCount = rightKeyItems ? rightKeyItems->Count() : 0;
    if (JoinKind == jkInner && !OnCondition && leftCount == 0 && rightCount == 0 && !natural)
        JoinKind = jkCross;
    if (JoinKind != jkCross && !natural && leftCount != rightCount)
        raise(10330, "Error - different lists length. L1 = %d, L2 = %d", {leftCount, rightCount});
    for (int32_t i = 0; i < left_->FieldCount(); ++i)
        AddFieldFrom(*left_, i, left_->Fields[size_t(i)].Hidden != 0);
    for (int32_t i = 0; i < right_->FieldCount(); ++i)
        AddFieldFrom(*right_, i, right_->Fields[size_t(i)].Hidden != 0);
    int32_t leftFields = left_->FieldCount();
    if (natural) {
        for (int32_t i = 0; i < leftFields; ++i)
            for (int32_t j = leftFields; j < FieldCount(); ++j)
                if (plat::UpperCase(Fields[size_t(i)].Name) == plat::UpperCase(Fields[size_t(j)].Name)) {
                    LeftKeys.push_back(i);
                    RightKeys.push_back(j);
                    for (int32_t k : {i, j}) {
                        Fields[size_t(k)].Hidden = 0;
                        Require(k);
                    }
                }
    } else if (JoinKind != jkCross) {
        auto resolve = [&](const TZDBFields* items, std::vector<int32_t>& keys, int code) {
            if (!items) return;
            int32_t i = 0;
            for (const TZDBFieldItem& item : items->Items) {
                // A column may key the join more than once (x.a = y.a AND x.a = y.b): each item
                // takes its own place in the list.
                std::vector<int32_t> field;
                int32_t count = FindFields(item.FieldName, item.TableName, false, false, &field, true);
                if (count != 1)
                    raise(code,
                          "Invalid field for join operation. Table name = '%s', FieldName = '%s', i = %d, "
                          "FieldExists = %d",
                          {item.TableName, item.FieldName, i, count});
                keys.push_back(field.front());
                ++i;
            }
        };
        resolve(leftKeyItems, LeftKeys, 10331);
        resolve(rightKeyItems, RightKeys, 10332);
        if (LeftKeys.size() != RightKeys.size())
            raise(10332, "Error - different lists length. L1 = %d, L2 = %d",
                  {int(LeftKeys.size()), int(RightKeys.size())});
        for (size_t k = 0; k < LeftKeys.size(); ++k) {
            bool leftFromLeft = LeftKeys[k] < leftFields;
            bool rightFromLeft = RightKeys[k] < leftFields;
            if (leftFromLeft == rightFromLeft)
                raise(10334,
                      "Both join fields are from the same table. Field1 = '%s', Field2 = '%s', No1 = %d, No2 "
                      "= %d.",
                      {Fields[size_t(LeftKeys[k])].Name, Fields[size_t(RightKeys[k])].Name, LeftKeys[k],
                       RightKeys[k]});
            if (!leftFromLeft) std::swap(LeftKeys[k], RightKeys[k]);
        }
    }
    AssignFieldNames();
    Materialized = 0;
}

void TZDBAOJoin::Run(bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) {
    if (ran_) return;
    if (OnCondition) OnCondition->Bind(this, outerA);
    TZDBAO::Run(requestLive, outerA, outerB);
}

int64_t TZDBAOJoin::InternalGetRecordCount() {
    if (JoinKind == jkCross && left_ && right_) return left_->GetRecordCount() * right_->GetRecordCount();
    return 0;
}

bool TZDBAOJoin::pairMatches() {
    ++PairsTried;
    LeftRowIsNull = 0;
    RightRowIsNull = 0;
    TZDBVariant a, b;
    for (size_t k = 0; k < LeftKeys.size(); ++k) {
        GetFieldValue(a, LeftKeys[k], true);
        GetFieldValue(b, RightKeys[k], true);
        // Keys of different types are compared converted to one type; NULL never matches.
        if (a.Compare(b, true, false, false) != 0) return false;
    }
    return !OnCondition || OnCondition->IsEmptyCondition() || OnCondition->GetBooleanValue();
}

// --- join keys ---------------------------------------------------------------------------------

namespace {

bool isAnsiKeyText(TZDBBaseDataType t) {
    return t == bdtFixedChar || t == bdtString;
}
bool isWideKeyText(TZDBBaseDataType t) {
    return t == bdtFixedWideChar || t == bdtWideString;
}

// The bytes a value of the key type takes in a key; 0 for texts (their length goes first)
// and -1 for the types keys are not made of.
int joinKeyWidth(TZDBBaseDataType type) {
    switch (type) {
    case bdtInt8:
    case bdtUInt8:
    case bdtBoolean:
        return 1;
    case bdtInt16:
    case bdtUInt16:
        return 2;
    case bdtInt32:
    case bdtUInt32:
    case bdtSingle:
    case bdtDate:
    case bdtTime:
        return 4;
    case bdtInt64:
    case bdtDouble:
    case bdtTimeStamp:
    case bdtCurrency:
        return 8;
    case bdtExtended:
        return 10;
    default:
        return isAnsiKeyText(type) || isWideKeyText(type) ? 0 : -1;
    }
}

enum class KeyForm { Made, None, NaN };

template <class F> KeyForm appendFloat(F v, std::string& out) {
    if (v != v) return KeyForm::NaN;
    if (v == 0) v = 0; // -0 equals 0
    char b[sizeof(F)] = {};
    std::memcpy(b, &v, std::min<size_t>(sizeof(F), 10));
    out.append(b, std::min<size_t>(sizeof(F), 10));
    return KeyForm::Made;
}

// Appends a value (not NULL) converted to the key type in a form whose bytes are equal
// exactly when the value comparison finds the values equal: texts as their characters
// (case-sensitive comparison is exact) after their length, floating values without the
// sign of zero, logical values as one byte. None when the value has no form in the key
// type; NaN, which the comparison finds equal to every number, has no bytes either.
KeyForm appendJoinKey(const TZDBVariant& v, TZDBBaseDataType type, std::string& out) {
    const void* p = v.Data();
    int32_t size = v.DataSize();
    const TZDBBaseDataType from = v.DataType();
    TZDBConverted conv;
    const bool sameText =
        (isAnsiKeyText(type) && isAnsiKeyText(from)) || (isWideKeyText(type) && isWideKeyText(from));
    if (from != type && !sameText) {
        try {
            ConvertValueTo(p, size, from, type, conv);
        } catch (const EZDBException&) {
            return KeyForm::None;
        }
        p = conv.Bytes(size);
    }
    auto appendText = [&](const char* chars, size_t bytes) {
        const uint32_t n = uint32_t(bytes);
        out.append(reinterpret_cast<const char*>(&n), 4);
        out.append(chars, bytes);
    };
    switch (type) {
    case bdtSingle:
        return appendFloat(LoadUnaligned<float>(p), out);
    case bdtDouble:
    case bdtCurrency:
        return appendFloat(LoadUnaligned<double>(p), out);
    case bdtExtended:
        return appendFloat(LoadExtended(p), out);
    case bdtBoolean:
        out.push_back(LoadUnaligned<uint16_t>(p) != 0 ? '\1' : '\0');
        return KeyForm::Made;
    default:
        break;
    }
    if (isAnsiKeyText(type)) {
        const char* c = static_cast<const char*>(p);
        appendText(c, size < 0 ? std::strlen(c) : strnlen(c, size_t(size)));
        return KeyForm::Made;
    }
    if (isWideKeyText(type)) {
        // Code units up to the terminator (the data may be unaligned).
        const char* c = static_cast<const char*>(p);
        size_t units = 0;
        const size_t most = size < 0 ? SIZE_MAX : size_t(size) / 2;
        while (units < most && LoadUnaligned<char16_t>(c + 2 * units) != 0)
            ++units;
        appendText(c, units * 2);
        return KeyForm::Made;
    }
    out.append(static_cast<const char*>(p), size_t(joinKeyWidth(type)));
    return KeyForm::Made;
}

} // namespace

void TZDBAOJoin::buildKeyIndex() {
    keyTable_.Clear();
    scanRows_.Clear();
    indexed_ = false;
    heldRow_ = nullptr;
    heldSide_ = nullptr;
    TZDBAO* s = scanned();
    if (LeftKeys.empty()) return;
    // Both sides of a key pair are looked up in the one type they are compared in (keys of
    // one numeric family meet in a type that holds both), so that equal keys have equal
    // bytes exactly when the comparison of the condition finds them equal; a pair without
    // such a type is tried row by row.
    keyTypes_.clear();
    size_t fixedWidth = 0;
    for (size_t k = 0; k < LeftKeys.size(); ++k) {
        const TZDBBaseDataType a = DataTypeToBaseType(Fields[size_t(LeftKeys[k])].DataType);
        const TZDBBaseDataType b = DataTypeToBaseType(Fields[size_t(RightKeys[k])].DataType);
        const TZDBBaseDataType common = a == b ? a : GetComparisonDataType(a, b);
        const int width = common == 0 ? -1 : joinKeyWidth(common);
        if (width < 0) return;
        keyTypes_.push_back(common);
        fixedWidth = width == 0 || (k > 0 && fixedWidth == 0) ? 0 : fixedWidth + size_t(width);
    }
    const std::vector<int32_t>& keys = JoinKind == jkRight ? LeftKeys : RightKeys;
    // The scanned input's columns the join reads: its keys and whatever the result, the
    // conditions and the operators above take from that side.
    std::vector<int32_t> columns;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        const TZDBAOField& f = Fields[size_t(i)];
        if (f.SourceOperator != s || f.Expression) continue;
        const bool key = std::find(keys.begin(), keys.end(), i) != keys.end();
        if ((key || Needed(i) || f.Required) && s->Supplied(f.SourceFieldNo))
            columns.push_back(f.SourceFieldNo);
    }
    // Keys that are columns of the row as read are taken from there (-1: through the field).
    std::vector<int32_t> keyColumns(keys.size(), -1);
    for (size_t k = 0; k < keys.size(); ++k) {
        const TZDBAOField& f = Fields[size_t(keys[k])];
        if (!f.Expression && f.SourceOperator == s &&
            std::find(columns.begin(), columns.end(), f.SourceFieldNo) != columns.end())
            keyColumns[k] = f.SourceFieldNo;
    }
    LeftRowIsNull = RightRowIsNull = 0;
    keyTable_.Start(fixedWidth);
    // One row, read again for each scanned row (the same columns each time).
    TZDBAORow row(size_t(s->FieldCount()));
    TZDBVariant v;
    DirectScanScope direct(s->rowSource());
    for (s->First(); !s->Eof(); s->Next()) {
        for (int32_t c : columns) {
            TZDBVariant& value = row[size_t(c)];
            s->GetFieldValue(value, c, true);
            if (!value.IsReference()) continue;
            TZDBVariant own;
            own.Assign(value, true);
            value = std::move(own);
        }
        heldSide_ = s;
        heldRow_ = &row;
        keyBytes_.clear();
        KeyForm form = KeyForm::Made;
        bool null = false;
        for (size_t k = 0; k < keys.size() && !null && form == KeyForm::Made; ++k) {
            const TZDBVariant* value = &v;
            if (keyColumns[k] >= 0)
                value = &row[size_t(keyColumns[k])];
            else
                GetFieldValue(v, keys[k], true);
            null = value->IsNull();
            if (!null) form = appendJoinKey(*value, keyTypes_[k], keyBytes_);
        }
        heldRow_ = nullptr;
        heldSide_ = nullptr;
        if (form != KeyForm::Made) {
            // A NaN equals every number, and a value without a form in the key type is left
            // to the comparison of each pair (which refuses it): the rows are tried one by one.
            keyTable_.Clear();
            scanRows_.Clear();
            return;
        }
        scanRows_.push_back(row);
        if (null)
            keyTable_.AddNone(); // a NULL key matches nothing
        else
            keyTable_.Add(keyBytes_);
    }
    keyTable_.Finish();
    heldSide_ = s;
    indexed_ = true;
}

bool TZDBAOJoin::firstCandidate() {
    TZDBAO* s = scanned();
    if (!indexed_) {
        s->First();
        scanIndex_ = 0;
        return !s->Eof();
    }
    heldRow_ = nullptr;
    // The run of scanned rows whose key equals the driving row's.
    const std::vector<int32_t>& keys = JoinKind == jkRight ? RightKeys : LeftKeys;
    LeftRowIsNull = RightRowIsNull = 0;
    keyBytes_.clear();
    allRows_ = false;
    candidate_ = candidateEnd_ = 0;
    TZDBVariant& v = probeValue_;
    for (size_t k = 0; k < keys.size(); ++k) {
        GetFieldValue(v, keys[k], true);
        // A NULL, or a value that has no form in the key type, equals none of the keys.
        if (v.IsNull()) return false;
        switch (appendJoinKey(v, keyTypes_[k], keyBytes_)) {
        case KeyForm::Made:
            continue;
        case KeyForm::None:
            return false;
        case KeyForm::NaN:
            // Equal to every number: every row is tried.
            allRows_ = true;
            candidateEnd_ = scanRows_.size();
            return gotoCandidate();
        }
    }
    const auto [begin, end] = keyTable_.Find(keyBytes_);
    run_ = begin;
    candidateEnd_ = size_t(end - begin);
    return gotoCandidate();
}

bool TZDBAOJoin::nextCandidate() {
    TZDBAO* s = scanned();
    if (!indexed_) {
        s->Next();
        ++scanIndex_;
        return !s->Eof();
    }
    ++candidate_;
    return gotoCandidate();
}

bool TZDBAOJoin::gotoCandidate() {
    if (candidate_ >= candidateEnd_) {
        heldRow_ = nullptr;
        return false;
    }
    scanIndex_ = allRows_ ? int64_t(candidate_) : int64_t(run_[candidate_]);
    TZDBRowStore::Unpack(scanRows_.Rows()[size_t(scanIndex_)], candidateRow_);
    heldRow_ = &candidateRow_;
    return true;
}

bool TZDBAOJoin::CanStream() const {
    return (!Filter || Filter->IsEmptyCondition()) && !Distinct && OrderByFields.empty() && RowLimit < 0 &&
           FirstRow <= 1;
}

void TZDBAOJoin::CollectRows(TZDBRowStore& rows) {
    TZDBAO::CollectRows(rows);
    heldRow_ = nullptr;
    heldSide_ = nullptr;
    indexed_ = false;
    keyTable_.Clear();
    scanRows_.Clear();
    TZDBAORow().swap(candidateRow_);
}

void TZDBAOJoin::InternalFirst() {
    buildKeyIndex();
    left_->First();
    right_->First();
    AtEnd = 0;
    MatchCount = 0;
    step_ = Step::Start;
    scanIndex_ = 0;
    scanMatched_.clear();
    pendingDrivingAdvance_ = false;
    bool leftEmpty = left_->Eof(), rightEmpty = right_->Eof();
    switch (JoinKind) {
    case jkCross:
    case jkInner:
        AtEnd = (leftEmpty || rightEmpty) ? 1 : 0;
        break;
    case jkLeft:
        AtEnd = leftEmpty ? 1 : 0;
        break;
    case jkRight:
        AtEnd = rightEmpty ? 1 : 0;
        break;
    default:
        AtEnd = (leftEmpty && rightEmpty) ? 1 : 0;
        break;
    }
    if (!AtEnd) InternalNext();
}

// Moves to the next output row; false at the end.
bool TZDBAOJoin::advance() {
    TZDBAO* d = driving();
    TZDBAO* s = scanned();
    bool outer = JoinKind == jkLeft || JoinKind == jkRight || JoinKind == jkFull;
    for (;;) {
        LeftRowIsNull = 0;
        RightRowIsNull = 0;
        if (step_ == Step::Unmatched) {
            // Full join: the scanned rows no driving row matched, with the driving side null.
            if (scanIndex_ > 0) s->Next();
            while (!s->Eof()) {
                size_t i = size_t(scanIndex_++);
                if (i >= scanMatched_.size() || !scanMatched_[i]) {
                    (d == left_.get() ? LeftRowIsNull : RightRowIsNull) = 1;
                    return true;
                }
                s->Next();
            }
            return false;
        }
        bool have;
        if (step_ == Step::Start) {
            if (d->Eof()) {
                if (JoinKind != jkFull) return false;
                step_ = Step::Unmatched;
                heldRow_ = nullptr;
                s->First();
                scanIndex_ = 0;
                continue;
            }
            MatchCount = 0;
            step_ = Step::InRow;
            have = firstCandidate();
        } else
            have = nextCandidate();
        for (; have; have = nextCandidate()) {
            if (!pairMatches()) continue;
            ++MatchCount;
            if (JoinKind == jkFull) {
                if (scanMatched_.size() <= size_t(scanIndex_)) scanMatched_.resize(size_t(scanIndex_) + 1);
                scanMatched_[size_t(scanIndex_)] = true;
            }
            return true;
        }
        // The driving row is done.
        step_ = Step::Start;
        bool emitAlone = outer && MatchCount == 0;
        if (emitAlone) {
            (s == left_.get() ? LeftRowIsNull : RightRowIsNull) = 1;
            pendingDrivingAdvance_ = true;
            return true;
        }
        d->Next();
    }
}

void TZDBAOJoin::InternalNext() {
    if (AtEnd) return;
    if (pendingDrivingAdvance_) {
        pendingDrivingAdvance_ = false;
        driving()->Next();
    }
    if (!advance()) AtEnd = 1;
}

} // namespace zdb
