#pragma once
// The field manager of a table: owns its field definitions, converts records between their
// memory and stored forms, fills defaults and autoinc values, and keeps the last autoinc
// value of every field.
//
// Autoinc values are signed 64-bit whatever the field's width. A generated value never
// exceeds the smaller of the field's AutoincMaxValue (0 = no limit) and the largest value
// its type holds, nor falls below the smallest: a sequence that would pass either end raises
// 20160 "Autoinc max value exceeded for field '%s'" (the raised value stays stored, so every
// later call raises again) unless the field cycles, when it restarts at AutoincMinValue.
#include <cstdint>
#include <vector>

#include "db/storage/basesession.h"
#include "db/storage/metadata.h"
#include "platform/kernel/stream.h"

namespace zdb {

class TZDBTableData;

class TZDBBaseFieldManager {
public:
    explicit TZDBBaseFieldManager(TZDBTableData* tableData = nullptr) : TableData(tableData) {}
    virtual ~TZDBBaseFieldManager() = default;
    TZDBBaseFieldManager(const TZDBBaseFieldManager&) = delete;
    TZDBBaseFieldManager& operator=(const TZDBBaseFieldManager&) = delete;

    // The field list's stream form; loading also lays out the records and resets the autoinc
    // values to the fields' initial values.
    void LoadMetadata(plat::TStream& stream);
    void SaveMetadata(plat::TStream& stream) const;
    // Replaces the definitions by copies of fieldDefs (10424 on a duplicate name), then lays
    // out the records and resets the autoinc values.
    void SetFieldDefs(const TZDBFieldDefs& fieldDefs);
    // One value per field: an autoinc field's AutoincInitialValue, 0 for the others.
    void InitAutoincValues();

    // Autoinc block: i32 count, then count i64 values, little-endian, unaligned; position
    // advances past it. Saving needs 4 + 8 * count bytes from position (bufferSize bytes in
    // all); loading resizes the values to the stored count. A block that does not fit the
    // buffer, or a negative count, raises 30417 and changes nothing.
    int32_t GetAutoincValuesSize() const { return 4 + 8 * int32_t(AutoincValues.size()); }
    void SaveAutoincValues(void* buffer, int32_t bufferSize, int32_t& position) const;
    void LoadAutoincValues(const void* buffer, int32_t bufferSize, int32_t& position);

    // Stored record -> memory record: zeroes the memory record (BLOB handles become 0), then
    // copies the bitmap and each field's RecordDataSize bytes.
    void ConvertRecordToMemory(const void* stored, void* memory) const;
    // Memory record -> stored record (the handles are left behind).
    void ConvertRecordFromMemory(const void* memory, void* stored) const;
    // Whether a stored record is byte for byte its memory record (no field is stored otherwise
    // than it is held, as a BLOB is): a stored record can then be read in place.
    bool StoredAsInMemory() const { return prefixFields_ == FieldDefs.GetCount(); }
    // The numbers of the BLOB fields, in list order.
    const std::vector<int32_t>& BlobFieldNos() const { return blobFieldNos_; }
    // Bitmaps byte-equal and each field's first RecordDataSize bytes equal.
    bool CompareRecords(const void* a, const void* b) const;
    // True when the table has a BLOB field; the first BLOB field whose BlobBlockSize is 0
    // raises "BLOB block size should be > 0 for field %s" (10421).
    bool CheckFieldDefs() const;

    // The field's last value raised by its increment (1 when 0) and stored. A field number
    // outside the definitions raises "Field #%d not found" (30402), outside the values 30403.
    virtual int64_t GetNextAutoincValue(int32_t fieldNo);
    // Each field with a non-NULL default gets its value (cast to the field's type when the
    // default has another) and loses its null flag.
    virtual void ApplyDefaultValues(void* memoryRecord) const;
    // On insert: a NULL autoinc field takes the next value of its sequence; a given value is
    // read (sign-extended for the signed types, zero-extended for the unsigned) and raises the
    // sequence when it is above the last value.
    virtual void SetAutoincValues(TZDBBaseSession* session, void* memoryRecord);
    // Next value of the field's sequence, recorded as the session's last value of it (a nil
    // session records nothing).
    virtual int64_t SetSequenceLastValue(TZDBBaseSession* session, int32_t fieldNo);
    // The session's last value of the field's sequence; none raises "No SequenceLastValue in
    // session for sequence '%s'. Call GetNextVal first" (30012).
    virtual int64_t GetSequenceLastValue(TZDBBaseSession* session, int32_t fieldNo) const;
    // value above the last value: it becomes the last value, recorded in the session.
    void UpdateSequenceLastValue(TZDBBaseSession* session, int32_t fieldNo, int64_t value);

    int32_t GetMemoryRecordSize() const { return FieldDefs.GetMemoryRecordSize(); }
    int32_t GetRecordSize() const { return FieldDefs.GetRecordSize(); }

    TZDBTableData* TableData; // not owned
    TZDBFieldDefs FieldDefs;
    std::vector<int64_t> AutoincValues;

private:
    // What every record read asks of the layout, found again whenever the definitions are
    // replaced or loaded (the only ways they change): the number of leading fields stored as
    // they are held in memory, the length of the part of both records they and the null bitmap
    // take, and the BLOB fields.
    void noteLayout();
    int32_t prefixFields_ = 0, prefixBytes_ = 0;
    std::vector<int32_t> blobFieldNos_;
    void checkAutoincField(int32_t fieldNo) const; // 30402, 30403
    void recordSequenceValue(TZDBBaseSession* session, const TZDBFieldDef& field, int64_t value);
};

} // namespace zdb
