#include "platform/dataset/dbcommon.h"

#include "platform/kernel/strings.h"

namespace plat {

void DatabaseError(std::string message) {
    throw EDatabaseError(std::move(message));
}

std::string FieldTypeName(TFieldType t) {
    switch (t) {
    case ftUnknown:
        return "Unknown";
    case ftString:
        return "String";
    case ftSmallint:
        return "Smallint";
    case ftInteger:
        return "Integer";
    case ftWord:
        return "Word";
    case ftBoolean:
        return "Boolean";
    case ftFloat:
        return "Float";
    case ftCurrency:
        return "Currency";
    case ftBCD:
        return "BCD";
    case ftDate:
        return "Date";
    case ftTime:
        return "Time";
    case ftDateTime:
        return "DateTime";
    case ftBytes:
        return "Bytes";
    case ftVarBytes:
        return "VarBytes";
    case ftAutoInc:
        return "AutoInc";
    case ftBlob:
        return "Blob";
    case ftMemo:
        return "Memo";
    case ftGraphic:
        return "Graphic";
    case ftFmtMemo:
        return "FmtMemo";
    case ftParadoxOle:
        return "ParadoxOle";
    case ftDBaseOle:
        return "DBaseOle";
    case ftTypedBinary:
        return "TypedBinary";
    case ftCursor:
        return "Cursor";
    case ftFixedChar:
        return "FixedChar";
    case ftWideString:
        return "WideString";
    case ftLargeint:
        return "Largeint";
    case ftGuid:
        return "Guid";
    }
    return "Unknown";
}

bool IsBlobFieldType(TFieldType t) {
    return (t >= ftBlob && t <= ftTypedBinary);
}

namespace {

[[noreturn]] void listIndexError(int i) {
    DatabaseError(Format(dbmsg::ListIndexError, {i}));
}

template <class List> int indexOfName(const List& items, std::string_view name) {
    for (size_t i = 0; i < items.size(); ++i)
        if (SameText(items[i].Name, name)) return int(i);
    return -1;
}

// True when the ";"-separated list `fields` equals `indexFields` or its leading names.
bool coversFields(std::string_view indexFields, std::string_view fields, bool exact) {
    if (fields.size() > indexFields.size()) return false;
    if (!SameText(indexFields.substr(0, fields.size()), fields)) return false;
    if (fields.size() == indexFields.size()) return true;
    return !exact && indexFields[fields.size()] == ';';
}

} // namespace

TFieldDefs& TFieldDefs::operator=(const TFieldDefs& other) {
    if (&other == this) return *this;
    items_ = other.items_;
    Updated = other.Updated;
    OnChange();
    return *this;
}

TFieldDef& TFieldDefs::Add(std::string name, TFieldType type, std::int32_t size, bool required) {
    TFieldDef& d = items_.emplace_back();
    d.Name = std::move(name);
    d.DataType = type;
    d.Size = size;
    d.Required = required;
    d.FieldNo = int(items_.size());
    OnChange();
    return d;
}

void TFieldDefs::Clear() {
    items_.clear();
    OnChange();
}

TFieldDef& TFieldDefs::Items(int i) {
    if (i < 0 || i >= Count()) listIndexError(i);
    return items_[size_t(i)];
}

const TFieldDef& TFieldDefs::Items(int i) const {
    return const_cast<TFieldDefs*>(this)->Items(i);
}

int TFieldDefs::IndexOf(std::string_view name) const {
    return indexOfName(items_, name);
}

const TFieldDef& TFieldDefs::Find(std::string_view name) const {
    int i = IndexOf(name);
    if (i < 0) DatabaseError(Format(dbmsg::FieldNotFound, {name}));
    return items_[size_t(i)];
}

TIndexDefs& TIndexDefs::operator=(const TIndexDefs& other) {
    if (&other == this) return *this;
    items_ = other.items_;
    Updated = other.Updated;
    OnChange();
    return *this;
}

TIndexDef& TIndexDefs::Add(std::string name, std::string fields, TIndexOptions options) {
    TIndexDef& d = items_.emplace_back();
    d.Name = std::move(name);
    d.Fields = std::move(fields);
    d.Options = options;
    OnChange();
    return d;
}

void TIndexDefs::Clear() {
    items_.clear();
    OnChange();
}

TIndexDef& TIndexDefs::Items(int i) {
    if (i < 0 || i >= Count()) listIndexError(i);
    return items_[size_t(i)];
}

const TIndexDef& TIndexDefs::Items(int i) const {
    return const_cast<TIndexDefs*>(this)->Items(i);
}

int TIndexDefs::IndexOf(std::string_view name) const {
    return indexOfName(items_, name);
}

const TIndexDef& TIndexDefs::Find(std::string_view name) const {
    int i = IndexOf(name);
    if (i < 0) DatabaseError(Format(dbmsg::IndexNotFound, {name}));
    return items_[size_t(i)];
}

const TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) const {
    if (fields.empty()) return nullptr;
    for (bool exact : {true, false})
        for (const TIndexDef& d : items_) {
            if (d.Options & ixDescending) continue;
            if (caseInsensitive && !(d.Options & ixCaseInsensitive)) continue;
            if (coversFields(d.Fields, fields, exact)) return &d;
        }
    return nullptr;
}

const TIndexDef& TIndexDefs::FindIndexForFields(std::string_view fields) const {
    const TIndexDef* d = GetIndexForFields(fields);
    if (!d) DatabaseError(Format(dbmsg::NoIndexForFields, {fields}));
    return *d;
}

} // namespace plat
