#pragma once
// The codecs of the encoding component: Base64, UU, quoted-printable and URL encoding and
// decoding, each run over an Input and into an Output, plus Base64 on one line for callers that
// need a header value.
//
// A codec reads its input in blocks or in lines (pieces of at most a few KiB, a line end kept
// with its piece) and appends to the output's buffer, calling Checkpoint between lines so that
// a file output writes out what it holds; a split output (maxFileSize) starts its next part
// between lines. A codec stops at the first error of either stream and returns it (0 when the
// whole input went through); the decoders of UU data add their own result codes. What the
// codecs do where the rules leave room is told in net/netcode.h.
//
// Input and Output are abstract: the component supplies the string and file streams.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace net {

// Base64 of data on a single line: no CR LF anywhere (for header values and tunnels).
std::string Base64EncodeLine(std::string_view data);

// Result codes of the encoding core.
enum NetCodeError : int {
    ncShortUU = 1,        // "Short uuencoded file"
    ncNoEnd = 2,          // "The closing `end' was not found"
    ncCantCreate = 3,     // "Can't create the file for write (illegal name ?)"
    ncCantOpen = 4,       // "Can't open the file for read (doesn't exist?)"
    ncCantRead = 5,       // "Can't read from file"
    ncCantWrite = 6,      // "Can't write to file (disk full?)"
    ncNoUUName = 7,       // "Please supply a filename for uuencoded data"
    ncFileExists = 8,     // "File exists and `Overwrite' was set to `False'"
    ncNoSpace = 9,        // "There's not enough space in output string"
    ncNoEncodedName = 11, // "Please supply a filename for the encoded data"
    ncBadFileName = 16,   // "The given filename doesn't exist"
    ncNoMoreFiles = 17,   // "There are no more files where to read from or write to"
    ncNoBegin = 18,       // "The starting `begin' was not found. Is it uuencoded data?"
};

namespace codec {

constexpr std::size_t kFileBuffer = 64 * 1024; // file streams read and write blocks of this size

// Progress events as the input is consumed: each multiple of step once, then 100.
class Progress {
public:
    Progress(unsigned step, std::function<void(int)> fire) : step_(step), fire_(std::move(fire)) {}
    void SetTotal(uint64_t total) { total_ = total; }
    void Consumed(uint64_t n) {
        done_ += n;
        if (step_ == 0 || total_ == 0) return;
        uint64_t pct = std::min<uint64_t>(done_ * 100 / total_, 100);
        while (next_ <= pct)
            Raise();
    }
    // A successful end: the multiples not raised yet up to 100, then 100 when it is not one.
    void Finish() {
        if (step_ == 0) return;
        while (next_ <= 100)
            Raise();
        if (100 % step_ != 0) fire_(100);
    }

private:
    void Raise() {
        int p = int(next_);
        next_ += step_;
        fire_(p);
    }
    unsigned step_;
    std::function<void(int)> fire_;
    uint64_t total_ = 0, done_ = 0, next_ = 0;
};

// ---- input streams ----

class Input {
public:
    explicit Input(Progress& progress) : progress_(progress) {}
    virtual ~Input() = default;

    // Up to n bytes, across buffer refills; 0 at the end of the input.
    size_t Read(char* dst, size_t n) {
        size_t got = 0;
        while (got < n && Fill()) {
            size_t k = std::min(n - got, avail_.size());
            std::memcpy(dst + got, avail_.data(), k);
            avail_.remove_prefix(k);
            got += k;
        }
        progress_.Consumed(got);
        return got;
    }
    // Up to max bytes, ending after the first LF; empty at the end of the input. The view
    // stays valid until the next call.
    std::string_view ReadPiece(size_t max) {
        if (!Fill()) return {};
        size_t n = std::min(max, avail_.size());
        const void* lf = std::memchr(avail_.data(), '\n', n);
        if (lf) n = size_t(static_cast<const char*>(lf) - avail_.data()) + 1;
        std::string_view piece = avail_.substr(0, n);
        avail_.remove_prefix(n);
        progress_.Consumed(n);
        return piece;
    }
    // The next byte without consuming it, or -1 at the end. Invalidates the last piece.
    int Peek() { return Fill() ? static_cast<unsigned char>(avail_[0]) : -1; }
    int Error() const { return error_; }

protected:
    // Makes avail_ non-empty; false at the end of the input or on a read error.
    virtual bool Refill() = 0;
    bool Fill() { return !avail_.empty() || Refill(); }

    std::string_view avail_;
    int error_ = 0;

private:
    Progress& progress_;
};

// Codecs append to buf_; the error is sticky and checked by the codecs between lines.
class Output {
public:
    virtual ~Output() = default;
    void Put(char c) {
        buf_.push_back(c);
        ++part_;
    }
    void Put(std::string_view s) {
        buf_.append(s);
        part_ += s.size();
    }
    std::string& Buffer() { return buf_; } // for codecs that append in bulk; call Appended after
    void Appended(size_t n) { part_ += n; }
    // Called between lines: hands a full buffer on.
    void Checkpoint() {
        if (spill_ && buf_.size() >= kFileBuffer) Drain();
    }
    uint64_t PartSize() const { return part_; }
    int Error() const { return error_; }
    // Starts the next part of a split output; a single output goes on in one piece, only
    // its part size starts again.
    virtual int NextPart() {
        part_ = 0;
        return error_;
    }
    // Names the output from the data (UU "begin" line); string outputs ignore it.
    virtual int OpenNamed(std::string_view /*dataName*/) { return 0; }
    virtual int Finish() { return error_; }

protected:
    virtual void Drain() {}
    std::string buf_;
    uint64_t part_ = 0;
    int error_ = 0;
    bool spill_ = false;
};

// ---- codecs ----

struct Options {
    bool intelliCode = true; // UU decoding skips lines whose length does not fit their count
    int64_t maxFileSize = 0; // 0, or the size at which an encoded output starts its next part
    std::string mode;        // the UU "begin" line's mode
    std::string fileName;    // the UU "begin" line's name
};

int EncodeBase64(Input& in, Output& out, const Options& o);
// inputSize: the whole input, from which the number of parts is estimated.
int EncodeUU(Input& in, Output& out, const Options& o, uint64_t inputSize);
int EncodeQP(Input& in, Output& out, const Options& o);
int EncodeURL(Input& in, Output& out);
int DecodeBase64(Input& in, Output& out);
// Quoted-printable (qp) or URL decoding.
int DecodeEscaped(Input& in, Output& out, bool qp);
// onBegin(mode, name) is called with the "begin" line; a non-zero result ends decoding.
int DecodeUU(Input& in, Output& out, const Options& o,
             const std::function<int(std::string_view mode, std::string_view name)>& onBegin);

} // namespace codec

} // namespace net
