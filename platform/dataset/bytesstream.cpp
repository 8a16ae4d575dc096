#include "platform/dataset/bytesstream.h"

#include <algorithm>
#include <cstring>

namespace plat {

void TBytesStream::SetSize(int64_t newSize) {
    bytes_.resize(size_t(std::max<int64_t>(newSize, 0)));
}

int64_t TBytesStream::Read(void* buffer, int64_t count) {
    const auto size = int64_t(bytes_.size());
    if (count <= 0 || position_ >= size) return 0;
    const int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, bytes_.data() + position_, size_t(n));
    position_ += n;
    return n;
}

int64_t TBytesStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const auto end = size_t(position_ + count);
    if (end > bytes_.size()) bytes_.resize(end);
    std::memcpy(bytes_.data() + position_, buffer, size_t(count));
    position_ += count;
    return count;
}

int64_t TBytesStream::Seek(int64_t offset, int origin) {
    int64_t base = 0;
    if (origin == soFromCurrent)
        base = position_;
    else if (origin == soFromEnd)
        base = int64_t(bytes_.size());
    if (base + offset >= 0) position_ = base + offset;
    return position_;
}

} // namespace plat
