/*
 * Converts field and index definitions between three forms: the framework's TFieldDefs and
 * TIndexDefs, the advanced TZDBAdv definitions, and the engine's TZDBFieldDefs and TZDBIndexDefs
 * with their constraint list. Going to the engine, a field's Required flag becomes a not-null
 * constraint and its min and max become a check constraint. Coming back, those constraints are
 * found by object ID and put back onto the matching field. Index columns travel as ';'-joined name
 * lists that FieldNamesToList splits again on ';' or ','. Names sent to the engine are cut to
 * MaxDefinitionNameLength characters.
 */
#include "db/sql/dbdefs.h"

#include <algorithm>

#include "db/base/datatypes.h"
#include "db/base/errors.h"
#include "db/storage/metadata.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// A name longer than MaxDefinitionNameLength keeps only its first MaxDefinitionNameLength
// characters; a shorter one comes back whole.
std::string definitionName(const std::string& name) {
    return name.substr(0, std::min(name.size(), MaxDefinitionNameLength));
}

TZDBDataType engineType(plat::TFieldType fieldType) {
    return FrameworkTypeToDataType(fieldType);
}

plat::TFieldType frameworkType(TZDBDataType dataType) {
    return DataTypeToFrameworkType(dataType);
}

// Case-insensitive membership through plat::SameText; BuildIndexDef uses it to test whether a
// column is named in the descending or case-insensitive list.
bool listHasName(const TZDBStringList& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& s) { return plat::SameText(s, name); });
}

// Every variant copy in this file goes through this one call, so all of them use the same Assign
// mode.
void copyValue(TZDBVariant& target, const TZDBVariant& source) {
    target.Assign(source, true);
}

// Puts ';' between names and adds no trailing separator: {"A","B","C"} gives "A;B;C", a single
// name comes back unchanged, and an empty vector gives "".
std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i)
        joined += (i ? ";" : "") + names[i];
    return joined;
}

} // namespace

// Converts by ordinal: the framework type's integer value is cast to the storage TFieldType before
// FieldTypeToDataType maps it.
TZDBDataType FrameworkTypeToDataType(plat::TFieldType t) {
    return FieldTypeToDataType(TFieldType(int(t)));
}

plat::TFieldType DataTypeToFrameworkType(TZDBDataType t) {
    // dtTimeStamp is mapped to ftDateTime here; every other type goes through DataTypeToFieldType
    // and the ordinal cast.
    if (t == dtTimeStamp) return plat::ftDateTime;
    return plat::TFieldType(int(DataTypeToFieldType(t)));
}

// --- advanced field definitions ----------------------------------------------------------

void TZDBAdvFieldDef::Assign(const TZDBAdvFieldDef& source) {
    // Each member is copied one by one; the default, minimum and maximum variants go through
    // copyValue rather than plain assignment.
    if (&source == this) return;
    Name = source.Name;
    FieldNo = source.FieldNo;
    DataType = source.DataType;
    Required = source.Required;
    Size = source.Size;
    copyValue(DefaultValue, source.DefaultValue);
    copyValue(MinValue, source.MinValue);
    copyValue(MaxValue, source.MaxValue);
    AutoincIncrement = source.AutoincIncrement;
    AutoincInitialValue = source.AutoincInitialValue;
    AutoincMinValue = source.AutoincMinValue;
    AutoincMaxValue = source.AutoincMaxValue;
    AutoincCycled = source.AutoincCycled;
    BlobCompressionAlgorithm = source.BlobCompressionAlgorithm;
    BlobCompressionMode = source.BlobCompressionMode;
    BlobBlockSize = source.BlobBlockSize;
}

TZDBAdvFieldDef& TZDBAdvFieldDefs::AddFieldDef() {
    // Each definition is held by a unique_ptr, so the returned reference stays valid when items_
    // grows.
    return *items_.emplace_back(std::make_unique<TZDBAdvFieldDef>());
}

// A linear, case-insensitive scan where the first match wins; a missing name gives nullptr,
// whereas Delete throws.
TZDBAdvFieldDef* TZDBAdvFieldDefs::Find(std::string_view name) const {
    for (const auto& def : items_)
        if (plat::SameText(def->Name, name)) return def.get();
    return nullptr;
}

void TZDBAdvFieldDefs::Delete(std::string_view name) {
    // Only the first case-insensitive match is removed; when there is none, error 30349 is raised.
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const auto& d) { return plat::SameText(d->Name, name); });
    if (it == items_.end()) throw EZDBException::CreateFmt(30349, "Field '%s' not found", {name});
    items_.erase(it);
}

void TZDBAdvFieldDefs::Assign(const TZDBAdvFieldDefs& source) {
    // The self-check matters because Clear would otherwise empty the source before it is copied.
    if (&source == this) return;
    Clear();
    for (const auto& def : source.items_)
        AddFieldDef().Assign(*def);
}

// --- advanced index definitions ----------------------------------------------------------

TZDBAdvIndexDef& TZDBAdvIndexDefs::AddIndexDef() {
    return *items_.emplace_back(std::make_unique<TZDBAdvIndexDef>());
}

void TZDBAdvIndexDefs::Assign(const TZDBAdvIndexDefs& source, bool skipTemporary) {
    // The self-check matters because Clear would otherwise empty the source before it is copied.
    if (&source == this) return;
    Clear();
    for (const auto& def : source.items_) {
        // Only the engine's own indexes: a user index may well have "temporary" in its name.
        if (skipTemporary && (def->Temporary || plat::StartsText(TemporaryIndexPrefix, def->Name))) continue;
        AddIndexDef().Assign(*def);
    }
}

// --- field conversions -------------------------------------------------------------------

void FieldDefsToAdvFieldDefs(const plat::TFieldDefs& fieldDefs, TZDBAdvFieldDefs& advFieldDefs) {
    // Only the name, type, size and Required are carried over; every other member keeps the value
    // AddFieldDef gave it.
    advFieldDefs.Clear();
    for (int i = 0; i < fieldDefs.Count(); ++i) {
        const plat::TFieldDef& source = fieldDefs.Items(i);
        TZDBAdvFieldDef& def = advFieldDefs.AddFieldDef();
        def.Name = source.Name;
        def.DataType = engineType(source.DataType);
        def.Size = source.Size;
        // Required is numeric in the advanced definition: 1 or 0 here, and any nonzero value
        // counts as required when read back.
        def.Required = source.Required ? 1 : 0;
    }
}

void AdvFieldDefsToFieldDefs(const TZDBAdvFieldDefs& advFieldDefs, plat::TFieldDefs& fieldDefs) {
    fieldDefs.Clear();
    for (int i = 0; i < advFieldDefs.Count(); ++i) {
        const TZDBAdvFieldDef& source = advFieldDefs.Items(i);
        // Required is numeric in the advanced definition; any nonzero value becomes true.
        fieldDefs.Add(source.Name, frameworkType(source.DataType), source.Size, source.Required != 0);
    }
}

// The engine definition gets only the shortened name, the mapped type and the size; it gets no
// constraints, default or autoincrement settings.
void FieldDefsToEngineDefs(const plat::TFieldDefs& fieldDefs, TZDBFieldDefs& engineFieldDefs) {
    engineFieldDefs.Clear();
    for (int i = 0; i < fieldDefs.Count(); ++i) {
        const plat::TFieldDef& source = fieldDefs.Items(i);
        engineFieldDefs.AddFieldDef(definitionName(source.Name), engineType(source.DataType), source.Size);
    }
}

void AdvFieldDefsToEngineDefs(const TZDBAdvFieldDefs& advFieldDefs, TZDBFieldDefs& engineFieldDefs,
                              const TZDBIndexDefs& indexDefs, bool noConstraints,
                              TZDBConstraintDefs& constraintDefs) {
    // Both output lists are cleared, so constraintDefs ends up holding only what this call builds.
    engineFieldDefs.Clear();
    constraintDefs.Clear();
    for (int i = 0; i < advFieldDefs.Count(); ++i) {
        const TZDBAdvFieldDef& source = advFieldDefs.Items(i);
        TZDBFieldDef& def =
            engineFieldDefs.AddFieldDef(definitionName(source.Name), source.DataType, source.Size);
        def.BlobCompressionAlgorithm = source.BlobCompressionAlgorithm;
        def.BlobCompressionMode = source.BlobCompressionMode;
        // A block size of zero or less falls back to DefaultBlobBlockSize.
        def.BlobBlockSize = source.BlobBlockSize > 0 ? source.BlobBlockSize : DefaultBlobBlockSize;
        def.AutoincIncrement = source.AutoincIncrement;
        def.AutoincInitialValue = source.AutoincInitialValue;
        def.AutoincMinValue = source.AutoincMinValue;
        def.AutoincMaxValue = source.AutoincMaxValue;
        // The engine stores the cycled flag as FlagSet or 0.
        def.AutoincCycled = source.AutoincCycled ? FlagSet : 0;
        copyValue(def.DefaultValue, source.DefaultValue);
        // This skips only the not-null and check constraints of the current field; the index loop
        // below still runs.
        if (noConstraints) continue;
        if (source.Required) constraintDefs.AddNotNull().TargetName = def.Name;
        // A check constraint is made when either bound is set; the bound that is not set is copied
        // as NULL.
        if (!source.MinValue.IsNull() || !source.MaxValue.IsNull()) {
            TZDBConstraintDefCheck& check = constraintDefs.AddCheck();
            check.TargetName = def.Name;
            copyValue(check.MinValue, source.MinValue);
            copyValue(check.MaxValue, source.MaxValue);
        }
    }
    // Every engine index definition is passed to CreateUniqueConstraintFromIndexDef whatever
    // noConstraints says.
    for (int32_t i = 0; i < indexDefs.GetCount(); ++i)
        CreateUniqueConstraintFromIndexDef(indexDefs.GetIndexDef(i), constraintDefs);
}

void EngineDefsToAdvFieldDefs(const TZDBFieldDefs& fieldDefs, const TZDBFieldDefs& tableFieldDefs,
                              const TZDBConstraintDefs& constraintDefs, TZDBAdvFieldDefs& advFieldDefs) {
    advFieldDefs.Clear();
    for (int32_t i = 0; i < fieldDefs.GetCount(); ++i) {
        const TZDBFieldDef& source = fieldDefs.GetFieldDef(i);
        TZDBAdvFieldDef& def = advFieldDefs.AddFieldDef();
        def.Name = source.Name;
        // FieldNo takes the engine's ObjectID, not the field's position in the list.
        def.FieldNo = source.ObjectID;
        def.DataType = source.DataType;
        // GUID fields are given size 0.
        def.Size = source.DataType == dtGuid ? 0 : source.Size;
        def.AutoincIncrement = source.AutoincIncrement;
        def.AutoincInitialValue = source.AutoincInitialValue;
        def.AutoincMinValue = source.AutoincMinValue;
        def.AutoincMaxValue = source.AutoincMaxValue;
        def.AutoincCycled = source.AutoincCycled ? 1 : 0;
        // MapCompressionKind turns any compression kind outside 1..3 into 0.
        def.BlobCompressionAlgorithm = MapCompressionKind(source.BlobCompressionAlgorithm);
        def.BlobCompressionMode = source.BlobCompressionMode;
        def.BlobBlockSize = source.BlobBlockSize;
        copyValue(def.DefaultValue, source.DefaultValue);
    }
    for (int32_t c = 0; c < constraintDefs.GetCount(); ++c) {
        const TZDBConstraintDef& constraint = constraintDefs.GetConstraintDef(c);
        // Primary and unique constraints are skipped; any kind other than not-null or check raises
        // error 30039.
        if (constraint.Kind == ckPrimary || constraint.Kind == ckUnique) continue;
        if (constraint.Kind != ckNotNull && constraint.Kind != ckCheck)
            throw EZDBException(30039, "Not implemented yet");
        const int32_t tablePosition = tableFieldDefs.IndexOfObjectID(constraint.TargetObjectID);
        // The error code depends on the kind of constraint whose target is missing: 30032 for
        // not-null, 30031 for check.
        if (tablePosition < 0)
            throw EZDBException::CreateFmt(constraint.Kind == ckNotNull ? 30032 : 30031,
                                           "Field #%d not found", {constraint.TargetObjectID});
        // A field the cursor does not show keeps its constraint to itself.
        for (int32_t i = 0; i < fieldDefs.GetCount(); ++i) {
            if (fieldDefs.GetFieldDef(i).TableFieldNo != tablePosition) continue;
            // advFieldDefs is indexed at the same position as fieldDefs, which holds because the
            // first loop added one advanced definition per field definition, in order.
            TZDBAdvFieldDef& def = advFieldDefs.Items(i);
            if (constraint.Kind == ckNotNull) {
                def.Required = 1;
            } else {
                const auto& check = static_cast<const TZDBConstraintDefCheck&>(constraint);
                copyValue(def.MinValue, check.MinValue);
                copyValue(def.MaxValue, check.MaxValue);
            }
            // Only the first visible field over that table position receives the constraint.
            break;
        }
    }
}

void EngineDefsToFieldDefs(const TZDBFieldDefs& fieldDefs, const TZDBConstraintDefs& constraintDefs,
                           plat::TFieldDefs& frameworkFieldDefs) {
    // Every field starts out not required; only the not-null loop below sets Required.
    frameworkFieldDefs.Clear();
    for (int32_t i = 0; i < fieldDefs.GetCount(); ++i) {
        const TZDBFieldDef& source = fieldDefs.GetFieldDef(i);
        const plat::TFieldType type = frameworkType(source.DataType);
        // Only string and byte types other than GUID keep their size: a string of size 20 keeps
        // 20, while an integer or GUID field gets 0.
        const int32_t size =
            IsStringOrBytesDataType(source.DataType) && type != plat::ftGuid ? source.Size : 0;
        frameworkFieldDefs.Add(source.Name, type, size, false);
    }
    for (int32_t c = 0; c < constraintDefs.GetCount(); ++c) {
        const TZDBConstraintDef& constraint = constraintDefs.GetConstraintDef(c);
        if (constraint.Kind != ckNotNull) continue;
        // Here the target is looked up in fieldDefs itself, and a not-null constraint whose field
        // cannot be found is ignored rather than raising an error.
        const int32_t position = fieldDefs.IndexOfObjectID(constraint.TargetObjectID);
        if (position < 0) continue;
        const int found = frameworkFieldDefs.IndexOf(fieldDefs.GetFieldDef(position).Name);
        if (found < 0) continue;
        plat::TFieldDef& def = frameworkFieldDefs.Items(found);
        // Autoincrement fields stay not required even when they have a not-null constraint.
        if (def.DataType != plat::ftAutoInc) def.Required = true;
    }
}

// --- index conversions -------------------------------------------------------------------

void IndexDefsToAdvIndexDefs(const plat::TIndexDefs& indexDefs, TZDBAdvIndexDefs& advIndexDefs) {
    // The name, the three field lists and the options are copied; indexed lengths and the
    // temporary flag are not.
    advIndexDefs.Clear();
    for (int i = 0; i < indexDefs.Count(); ++i) {
        const plat::TIndexDef& source = indexDefs.Items(i);
        TZDBAdvIndexDef& def = advIndexDefs.AddIndexDef();
        def.Name = source.Name;
        def.Fields = source.Fields;
        def.DescFields = source.DescFields;
        def.CaseInsFields = source.CaseInsFields;
        def.Options = source.Options;
    }
}

// The name, the three field lists and the options are copied; the advanced IndexedLengths and
// Temporary values are dropped.
void AdvIndexDefsToIndexDefs(const TZDBAdvIndexDefs& advIndexDefs, plat::TIndexDefs& indexDefs) {
    indexDefs.Clear();
    for (int i = 0; i < advIndexDefs.Count(); ++i) {
        const TZDBAdvIndexDef& source = advIndexDefs.Items(i);
        plat::TIndexDef& def = indexDefs.Add(source.Name, source.Fields, source.Options);
        def.DescFields = source.DescFields;
        def.CaseInsFields = source.CaseInsFields;
    }
}

void AdvIndexDefsToEngineDefs(const TZDBAdvIndexDefs& advIndexDefs, const plat::TFieldDefs& fieldDefs,
                              TZDBIndexDefs& engineIndexDefs) {
    engineIndexDefs.Clear();
    for (int i = 0; i < advIndexDefs.Count(); ++i)
        AdvIndexDefToIndexDef(advIndexDefs.Items(i), engineIndexDefs.AddIndexDef(), fieldDefs);
}

void EngineIndexDefsToAdvIndexDefs(const TZDBIndexDefs& engineIndexDefs, TZDBAdvIndexDefs& advIndexDefs) {
    advIndexDefs.Clear();
    for (int32_t i = 0; i < engineIndexDefs.GetCount(); ++i)
        IndexDefToAdvIndexDef(engineIndexDefs.GetIndexDef(i), advIndexDefs.AddIndexDef());
}

void AdvIndexDefToIndexDef(const TZDBAdvIndexDef& advIndexDef, TZDBIndexDef& indexDef,
                           const plat::TFieldDefs& fieldDefs) {
    BuildIndexDef(indexDef, advIndexDef.Name, advIndexDef.Fields, fieldDefs, advIndexDef.IndexedLengths,
                  advIndexDef.CaseInsFields, advIndexDef.DescFields, advIndexDef.Temporary,
                  advIndexDef.Options);
}

void IndexDefToAdvIndexDef(const TZDBIndexDef& indexDef, TZDBAdvIndexDef& advIndexDef) {
    // Four lists are built, with one length per column: column A descending with length 10 and
    // column B with length 0 give Fields "A;B", DescFields "A" and IndexedLengths "10;0".
    std::vector<std::string> fields, desc, caseIns, lengths;
    for (const TZDBIndexColumn& column : indexDef.Columns) {
        fields.push_back(column.FieldName);
        if (column.Descending) desc.push_back(column.FieldName);
        if (column.CaseInsensitive) caseIns.push_back(column.FieldName);
        lengths.push_back(std::to_string(column.IndexedLength));
    }
    advIndexDef.Name = indexDef.Name;
    advIndexDef.Fields = joinNames(fields);
    advIndexDef.DescFields = joinNames(desc);
    advIndexDef.CaseInsFields = joinNames(caseIns);
    advIndexDef.IndexedLengths = joinNames(lengths);
    // Options are rebuilt only from Unique and Primary; descending and case-insensitive columns
    // are carried by the name lists instead of the whole-index flags.
    advIndexDef.Options = 0;
    if (indexDef.Unique) advIndexDef.Options |= plat::ixUnique;
    if (indexDef.Primary) advIndexDef.Options |= plat::ixPrimary;
    advIndexDef.Temporary = indexDef.Temporary ? 1 : 0;
}

void BuildIndexDef(TZDBIndexDef& indexDef, const std::string& name, const std::string& fields,
                   const plat::TFieldDefs& fieldDefs, const std::string& lengths,
                   const std::string& caseInsFields, const std::string& descFields, uint8_t temporary,
                   plat::TIndexOptions options) {
    // An empty name raises 20048 and an empty field list raises 20049; each column missing from
    // fieldDefs raises 20050 in the loop below.
    if (name.empty()) throw EZDBException::CreateFmt(20048, "Invalid index name '%s'", {name});
    if (fields.empty()) throw EZDBException::CreateFmt(20049, "Cannot find index field '%s'", {fields});
    indexDef.Name = definitionName(name);
    indexDef.Kind = 0;
    indexDef.Unique = (options & plat::ixUnique) ? FlagSet : 0;
    indexDef.Primary = (options & plat::ixPrimary) ? FlagSet : 0;
    indexDef.Temporary = temporary ? FlagSet : 0;
    TZDBStringList names, desc, caseIns, lengthList;
    FieldNamesToList(names, fields);
    FieldNamesToList(desc, descFields);
    FieldNamesToList(caseIns, caseInsFields);
    FieldNamesToList(lengthList, lengths);
    // The column count is fixed from the parsed names before any column is filled.
    indexDef.SetColumnCount(int32_t(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& field = names[i];
        if (!FieldDefsHasName(fieldDefs, field))
            throw EZDBException::CreateFmt(20050, "Cannot find index field '%s'", {field});
        TZDBIndexColumn& column = indexDef.GetColumn(int32_t(i));
        column.FieldName = field;
        // The whole-index options ixDescending and ixCaseInsensitive mark every column; the lists
        // mark single columns.
        column.Descending = (listHasName(desc, field) || (options & plat::ixDescending)) ? FlagSet : 0;
        column.CaseInsensitive =
            (listHasName(caseIns, field) || (options & plat::ixCaseInsensitive)) ? FlagSet : 0;
        // Lengths are matched by position, so the i-th entry belongs to the i-th field; an entry
        // that is missing or empty gets DefaultIndexedLength, e.g. "10;;5" over three fields gives
        // 10, the default, then 5.
        column.IndexedLength = i < lengthList.size() && !lengthList[i].empty() ? plat::StrToInt(lengthList[i])
                                                                               : DefaultIndexedLength;
    }
}

// --- unit procedures ---------------------------------------------------------------------

void FieldNamesToList(TZDBStringList& list, std::string_view names) {
    // The names are split on ';' or ',' and each piece is trimmed, so "A, B" gives "A" and "B";
    // empty input gives an empty list, but "A;" gives "A" and an empty last entry.
    list.clear();
    if (names.empty()) return;
    size_t start = 0;
    for (;;) {
        const size_t end = names.find_first_of(";,", start);
        // When no separator is left, npos is used as the length, which takes the rest of the
        // string.
        list.push_back(plat::Trim(names.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

bool FieldDefsHasName(const plat::TFieldDefs& fieldDefs, std::string_view name) {
    // A name counts as present when IndexOf returns a position of zero or more.
    return fieldDefs.IndexOf(name) >= 0;
}

uint8_t MapCompressionKind(uint8_t kind) {
    // Kinds 1 to 3 are kept as they are; any other value, such as 4 or 255, becomes 0.
    return kind >= 1 && kind <= 3 ? kind : 0;
}

} // namespace zdb
