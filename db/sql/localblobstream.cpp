/*
 * Wraps one engine stream for a BLOB field: reads, seeks, writes and resizing go straight to the
 * owned inner stream, while writing and resizing raise first when the stream was opened with
 * bmRead. Once the cursor detaches it, the inner stream is gone and every call raises through
 * inner().
 */
#include "db/sql/localblobstream.h"

#include "db/base/errors.h"
#include "db/sql/localcursor.h"

namespace zdb {

TZDBLocalBLOBStream::TZDBLocalBLOBStream(std::unique_ptr<plat::TStream> inner, TZDBLocalCursor* cursor,
                                         uint8_t openMode, int32_t fieldNo)
    : OpenMode(openMode), Inner(std::move(inner)), Cursor(cursor), FieldNo(fieldNo) {}

TZDBLocalBLOBStream::~TZDBLocalBLOBStream() {
    // After Detach Cursor is null, so a stream the cursor already let go never touches a cursor
    // that may no longer exist.
    if (Cursor) Cursor->ForgetBlobStream(this);
}

bool TZDBLocalBLOBStream::IsReadOnly() const {
    // Only bmRead counts as read-only; every other mode may write.
    return OpenMode == bmRead;
}

void TZDBLocalBLOBStream::Detach() {
    Inner.reset();
    Cursor = nullptr;
}

plat::TStream& TZDBLocalBLOBStream::inner() {
    // Reached after Detach, when Inner was freed: every read, write, seek or resize raises 10113
    // here.
    if (!Inner) throw EZDBException(10113, "Nil pointer occured");
    return *Inner;
}

void TZDBLocalBLOBStream::SetSize(int64_t newSize) {
    if (IsReadOnly()) throw EZDBException(10116, "Cannot write to read only stream");
    inner().SetSize(newSize);
}

int64_t TZDBLocalBLOBStream::Read(void* buffer, int64_t count) {
    return inner().Read(buffer, count);
}

int64_t TZDBLocalBLOBStream::Write(const void* buffer, int64_t count) {
    if (IsReadOnly()) throw EZDBException(10115, "Cannot write to read only stream");
    return inner().Write(buffer, count);
}

int64_t TZDBLocalBLOBStream::Seek(int64_t offset, int origin) {
    return inner().Seek(offset, origin);
}

} // namespace zdb
