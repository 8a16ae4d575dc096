/*
 * Provides the database error helper, the class library's field type names, and the shared
 * behaviour of the field and index definition lists. TDefList keeps its definitions in a vector,
 * looks them up by name with SameText, and calls its OnChange handler after Add, Clear or
 * assignment. TIndexDefs also picks an index whose field list starts with requested fields: first
 * by an exact match of the whole list, then by a match of its leading names.
 */
#include "platform/dataset/dbcommon.h"

#include "platform/kernel/strings.h"

namespace plat {

void DatabaseError(std::string message) {
    throw EDatabaseError(std::move(message));
}

// The switch names every enumerator. The trailing return covers any other ordinal the uint8_t type
// can carry.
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
    // Depends on the blob types having the consecutive ordinals ftBlob through ftTypedBinary.
    return (t >= ftBlob && t <= ftTypedBinary);
}

namespace {

// Marked noreturn so Items needs no return path after a failed bounds check.
[[noreturn]] void listIndexError(int i) {
    DatabaseError(Format(dbmsg::ListIndexError, {i}));
}

// True when the ";"-separated list `fields` equals `indexFields` or its leading names.
bool coversFields(std::string_view indexFields, std::string_view fields, bool exact) {
    // Example: indexFields "Name;City" with fields "name" passes both checks. The character after
    // the prefix is ';', so it counts when not exact. With "Na" the next character is 'm', so it
    // is rejected.
    if (fields.size() > indexFields.size()) return false;
    if (!SameText(indexFields.substr(0, fields.size()), fields)) return false;
    if (fields.size() == indexFields.size()) return true;
    return !exact && indexFields[fields.size()] == ';';
}

} // namespace

template <class Def> TDefList<Def>& TDefList<Def>::operator=(const TDefList& other) {
    // Self-assignment returns early and does not call OnChange.
    if (&other == this) return *this;
    items_ = other.items_;
    Updated = other.Updated;
    OnChange();
    return *this;
}

template <class Def> void TDefList<Def>::Clear() {
    items_.clear();
    OnChange();
}

template <class Def> Def& TDefList<Def>::Items(int i) {
    if (i < 0 || i >= Count()) listIndexError(i);
    return items_[size_t(i)];
}

template <class Def> const Def& TDefList<Def>::Items(int i) const {
    // Reuses the checked non-const lookup; that lookup only reads, apart from raising on a bad
    // index.
    return const_cast<TDefList*>(this)->Items(i);
}

template <class Def> int TDefList<Def>::IndexOf(std::string_view name) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameText(items_[i].Name, name)) return int(i);
    return -1;
}

// Shared by both Find methods. Only the message differs, and its "%s" receives the name that was
// looked up.
template <class Def> const Def& TDefList<Def>::find(std::string_view name, const char* notFound) const {
    int i = IndexOf(name);
    if (i < 0) DatabaseError(Format(notFound, {name}));
    return items_[size_t(i)];
}

// The member templates are defined only in this file, and the header declares them extern, so
// these two lines are the only instantiations.
template class TDefList<TFieldDef>;
template class TDefList<TIndexDef>;

TFieldDef& TFieldDefs::Add(std::string name, TFieldType type, std::int32_t size, bool required) {
    // The returned reference lives only until the vector next grows or is cleared.
    TFieldDef& d = items_.emplace_back();
    d.Name = std::move(name);
    d.DataType = type;
    d.Size = size;
    d.Required = required;
    // Taken after emplace_back, so the first definition gets 1 and each later one its 1-based
    // position.
    d.FieldNo = int(items_.size());
    OnChange();
    return d;
}

const TFieldDef& TFieldDefs::Find(std::string_view name) const {
    return find(name, dbmsg::FieldNotFound);
}

TIndexDef& TIndexDefs::Add(std::string name, std::string fields, TIndexOptions options) {
    TIndexDef& d = items_.emplace_back();
    d.Name = std::move(name);
    d.Fields = std::move(fields);
    d.Options = options;
    OnChange();
    return d;
}

const TIndexDef& TIndexDefs::Find(std::string_view name) const {
    return find(name, dbmsg::IndexNotFound);
}

const TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) const {
    if (fields.empty()) return nullptr;
    // All indexes are scanned for an exact match before any prefix match, so an exact index listed
    // later beats a covering one listed earlier. Descending indexes never qualify.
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
