#pragma once
// A stream over bytes held in memory (a std::string), for component streams and the binary
// properties a component writes into them. The position may be set anywhere at or after 0; a
// write past the end fills the gap with zeros.
#include <cstdint>
#include <string>

#include "platform/kernel/stream.h"

namespace plat {

class TBytesStream : public TStream {
public:
    TBytesStream() = default;
    explicit TBytesStream(std::string bytes) : bytes_(std::move(bytes)) {}

    void SetSize(int64_t newSize) override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    // Positions below 0 are refused (the position stays).
    int64_t Seek(int64_t offset, int origin) override;

    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
    int64_t position_ = 0;
};

} // namespace plat
