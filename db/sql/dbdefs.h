#pragma once
// The advanced field and index definitions and the conversions among the three views of a
// table's structure: the data-set framework's field and index definitions (what programs
// see), the engine's metadata definitions (what cursors take) and, between them, the advanced
// definitions, which carry the engine-only attributes (engine data type, value limits, BLOB
// compression and block size, autoincrement settings, index column lists with directions)
// through copy, import and restructure.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/containers.h"
#include "db/base/datatypes.h"
#include "db/base/streams.h"
#include "db/base/variant.h"
#include "platform/dataset/dbcommon.h"

namespace zdb {

// The engine's metadata definitions (what cursors take), known here by name only.
class TZDBFieldDefs;
class TZDBIndexDef;
class TZDBIndexDefs;
class TZDBConstraintDefs;

class TZDBAdvFieldDef {
public:
    TZDBAdvFieldDef() = default;
    TZDBAdvFieldDef(const TZDBAdvFieldDef&) = delete;
    TZDBAdvFieldDef& operator=(const TZDBAdvFieldDef&) = delete;
    // Copies every member, the three values by value.
    void Assign(const TZDBAdvFieldDef& source);

    std::string Name;
    int32_t FieldNo = -1; // read from a table: the engine field's ObjectID
    TZDBDataType DataType = 0;
    uint8_t Required = 0;
    int32_t Size = 0;
    TZDBVariant DefaultValue; // NULL: no default
    TZDBVariant MinValue;     // the check constraint's bounds (NULL: not checked)
    TZDBVariant MaxValue;
    int64_t AutoincIncrement = 1;
    int64_t AutoincInitialValue = 0;
    int64_t AutoincMinValue = 0;
    int64_t AutoincMaxValue = INT64_MAX;
    uint8_t AutoincCycled = 0;
    uint8_t BlobCompressionAlgorithm = 0; // 0: not compressed
    uint8_t BlobCompressionMode = 0;
    int32_t BlobBlockSize = DefaultBlobBlockSize; // 0 or less: the default
};

class TZDBAdvFieldDefs {
public:
    int Count() const { return int(items_.size()); }
    TZDBAdvFieldDef& Items(int i) const { return *items_.at(size_t(i)); }
    // A new empty definition, appended.
    TZDBAdvFieldDef& AddFieldDef();
    // By name, ignoring ASCII case; nullptr when absent.
    TZDBAdvFieldDef* Find(std::string_view name) const;
    // 30349 "Field '%s' not found" when absent.
    void Delete(std::string_view name);
    void Clear() { items_.clear(); }
    void Assign(const TZDBAdvFieldDefs& source);

private:
    std::vector<std::unique_ptr<TZDBAdvFieldDef>> items_;
};

struct TZDBAdvIndexDef {
    std::string Name;
    std::string Fields;        // the index columns in key order, ";"-separated
    std::string DescFields;    // the descending ones
    std::string CaseInsFields; // the case-insensitive ones
    plat::TIndexOptions Options = 0;
    std::string IndexedLengths; // the columns' indexed lengths in decimal, ";"-separated
    uint8_t Temporary = 0;
    void Assign(const TZDBAdvIndexDef& source) { *this = source; }
};

class TZDBAdvIndexDefs {
public:
    // The prefix of the indexes the engine makes for itself.
    static constexpr const char* TemporaryIndexPrefix = "TEMPORARY_INDEX_";

    int Count() const { return int(items_.size()); }
    TZDBAdvIndexDef& Items(int i) const { return *items_.at(size_t(i)); }
    TZDBAdvIndexDef& AddIndexDef();
    void Clear() { items_.clear(); }
    // With skipTemporary, definitions flagged Temporary or named with the engine's temporary
    // index prefix are not copied.
    void Assign(const TZDBAdvIndexDefs& source, bool skipTemporary = false);

private:
    std::vector<std::unique_ptr<TZDBAdvIndexDef>> items_;
};

// The framework field type of an engine data type and back: the type table's first match,
// except that a timestamp, for which the table has no framework type, is a date-time (the
// engine type that comes back is then DATETIME, of the same base type).
TZDBDataType FrameworkTypeToDataType(plat::TFieldType t);
plat::TFieldType DataTypeToFrameworkType(TZDBDataType t);

// How a table is written out as SQL text: its CREATE TABLE (Structure), a DROP TABLE before
// it (AddDropTable), the BLOB fields' compression settings (BlobSettings), its rows as INSERT
// statements (Data), with the field names in them (FieldNamesInInserts).
struct TZDBExportToSqlOptions {
    bool Structure = true;
    bool AddDropTable = true;
    bool BlobSettings = false;
    bool Data = false;
    bool FieldNamesInInserts = false;
    void Assign(const TZDBExportToSqlOptions& source) { *this = source; }
};

// --- conversions: each clears its target, then appends one definition per source
// definition, in source order ---

// Name, engine data type of the framework type, size, required.
void FieldDefsToAdvFieldDefs(const plat::TFieldDefs& fieldDefs, TZDBAdvFieldDefs& advFieldDefs);
// Name, framework type of the engine data type, size, required.
void AdvFieldDefsToFieldDefs(const TZDBAdvFieldDefs& advFieldDefs, plat::TFieldDefs& fieldDefs);
// Name and data type only.
void FieldDefsToEngineDefs(const plat::TFieldDefs& fieldDefs, TZDBFieldDefs& engineFieldDefs);
// The engine fields with every advanced attribute; unless noConstraints, a not-null
// constraint per required field and a check constraint per field with bounds; then a primary
// key or unique constraint per primary or unique index of indexDefs.
void AdvFieldDefsToEngineDefs(const TZDBAdvFieldDefs& advFieldDefs, TZDBFieldDefs& engineFieldDefs,
                              const TZDBIndexDefs& indexDefs, bool noConstraints,
                              TZDBConstraintDefs& constraintDefs);
// From a cursor's visible fields, its table's fields and its constraints: Required and the
// bounds come from the not-null and check constraints of the visible fields. A constraint
// whose field the table lacks raises "Field #%d not found" (30032 not null, 30031 check);
// a constraint kind other than primary, unique, not null and check raises 30039.
void EngineDefsToAdvFieldDefs(const TZDBFieldDefs& fieldDefs, const TZDBFieldDefs& tableFieldDefs,
                              const TZDBConstraintDefs& constraintDefs, TZDBAdvFieldDefs& advFieldDefs);
// The framework view of a cursor's visible fields: string and bytes sizes kept (GUID 0), a
// not-null field required unless it is an autoincrement field.
void EngineDefsToFieldDefs(const TZDBFieldDefs& fieldDefs, const TZDBConstraintDefs& constraintDefs,
                           plat::TFieldDefs& frameworkFieldDefs);
// Name, Fields, DescFields, CaseInsFields and Options both ways.
void IndexDefsToAdvIndexDefs(const plat::TIndexDefs& indexDefs, TZDBAdvIndexDefs& advIndexDefs);
void AdvIndexDefsToIndexDefs(const TZDBAdvIndexDefs& advIndexDefs, plat::TIndexDefs& indexDefs);
void AdvIndexDefsToEngineDefs(const TZDBAdvIndexDefs& advIndexDefs, const plat::TFieldDefs& fieldDefs,
                              TZDBIndexDefs& engineIndexDefs);
void EngineIndexDefsToAdvIndexDefs(const TZDBIndexDefs& engineIndexDefs, TZDBAdvIndexDefs& advIndexDefs);
void AdvIndexDefToIndexDef(const TZDBAdvIndexDef& advIndexDef, TZDBIndexDef& indexDef,
                           const plat::TFieldDefs& fieldDefs);
void IndexDefToAdvIndexDef(const TZDBIndexDef& indexDef, TZDBAdvIndexDef& advIndexDef);

// Fills an engine index definition. An empty name raises 20048 "Invalid index name '%s'", no
// fields 20049 "Cannot find index field '%s'", a column that is not a field of fieldDefs
// 20050 with its name. ixDescending and ixCaseInsensitive apply to every column; a column
// without a length entry (or with an empty one) gets the default indexed length.
void BuildIndexDef(TZDBIndexDef& indexDef, const std::string& name, const std::string& fields,
                   const plat::TFieldDefs& fieldDefs, const std::string& lengths,
                   const std::string& caseInsFields, const std::string& descFields, uint8_t temporary,
                   plat::TIndexOptions options);

// --- unit procedures ---
// Splits names on ";" and "," into list (cleared first); an empty text gives no names.
void FieldNamesToList(TZDBStringList& list, std::string_view names);
// Whether a definition has that name, ignoring ASCII case.
bool FieldDefsHasName(const plat::TFieldDefs& fieldDefs, std::string_view name);
// 1, 2 and 3 stay; anything else is 0.
uint8_t MapCompressionKind(uint8_t kind);

} // namespace zdb
