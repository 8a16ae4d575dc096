#include "db/storage/journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "db/base/crc32.h"
#include "db/base/errors.h"
#include "db/base/lebytes.h"

namespace zdb {

namespace {

// A quick checksum of the page images, eight bytes at a time.
uint64_t imagesChecksum(const uint8_t* p, size_t size) {
    uint64_t h = 0xCBF29CE484222325ull;
    size_t i = 0;
    for (; i + 8 <= size; i += 8)
        h = (h ^ GetLE64(p + i)) * 0x100000001B3ull;
    for (; i < size; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h ^ size;
}

// Over the header's first 116 bytes and the stored page numbers.
uint32_t headerCRC(const uint8_t* header, const uint8_t* pageNumbers, size_t count) {
    return CRC32Update(CRC32Update(0, header, TZDBJournal::HeaderSize - 4), pageNumbers, int64_t(4 * count));
}

// Positioned reads or writes of all the bytes, through short transfers and interruptions.
template <class Transfer, class Byte> bool whole(Transfer transfer, int fd, Byte* p, size_t size, int64_t offset) {
    while (size > 0) {
        const ssize_t n = transfer(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

bool readFully(int fd, void* data, size_t size, int64_t offset) {
    return whole(::pread, fd, static_cast<uint8_t*>(data), size, offset);
}

bool writeFully(int fd, const void* data, size_t size, int64_t offset) {
    return whole(::pwrite, fd, static_cast<const uint8_t*>(data), size, offset);
}

} // namespace

TZDBJournal::~TZDBJournal() {
    Close();
}

void TZDBJournal::SetPath(const std::string& path) {
    if (path == path_) return;
    Close();
    path_ = path;
}

void TZDBJournal::Prepare(const uint8_t* databaseHeader, int64_t databaseOffset, int64_t fileLength,
                          int32_t pageSize, const std::vector<int32_t>& pageNos) {
    pageSize_ = pageSize;
    pages_ = pageNos;
    buffer_.resize(imagesAt() + pages_.size() * size_t(pageSize));
    uint8_t* h = buffer_.data();
    std::memcpy(h, Magic, sizeof Magic);
    PutLE32(h + 8, uint32_t(pageSize));
    PutLE32(h + 12, uint32_t(pages_.size()));
    PutLE64(h + 16, uint64_t(databaseOffset));
    PutLE64(h + 24, uint64_t(fileLength));
    std::memcpy(h + 32, databaseHeader, DatabaseHeaderSize);
    for (size_t i = 0; i < pages_.size(); ++i)
        PutLE32(h + HeaderSize + 4 * i, uint32_t(pages_[i]));
}

const uint8_t* TZDBJournal::Original(int32_t pageNo) const {
    auto it = std::lower_bound(pages_.begin(), pages_.end(), pageNo);
    if (it == pages_.end() || *it != pageNo) return nullptr;
    return buffer_.data() + imagesAt() + size_t(it - pages_.begin()) * size_t(pageSize_);
}

void TZDBJournal::fail(int error) const {
    throw EZDBException::CreateFmt(10478, "Cannot write journal file: '%s' ErrorCode:%d. ErrorMessage: %s",
                                   {path_, error, std::string(std::strerror(error))});
}

void TZDBJournal::open() {
    if (fd_ >= 0) return;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fail(errno);
}

void TZDBJournal::writeAt(const void* data, size_t size, int64_t offset) {
    if (BeforeWrite) BeforeWrite(offset, static_cast<const uint8_t*>(data), int64_t(size));
    if (!writeFully(fd_, data, size, offset)) fail(errno ? errno : EIO);
}

void TZDBJournal::sync() {
    if (::fdatasync(fd_) != 0) fail(errno);
}

void TZDBJournal::Write(bool sync) {
    uint8_t* h = buffer_.data();
    PutLE64(h + 108, imagesChecksum(h + imagesAt(), buffer_.size() - imagesAt()));
    PutLE32(h + HeaderSize - 4, headerCRC(h, h + HeaderSize, pages_.size()));
    open();
    writeAt(buffer_.data(), buffer_.size(), 0);
    if (sync) this->sync();
}

void TZDBJournal::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TZDBJournal::Remove() {
    Close();
    if (path_.empty()) return true;
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

bool TZDBJournal::Read(const std::string& path, Contents& contents) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    uint8_t h[HeaderSize];
    if (!readFully(fd, h, sizeof h, 0) || std::memcmp(h, Magic, sizeof Magic) != 0) return false;
    const uint32_t pageSize = GetLE32(h + 8), count = GetLE32(h + 12);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || pageSize == 0 || pageSize > 65535) return false;
    const uint64_t need = uint64_t(HeaderSize) + uint64_t(count) * (4 + uint64_t(pageSize));
    if (uint64_t(st.st_size) < need) return false;
    std::vector<int32_t> pages(count);
    std::vector<uint8_t> numbers(4 * size_t(count));
    if (!readFully(fd, numbers.data(), numbers.size(), HeaderSize)) return false;
    for (size_t i = 0; i < count; ++i) {
        pages[i] = int32_t(GetLE32(numbers.data() + 4 * i));
        if (pages[i] < 0 || (i > 0 && pages[i] <= pages[i - 1])) return false;
    }
    if (headerCRC(h, numbers.data(), pages.size()) != GetLE32(h + HeaderSize - 4)) return false;
    std::memcpy(contents.Head, h, sizeof h);
    contents.PageSize = int32_t(pageSize);
    contents.DatabaseOffset = int64_t(GetLE64(h + 16));
    contents.FileLength = int64_t(GetLE64(h + 24));
    std::memcpy(contents.DatabaseHeader, h + 32, DatabaseHeaderSize);
    contents.Pages = std::move(pages);
    contents.Images.resize(size_t(count) * pageSize);
    if (!contents.Images.empty() &&
        !readFully(fd, contents.Images.data(), contents.Images.size(), int64_t(HeaderSize) + 4 * int64_t(count)))
        return false;
    return contents.DatabaseOffset >= 0 && contents.FileLength >= 0 &&
           imagesChecksum(contents.Images.data(), contents.Images.size()) == GetLE64(h + 108);
}

bool TZDBJournal::HasHead(const std::string& path, const uint8_t* head) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t h[HeaderSize];
    const bool same = readFully(fd, h, sizeof h, 0) && std::memcmp(h, head, sizeof h) == 0;
    ::close(fd);
    return same;
}

bool TZDBJournal::Unreadable(const std::string& path, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    error = errno;
    return error == EACCES || error == EPERM;
}

void TZDBJournal::Contents::OverlayPages(uint8_t* buffer, int64_t position, int64_t count,
                                         int64_t dataOffset) const {
    const int64_t end = position + count;
    if (Pages.empty() || count <= 0 || end <= dataOffset || PageSize <= 0) return;
    const int64_t first = (std::max(position, dataOffset) - dataOffset) / PageSize;
    if (first > Pages.back()) return;
    for (auto it = std::lower_bound(Pages.begin(), Pages.end(), int32_t(first)); it != Pages.end(); ++it) {
        const int64_t at = dataOffset + int64_t(*it) * PageSize;
        if (at >= end) break;
        const int64_t from = std::max(at, position), to = std::min(at + PageSize, end);
        std::memcpy(buffer + (from - position),
                    Images.data() + size_t(it - Pages.begin()) * size_t(PageSize) + size_t(from - at),
                    size_t(to - from));
    }
}

bool TZDBJournal::ClearFile(const std::string& path, bool sync) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    static constexpr uint8_t zero[sizeof Magic] = {};
    bool ok = writeFully(fd, zero, sizeof zero, 0);
    if (ok && sync) ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace zdb
