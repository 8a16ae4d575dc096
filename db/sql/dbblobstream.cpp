/*
 * Wraps the engine stream that a TZDBDataSet opens for one BLOB field. Reads, writes, seeks and
 * size changes are forwarded to that stream, and the wrapper tracks whether the value changed. The
 * destructor chooses how the field is let go: a read-only local stream just drops its engine, and
 * any other stream closes the field's BLOB and, if it was written, reports the change to the data
 * set.
 */
#include "db/sql/dbblobstream.h"

#include "db/base/errors.h"
#include "db/sql/dbdataset.h"
#include "db/sql/localblobstream.h"

namespace zdb {

TZDBBLOBStream::TZDBBLOBStream(plat::TField& field, plat::BlobMode mode)
    : field_(field), dataSet_(dynamic_cast<TZDBDataSet*>(&field.DataSet())) {
    // When the field's data set is not the engine's, engine_ stays empty, so reads and seeks
    // return 0 from here on.
    if (!dataSet_) return;
    if (mode != plat::BlobMode::Read && dataSet_->ReadOnly())
        throw EZDBException(10106, "Dataset is in read only mode");
    engine_ = dataSet_->OpenBlobStream(field, mode);
    if (engine_ && mode == plat::BlobMode::Write) {
        engine_->Seek(0, 0);
        engine_->SetSize(0);
    }
}

TZDBBLOBStream::~TZDBBLOBStream() {
    if (!engine_) return;
    // A stream for reading lets go of itself only: closing the field would cut off every other
    // stream still reading it. (A writable stream is the field's only one.)
    if (auto* local = dynamic_cast<TZDBLocalBLOBStream*>(engine_.get()); local && local->IsReadOnly()) {
        engine_.reset();
        return;
    }
    // The engine's own Modified flag also counts, so writes made directly through EngineStream()
    // still lead to BlobModified.
    if (auto* s = dynamic_cast<TZDBStream*>(engine_.get()); s && s->Modified) modified_ = true;
    // Failures from closing and from notifying are swallowed so that nothing escapes the
    // destructor.
    try {
        dataSet_->CloseBlob(field_);
    } catch (...) {
    }
    engine_.reset();
    if (modified_) {
        try {
            dataSet_->BlobModified(field_);
        } catch (...) {
        }
    }
}

void TZDBBLOBStream::markModified() {
    modified_ = true;
    if (auto* s = dynamic_cast<TZDBStream*>(engine_.get())) s->Modified = 1;
}

void TZDBBLOBStream::SetSize(int64_t newSize) {
    if (!engine_) throw EZDBException(10116, "Cannot write to read only stream");
    engine_->SetSize(newSize);
    // Seek(0, 1) reads the current position and Seek(0, 2) reads the end. The position is then
    // restored, and the call counts as a change only when the size actually became newSize.
    const int64_t position = engine_->Seek(0, 1);
    const int64_t size = engine_->Seek(0, 2);
    engine_->Seek(position, 0);
    if (size == newSize) markModified();
}

int64_t TZDBBLOBStream::Read(void* buffer, int64_t count) {
    return engine_ ? engine_->Read(buffer, count) : 0;
}

int64_t TZDBBLOBStream::Write(const void* buffer, int64_t count) {
    if (!engine_) return 0;
    const int64_t n = engine_->Write(buffer, count);
    // A zero-length write marks nothing, even though the engine was still called.
    if (count > 0) markModified();
    return n;
}

int64_t TZDBBLOBStream::Seek(int64_t offset, int origin) {
    return engine_ ? engine_->Seek(offset, origin) : 0;
}

} // namespace zdb
