#pragma once
// Engine streams: all bulk data (temporary tables, sorted results, BLOB data, page files)
// moves through these. Positions and sizes are 64-bit.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/stream.h"

namespace zdb {

constexpr int32_t DefaultStreamBlockSize = 102400;
// The block size of the compressed stream of a BLOB field whose definition names none.
constexpr int32_t DefaultBlobBlockSize = 102400;

class TZDBStream : public plat::TStream {
public:
    TZDBStream() = default;
    TZDBStream(const TZDBStream&) = delete;
    TZDBStream& operator=(const TZDBStream&) = delete;

    // For callers that share one stream between threads: bracket a sequence of calls.
    // No stream locks itself inside its own operations. Re-entrant.
    virtual void Lock() { cs_.lock(); }
    virtual void Unlock() { cs_.unlock(); }

    // Copies the whole stream into dest at dest's position, in BlockSize pieces; both
    // positions are put back afterwards. Raises 10418 for a block size below 1, 10146/10147
    // for a short read or write.
    void SaveToStream(plat::TStream& dest);
    // CopyFromStream(source, source size, 0).
    void LoadFromStream(plat::TStream& source);
    // Replaces this stream's contents by count bytes of source from sourceOffset; both
    // positions are put back afterwards (this one may then lie past the new size). Raises
    // 10419 for a block size below 1, 10148/10149 for a short read or write.
    void CopyFromStream(plat::TStream& source, int64_t count, int64_t sourceOffset);
    void DoProgress(double percent) {
        if (OnProgress) OnProgress(this, percent);
    }

    int32_t BlockSize = DefaultStreamBlockSize;
    std::function<void(TZDBStream* sender, double percent)> OnProgress;
    // Set by writers of a BLOB value's engine stream; read when the value is closed.
    uint8_t Modified = 0;
    // The stream that wraps this one, when one does (not owned); cleared by that stream.
    TZDBStream* BackReference = nullptr;

private:
    std::recursive_mutex cs_;
};

// A stream on one MemoryManager block, which it owns. Capacity grows to twice the size asked
// for. The position may be set anywhere; reads and writes at a negative position move
// nothing, and bytes between the old end and a write past it are zero.
class TZDBMemoryStream : public TZDBStream {
public:
    // With a buffer (a MemoryManager block) the stream adopts it whole (size = capacity = its
    // block size); else with size > 0 a block of that capacity is taken (size stays 0).
    explicit TZDBMemoryStream(void* buffer = nullptr, int64_t size = 0);
    ~TZDBMemoryStream() override;

    void SetSize(int64_t newSize) override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;

    void* Memory() const { return memory_; }
    int64_t Size() const { return size_; }
    int64_t Capacity() const { return capacity_; }
    int64_t Position() const { return position_; }

private:
    void* memory_ = nullptr;
    int64_t size_ = 0, capacity_ = 0, position_ = 0;
};

// File open modes of the class library: access in the low bits, sharing in 0x10-0x40.
// Sharing cannot be enforced here and is ignored (multi-user safety of database files comes
// from byte-range locks). fmCreate creates or replaces the file for reading and writing.
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareCompat = 0x0000,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyRead = 0x0030,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFFFF,
};

class TZDBFileStream : public TZDBStream {
public:
    // Mode fmCreate creates the file (10104 "Cannot create file. FileName = %s" on failure);
    // with deleteOnClose its name is removed at once, so the file disappears when the stream
    // is freed (or the process ends). Any other mode opens an existing file (10105) and
    // leaves it in place.
    TZDBFileStream(const std::string& fileName, bool deleteOnClose, uint16_t mode);
    ~TZDBFileStream() override;

    // Read and Write return the bytes moved, 0 when the system call fails. Seek returns -1
    // when the system refuses the position. SetSize raises plat::EOSError on failure.
    void SetSize(int64_t newSize) override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;

    int Handle() const { return handle_; }
    const std::string& FileName() const { return fileName_; }
    uint16_t Mode() const { return mode_; }
    bool DeleteOnClose() const { return deleteOnClose_; }

private:
    int handle_ = -1;
    std::string fileName_;
    uint16_t mode_;
    bool deleteOnClose_;
};

// Starts in memory; unless memoryOnly, the write that would take it past Threshold bytes moves
// it to a delete-on-close temporary file first (once; it never moves back).
class TZDBTemporaryStream : public TZDBStream {
public:
    static constexpr int64_t DefaultThreshold = 1048576;
    explicit TZDBTemporaryStream(bool memoryOnly = false);
    ~TZDBTemporaryStream() override;

    void SetSize(int64_t newSize) override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;

    bool InMemory() const { return inMemory_; }
    bool MemoryOnly() const { return memoryOnly_; }
    const std::string& FileName() const { return fileName_; }

    int64_t Threshold = DefaultThreshold;

private:
    plat::TStream& backing();
    std::unique_ptr<TZDBMemoryStream> memory_;
    std::unique_ptr<TZDBFileStream> file_;
    std::string fileName_;
    bool inMemory_ = true;
    bool memoryOnly_;
};

// A new, empty, uniquely named file "ZEZ<random>.tmp" in the temporary folder ($TMPDIR, else
// /tmp); its name. Raises 10104 when no file can be made.
std::string MakeTempFileName();

// Exactly count bytes or EZDBException(errorCode, "Cannot write to stream. Position = %d,
// Stream size = %d, Block size = %d, Bytes Write = %d") with the position before the write.
void WriteStreamChecked(const void* buffer, int64_t count, plat::TStream& stream, int errorCode);
// The same for reading ("Cannot read from stream. ... Bytes Read = %d"); returns count.
int64_t ReadStreamChecked(void* buffer, int64_t count, plat::TStream& stream, int errorCode);
// Sets the position; raises (errorCode, "Cannot set stream position to %d. Position = %d,
// Size = %d") when the stream does not land there.
int64_t SeekStreamChecked(plat::TStream& stream, int errorCode, int64_t newPosition);

} // namespace zdb
