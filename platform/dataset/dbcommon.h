#pragma once
// Types shared by the data sets, their fields and definitions: field types with the class
// library's ordinals, index options, states, bookmarks, the database error and its texts,
// and the field and index definition lists.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/exception.h"

namespace plat {

// Raised for state, property and field checks of data sets (and the base of the engine's
// own data-set errors).
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// The silent failure an error handler asks for (daAbort): the operation stops without a
// message of its own.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// The class library's texts of the data-set checks.
namespace dbmsg {
inline constexpr const char* FieldNotFound = "Field '%s' not found";
inline constexpr const char* NotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* DataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* DataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* DataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* DataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* RecordNotFound = "Record not found";
inline constexpr const char* FieldAccessError = "Cannot access field '%s' as type %s";
inline constexpr const char* FieldRangeError =
    "%d is not a valid value for field '%s'. The allowed range is %d to %d";
inline constexpr const char* InvalidIntegerValue = "'%s' is not a valid integer value";
inline constexpr const char* InvalidFloatValue = "'%s' is not a valid floating point value";
inline constexpr const char* InvalidBoolValue = "'%s' is not a valid boolean value";
inline constexpr const char* IndexNotFound = "Index '%s' not found";
inline constexpr const char* NoIndexForFields = "No index for fields '%s'";
inline constexpr const char* ParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* ListIndexError = "List index out of bounds (%d)";
inline constexpr const char* CircularDataLink = "Circular datalinks are not allowed";
inline constexpr const char* DuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* FieldRequiresLookup = "Lookup information for field '%s' is incomplete";
} // namespace dbmsg

// Raises EDatabaseError with the text, or with Format(text, args).
[[noreturn]] void DatabaseError(std::string message);

// Field types by their ordinals in the class library (stored in definitions and messages).
enum TFieldType : std::uint8_t {
    ftUnknown = 0,
    ftString = 1,
    ftSmallint = 2,
    ftInteger = 3,
    ftWord = 4,
    ftBoolean = 5,
    ftFloat = 6,
    ftCurrency = 7,
    ftBCD = 8,
    ftDate = 9,
    ftTime = 10,
    ftDateTime = 11,
    ftBytes = 12,
    ftVarBytes = 13,
    ftAutoInc = 14,
    ftBlob = 15,
    ftMemo = 16,
    ftGraphic = 17,
    ftFmtMemo = 18,
    ftParadoxOle = 19,
    ftDBaseOle = 20,
    ftTypedBinary = 21,
    ftCursor = 22,
    ftFixedChar = 23,
    ftWideString = 24,
    ftLargeint = 25,
    ftGuid = 35,
};
// The class library's name of a field type without its "ft" prefix ("String", "AutoInc").
std::string FieldTypeName(TFieldType t);
bool IsBlobFieldType(TFieldType t); // Blob, Memo, Graphic, FmtMemo, the OLE types, TypedBinary

enum : std::uint8_t { ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8 };
using TIndexOptions = std::uint8_t;

// Inactive, the user states, and the internal states the engine's data sets enter: SetKey
// while a search key is edited, Filter while a candidate record is examined, CalcFields while
// the calculated and lookup fields of a record are computed.
enum class DataSetState : std::uint8_t { Inactive, Browse, Edit, Insert, SetKey, Filter, CalcFields };

// What a field holds: a stored value, or one the data set computes for each record
// (calculated by the program's handler, or looked up in another data set).
enum class TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup };

// What a data set tells the data links of its data sources.
enum class TDataEvent : std::uint8_t {
    FieldChange,     // a field of the record being edited changed (the field is given)
    DataSetChange,   // the record or the set changed (post, cancel, delete, refresh)
    DataSetScroll,   // another record became current
    UpdateState,     // the state changed (opened, closed, editing began or ended)
    CheckBrowseMode, // the data set is about to leave Edit or Insert
    PropertyChange,  // a property the data set's structure depends on changed
};
enum class GetMode : std::uint8_t { Current, Next, Prior };
enum class GetResult : std::uint8_t { Ok, Bof, Eof, Error };
enum class BookmarkFlag : std::uint8_t { Current = 0, Bof = 1, Eof = 2, Inserted = 3 };
enum class BlobMode : std::uint8_t { Read, Write, ReadWrite };
struct LocateOptions {
    bool caseInsensitive = false;
    bool partialKey = false;
};

// A record's identity: the 6-byte record ID of the table (page, slot). Bookmarks are values:
// one taken from a data set is valid for any data set over the same table.
struct Bookmark {
    std::uint32_t page = 0;
    std::uint16_t slot = 0;
    bool operator==(const Bookmark&) const = default;
};

struct TFieldDef {
    std::string Name;
    TFieldType DataType = ftUnknown;
    std::int32_t Size = 0;
    bool Required = false;
    int FieldNo = 0; // 1-based position in the record
};

// The handler a definition list calls when it is changed through Add, Clear or assignment.
// It belongs to its list: a copy of the list does not take it along.
class TDefsChangeHandler {
public:
    TDefsChangeHandler() = default;
    TDefsChangeHandler(const TDefsChangeHandler&) {}
    TDefsChangeHandler& operator=(const TDefsChangeHandler&) { return *this; }
    void operator=(std::function<void()> handler) { handler_ = std::move(handler); }
    void operator()() const {
        if (handler_) handler_();
    }

private:
    std::function<void()> handler_;
};

// A list of definitions named by their Name, names compared with ASCII case folding: what
// the field and the index definition lists share.
template <class Def> class TDefList {
public:
    TDefList() = default;
    TDefList(const TDefList&) = default;
    // Takes the other list's definitions (not its handler) and tells this list's handler.
    TDefList& operator=(const TDefList& other);
    void Clear();
    int Count() const { return int(items_.size()); }
    Def& Items(int i);                        // "List index out of bounds (%d)" outside 0..Count-1
    const Def& Items(int i) const;            // likewise
    int IndexOf(std::string_view name) const; // -1 when absent
    bool Updated = false;
    TDefsChangeHandler OnChange;

protected:
    // The definition of that name; raises notFound (its "%s" the name) when there is none.
    const Def& find(std::string_view name, const char* notFound) const;

    std::vector<Def> items_;
};

// Field definitions.
class TFieldDefs : public TDefList<TFieldDef> {
public:
    // Appends a definition whose FieldNo is its position + 1.
    TFieldDef& Add(std::string name, TFieldType type, std::int32_t size = 0, bool required = false);
    const TFieldDef& Find(std::string_view name) const; // "Field '%s' not found"
};

struct TIndexDef {
    std::string Name;
    std::string Fields; // ";"-separated field names
    std::string DescFields;
    std::string CaseInsFields;
    TIndexOptions Options = 0;
};

class TIndexDefs : public TDefList<TIndexDef> {
public:
    TIndexDef& Add(std::string name, std::string fields, TIndexOptions options);
    const TIndexDef& Find(std::string_view name) const; // "Index '%s' not found"
    // The first ascending index whose fields are exactly the given ones, else the first whose
    // leading fields are; with caseInsensitive only case-insensitive indexes count. nullptr
    // when none covers them.
    const TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive = false) const;
    // As GetIndexForFields, raising "No index for fields '%s'" when none covers them.
    const TIndexDef& FindIndexForFields(std::string_view fields) const;
};

extern template class TDefList<TFieldDef>;
extern template class TDefList<TIndexDef>;

} // namespace plat
