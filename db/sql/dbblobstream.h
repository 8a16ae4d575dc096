#pragma once
// The stream over one BLOB field of a data set's active record: it wraps the engine stream the
// data set opens for the field and tells the data set when the field was written.
//
// Opening for writing on a read-only data set raises 10106 before the engine is asked; write
// mode starts from an empty value. Without an engine stream (the data set gave none) reads
// give nothing, and writes and size changes raise instead of being lost silently. When the
// stream goes it closes the field's BLOB (writing a changed value back into the record) and,
// when it was written, sends the field-change notification once.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <cstdint>
#include <memory>

#include "db/base/streams.h"
#include "platform/dataset/field.h"

namespace zdb {

class TZDBDataSet;

class TZDBBLOBStream : public TZDBStream {
public:
    TZDBBLOBStream(plat::TField& field, plat::BlobMode mode);
    ~TZDBBLOBStream() override;

    void SetSize(int64_t newSize) override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;

    plat::TStream* EngineStream() const { return engine_.get(); }
    plat::TField& Field() const { return field_; }
    bool IsModified() const { return modified_; }

private:
    void markModified();

    plat::TField& field_;
    TZDBDataSet* dataSet_; // nil when the field's data set is not the engine's
    std::unique_ptr<plat::TStream> engine_;
    bool modified_ = false;
};

} // namespace zdb
