#include "db/sql/sqloperators.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/random.h"
#include "db/base/typeconv.h"
#include "db/sql/localsession.h"
#include "platform/kernel/strings.h"

namespace zdb {

// --- unique names ------------------------------------------------------------------------------

namespace {

std::mutex g_randomMutex;
std::function<int32_t()> g_randomSource;
std::atomic<uint64_t> g_nameSequence{0};

int32_t drawRandom() {
    {
        std::lock_guard<std::mutex> lock(g_randomMutex);
        if (g_randomSource) return g_randomSource();
    }
    return int32_t(RandomBetween(0, 999999));
}

[[noreturn]] void raise(int code, const char* msg, std::initializer_list<plat::FmtArg> args) {
    throw EZDBException::CreateFmt(code, msg, args);
}

const char* const kInvalidFieldNo = "Invalid field number - FieldNo = %d, FieldCount = %d";
const char* const kHiddenField =
    "Cannot access hidden field: table name = %s, field name = %s, display name = %s, FieldNo = %d";

std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string name = plat::Trim(list.substr(start, end - start));
        if (!name.empty()) out.push_back(name);
        start = end + 1;
    }
    return out;
}

bool listed(const std::vector<std::string>& upperNames, const std::string& name) {
    return std::find(upperNames.begin(), upperNames.end(), plat::UpperCase(name)) != upperNames.end();
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ';';
        out += n;
    }
    return out;
}

bool IsIntegerBaseType(TZDBBaseDataType t) {
    return t >= bdtInt8 && t <= bdtUInt32;
}

// A plain engine type of the same base type for an autoincrement one.
TZDBDataType storedType(TZDBDataType t) {
    if (IsAutoincDataType(t)) return BaseTypeToDataType(DataTypeToBaseType(t));
    return t;
}

void readTableField(TZDBDataSet& table, int32_t n, TZDBVariant& value) {
    if (table.ReadBrowsedValue(n, value)) return;
    value.Clear(0); // the setters below keep a typed value's type
    plat::TField& f = table.Fields(n);
    TZDBBaseDataType base = DataTypeToBaseType(FrameworkTypeToDataType(f.DataType()));
    if (f.IsNull()) {
        value.Clear(base);
        return;
    }
    switch (f.DataType()) {
    case plat::ftLargeint:
        value.SetAsLargeInt(f.AsLargeInt());
        break;
    case plat::ftWord: // BYTE and WORD: the host's word variant has no engine counterpart
        value.SetAsInteger(f.AsInteger());
        break;
    case plat::ftBytes:
    case plat::ftVarBytes: {
        const std::string bytes = f.AsString();
        value.SetData(bytes.data(), int32_t(bytes.size()), 1, base);
        break;
    }
    case plat::ftMemo:
    case plat::ftFmtMemo:
    case plat::ftBlob:
    case plat::ftGraphic:
        value.SetAsString(f.AsString());
        break;
    default:
        value.SetAsVariant(f.Value());
        break;
    }
}

void writeTableField(plat::TField& f, const TZDBVariant& value) {
    if (value.IsNull()) {
        f.SetValue(plat::Variant());
        return;
    }
    TZDBVariant v;
    v.Assign(value, true);
    TZDBBaseDataType target = DataTypeToBaseType(FrameworkTypeToDataType(f.DataType()));
    if (IsBlobBaseType(target)) {
        f.SetAsString(v.GetAsString());
        return;
    }
    if (target == bdtBytes || target == bdtVarBytes) {
        // Bytes go as they are; no conversion leads to them.
        if (v.DataType() == bdtBytes || v.DataType() == bdtVarBytes)
            f.SetAsString(std::string(static_cast<const char*>(v.Data()), size_t(v.DataSize())));
        else
            f.SetAsString(v.GetAsString());
        return;
    }
    if (IsIntegerBaseType(target) && IsNumericBaseType(v.DataType())) {
        // The whole value goes to the field, which refuses one its width cannot hold (a cast
        // to the narrow type first would wrap it).
        if (!IsIntegerBaseType(v.DataType())) v.Cast(bdtInt64);
        f.SetAsLargeInt(v.GetAsLargeInt());
        return;
    }
    v.Cast(target);
    if (f.DataType() == plat::ftLargeint)
        f.SetAsLargeInt(v.GetAsLargeInt());
    else
        f.SetValue(v.GetAsVariant());
}

// Orders two rows over the given columns: NULL first and NULL equal to NULL, case-sensitive.
struct RowLess {
    const std::vector<int32_t>* columns;
    bool operator()(const TZDBAORow& a, const TZDBAORow& b) const {
        for (int32_t c : *columns) {
            uint8_t r = a[size_t(c)].Compare(b[size_t(c)], false, false, false);
            if (r == 1) return true;
            if (r == 2) return false;
        }
        return false;
    }
};

} // namespace

// --- packed rows ---------------------------------------------------------------------------------

namespace {

constexpr size_t kRowBlockBytes = size_t(1) << 20;

// A packed value: a 4-byte head (base type, null flag, size; a size of 0xFFFF or more follows
// in 4 more bytes), then the bytes, aligned for the reads of their type.
constexpr uint16_t kLongSize = 0xFFFF;

size_t alignUp(size_t n, size_t to) {
    return (n + to - 1) & ~(to - 1);
}

size_t dataAlignment(TZDBBaseDataType type) {
    switch (type) {
    case bdtFixedChar:
    case bdtString:
        return 1;
    case bdtFixedWideChar:
    case bdtWideString:
        return 2;
    default:
        return 8;
    }
}

// The value reads below run for every value a sort or DISTINCT comparison reads: kept inline.

// Where the value at offset `at` of a row ends (head and bytes), its bytes' offset and size.
[[gnu::always_inline]] inline size_t packedExtent(TZDBBaseDataType type, bool null, int32_t size, size_t at,
                                                  size_t& dataAt) {
    size_t head = at + 4 + (size >= kLongSize ? 4 : 0);
    if (null) {
        dataAt = head;
        return head;
    }
    dataAt = alignUp(head, dataAlignment(type));
    return dataAt + size_t(size);
}

// The head of the value at offset `at` of row.
struct PackedValue {
    uint8_t type = 0, null = 0;
    int32_t size = 0; // 0 when null
    size_t dataAt = 0;
};

// Decodes the value at offset `at` of row into v; the offset after it.
[[gnu::always_inline]] inline size_t decodePacked(const std::byte* row, size_t at, PackedValue& v) {
    uint16_t small = 0;
    std::memcpy(&v.type, row + at, 1);
    std::memcpy(&v.null, row + at + 1, 1);
    std::memcpy(&small, row + at + 2, 2);
    int32_t size = small;
    if (small == kLongSize) std::memcpy(&size, row + at + 4, 4);
    v.size = v.null ? 0 : size;
    return packedExtent(v.type, v.null != 0, v.size, at, v.dataAt);
}

// The value at offset `at` of row (referred to when out is given); the offset after it.
[[gnu::always_inline]] inline size_t readPacked(const std::byte* row, size_t at, TZDBVariant* out) {
    PackedValue v;
    const size_t end = decodePacked(row, at, v);
    if (out) {
        if (v.null)
            out->Clear(v.type);
        else
            out->SetData(row + v.dataAt, v.size, 0, v.type);
    }
    return end;
}

uint32_t packedCount(const std::byte* row) {
    uint32_t count;
    std::memcpy(&count, row, 4);
    return count;
}

uint64_t mixHash(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

} // namespace

std::byte* TZDBRowStore::allocate(size_t bytes) {
    bytes = alignUp(bytes, 8);
    if (capacity_ - used_ < bytes) {
        // Blocks grow from 4 KiB (most results are a few rows) to 1 MiB, uninitialised.
        const size_t next = blocks_.empty() ? size_t(4096) : std::min(capacity_ * 2, kRowBlockBytes);
        const size_t size = std::max(bytes, next);
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        used_ = 0;
        capacity_ = size;
    }
    std::byte* p = blocks_.back().get() + used_;
    used_ += bytes;
    return p;
}

void TZDBRowStore::KeepDistinct(bool on, const std::vector<int32_t>& columns) {
    seen_.clear();
    resetKeyed();
    exact_.clear();
    exactCount_ = 0;
    distinct_ = on;
    hashing_ = true;
    exactHits_ = 0;
    distinctColumns_ = columns;
    distinctMask_.clear();
    for (int32_t c : columns)
        if (c >= 0) {
            if (size_t(c) >= distinctMask_.size()) distinctMask_.resize(size_t(c) + 1);
            distinctMask_[size_t(c)] = 1;
        }
    if (!on) return;
    std::vector<const std::byte*> kept;
    for (const std::byte* row : rows_)
        if (keepIfNew(row)) kept.push_back(row);
    rows_ = std::move(kept);
}

uint64_t TZDBRowStore::hashDistinct(const std::byte* row) const {
    const uint32_t count = packedCount(row);
    uint64_t h = count;
    size_t at = 4;
    PackedValue v;
    for (uint32_t c = 0; c < count && c < distinctMask_.size(); ++c) {
        at = decodePacked(row, at, v);
        if (!distinctMask_[c]) continue;
        h = mixHash(h, uint64_t(v.type) | uint64_t(v.null) << 8 | uint64_t(uint32_t(v.size)) << 16);
        if (v.size > 0)
            h = mixHash(h, std::hash<std::string_view>{}(std::string_view(
                               reinterpret_cast<const char*>(row + v.dataAt), size_t(v.size))));
    }
    return h;
}

bool TZDBRowStore::sameDistinctBytes(const std::byte* x, const std::byte* y) const {
    const uint32_t count = packedCount(x);
    if (packedCount(y) != count) return false;
    size_t atX = 4, atY = 4;
    PackedValue a, b;
    for (uint32_t c = 0; c < count && c < distinctMask_.size(); ++c) {
        atX = decodePacked(x, atX, a);
        atY = decodePacked(y, atY, b);
        if (!distinctMask_[c]) continue;
        if (a.type != b.type || a.null != b.null || a.size != b.size) return false;
        if (a.size > 0 && std::memcmp(x + a.dataAt, y + b.dataAt, size_t(a.size)) != 0) return false;
    }
    return true;
}

void TZDBRowStore::listExact(uint64_t hash, const std::byte* row) {
    if ((exactCount_ + 1) * 2 > exact_.size()) {
        std::vector<ExactEntry> old = std::move(exact_);
        exact_.assign(std::max<size_t>(16, old.size() * 2), ExactEntry{});
        exactCount_ = 0;
        for (const ExactEntry& e : old)
            if (e.row) listExact(e.hash, e.row);
    }
    const size_t mask = exact_.size() - 1;
    size_t i = size_t(hash) & mask;
    while (exact_[i].row)
        i = (i + 1) & mask;
    exact_[i] = ExactEntry{hash, row};
    ++exactCount_;
}

void TZDBRowStore::resetKeyed() {
    keyed_ = Keyed::Unset;
    keyColumn_ = -1;
    byKey_.clear();
    nullKeyed_.clear();
    keyedRows_.clear();
}

int TZDBRowStore::keepIfNewByKey(const std::byte* row) {
    TZDBVariant v;
    if (keyed_ == Keyed::Unset) {
        for (int32_t c : distinctColumns_) {
            Value(row, c, v);
            if (!v.IsNull() && IsIntegerBaseType(v.DataType())) {
                keyColumn_ = c;
                break;
            }
        }
        keyed_ = keyColumn_ >= 0 ? Keyed::On : Keyed::Off;
        if (keyed_ == Keyed::Off) return -1;
    }
    Value(row, keyColumn_, v);
    if (v.IsNull()) {
        if (!nullKeyed_.insert(row).second) return 0;
        keyedRows_.push_back(row);
        return 1;
    }
    // From now on every row is compared in the ordered set, which takes the rows kept so far
    // (all different): after a value of another type (it may equal an integer), or once some
    // integer holds too many kept rows to go through them one by one.
    auto giveUp = [&] {
        for (const std::byte* kept : keyedRows_)
            seen_.insert(kept);
        resetKeyed();
        keyed_ = Keyed::Off;
        return -1;
    };
    if (!IsIntegerBaseType(v.DataType())) return giveUp();
    const int64_t key = v.GetAsLargeInt();
    const DistinctLess less{&distinctColumns_};
    int same = 0;
    for (auto [at, end] = byKey_.equal_range(key); at != end; ++at, ++same)
        if (!less(at->second, row) && !less(row, at->second)) return 0;
    if (same >= kMostRowsOfAKey) return giveUp();
    byKey_.emplace(key, row);
    keyedRows_.push_back(row);
    return 1;
}

bool TZDBRowStore::keepIfNew(const std::byte* row) {
    // Equal bytes are equal values; values equal in the comparison yet stored otherwise are
    // found among the rows of the same integer, or else by the ordered set, which every kept
    // row is in.
    uint64_t hash = 0;
    if (hashing_) {
        hash = hashDistinct(row);
        if (!exact_.empty()) {
            const size_t mask = exact_.size() - 1;
            for (size_t i = size_t(hash) & mask; exact_[i].row; i = (i + 1) & mask)
                if (exact_[i].hash == hash && sameDistinctBytes(exact_[i].row, row)) {
                    ++exactHits_;
                    return false;
                }
        }
    }
    int kept = keyed_ != Keyed::Off ? keepIfNewByKey(row) : -1;
    if (kept < 0) kept = seen_.insert(row).second ? 1 : 0;
    if (kept == 0) return false;
    if (!hashing_) return true;
    listExact(hash, row);
    // Rows mostly distinct: the hash costs more than the duplicates it finds, and goes.
    if (exactCount_ >= 1024 && exactCount_ > exactHits_) {
        hashing_ = false;
        exact_ = {};
        exactCount_ = 0;
    }
    return true;
}

bool TZDBRowStore::DistinctLess::operator()(const std::byte* x, const std::byte* y) const {
    TZDBVariant a, b;
    for (int32_t c : *columns) {
        Value(x, c, a);
        Value(y, c, b);
        uint8_t r = a.Compare(b, false, false, false);
        if (r == 1) return true;
        if (r == 2) return false;
    }
    return false;
}

void TZDBRowStore::push_back(const TZDBAORow& row) {
    // Rows start 8-byte aligned, so offsets within a row align the values.
    size_t bytes = 4, dataAt = 0;
    for (const TZDBVariant& v : row)
        bytes = packedExtent(v.DataType(), v.IsNull(), v.IsNull() ? 0 : std::max(v.DataSize(), 0), bytes, dataAt);
    const size_t blocks = blocks_.size(), used = used_;
    std::byte* p = allocate(bytes);
    rows_.push_back(p);
    const uint32_t count = uint32_t(row.size());
    std::memcpy(p, &count, 4);
    size_t at = 4;
    for (const TZDBVariant& v : row) {
        const bool null = v.IsNull();
        const int32_t size = null ? 0 : std::max(v.DataSize(), 0);
        const uint8_t type = v.DataType(), flag = null ? 1 : 0;
        const uint16_t small = size >= kLongSize ? kLongSize : uint16_t(size);
        std::memcpy(p + at, &type, 1);
        std::memcpy(p + at + 1, &flag, 1);
        std::memcpy(p + at + 2, &small, 2);
        if (small == kLongSize) std::memcpy(p + at + 4, &size, 4);
        const size_t end = packedExtent(type, null, size, at, dataAt);
        if (size > 0) std::memcpy(p + dataAt, v.Data(), size_t(size));
        at = end;
    }
    if (!distinct_ || keepIfNew(p)) return;
    // A row seen before: taken back (its bytes too, unless they began a new block).
    rows_.pop_back();
    if (blocks_.size() == blocks) used_ = used;
}

void TZDBRowStore::Value(const std::byte* row, int32_t c, TZDBVariant& out) {
    uint32_t count;
    std::memcpy(&count, row, 4);
    if (c < 0 || uint32_t(c) >= count) {
        out.Clear(0);
        return;
    }
    size_t at = 4;
    for (int32_t i = 0; i < c; ++i)
        at = readPacked(row, at, nullptr);
    readPacked(row, at, &out);
}

void TZDBRowStore::Unpack(const std::byte* row, TZDBAORow& out) {
    uint32_t count;
    std::memcpy(&count, row, 4);
    out.resize(size_t(count));
    size_t at = 4;
    for (size_t i = 0; i < count; ++i)
        at = readPacked(row, at, &out[i]);
}

void TZDBRowStore::Rewind() {
    seen_.clear();
    resetKeyed();
    exact_.clear();
    exactCount_ = 0;
    hashing_ = true;
    exactHits_ = 0;
    distinct_ = false;
    rows_.clear();
    if (blocks_.size() > 1) blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    used_ = 0;
}

void TZDBRowStore::Clear() {
    seen_.clear();
    resetKeyed();
    exact_ = {};
    exactCount_ = 0;
    hashing_ = true;
    exactHits_ = 0;
    distinct_ = false;
    rows_.clear();
    rows_.shrink_to_fit();
    blocks_.clear();
    used_ = capacity_ = 0;
}

void SetOperatorRandomSource(std::function<int32_t()> source) {
    std::lock_guard<std::mutex> lock(g_randomMutex);
    g_randomSource = std::move(source);
}

std::string OperatorUniqueName(const std::string& prefix) {
    return prefix + std::to_string(drawRandom()) + "_" + std::to_string(++g_nameSequence);
}

// --- TZDBAO ------------------------------------------------------------------------------------

TZDBAO::TZDBAO(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right)
    : left_(std::move(left)), right_(std::move(right)) {
    for (TZDBAO* input : {left_.get(), right_.get()}) {
        if (!input) continue;
        if (!input->SessionName.empty()) SessionName = input->SessionName;
        DisableTempFiles |= input->DisableTempFiles;
    }
}

TZDBAO::~TZDBAO() {
    // (A table leaf releases its lock in its own destructor.)
    // Expressions refer to this operator and its inputs: they go first.
    Filter.reset();
    for (TZDBAOField& f : Fields)
        f.Expression.reset();
    dropResultTable();
    left_.reset();
    right_.reset();
}

void TZDBAO::dropResultTable() noexcept {
    if (!resultTable_) return;
    try {
        resultTable_->Close();
        if (resultTable_->Temporary() && resultTable_->Exists()) resultTable_->DeleteTable();
    } catch (...) {
    }
    answer_ = nullptr;
    resultTable_.reset();
}

int64_t TZDBAO::InternalGetRecordCount() {
    return Materialized && answer_ ? answer_->RecordCount() : 0;
}

// A leaf's table read forward through its cursor into a record buffer of its own. The
// cursor's place and record are put back when the scan ends, so that the data set reading
// the table carries on as if nothing had moved.
class TZDBAO::DirectScan {
public:
    DirectScan(TZDBDataSet& table, std::vector<int32_t> tableNos)
        : table_(table), cursor_(*table.Handle()), tableNos_(std::move(tableNos)),
          saved_(cursor_.SavePosition()), savedID_(cursor_.CurrentRecordID), savedRecord_(cursor_.CurrentRecord) {
        record_ = cursor_.AllocRecordBuffer();
        cursor_.InitRecordBuffer(record_);
    }
    ~DirectScan() {
        cursor_.RestorePosition(saved_);
        cursor_.CurrentRecordID = savedID_;
        cursor_.CurrentRecord = savedRecord_;
        cursor_.FreeRecordBuffer(record_);
    }
    DirectScan(const DirectScan&) = delete;
    DirectScan& operator=(const DirectScan&) = delete;

    const TZDBDataSet* Table() const { return &table_; }
    void First() {
        cursor_.First();
        fetch();
    }
    void Next() {
        if (!eof_) fetch();
    }
    bool Eof() const { return eof_; }
    void Read(int32_t n, TZDBVariant& value) {
        if (eof_) return value.Clear(0);
        if (table_.ReadRecordValue(record_, tableNos_[size_t(n)], value)) return;
        // A text that fills its whole field: read as the data set reads it, on this record.
        cursor_.CurrentRecord = record_;
        table_.GotoBookmark(plat::Bookmark{uint32_t(cursor_.CurrentRecordID.PageNo), cursor_.CurrentRecordID.Slot});
        readTableField(table_, n, value);
    }

private:
    void fetch() {
        // The record read last stays in the buffer: an index walk finds its place from it.
        cursor_.CurrentRecord = record_;
        switch (cursor_.GetRecord(uint8_t(plat::GetMode::Next))) {
        case grOK:
            cursor_.SetBookmark(record_, cursor_.CurrentRecordID, uint8_t(plat::BookmarkFlag::Current));
            eof_ = false;
            return;
        case grBOF:
        case grEOF:
            eof_ = true;
            return;
        default:
            eof_ = true;
            throw EZDBException(10026, "Cannot retreive record");
        }
    }

    TZDBDataSet& table_;
    TZDBLocalCursor& cursor_;
    std::vector<int32_t> tableNos_; // by field of the data set
    const TZDBCursorPosition saved_;
    const TZDBRecordID savedID_;
    void* const savedRecord_;
    void* record_ = nullptr;
    bool eof_ = true;
};

std::unique_ptr<TZDBAO::DirectScan> TZDBAO::startDirectScan() {
    return nullptr;
}

bool TZDBAO::BeginDirectScan() {
    if (direct_ || rowsKept_) return false;
    direct_ = startDirectScan();
    return direct_ != nullptr;
}

void TZDBAO::EndDirectScan() noexcept {
    direct_.reset();
}

DirectScanScope::DirectScanScope(TZDBAO& op) : op_(op), on_(op.BeginDirectScan()) {}

DirectScanScope::~DirectScanScope() {
    if (on_) op_.EndDirectScan();
}

void TZDBAO::First() {
    if (direct_) return direct_->First();
    if (rowsKept_) {
        keptAt_ = 0;
        return;
    }
    if (Materialized) {
        if (answer_) answer_->First();
    } else
        InternalFirst();
}

void TZDBAO::Next() {
    if (direct_) return direct_->Next();
    if (rowsKept_) {
        keptAt_ += keptAt_ < keptRows_.size() ? 1 : 0;
        return;
    }
    if (Materialized) {
        if (answer_) answer_->Next();
    } else
        InternalNext();
}

bool TZDBAO::Eof() {
    if (direct_) return direct_->Eof();
    if (rowsKept_) return keptAt_ >= keptRows_.size();
    if (Materialized) return !answer_ || answer_->Eof();
    return InternalEof();
}

int64_t TZDBAO::GetRecordCount() {
    if (rowsKept_) return int64_t(keptRows_.size());
    if (Materialized) return answer_ ? answer_->RecordCount() : 0;
    return InternalGetRecordCount();
}

std::string TZDBAO::ExpressionName() const {
    // "Expr" and up to six digits, drawn again while a column of this operator has the name.
    for (int32_t attempt = 0;; ++attempt) {
        std::string name = "Expr" + std::to_string((int64_t(drawRandom()) + attempt) % 1000000);
        int32_t n = -1;
        if (!FindFieldByName(name, n)) return name;
    }
}

void TZDBAO::AssignFieldNames() {
    AssignUniqueNames([this](int32_t i) { return GetSourceFieldName(i, false); });
}

void TZDBAO::AssignUniqueNames(const std::function<std::string(int32_t)>& nameOf) {
    std::vector<std::string> taken;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        std::string name = nameOf(i);
        if (name.empty()) name = ExpressionName();
        std::string candidate = name;
        for (int k = 1; listed(taken, candidate); ++k)
            candidate += (candidate == name ? "_" : "") + std::to_string(k);
        Fields[size_t(i)].Name = candidate;
        taken.push_back(plat::UpperCase(candidate));
    }
}

std::string TZDBAO::GetSourceFieldName(int32_t n, bool useTable) {
    if (n < 0 || n >= FieldCount()) raise(10306, kInvalidFieldNo, {n, FieldCount()});
    TZDBAOField& f = Fields[size_t(n)];
    if (f.SourceTable && f.SourceTable != resultTable_.get())
        return f.SourceTable->Fields(f.SourceFieldNo).FieldName();
    if (!useTable && !f.SourceTable && f.SourceOperator && f.SourceOperator != this)
        return f.SourceOperator->GetSourceFieldName(f.SourceFieldNo, useTable);
    return f.Name;
}

std::string TZDBAO::GetOrderByColumnName(int32_t n) {
    // The output columns: the projection, or the visible fields of an operator without a
    // select list of its own (a union).
    std::vector<int32_t> out = OutputFields();
    if (n < 0 || n >= int32_t(out.size()))
        raise(20243, "Invalid field number in ORDER BY clause: %d", {n + 1});
    const TZDBAOField& f = Fields[size_t(out[size_t(n)])];
    return f.DisplayName.empty() ? f.Name : f.DisplayName;
}

std::vector<int32_t> TZDBAO::OutputFields() const {
    if (!Projection.empty()) return Projection;
    std::vector<int32_t> out;
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!Fields[size_t(i)].Hidden) out.push_back(i);
    return out;
}

std::vector<std::string> TZDBAO::OutputNames() const {
    std::vector<std::string> out;
    for (int32_t i : OutputFields()) {
        const TZDBAOField& f = Fields[size_t(i)];
        out.push_back(f.DisplayName.empty() ? f.Name : f.DisplayName);
    }
    return out;
}

bool TZDBAO::nullSide(const TZDBAO* source) const {
    return (LeftRowIsNull && source == left_.get()) || (RightRowIsNull && source == right_.get());
}

void TZDBAO::GetFieldValue(TZDBVariant& value, int32_t n, bool allowHidden) {
    if (n < 0 || n >= FieldCount()) raise(10307, kInvalidFieldNo, {n, FieldCount()});
    // Every path that gives a value copies it over value's own block (reused when the size
    // fits); the others leave an untyped NULL.
    if (currentRow_) {
        CopyValue(value, (*currentRow_)[size_t(n)]);
        return;
    }
    TZDBAOField& f = Fields[size_t(n)];
    if (!f.Expression && !f.SourceTable && !f.SourceOperator)
        raise(10309, "Invalid field link: table name = %s, FieldNo = %d", {TableName, n});
    if (f.Hidden && !allowHidden) raise(10310, kHiddenField, {TableName, f.Name, f.DisplayName, n});
    if (rowsKept_) {
        if (keptAt_ < keptRows_.size()) {
            TZDBVariant held;
            TZDBRowStore::Value(keptRows_[keptAt_], n, held);
            CopyValue(value, held);
        } else {
            value.Clear(0);
        }
        return;
    }
    if (f.Expression) {
        if (TZDBVariant* r = f.Expression->GetValue(true))
            CopyValue(value, *r);
        else
            value.Clear(0);
        return;
    }
    if (snapshot_) {
        CopyValue(value, (*snapshot_)[size_t(n)]);
        return;
    }
    if (f.SourceOperator) {
        if (nullSide(f.SourceOperator)) return value.Clear(0);
        if (heldRow_ && f.SourceOperator == heldSide_) {
            if (size_t(f.SourceFieldNo) < heldRow_->size())
                CopyValue(value, (*heldRow_)[size_t(f.SourceFieldNo)]);
            else
                value.Clear(0);
            return;
        }
        f.SourceOperator->GetFieldValue(value, f.SourceFieldNo, true);
        return;
    }
    if (direct_ && f.SourceTable == direct_->Table()) return direct_->Read(f.SourceFieldNo, value);
    if (f.SourceTable->Bof() && f.SourceTable->Eof()) return value.Clear(0);
    readTableField(*f.SourceTable, f.SourceFieldNo, value);
}

void TZDBAO::GetFieldValue(int32_t fieldNo, const void*, TZDBVariant& value) {
    GetFieldValue(value, fieldNo, true);
}

TZDBDataType TZDBAO::GetFieldDataType(int32_t n) {
    if (n < 0 || n >= FieldCount()) raise(10376, kInvalidFieldNo, {n, FieldCount()});
    return Fields[size_t(n)].DataType;
}

int32_t TZDBAO::GetFieldSize(int32_t n) {
    if (n < 0 || n >= FieldCount()) raise(10377, kInvalidFieldNo, {n, FieldCount()});
    return Fields[size_t(n)].Size;
}

int32_t TZDBAO::GetFieldPrecision(int32_t n) {
    if (n < 0 || n >= FieldCount()) raise(10378, kInvalidFieldNo, {n, FieldCount()});
    return Fields[size_t(n)].Precision;
}

std::string TZDBAO::FieldReference(int32_t n) {
    return kFieldReferenceMark + std::to_string(n);
}

int32_t TZDBAO::referencedField(std::string_view name) const {
    if (name.size() < 2 || name[0] != kFieldReferenceMark[0]) return -1;
    int32_t n = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9' || n > FieldCount()) return -1;
        n = n * 10 + (c - '0');
    }
    return n < FieldCount() ? n : -1;
}

bool TZDBAO::FindFieldByName(const std::string& name, int32_t& n) const {
    if (const int32_t m = referencedField(name); m >= 0) {
        n = m;
        return true;
    }
    std::string upper = plat::UpperCase(name);
    for (int32_t i = 0; i < FieldCount(); ++i) {
        const TZDBAOField& f = Fields[size_t(i)];
        if (plat::UpperCase(f.Name) == upper ||
            (!f.DisplayName.empty() && plat::UpperCase(f.DisplayName) == upper)) {
            n = i;
            return true;
        }
    }
    return false;
}

bool TZDBAO::NamedBy(const std::string& upperQualifier) const {
    // A table given an alias is called by its alias alone, so that the same table read twice
    // (a self-join, a subquery over the enclosing query's table) keeps its two names apart.
    if (!TableAlias.empty()) return plat::UpperCase(TableAlias) == upperQualifier;
    return !TableName.empty() && plat::UpperCase(TableName) == upperQualifier;
}

bool TZDBAO::Qualifies(int32_t n, const std::string& upperQualifier) const {
    if (upperQualifier.empty()) return true;
    if (NamedBy(upperQualifier)) return true;
    if (IsTableNode) return false;
    const TZDBAOField& f = Fields[size_t(n)];
    if (f.SourceOperator && f.SourceOperator != this)
        return f.SourceOperator->Qualifies(f.SourceFieldNo, upperQualifier);
    // A field of an input that has gone keeps the names its rows were known by.
    return std::find(f.Qualifiers.begin(), f.Qualifiers.end(), upperQualifier) != f.Qualifiers.end();
}

void TZDBAO::collectQualifiers(int32_t n, std::vector<std::string>& out) const {
    auto add = [&](const std::string& name) {
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    };
    add(plat::UpperCase(TableAlias.empty() ? TableName : TableAlias));
    const TZDBAOField& f = Fields[size_t(n)];
    for (const std::string& q : f.Qualifiers)
        add(q);
    if (!IsTableNode && f.SourceOperator && f.SourceOperator != this)
        f.SourceOperator->collectQualifiers(f.SourceFieldNo, out);
}

int32_t TZDBAO::LookupField(std::string_view tableName, std::string_view name, bool onlyVisible) const {
    if (const int32_t m = referencedField(name); m >= 0 && tableName.empty()) return m;
    std::string upper = plat::UpperCase(name);
    std::string qualifier = plat::UpperCase(tableName);
    for (int32_t i = 0; i < FieldCount(); ++i) {
        if (onlyVisible && Fields[size_t(i)].Hidden) continue;
        if (NameMatches(i, upper) && Qualifies(i, qualifier)) return i;
    }
    return -1;
}

bool TZDBAO::NameMatches(int32_t n, const std::string& upperName) const {
    const TZDBAOField& f = Fields[size_t(n)];
    if (plat::UpperCase(f.Name) == upperName ||
        (!f.DisplayName.empty() && plat::UpperCase(f.DisplayName) == upperName))
        return true;
    // A column renamed here (K_1) is still found by its input's name.
    return f.SourceOperator && f.SourceOperator != this &&
           f.SourceOperator->NameMatches(f.SourceFieldNo, upperName);
}

bool TZDBAO::Supplied(int32_t n) const {
    const TZDBAOField& f = Fields[size_t(n)];
    if (rowsKept_ && !keptColumns_.empty()) return keptColumns_[size_t(n)] != 0;
    if (f.Expression || f.SourceTable) return true;
    // A column of an input that materialised without it (nobody required it) has no value.
    if (f.SourceOperator && f.SourceOperator != this) return f.SourceOperator->Supplied(f.SourceFieldNo);
    return f.SourceOperator != nullptr;
}

void TZDBAO::Require(int32_t n) {
    TZDBAOField& f = Fields[size_t(n)];
    if (f.Required) return;
    f.Required = 1;
    // (A computed column names this operator as its source, without a field.)
    if (f.SourceOperator && f.SourceFieldNo >= 0) f.SourceOperator->Require(f.SourceFieldNo);
}

bool TZDBAO::FindField(std::string_view tableName, std::string_view fieldName,
                       TZDBExprFieldInfo& info) const {
    int32_t n = LookupField(tableName, fieldName, false);
    if (n < 0) return false;
    // Binding an expression is what makes an input's column needed.
    const_cast<TZDBAO*>(this)->Require(n);
    const TZDBAOField& f = Fields[size_t(n)];
    info.FieldNo = n;
    info.DataType = f.DataType;
    info.BaseType = DataTypeToBaseType(f.DataType);
    info.Size = f.Size;
    info.Precision = f.Precision;
    return true;
}

int32_t TZDBAO::FindFields(const std::string& name, const std::string& tableName, bool onlyVisible,
                           bool keepHidden, std::vector<int32_t>* found, bool unhide) {
    std::string qualifier = plat::UpperCase(tableName);
    if (IsTableNode && !qualifier.empty() && !NamedBy(qualifier)) return 0;
    auto take = [&](int32_t i) {
        if (found && std::find(found->begin(), found->end(), i) == found->end()) found->push_back(i);
        if (unhide && !keepHidden) Fields[size_t(i)].Hidden = 0;
        Require(i);
    };
    int32_t count = 0;
    if (name == "*") {
        for (int32_t i = 0; i < FieldCount(); ++i) {
            if (Fields[size_t(i)].Expression && !qualifier.empty()) continue;
            if (!Qualifies(i, qualifier) || (onlyVisible && Fields[size_t(i)].Hidden)) continue;
            take(i);
            ++count;
        }
        return count;
    }
    std::string upper = plat::UpperCase(name);
    int32_t first = -1;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        if (onlyVisible && Fields[size_t(i)].Hidden) continue;
        if (!NameMatches(i, upper) || !Qualifies(i, qualifier)) continue;
        ++count;
        if (first < 0) first = i;
    }
    if (first >= 0) take(first);
    return count;
}

TZDBAOField& TZDBAO::AddFieldFrom(TZDBAO& input, int32_t n, bool hidden) {
    const TZDBAOField& src = input.Fields[size_t(n)];
    TZDBAOField f;
    f.Name = src.Name;
    f.DataType = src.DataType;
    f.Size = src.Size;
    f.Precision = src.Precision;
    f.BlobCompressionAlgorithm = src.BlobCompressionAlgorithm;
    f.BlobCompressionMode = src.BlobCompressionMode;
    f.BlobBlockSize = src.BlobBlockSize;
    f.SourceOperator = &input;
    f.SourceFieldNo = n;
    f.Hidden = hidden ? 1 : 0;
    Fields.push_back(std::move(f));
    return Fields.back();
}

void TZDBAO::AddExpressionField(std::unique_ptr<TZDBExpression> expr, const std::string& name) {
    expr->Bind(this, EnclosingRows);
    TZDBAOField f;
    f.Name = name;
    f.DisplayName = name;
    f.DataType = expr->GetDataType();
    f.Size = expr->GetDataSize();
    f.Precision = expr->GetPrecision();
    f.SourceOperator = this;
    f.OwnsExpression = 1;
    f.IsAggregate = expr->IsAggregated() ? 1 : 0;
    f.Expression = std::move(expr);
    Fields.push_back(std::move(f));
    HasExpressionFields = 1;
    Projection.push_back(FieldCount() - 1);
}

void TZDBAO::SetSelectList(TZDBFields& items, bool distinct) {
    Projection.clear();
    bool any = false;
    // Every item is resolved before any gets its title, so that an alias never captures a
    // later item of the same list (K AS S, S).
    std::vector<std::vector<int32_t>> resolved(items.Items.size());
    std::vector<bool> computed(items.Items.size());
    for (size_t i = 0; i < items.Items.size(); ++i) {
        TZDBFieldItem& item = items.Items[i];
        any = true;
        std::string name = item.IsAll ? "*" : item.FieldName;
        if (item.IsExpression && item.Expression) {
            std::string fieldName = item.Alias.empty() ? ExpressionName() : item.Alias;
            AddExpressionField(std::move(item.Expression), fieldName);
            resolved[i].push_back(FieldCount() - 1);
            computed[i] = true;
            Projection.pop_back();
            continue;
        }
        int32_t count = FindFields(name, item.TableName, false, false, &resolved[i], true);
        if (count == 0) raise(10305, "Cannot find field %s", {name});
    }
    for (size_t i = 0; i < items.Items.size(); ++i) {
        const TZDBFieldItem& item = items.Items[i];
        const bool all = item.IsAll != 0;
        const std::string name = all ? "*" : item.FieldName;
        for (int32_t n : resolved[i]) {
            if (computed[i]) {
                Projection.push_back(n);
                continue;
            }
            // Each item is a column of its own: a field already shown gets a second column.
            if (!all && std::find(Projection.begin(), Projection.end(), n) != Projection.end())
                n = addRepeatedField(n);
            Projection.push_back(n);
            if (!all) Fields[size_t(n)].DisplayName = item.Alias.empty() ? name : item.Alias;
        }
    }
    if (!any) {
        std::vector<int32_t> found;
        FindFields("*", "", false, false, &found, true);
        Projection = found;
    }
    for (int32_t n : Projection)
        if (Fields[size_t(n)].DisplayName.empty()) Fields[size_t(n)].DisplayName = Fields[size_t(n)].Name;
    if (distinct) {
        std::vector<std::string> names;
        for (int32_t n : Projection)
            names.push_back(Fields[size_t(n)].Name);
        SetDistinct(joinNames(names));
    }
    SelectListSet = 1;
}

int32_t TZDBAO::addRepeatedField(int32_t n) {
    TZDBAOField copy;
    {
        const TZDBAOField& f = Fields[size_t(n)];
        copy.DataType = f.DataType;
        copy.Size = f.Size;
        copy.Precision = f.Precision;
        copy.BlobCompressionAlgorithm = f.BlobCompressionAlgorithm;
        copy.BlobCompressionMode = f.BlobCompressionMode;
        copy.BlobBlockSize = f.BlobBlockSize;
        copy.Qualifiers = f.Qualifiers;
        if (f.SourceTable || (f.SourceOperator && f.SourceOperator != this)) {
            copy.SourceTable = f.SourceTable;
            copy.SourceOperator = f.SourceOperator;
            copy.SourceFieldNo = f.SourceFieldNo;
        } else {
            // A column computed here is read through the column that computes it.
            copy.SourceOperator = this;
            copy.SourceFieldNo = n;
        }
        // A name of its own: the field's name followed by "_" and the smallest free number.
        std::string base = f.Name;
        for (int k = 1;; ++k) {
            copy.Name = base + "_" + std::to_string(k);
            int32_t taken = -1;
            if (!FindFieldByName(copy.Name, taken)) break;
        }
    }
    Fields.push_back(std::move(copy));
    Require(FieldCount() - 1);
    return FieldCount() - 1;
}

void TZDBAO::ProjectAllFields(bool distinct) {
    Projection.clear();
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!Fields[size_t(i)].Hidden) Projection.push_back(i);
    // Columns of one title (an item repeated, or an alias equal to another item's name) are
    // told apart by their names.
    AssignUniqueNames([this](int32_t i) { return Fields[size_t(i)].Name; });
    std::vector<std::string> names;
    for (int32_t n : Projection) {
        Fields[size_t(n)].DisplayName = Fields[size_t(n)].Name;
        names.push_back(Fields[size_t(n)].Name);
    }
    if (distinct) SetDistinct(joinNames(names));
    SelectListSet = 1;
}

void TZDBAO::SetDistinct(const std::string& fieldList) {
    std::vector<std::string> names = splitNames(fieldList);
    DistinctFieldNos.clear();
    for (const std::string& name : names) {
        int32_t n = -1;
        if (FindFieldByName(name, n)) DistinctFieldNos.push_back(n);
    }
    Distinct = names.empty() ? 0 : 1;
    DistinctFields = fieldList;
}

void TZDBAO::SetOrderBy(const std::string& fields, const std::string& descFields,
                        const std::string& noCaseFields) {
    OrderByFields = splitNames(fields);
    std::vector<std::string> desc, nocase;
    for (const std::string& n : splitNames(descFields))
        desc.push_back(plat::UpperCase(n));
    for (const std::string& n : splitNames(noCaseFields))
        nocase.push_back(plat::UpperCase(n));
    OrderByDirections.clear();
    OrderByCases.clear();
    for (const std::string& f : OrderByFields) {
        OrderByDirections.push_back(listed(desc, f) ? "DESC" : "ASC");
        OrderByCases.push_back(listed(nocase, f) ? "NO_CASE" : "CASE");
    }
}

void TZDBAO::SetTopRowCount(int64_t firstRow, int64_t rowCount) {
    if (Distinct || !OrderByFields.empty()) return;
    RowLimit = rowCount;
    FirstRow = firstRow >= 0 ? firstRow : 1;
}

void TZDBAO::AddCondition(std::unique_ptr<TZDBExpression> expr) {
    if (!expr) return;
    if (!Filter)
        Filter = std::move(expr);
    else
        Filter->AddCondition(*expr);
}

void TZDBAO::SetIntoTable(bool inMemory, bool immediate, const std::string& databaseName,
                          const std::string& tableName) {
    IntoInMemory = inMemory ? 1 : 0;
    IntoImmediate = immediate ? 1 : 0;
    IntoDatabaseName = databaseName;
    IntoTableName = tableName;
}

bool TZDBAO::LockTables() {
    if (IsTableNode) {
        TZDBAOTable& leaf = static_cast<TZDBAOTable&>(*this);
        if (!leaf.Table().Active() || !leaf.Table().Handle()) return false;
        TablesLocked = leaf.Table().Handle()->LockTable(1, 2, true, 20) ? 1 : 0;
        return TablesLocked != 0;
    }
    bool ok = true;
    if (left_) ok = left_->LockTables() && ok;
    if (right_) ok = right_->LockTables() && ok;
    return ok;
}

bool TZDBAO::UnlockTables() {
    if (IsTableNode) {
        if (!TablesLocked) return true;
        TZDBAOTable& leaf = static_cast<TZDBAOTable&>(*this);
        if (!leaf.Table().Active() || !leaf.Table().Handle()) return false;
        TablesLocked = leaf.Table().Handle()->UnlockTable(1) ? 0 : 1;
        return TablesLocked == 0;
    }
    bool ok = true;
    if (left_) ok = left_->UnlockTables() && ok;
    if (right_) ok = right_->UnlockTables() && ok;
    return ok;
}

void TZDBAO::OpenTables() {
    if (IsTableNode) {
        // Nothing is read before the plan holds its read locks.
        static_cast<TZDBAOTable&>(*this).Table().OpenUnread();
        return;
    }
    if (left_) left_->OpenTables();
    if (right_) right_->OpenTables();
}

void TZDBAO::KeepForRerun() {
    keep_ = true;
    if (left_) left_->KeepForRerun();
    if (right_) right_->KeepForRerun();
}

void TZDBAO::HoldRowsForParent() {
    hold_ = true;
    if (left_) left_->HoldRowsForParent();
    if (right_) right_->HoldRowsForParent();
}

void TZDBAO::releaseHeldRows() {
    if (keep_) return;
    if (rowsKept_) {
        keptRows_ = {};
        keptAt_ = 0;
        keptStore_.Clear();
    }
    if (left_) left_->releaseHeldRows();
    if (right_) right_->releaseHeldRows();
}

void TZDBAO::Rewind() {
    ran_ = false;
    rowsKept_ = false;
    keptRows_.clear();
    keptColumns_.clear();
    keptAt_ = 0;
    if (left_) left_->Rewind();
    if (right_) right_->Rewind();
    if (!IsTableNode) return;
    // The table's filter may read the enclosing row: the records it chose are forgotten.
    TZDBTable& table = static_cast<TZDBAOTable&>(*this).Table();
    if (TZDBLocalCursor* cursor = table.Handle()) table.SetFilterExpression(cursor->FilterExpression2);
}

void TZDBAO::BindFilter(IZDBExprFieldSource* outerA) {
    if (!Filter) return;
    // A kept plan run again binds the same names to the same operators: once is enough.
    const BoundFilter now{Filter.get(), Filter->Root.get(), outerA};
    if (keep_ && bound_ == now) return;
    Filter->Bind(this, outerA);
    bound_ = now;
}

void TZDBAO::Run(bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) {
    if (ran_) return;
    ran_ = true;
    RequestLive = requestLive ? 1 : 0;
    BindFilter(outerA);
    if (left_) left_->Run(false, outerA, outerB);
    if (right_) right_->Run(false, outerA, outerB);
    if (!left_ && !right_) return;
    if (readOnce_ && hold_ && !keep_ && CanStream()) {
        markNeeded(); // the reader's pass reads these
        return;
    }
    Materialize();
}

TZDBAORow TZDBAO::ReadRow() {
    TZDBAORow row;
    ReadRow(row);
    return row;
}

void TZDBAO::ReadRow(TZDBAORow& row) {
    // A row read before gives its place: the same fields are read each time.
    row.resize(Fields.size());
    for (int32_t i = 0; i < FieldCount(); ++i) {
        if (!Needed(i) || !Supplied(i)) continue; // a column no operator above asked for
        GetFieldValue(row[size_t(i)], i, true);
        if (!row[size_t(i)].IsReference()) continue;
        TZDBVariant own;
        own.Assign(row[size_t(i)], true);
        row[size_t(i)] = std::move(own);
    }
}

bool TZDBAO::RowPasses(const TZDBAORow& row) {
    if (!Filter || Filter->IsEmptyCondition()) return true;
    currentRow_ = &row;
    struct Reset {
        const TZDBAORow*& p;
        ~Reset() { p = nullptr; }
    } reset{currentRow_};
    return Filter->GetBooleanValue();
}

TZDBAO& TZDBAO::rowSource() {
    TZDBAO* source = this;
    for (TZDBAO* in; !source->Materialized && (in = source->streamInput());)
        source = in;
    return *source;
}

void TZDBAO::CollectRows(TZDBRowStore& rows) {
    DirectScanScope direct(rowSource());
    TZDBAORow row;
    for (First(); !Eof(); Next()) {
        ReadRow(row);
        if (RowPasses(row)) rows.push_back(row);
    }
}

std::vector<TZDBAO::SortKey> TZDBAO::sortKeys(bool strict) const {
    std::vector<SortKey> keys;
    for (size_t i = 0; i < OrderByFields.size(); ++i) {
        const std::string& name = OrderByFields[i];
        size_t dot = name.rfind('.');
        int32_t n = dot == std::string::npos ? LookupField("", name, false)
                                             : LookupField(name.substr(0, dot), name.substr(dot + 1), false);
        if (n < 0) {
            if (!strict) continue;
            raise(10305, "Cannot find field %s", {name});
        }
        keys.push_back({n, OrderByDirections[i] == "DESC", OrderByCases[i] == "NO_CASE"});
    }
    return keys;
}

void TZDBAO::markNeeded() {
    needed_.assign(Fields.size(), 0);
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (Fields[size_t(i)].Required) needed_[size_t(i)] = 1;
    for (int32_t n : OutputFields())
        needed_[size_t(n)] = 1;
    for (int32_t n : DistinctFieldNos)
        needed_[size_t(n)] = 1;
    for (const SortKey& k : sortKeys(false))
        needed_[size_t(k.field)] = 1;
}

void TZDBAO::sortRows(std::vector<const std::byte*>& rows) {
    if (OrderByFields.empty()) return;
    const std::vector<SortKey> keys = sortKeys(true);
    if (keys.empty() || rows.size() < 2) return;
    // The sort values of each row, found in the packed row once and laid out row after row:
    // the comparisons read them where they are, without walking rows or filling variants.
    struct KeyValue {
        const std::byte* data = nullptr; // nullptr for NULL
        int32_t size = 0;
        TZDBBaseDataType type = 0;
    };
    const size_t width = keys.size();
    int32_t last = 0;
    for (const SortKey& k : keys)
        last = std::max(last, k.field);
    std::vector<KeyValue> values(rows.size() * width);
    std::vector<PackedValue> columns(size_t(last) + 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::byte* row = rows[i];
        const uint32_t count = packedCount(row);
        size_t at = 4;
        for (uint32_t c = 0; c <= uint32_t(last) && c < count; ++c)
            at = decodePacked(row, at, columns[c]);
        for (size_t j = 0; j < width; ++j) {
            const int32_t c = keys[j].field;
            KeyValue& v = values[i * width + j];
            if (c < 0 || uint32_t(c) >= count) continue; // a NULL without type
            const PackedValue& p = columns[size_t(c)];
            v.type = p.type;
            if (!p.null) v.data = row + p.dataAt, v.size = p.size;
        }
    }
    // A text key with few distinct values (a host, a folder) is compared once per pair of
    // distinct values: each row's value is replaced by its rank among them (0 for NULL), so
    // that the row comparisons of that key compare two integers. Values that compare equal
    // share a rank.
    std::vector<uint32_t> ranks;
    std::vector<uint8_t> ranked(width, 0);
    constexpr size_t kRankedRows = 64;
    const size_t mostDistinct = rows.size() / 4;
    for (size_t j = 0; j < width && rows.size() >= kRankedRows; ++j) {
        TZDBBaseDataType type = 0;
        bool oneType = true;
        for (size_t i = 0; i < rows.size() && oneType; ++i) {
            const KeyValue& v = values[i * width + j];
            if (!v.data) continue;
            if (type == 0) type = v.type;
            oneType = v.type == type;
        }
        if (!oneType || !IsStringBaseType(type)) continue;
        std::unordered_map<std::string_view, uint32_t> distinct;
        std::vector<uint32_t> of(rows.size(), 0); // 1 + the row's distinct value, 0 for NULL
        std::vector<const KeyValue*> found;
        for (size_t i = 0; i < rows.size() && found.size() <= mostDistinct; ++i) {
            const KeyValue& v = values[i * width + j];
            if (!v.data) continue;
            auto [at, added] = distinct.try_emplace(
                std::string_view(reinterpret_cast<const char*>(v.data), size_t(v.size)), uint32_t(found.size()));
            if (added) found.push_back(&v);
            of[i] = at->second + 1;
        }
        if (found.size() > mostDistinct) continue;
        const bool noCase = keys[j].noCase;
        auto compare = [&](const KeyValue* a, const KeyValue* b) {
            return CompareValuesSized(a->data, a->size, type, false, b->data, b->size, type, false, noCase, -1);
        };
        std::vector<uint32_t> byValue(found.size());
        for (uint32_t d = 0; d < byValue.size(); ++d)
            byValue[d] = d;
        std::sort(byValue.begin(), byValue.end(),
                  [&](uint32_t x, uint32_t y) { return compare(found[x], found[y]) == cmpLess; });
        std::vector<uint32_t> rankOf(found.size());
        uint32_t rank = 0;
        for (size_t d = 0; d < byValue.size(); ++d) {
            if (d == 0 || compare(found[byValue[d - 1]], found[byValue[d]]) != cmpEqual) ++rank;
            rankOf[byValue[d]] = rank;
        }
        if (ranks.empty()) ranks.assign(rows.size() * width, 0);
        for (size_t i = 0; i < rows.size(); ++i)
            ranks[i * width + j] = of[i] == 0 ? 0 : rankOf[of[i] - 1];
        ranked[j] = 1;
    }
    std::vector<uint32_t> order(rows.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        const KeyValue* a = &values[size_t(x) * width];
        const KeyValue* b = &values[size_t(y) * width];
        for (size_t j = 0; j < width; ++j) {
            if (ranked[j]) {
                const uint32_t ra = ranks[size_t(x) * width + j], rb = ranks[size_t(y) * width + j];
                if (ra == rb) continue;
                return (ra < rb) != keys[j].desc;
            }
            // As the values' own comparison: NULL first, equal to NULL.
            const uint8_t r = NullsFirstOrder(
                CompareValuesSized(a[j].data, a[j].size, a[j].type, a[j].data == nullptr, b[j].data,
                                   b[j].size, b[j].type, b[j].data == nullptr, keys[j].noCase, -1));
            if (r == cmpEqual) continue;
            return (r == cmpLess) != keys[j].desc;
        }
        return false;
    });
    std::vector<const std::byte*> sorted(rows.size());
    for (size_t i = 0; i < order.size(); ++i)
        sorted[i] = rows[order[i]];
    rows = std::move(sorted);
}

void TZDBAO::Materialize() {
    if (Materialized && answer_) return;
    markNeeded();
    TZDBRowStore local;
    TZDBRowStore& store = keep_ || hold_ ? keptStore_ : local;
    store.Rewind();
    // Equal rows are dropped as they come (the first of them stays).
    store.KeepDistinct(Distinct != 0, DistinctFieldNos);
    CollectRows(store);
    // The inputs' rows are copied; what they held in memory goes now, before the result grows.
    if (!keep_)
        for (TZDBAO* input : {left_.get(), right_.get()})
            if (input) input->releaseHeldRows();
    keptColumns_ = std::move(needed_);
    needed_.clear();
    std::vector<const std::byte*> rows = store.TakeRows();
    store.KeepDistinct(false);
    sortRows(rows);
    if (FirstRow > 1 || RowLimit >= 0) {
        size_t skip = FirstRow > 1 ? size_t(std::min<int64_t>(FirstRow - 1, int64_t(rows.size()))) : 0;
        rows.erase(rows.begin(), rows.begin() + ptrdiff_t(skip));
        if (RowLimit >= 0 && int64_t(rows.size()) > RowLimit) rows.resize(size_t(RowLimit));
    }
    std::vector<int32_t> columns = OutputFields();
    for (int32_t n : columns)
        if (Fields[size_t(n)].Hidden)
            raise(10312, kHiddenField, {TableName, Fields[size_t(n)].Name, Fields[size_t(n)].DisplayName, n});
    if (keep_ || hold_) {
        // The rows stay in the store; a kept plan keeps its inputs, conditions and row limit
        // for the next run, a held one is done with them as with a result table.
        keptRows_ = std::move(rows);
        keptAt_ = 0;
        rowsKept_ = true;
        if (!keep_) appliedToRows();
        return;
    }
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (Fields[size_t(i)].Required && std::find(columns.begin(), columns.end(), i) == columns.end())
            columns.push_back(i);
    // Rows whose values nobody reads (COUNT(*) over a join) still need a column to be stored.
    for (int32_t i = 0; columns.empty() && i < FieldCount(); ++i)
        if (Supplied(i)) columns.push_back(i);
    createResultTable(columns);
    fillResultTable(rows, columns);
    switchToResultTable(columns);
}

void TZDBAO::createResultTable(const std::vector<int32_t>& columns) {
    dropResultTable();
    resultTable_ = std::make_unique<TZDBTable>();
    TZDBTable& t = *resultTable_;
    t.SetSessionName(SessionName);
    if (!IntoTableName.empty()) {
        t.SetDatabaseName(IntoDatabaseName);
        t.SetInMemory(IntoInMemory != 0);
        t.SetTableName(IntoTableName);
        if (!(RequestLive && IntoImmediate) && t.Exists()) t.DeleteTable();
    } else {
        t.SetTemporary(true);
        t.SetInMemory(false);
        do {
            t.SetTableName(OperatorUniqueName("TEMPORARY_TABLE_"));
        } while (t.Exists());
    }
    std::vector<std::string> taken;
    for (int32_t n : columns) {
        const TZDBAOField& f = Fields[size_t(n)];
        std::string name = f.Name.empty() ? ExpressionName() : f.Name;
        std::string candidate = name;
        for (int k = 1; listed(taken, candidate); ++k)
            candidate = name + "_" + std::to_string(k);
        taken.push_back(plat::UpperCase(candidate));
        TZDBDataType type = storedType(f.DataType);
        plat::TFieldType ft = DataTypeToFrameworkType(type);
        int32_t size = 0;
        if (IsStringDataType(type) || IsBytesDataType(type)) size = f.Size > 0 ? f.Size : 255;
        t.FieldDefs().Add(candidate, ft, size, false);
    }
    t.CreateTable();
    t.Open();
}

void TZDBAO::fillResultTable(const std::vector<const std::byte*>& rows, const std::vector<int32_t>& columns) {
    TZDBTable& t = *resultTable_;
    TZDBAORow row;
    std::vector<const TZDBVariant*> values(columns.size());
    for (const std::byte* packed : rows) {
        TZDBRowStore::Unpack(packed, row);
        for (size_t c = 0; c < columns.size(); ++c)
            values[c] = &row[size_t(columns[c])];
        if (t.AppendValues(values)) continue;
        t.Append();
        try {
            for (size_t c = 0; c < columns.size(); ++c)
                writeTableField(t.Fields(int(c)), row[size_t(columns[c])]);
            t.Post();
        } catch (...) {
            t.Cancel();
            throw;
        }
    }
}

void TZDBAO::appliedToRows() {
    // Conditions and order are applied; they referred to the inputs.
    Filter.reset();
    OrderByFields.clear();
    OrderByDirections.clear();
    OrderByCases.clear();
    RowLimit = -1;
    FirstRow = -1;
}

void TZDBAO::switchToResultTable(const std::vector<int32_t>& columns) {
    for (int32_t i = 0; i < FieldCount(); ++i) {
        std::vector<std::string> names;
        collectQualifiers(i, names);
        Fields[size_t(i)].Qualifiers = std::move(names);
    }
    for (TZDBAOField& f : Fields) {
        f.SourceOperator = nullptr;
        f.SourceTable = nullptr;
        f.SourceFieldNo = -1;
        f.Expression.reset();
        f.OwnsExpression = 0;
        f.IsAggregate = 0;
    }
    for (size_t c = 0; c < columns.size(); ++c) {
        TZDBAOField& f = Fields[size_t(columns[c])];
        f.SourceTable = resultTable_.get();
        f.SourceFieldNo = int32_t(c);
    }
    appliedToRows();
    Materialized = 1;
    answer_ = resultTable_.get();
    answer_->First();
    left_.reset();
    right_.reset();
}

// --- TZDBAOTable -------------------------------------------------------------------------------

TZDBAOTable::TZDBAOTable(const std::string& tableName, const std::string& password, bool inMemory,
                         bool disableTempFiles, const std::string& sessionName,
                         const std::string& externalFileName, const std::string& databaseName,
                         const std::string& alias)
    : TZDBAO(nullptr, nullptr) {
    TableName = tableName;
    TableAlias = alias;
    IsTableNode = 1;
    DisableTempFiles = disableTempFiles ? 1 : 0;
    SessionName = sessionName;
    table_ = std::make_unique<TZDBTable>();
    table_->SetSessionName(sessionName);
    if (!externalFileName.empty()) {
        externalDatabase_ = std::make_unique<TZDBDatabase>();
        externalDatabase_->SetDatabaseName(OperatorUniqueName("ExternalDb"));
        externalDatabase_->SetSessionName(sessionName);
        externalDatabase_->SetDatabaseFileName(externalFileName);
        externalDatabase_->Password = password;
        externalDatabase_->DisableTempFiles = disableTempFiles;
        externalDatabase_->Connect();
        table_->SetDatabaseName(externalDatabase_->DatabaseName());
    } else
        table_->SetDatabaseName(databaseName);
    table_->SetInMemory(inMemory);
    table_->SetTableName(tableName);
    // Nothing is read before the plan holds its read locks.
    table_->OpenUnread();
    for (int i = 0; i < table_->FieldCount(); ++i) {
        plat::TField& tf = table_->Fields(i);
        TZDBAOField f;
        f.Name = tf.FieldName();
        f.DataType = FrameworkTypeToDataType(tf.DataType());
        f.Size = tf.Size();
        f.SourceTable = table_.get();
        f.SourceFieldNo = i;
        f.Hidden = 1;
        Fields.push_back(std::move(f));
    }
    answer_ = table_.get();
}

TZDBAOTable::~TZDBAOTable() {
    if (TablesLocked) {
        try {
            UnlockTables();
        } catch (...) {
        }
        TablesLocked = 0;
    }
}

void TZDBAOTable::Run(bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource*) {
    if (ran_) return;
    ran_ = true;
    RequestLive = requestLive ? 1 : 0;
    if ((Filter && !Filter->IsEmptyCondition()) || Distinct || !OrderByFields.empty() || RowLimit >= 0 ||
        FirstRow > 1) {
        BindFilter(outerA);
        RowsCut = RowLimit >= 0 || FirstRow > 1;
        RowsReordered = Distinct || !OrderByFields.empty();
        // The rows are read from the table itself; the result goes to a temporary table.
        Materialized = 0;
        Materialize();
    }
}

namespace {

// The parts of a condition joined by AND.
void conjuncts(TZDBExprNode* node, std::vector<TZDBExprNode*>& out) {
    if (node->Operator == opAnd && !node->Children.empty() && dynamic_cast<TZDBExprNodeBoolean*>(node)) {
        for (const auto& c : node->Children)
            conjuncts(c.get(), out);
        return;
    }
    out.push_back(node);
}

// A value that reads no field of leaf: constants and fields named under another table's name,
// joined by arithmetic (evaluated once for a run instead of once for each row).
bool readsOtherTables(const TZDBExprNode* node, const TZDBAO& leaf) {
    if (dynamic_cast<const TZDBExprNodeConst*>(node)) return true;
    if (auto* f = dynamic_cast<const TZDBExprNodeField*>(node))
        return !f->TableName.empty() && !leaf.NamedBy(plat::UpperCase(f->TableName));
    if (!dynamic_cast<const TZDBExprNodeArithmetic*>(node)) return false;
    for (const auto& c : node->Children)
        if (!readsOtherTables(c.get(), leaf)) return false;
    return true;
}

// After binding: the fields of such a value read the enclosing rows.
bool readsOuterRows(const TZDBExprNode* node) {
    if (auto* f = dynamic_cast<const TZDBExprNodeField*>(node)) return f->OuterReference != 0;
    for (const auto& c : node->Children)
        if (!readsOuterRows(c.get())) return false;
    return true;
}

} // namespace

bool TZDBAOTable::SeekByKey() {
    seekCondition_ = nullptr;
    if (!(KeptForRerun() || HeldForParent()) || !Filter || !Filter->Root || Filter->PartialCompare ||
        Distinct || !OrderByFields.empty() || RowLimit >= 0 || FirstRow > 1)
        return false;
    std::vector<TZDBExprNode*> parts;
    conjuncts(Filter->Root.get(), parts);
    for (TZDBExprNode* part : parts) {
        auto* cmp = dynamic_cast<TZDBExprNodeComparison*>(part);
        if (!cmp || cmp->Operator != opEqual || cmp->Quantifier != 0 || cmp->Partial ||
            cmp->Children.size() != 2)
            continue;
        for (size_t side = 0; side < 2; ++side) {
            auto* key = dynamic_cast<TZDBExprNodeField*>(cmp->Children[side].get());
            TZDBExprNode* value = cmp->Children[1 - side].get();
            if (!key || !(key->TableName.empty() || NamedBy(plat::UpperCase(key->TableName)))) continue;
            if (!readsOtherTables(value, *this)) continue;
            const int32_t n = LookupField(key->TableName, key->FieldName, false);
            if (n < 0) continue;
            const TZDBAOField& f = Fields[size_t(n)];
            const TZDBBaseDataType base = DataTypeToBaseType(f.DataType);
            if (f.SourceTable != table_.get() || (base != bdtInt32 && base != bdtInt64)) continue;
            const std::string name = table_->Fields(f.SourceFieldNo).FieldName();
            const plat::TIndexDef* index = table_->IndexDefs().GetIndexForFields(name);
            if (!index) continue;
            seekCondition_ = cmp;
            seekFields_ = name;
            seekUnique_ = (index->Options & (plat::ixPrimary | plat::ixUnique)) != 0 &&
                          plat::UpperCase(index->Fields) == plat::UpperCase(name);
            return true;
        }
    }
    return false;
}

bool TZDBAOTable::collectByKey(TZDBRowStore& rows) {
    TZDBExprNodeField* key = nullptr;
    TZDBExprNode* value = nullptr;
    for (size_t side = 0; side < 2 && !key; ++side) {
        auto* f = dynamic_cast<TZDBExprNodeField*>(seekCondition_->Children[side].get());
        if (f && f->Source == this && !f->OuterReference) {
            key = f;
            value = seekCondition_->Children[1 - side].get();
        }
    }
    if (!key || key->Info.FieldNo < 0 || key->Info.FieldNo >= FieldCount()) return false;
    if (!readsOuterRows(value)) return false;
    const TZDBAOField& f = Fields[size_t(key->Info.FieldNo)];
    if (f.SourceTable != table_.get()) return false;
    const TZDBVariant& v = value->GetValue();
    // Compared as columns are, NULL equals nothing: no row passes.
    if (v.IsNull() && seekCondition_->RawNulls) return true;
    if (v.IsNull() || !IsIntegerBaseType(v.DataType())) return false;
    const int64_t want = v.GetAsLargeInt();
    // No stored value of a 32-bit field equals a number outside its range.
    if (DataTypeToBaseType(f.DataType) == bdtInt32 && (want < INT32_MIN || want > INT32_MAX)) return true;
    if (!seekIndexSet_) {
        table_->SetIndexFieldNames(seekFields_);
        seekIndexSet_ = true;
    }
    if (seekUnique_ && readByKey(want, key->Info.FieldNo, rows)) return true;
    if (!table_->FindKey({plat::Variant(want)})) return true;
    TZDBAORow row;
    TZDBVariant found;
    for (; !table_->Eof(); table_->Next()) {
        readTableField(*table_, f.SourceFieldNo, found);
        if (found.IsNull() || found.GetAsLargeInt() != want) break;
        ReadRow(row);
        if (RowPasses(row)) rows.push_back(row);
        if (seekUnique_) break; // the only record with the key
    }
    return true;
}

// The key and the record in buffers of the cursor's layout (no BLOB values, which live
// outside the record), and where each field of the leaf lies in the record (-1: not read from it).
struct TZDBAOTable::KeyedRead {
    TZDBLocalCursor* cursor;
    std::vector<std::byte> key, record;
    int32_t keyTableNo = -1;
    std::vector<int32_t> tableNos;
    explicit KeyedRead(TZDBLocalCursor& c)
        : cursor(&c), key(size_t(std::max(c.RecordBufferSize, 1))), record(key.size()) {
        c.InitRecordBuffer(key.data());
        c.InitRecordBuffer(record.data());
    }
};

std::unique_ptr<TZDBAOTable::KeyedRead> TZDBAOTable::startKeyedRead(int32_t keyField) {
    TZDBTable& t = *table_;
    TZDBLocalCursor* cursor = t.Handle();
    if (!cursor || !t.Active() || t.State() != plat::DataSetState::Browse || t.Filtered()) return nullptr;
    // BLOB values live outside the record: those tables keep the data set's reads.
    for (int32_t i = 0; i < cursor->TableFieldDefs.GetCount(); ++i)
        if (cursor->TableFieldDefs.GetFieldDef(i).IsBlob()) return nullptr;
    const TZDBAOField& keyDef = Fields[size_t(keyField)];
    const int32_t keyTableNo = keyDef.SourceTable == &t ? t.DirectTableFieldNo(keyDef.SourceFieldNo) : -1;
    if (keyTableNo < 0) return nullptr;
    auto keyed = std::make_unique<KeyedRead>(*cursor);
    keyed->keyTableNo = keyTableNo;
    keyed->tableNos.assign(Fields.size(), -1);
    for (size_t i = 0; i < Fields.size(); ++i) {
        const TZDBAOField& f = Fields[i];
        if (!f.Expression && !f.SourceOperator && f.SourceTable == &t)
            keyed->tableNos[i] = t.DirectTableFieldNo(f.SourceFieldNo);
        // A column the record does not give as it is (a date, a calculated field): every row
        // would be read twice.
        if (keyed->tableNos[i] < 0 && Needed(int32_t(i)) && Supplied(int32_t(i))) return nullptr;
    }
    return keyed;
}

bool TZDBAOTable::readByKey(int64_t want, int32_t keyField, TZDBRowStore& rows) {
    if (!keyedTried_ || (keyed_ && keyed_->cursor != table_->Handle())) {
        keyedTried_ = true;
        keyed_ = startKeyedRead(keyField);
    }
    if (!keyed_) return false;
    KeyedRead& k = *keyed_;
    TZDBVariant key;
    key.SetAsLargeInt(want);
    k.cursor->SetFieldValue(key, k.keyTableNo, true, k.key.data());
    const int found = k.cursor->ReadByKey(k.key.data(), 1, k.record.data());
    if (found < 0) {
        keyed_.reset(); // the cursor's own conditions choose its records: the data set reads
        return false;
    }
    if (found == 0) return true;
    TZDBAORow& row = keyedRow_;
    row.resize(Fields.size());
    for (size_t i = 0; i < Fields.size(); ++i) {
        if (!Needed(int32_t(i)) || !Supplied(int32_t(i))) continue;
        const int32_t tableNo = k.tableNos[i];
        // A text filling its whole field: the data set reads the row.
        if (tableNo < 0 || !table_->ReadRecordValue(k.record.data(), tableNo, row[i])) return false;
        if (!row[i].IsReference()) continue;
        TZDBVariant own;
        own.Assign(row[i], true);
        row[i] = std::move(own);
    }
    if (RowPasses(row)) rows.push_back(row);
    return true;
}

std::unique_ptr<TZDBAO::DirectScan> TZDBAOTable::startDirectScan() {
    TZDBTable& t = *table_;
    if ((Materialized && answer_ != &t) || !t.Active() || !t.Handle() || t.State() != plat::DataSetState::Browse ||
        t.Filtered())
        return nullptr;
    std::vector<int32_t> tableNos(size_t(t.FieldCount()));
    for (int32_t n = 0; n < t.FieldCount(); ++n)
        if ((tableNos[size_t(n)] = t.DirectTableFieldNo(n)) < 0) return nullptr;
    return std::make_unique<DirectScan>(t, std::move(tableNos));
}

void TZDBAOTable::CollectRows(TZDBRowStore& rows) {
    RowBookmarks.clear();
    if (seekCondition_ && !RequestLive && collectByKey(rows)) return;
    if (!RequestLive) return TZDBAO::CollectRows(rows);
    TZDBAORow row;
    for (First(); !Eof(); Next()) {
        ReadRow(row);
        if (!RowPasses(row)) continue;
        rows.push_back(row);
        if (std::optional<plat::Bookmark> b = table_->GetBookmark()) RowBookmarks.push_back(*b);
    }
}

void TZDBAOTable::SetSelectList(TZDBFields& items, bool distinct) {
    for (const TZDBFieldItem& item : items.Items) {
        if (item.TableName.empty()) continue;
        if (!NamedBy(plat::UpperCase(item.TableName)))
            raise(30327, "Invalid table name in reference. Table name = %s, table alias = %s, tname = %s",
                  {TableName, TableAlias, item.TableName});
    }
    TZDBAO::SetSelectList(items, distinct);
}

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
                int32_t count = FindFields(item.FieldName, item.TableName, false, false, &keys, true);
                if (count != 1)
                    raise(code,
                          "Invalid field for join operation. Table name = '%s', FieldName = '%s', i = %d, "
                          "FieldExists = %d",
                          {item.TableName, item.FieldName, i, count});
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
    const bool sameText = (isAnsiKeyText(type) && isAnsiKeyText(from)) || (isWideKeyText(type) && isWideKeyText(from));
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

void TZDBJoinKeyTable::Start(size_t fixedWidth) {
    Clear();
    width_ = fixedWidth;
    slots_.assign(16, Slot{});
    shift_ = 60;
}

void TZDBJoinKeyTable::Clear() {
    width_ = 0;
    keys_ = 0;
    std::vector<Slot>().swap(slots_);
    std::string().swap(bytes_);
    std::vector<uint64_t>().swap(ends_);
    std::vector<uint32_t>().swap(runs_);
    std::vector<uint32_t>().swap(rowKey_);
    std::vector<uint32_t>().swap(positions_);
}

uint32_t TZDBJoinKeyTable::tagOf(std::string_view key) const {
    if (!keysInSlots()) {
        const uint64_t h = std::hash<std::string_view>{}(key);
        return uint32_t(h ^ (h >> 32));
    }
    uint32_t v = 0;
    std::memcpy(&v, key.data(), width_);
    return v;
}

std::string_view TZDBJoinKeyTable::keyAt(uint32_t k) const {
    if (width_) return std::string_view(bytes_.data() + size_t(k) * width_, width_);
    const size_t begin = k == 0 ? 0 : size_t(ends_[k - 1]);
    return std::string_view(bytes_.data() + begin, size_t(ends_[k]) - begin);
}

size_t TZDBJoinKeyTable::locate(std::string_view key, uint32_t tag) const {
    const size_t mask = slots_.size() - 1;
    size_t at = home(tag);
    for (; slots_[at].Id; at = (at + 1) & mask)
        if (slots_[at].Tag == tag && (keysInSlots() || keyAt(slots_[at].Id - 1) == key)) break;
    return at;
}

void TZDBJoinKeyTable::grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (!slot.Id) continue;
        size_t at = home(slot.Tag);
        while (slots_[at].Id)
            at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

void TZDBJoinKeyTable::AddNone() {
    rowKey_.push_back(UINT32_MAX);
}

void TZDBJoinKeyTable::Add(std::string_view key) {
    const uint32_t tag = tagOf(key);
    Slot& slot = slots_[locate(key, tag)];
    if (!slot.Id) {
        slot.Tag = tag;
        slot.Id = uint32_t(++keys_);
        runs_.push_back(0);
        if (!keysInSlots()) {
            bytes_.append(key);
            if (!width_) ends_.push_back(bytes_.size());
        }
    }
    const uint32_t k = slot.Id - 1;
    ++runs_[k];
    rowKey_.push_back(k);
    if (keys_ * 2 > slots_.size()) grow();
}

void TZDBJoinKeyTable::Finish() {
    // Each key's run starts where the runs of the keys before it end; the rows are laid into
    // their runs in row order.
    uint32_t start = 0;
    for (uint32_t& r : runs_) {
        const uint32_t count = r;
        r = start;
        start += count;
    }
    runs_.push_back(start);
    positions_.resize(start);
    for (size_t i = 0; i < rowKey_.size(); ++i)
        if (rowKey_[i] != UINT32_MAX) positions_[runs_[rowKey_[i]]++] = uint32_t(i);
    // Each start moved to its run's end, which is where the next run starts.
    for (size_t k = keys_; k > 0; --k)
        runs_[k] = runs_[k - 1];
    runs_[0] = 0;
    std::vector<uint32_t>().swap(rowKey_);
}

std::pair<const uint32_t*, const uint32_t*> TZDBJoinKeyTable::Find(std::string_view key) const {
    if (slots_.empty()) return {nullptr, nullptr};
    const Slot& slot = slots_[locate(key, tagOf(key))];
    if (!slot.Id) return {nullptr, nullptr};
    return {positions_.data() + runs_[slot.Id - 1], positions_.data() + runs_[slot.Id]};
}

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

// --- TZDBAOUnion -------------------------------------------------------------------------------

TZDBAOUnion::TZDBAOUnion(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right, uint8_t unionKind,
                         IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB, bool corresponding,
                         bool distinct, const TZDBFields* correspondingFields)
    : TZDBAO(std::move(left), std::move(right)), UnionKind(unionKind), UnionDistinct(distinct ? 1 : 0) {
    if (!left_ || !right_) raise(10513, "Nil pointer occured", {});
    if (UnionKind > ukExcept) raise(10336, "Invalid union type = %d", {int(UnionKind)});
    Materialized = 0;
    std::vector<int32_t> lcols = left_->OutputFields(), rcols = right_->OutputFields();
    auto findIn = [](TZDBAO& input, const std::vector<int32_t>& cols, const std::string& name) {
        std::string upper = plat::UpperCase(name);
        for (int32_t c : cols) {
            const TZDBAOField& f = input.Fields[size_t(c)];
            if (plat::UpperCase(f.DisplayName.empty() ? f.Name : f.DisplayName) == upper) return c;
        }
        return int32_t(-1);
    };
    auto outName = [](TZDBAO& input, int32_t c) {
        const TZDBAOField& f = input.Fields[size_t(c)];
        return f.DisplayName.empty() ? f.Name : f.DisplayName;
    };
    std::vector<std::pair<int32_t, int32_t>> pairs;
    if (correspondingFields) {
        if (correspondingFields->Count() == 0)
            raise(10337, "Empty field list, item count = %d", {correspondingFields->Count()});
        for (const TZDBFieldItem& item : correspondingFields->Items) {
            int32_t l = findIn(*left_, lcols, item.FieldName), r = findIn(*right_, rcols, item.FieldName);
            if (l >= 0 && r >= 0) pairs.emplace_back(l, r);
        }
    } else if (corresponding) {
        for (int32_t l : lcols) {
            int32_t r = findIn(*right_, rcols, outName(*left_, l));
            if (r >= 0) pairs.emplace_back(l, r);
        }
    } else {
        // Rows of different widths cannot be combined.
        if (lcols.size() != rcols.size())
            raise(10338, "Error - different lists length. L1 = %d, L2 = %d",
                  {int(lcols.size()), int(rcols.size())});
        for (size_t i = 0; i < lcols.size(); ++i)
            pairs.emplace_back(lcols[i], rcols[i]);
    }
    bool compares = UnionKind != ukUnion || UnionDistinct;
    for (const auto& [l, r] : pairs) {
        const TZDBAOField& lf = left_->Fields[size_t(l)];
        const TZDBAOField& rf = right_->Fields[size_t(r)];
        if (compares && (!IsComparableDataType(lf.DataType) || !IsComparableDataType(rf.DataType))) continue;
        LeftColumns.push_back(l);
        RightColumns.push_back(r);
        TZDBAOField& f = AddFieldFrom(*left_, l, false);
        f.Name = outName(*left_, l);
        f.DisplayName = f.Name;
        f.Size = std::max(lf.Size, rf.Size);
        // Integers of two widths take the type that holds both, so that no right value wraps.
        const TZDBBaseDataType lb = DataTypeToBaseType(lf.DataType), rb = DataTypeToBaseType(rf.DataType);
        if (lb != rb && IsIntegerBaseType(lb) && IsIntegerBaseType(rb))
            f.DataType = GetResultAdvDataType(storedType(lf.DataType), storedType(rf.DataType), false);
        left_->Require(l);
        right_->Require(r);
    }
    if (LeftColumns.size() != RightColumns.size())
        raise(10338, "Error - different lists length. L1 = %d, L2 = %d",
              {int(LeftColumns.size()), int(RightColumns.size())});
    if (LeftColumns.empty()) raise(10339, "Empty field list, item count = %d", {0});
    // The columns keep the titles the left input shows, not the names its own inputs gave them.
    AssignUniqueNames([this](int32_t i) { return Fields[size_t(i)].Name; });
    for (TZDBAOField& f : Fields)
        f.DisplayName = f.Name;
}

void TZDBAOUnion::CollectRows(TZDBRowStore& rows) {
    // Each input's rows over the paired columns, read in the input's own order.
    auto read = [](TZDBAO& input, const std::vector<int32_t>& cols) {
        std::vector<TZDBAORow> out;
        for (input.First(); !input.Eof(); input.Next()) {
            TZDBAORow row(cols.size());
            for (size_t c = 0; c < cols.size(); ++c) {
                TZDBVariant v;
                input.GetFieldValue(v, cols[c], true);
                row[c].Assign(v, true);
            }
            out.push_back(std::move(row));
        }
        return out;
    };
    std::vector<TZDBAORow> l = read(*left_, LeftColumns), r = read(*right_, RightColumns);
    std::vector<int32_t> all(LeftColumns.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = int32_t(i);
    RowLess less{&all};
    // How many times each right row value occurs (bags), consumed as left rows are matched.
    std::vector<const TZDBAORow*> rsorted;
    for (const TZDBAORow& row : r)
        rsorted.push_back(&row);
    auto ptrLess = [&](const TZDBAORow* a, const TZDBAORow* b) { return less(*a, *b); };
    std::stable_sort(rsorted.begin(), rsorted.end(), ptrLess);
    std::vector<int64_t> remaining;
    std::vector<const TZDBAORow*> keys;
    for (const TZDBAORow* row : rsorted) {
        if (keys.empty() || less(*keys.back(), *row))
            keys.push_back(row), remaining.push_back(1);
        else
            ++remaining.back();
    }
    auto rightIndex = [&](const TZDBAORow& row) -> int64_t {
        auto it = std::lower_bound(keys.begin(), keys.end(), &row, ptrLess);
        if (it == keys.end() || less(row, **it)) return -1;
        return it - keys.begin();
    };
    std::set<const TZDBAORow*, decltype(ptrLess)> emitted(ptrLess);
    std::vector<const TZDBAORow*> out;
    auto emitDistinct = [&](const TZDBAORow& row) {
        if (emitted.insert(&row).second) out.push_back(&row);
    };
    switch (UnionKind) {
    case ukUnion:
        for (const TZDBAORow& row : l)
            UnionDistinct ? emitDistinct(row) : out.push_back(&row);
        for (const TZDBAORow& row : r)
            UnionDistinct ? emitDistinct(row) : out.push_back(&row);
        break;
    case ukIntersect:
        for (const TZDBAORow& row : l) {
            int64_t i = rightIndex(row);
            if (i < 0) continue;
            if (UnionDistinct)
                emitDistinct(row);
            else if (remaining[size_t(i)] > 0) {
                --remaining[size_t(i)];
                out.push_back(&row);
            }
        }
        break;
    default:
        for (const TZDBAORow& row : l) {
            int64_t i = rightIndex(row);
            if (UnionDistinct) {
                if (i < 0) emitDistinct(row);
            } else if (i >= 0 && remaining[size_t(i)] > 0)
                --remaining[size_t(i)];
            else
                out.push_back(&row);
        }
        break;
    }
    // Every operation but UNION ALL merges its inputs in key order (the paired columns, NULL
    // first): that is the order of its rows.
    if (UnionKind != ukUnion || UnionDistinct) std::stable_sort(out.begin(), out.end(), ptrLess);
    for (const TZDBAORow* row : out) {
        if (RowPasses(*row)) rows.push_back(*row);
    }
}

// --- TZDBAOTableExpr ---------------------------------------------------------------------------

TZDBAOTableExpr::TZDBAOTableExpr(std::unique_ptr<TZDBAO> input) : TZDBAO(std::move(input), nullptr) {
    if (!left_) raise(10513, "Nil pointer occured", {});
    Materialized = 0;
    left_->ReadOnceByParent();
    TableName = left_->TableName;
    TableAlias = left_->TableAlias;
    TZDBAO& in = *left_;
    if (in.SelectListSet) {
        for (int32_t n : in.Projection) {
            if (in.Fields[size_t(n)].Hidden) continue;
            TZDBAOField& f = AddFieldFrom(in, n, false);
            if (!in.Fields[size_t(n)].DisplayName.empty()) f.Name = in.Fields[size_t(n)].DisplayName;
        }
    } else {
        for (int32_t n = 0; n < in.FieldCount(); ++n)
            AddFieldFrom(in, n, true);
    }
}

void TZDBAOTableExpr::takeLeafOrder() {
    auto* leaf = dynamic_cast<TZDBAOTable*>(left_.get());
    if (!leaf || leaf->OrderByFields.empty() || !OrderByFields.empty() || Distinct || leaf->Distinct ||
        RowLimit >= 0 || FirstRow > 1 || leaf->RowLimit >= 0 || leaf->FirstRow > 1)
        return;
    std::vector<std::string> names;
    for (const std::string& name : leaf->OrderByFields) {
        const size_t dot = name.rfind('.');
        const int32_t m = dot == std::string::npos
                              ? leaf->LookupField("", name, false)
                              : leaf->LookupField(name.substr(0, dot), name.substr(dot + 1), false);
        if (m < 0) return; // the leaf reports it
        int32_t n = -1;
        for (int32_t i = 0; i < FieldCount() && n < 0; ++i)
            if (!Fields[size_t(i)].Expression && Fields[size_t(i)].SourceOperator == leaf &&
                Fields[size_t(i)].SourceFieldNo == m)
                n = i;
        if (n < 0) {
            AddFieldFrom(*leaf, m, true);
            leaf->Require(m);
            n = FieldCount() - 1;
        }
        names.push_back(FieldReference(n));
    }
    OrderByFields = std::move(names);
    OrderByDirections = std::move(leaf->OrderByDirections);
    OrderByCases = std::move(leaf->OrderByCases);
    leaf->OrderByFields.clear();
    leaf->OrderByDirections.clear();
    leaf->OrderByCases.clear();
}

void TZDBAOTableExpr::Run(bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) {
    if (ran_) return;
    // A leaf read in place gives its rows in table order and the sort is done here: the rows
    // are then held once, not by the leaf and again here.
    takeLeafOrder();
    // A sort column that is not among this operator's columns is taken from the input, hidden,
    // so that it orders the rows without reaching the output.
    for (const std::string& name : OrderByFields) {
        int32_t n = -1;
        if (FindFieldByName(name, n)) continue;
        size_t dot = name.rfind('.');
        int32_t m = dot == std::string::npos
                        ? left_->LookupField("", name, false)
                        : left_->LookupField(name.substr(0, dot), name.substr(dot + 1), false);
        if (m < 0) continue;
        TZDBAOField& f = AddFieldFrom(*left_, m, true);
        f.Name = name;
        left_->Require(m);
    }
    TZDBAO::Run(requestLive, outerA, outerB);
}

// --- TZDBAOGroupBy -----------------------------------------------------------------------------

TZDBAOGroupBy::TZDBAOGroupBy(std::unique_ptr<TZDBAO> input, const TZDBFields* selectItems,
                             const TZDBFields* groupItems)
    : TZDBAO(std::move(input), nullptr) {
    if (!left_) raise(10513, "Nil pointer occured", {});
    NeedsSecondCursor = 1;
    Materialized = 0;
    left_->ReadOnceByParent();
    for (int32_t n = 0; n < left_->FieldCount(); ++n)
        AddFieldFrom(*left_, n, true);
    NoGroupList = (!groupItems || groupItems->Count() == 0) ? 1 : 0;
    std::vector<std::string> names;
    int32_t i = 0;
    static const std::vector<TZDBFieldItem> kNoItems;
    for (const TZDBFieldItem& item : groupItems ? groupItems->Items : kNoItems) {
        int32_t count = FindFields(item.FieldName, item.TableName, false, false, &GroupFields, true);
        if (count == 0 && selectItems) {
            // A select alias of a plain field stands for that field.
            for (const TZDBFieldItem& s : selectItems->Items) {
                if (s.Alias.empty() || plat::UpperCase(s.Alias) != plat::UpperCase(item.FieldName)) continue;
                if (s.IsExpression && s.Expression && !s.Expression->IsField()) break;
                std::string fieldName = s.FieldName, tableName = s.TableName;
                if (s.IsExpression && s.Expression) s.Expression->GetFieldName(fieldName, tableName);
                count = FindFields(fieldName, tableName, false, false, &GroupFields, true);
                break;
            }
        }
        if (count == 0)
            raise(20245,
                  "Invalid field for GROUP BY. Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d",
                  {item.TableName, item.FieldName, i, count});
        names.push_back(Fields[size_t(GroupFields.back())].Name);
        ++i;
    }
    GroupFieldNames = joinNames(names);
    if (!NoGroupList) left_->SetOrderBy(GroupFieldNames);
}

void TZDBAOGroupBy::SetSelectList(TZDBFields& items, bool distinct) {
    if (items.Count() == 0) {
        TZDBAO::SetSelectList(items, distinct);
        return;
    }
    // Plain items first, against the group fields.
    std::vector<std::string> groupNames;
    for (int32_t g : GroupFields)
        groupNames.push_back(Fields[size_t(g)].Name);
    std::string groupList = joinNames(groupNames);
    for (const TZDBFieldItem& item : items.Items) {
        if (item.IsExpression || item.IsAll) continue;
        int32_t n = LookupField(item.TableName, item.FieldName, false);
        if (n < 0) raise(10341, "Cannot find field %s in table %s", {item.FieldName, item.TableName});
        if (std::find(GroupFields.begin(), GroupFields.end(), n) == GroupFields.end())
            raise(
                10342,
                "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', FieldNo = %d, "
                "Found field name = '%s'",
                {item.TableName, item.FieldName, n, Fields[size_t(n)].Name});
    }
    TZDBAO::SetSelectList(items, false);
    for (const TZDBAOField& f : Fields) {
        if (!f.Expression || f.Hidden) continue;
        if (!f.Expression->UsesOnlyFields(groupList))
            raise(20269,
                  "Expression (Name=\"%s\", DisplayName=\"%s\") cannot be used with GROUP BY. Possibly "
                  "expression "
                  "is not aggregate, but it uses fields not included into group fields",
                  {f.Name, f.DisplayName});
    }
    if (distinct) {
        std::vector<std::string> names;
        for (int32_t n : Projection)
            names.push_back(Fields[size_t(n)].Name);
        SetDistinct(joinNames(names));
    }
}

std::vector<TZDBExprNodeAggregated*> TZDBAOGroupBy::countsOnlyOverLeaf() {
    std::vector<TZDBExprNodeAggregated*> counts;
    auto* leaf = dynamic_cast<TZDBAOTable*>(left_.get());
    if (!NoGroupList || !leaf || leaf->ResultTable() || (leaf->Filter && !leaf->Filter->IsEmptyCondition()))
        return counts;
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!Fields[size_t(i)].Expression && Needed(i)) return counts;
    bool others = false;
    std::function<void(TZDBExprNode*)> walk = [&](TZDBExprNode* node) {
        if (!node || others) return;
        if (node->AsSubquery() || dynamic_cast<TZDBExprNodeField*>(node)) {
            others = true;
            return;
        }
        if (auto* agg = dynamic_cast<TZDBExprNodeAggregated*>(node)) {
            if (agg->Operator == opAggCountAll && !agg->Distinct)
                counts.push_back(agg);
            else
                others = true;
            return;
        }
        for (const auto& child : node->Children)
            walk(child.get());
    };
    if (Filter) walk(Filter->Root.get());
    for (TZDBAOField& f : Fields)
        if (f.Expression) walk(f.Expression->Root.get());
    if (others) counts.clear();
    return counts;
}

void TZDBAOGroupBy::resetAggregates() {
    if (Filter) Filter->ResetAggregate();
    for (TZDBAOField& f : Fields)
        if (f.Expression) f.Expression->ResetAggregate();
}

void TZDBAOGroupBy::accumulate() {
    if (Filter) Filter->Accumulate();
    for (TZDBAOField& f : Fields)
        if (f.Expression) f.Expression->Accumulate();
}

void TZDBAOGroupBy::emitGroup(const TZDBAORow& last, TZDBRowStore& rows) {
    snapshot_ = &last;
    TZDBAORow row;
    try {
        row = ReadRow();
    } catch (...) {
        snapshot_ = nullptr;
        throw;
    }
    snapshot_ = nullptr;
    if (RowPasses(row)) rows.push_back(row);
}

namespace {

// Marks the fields of source that the tree reads, apart (inside) or not (outside) under an
// aggregate; false when it holds a subquery (whose reads are not seen here).
bool markFieldReads(const TZDBExprNode* node, const IZDBExprFieldSource* source, bool underAggregate,
                    std::vector<uint8_t>& inside, std::vector<uint8_t>& outside) {
    if (!node) return true;
    if (const_cast<TZDBExprNode*>(node)->AsSubquery()) return false;
    if (auto* f = dynamic_cast<const TZDBExprNodeField*>(node)) {
        const int32_t n = f->Info.FieldNo;
        if (f->Source != source || n < 0 || size_t(n) >= inside.size()) return true;
        (underAggregate ? inside : outside)[size_t(n)] = 1;
        return true;
    }
    underAggregate = underAggregate || dynamic_cast<const TZDBExprNodeAggregated*>(node) != nullptr;
    for (const auto& c : node->Children)
        if (!markFieldReads(c.get(), source, underAggregate, inside, outside)) return false;
    return true;
}

} // namespace

std::vector<uint8_t> TZDBAOGroupBy::aggregateOnlyColumns() {
    std::vector<uint8_t> inside(Fields.size()), outside(Fields.size());
    std::vector<uint8_t> none(Fields.size());
    auto walk = [&](const TZDBExpression* e) {
        return !e || markFieldReads(e->Root.get(), this, false, inside, outside);
    };
    if (!walk(Filter.get())) return none;
    for (const TZDBAOField& f : Fields)
        if (!walk(f.Expression.get())) return none;
    for (int32_t n : OutputFields())
        if (!Fields[size_t(n)].Expression) outside[size_t(n)] = 1;
    for (size_t i = 0; i < Fields.size(); ++i)
        if (Fields[i].Required || Fields[i].Expression) outside[i] = 1;
    std::vector<uint8_t> only(Fields.size());
    for (size_t i = 0; i < Fields.size(); ++i)
        only[i] = inside[i] && !outside[i] ? 1 : 0;
    return only;
}

void TZDBAOGroupBy::CollectRows(TZDBRowStore& rows) {
    TZDBAO& in = *left_;
    std::vector<uint8_t> grouping(Fields.size());
    for (int32_t g : GroupFields)
        grouping[size_t(g)] = 1;
    // The plain columns of the input's current row (in this operator's numbering) that the
    // groups or the result read, read into row (the same columns each time).
    std::vector<int32_t> plainColumns;
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!Fields[size_t(i)].Expression && Fields[size_t(i)].SourceOperator == &in &&
            (Needed(i) || grouping[size_t(i)]) && in.Supplied(Fields[size_t(i)].SourceFieldNo))
            plainColumns.push_back(i);
    auto plain = [&](TZDBAORow& row) {
        row.resize(Fields.size());
        for (int32_t i : plainColumns)
            in.GetFieldValue(row[size_t(i)], Fields[size_t(i)].SourceFieldNo, true);
    };
    resetAggregates();
    DirectScanScope direct(in.rowSource());
    in.First();
    if (NoGroupList) {
        // The one row keeps the last input row's plain columns for what reads them outside
        // the aggregates; a column only aggregates read is not copied from every row.
        const std::vector<uint8_t> aggregateOnly = aggregateOnlyColumns();
        plainColumns.erase(std::remove_if(plainColumns.begin(), plainColumns.end(),
                                          [&](int32_t i) { return aggregateOnly[size_t(i)] != 0; }),
                           plainColumns.end());
        // The whole input is one group: exactly one row, also for an empty input.
        TZDBAORow last(Fields.size());
        if (std::vector<TZDBExprNodeAggregated*> counts = countsOnlyOverLeaf(); !counts.empty()) {
            // Nothing but rows to count: the table says how many, no record is read.
            const int64_t n = in.GetRecordCount();
            for (TZDBExprNodeAggregated* count : counts)
                count->Count = int32_t(std::min<int64_t>(n, INT32_MAX));
            emitGroup(last, rows);
            return;
        }
        for (; !in.Eof(); in.Next()) {
            accumulate();
            plain(last);
        }
        emitGroup(last, rows);
        return;
    }
    bool have = false;
    TZDBAORow last, cur;
    for (; !in.Eof(); in.Next()) {
        plain(cur);
        if (have) {
            bool same = true;
            for (int32_t g : GroupFields) {
                uint8_t r = cur[size_t(g)].Compare(last[size_t(g)], true, false, false);
                if (r != 0 && r != 5) {
                    same = false;
                    break;
                }
            }
            if (!same) {
                emitGroup(last, rows);
                resetAggregates();
            }
        }
        have = true;
        accumulate();
        std::swap(last, cur);
    }
    // An empty input gives no groups.
    if (have) emitGroup(last, rows);
}

// --- TZDBAOSQLTopRowCount ----------------------------------------------------------------------

TZDBAOSQLTopRowCount::TZDBAOSQLTopRowCount(std::unique_ptr<TZDBAO> input)
    : TZDBAO(std::move(input), nullptr) {
    if (!left_) raise(10513, "Nil pointer occured", {});
    Materialized = 0;
    TZDBAO& in = *left_;
    for (int32_t n : in.OutputFields()) {
        TZDBAOField& f = AddFieldFrom(in, n, in.Fields[size_t(n)].Hidden != 0);
        if (!in.Fields[size_t(n)].DisplayName.empty()) f.Name = in.Fields[size_t(n)].DisplayName;
        in.Require(n);
    }
}

} // namespace zdb
