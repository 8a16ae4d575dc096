#pragma once
// The stream a local cursor hands out for one BLOB, memo or wide memo field of its current
// record. It wraps the engine's own stream over the field's value and refuses to change it
// when the field was opened for reading only.
//
// The caller owns the stream; the cursor only lists it. When the cursor lets go of it (the
// field is closed, the record posted or cancelled, the cursor closed) the inner stream is
// freed and every further call raises: the caller's object never points at freed data.
#include <cstdint>
#include <memory>

#include "db/base/streams.h"

namespace zdb {

class TZDBLocalCursor;

class TZDBLocalBLOBStream : public TZDBStream {
public:
    TZDBLocalBLOBStream(std::unique_ptr<plat::TStream> inner, TZDBLocalCursor* cursor, uint8_t openMode,
                        int32_t fieldNo);
    // A stream still listed leaves its cursor's list; its changes are not written back.
    ~TZDBLocalBLOBStream() override;

    // Read-only: "Cannot write to read only stream" (10116) and nothing changes.
    void SetSize(int64_t newSize) override;
    int64_t Read(void* buffer, int64_t count) override;
    // Read-only: "Cannot write to read only stream" (10115) and nothing changes.
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;

    bool IsReadOnly() const;
    bool IsAttached() const { return Inner != nullptr; }
    // The cursor lets go: the inner stream is freed (called by the cursor only).
    void Detach();

    uint8_t OpenMode;
    std::unique_ptr<plat::TStream> Inner; // the engine's stream, owned; nil once detached
    TZDBLocalCursor* Cursor;              // not owned; nil once detached
    int32_t FieldNo;

private:
    plat::TStream& inner();
};

} // namespace zdb
