#include "net/mime.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <new>

#include "net/errortext.h"
#include "net/netcode.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/threads.h"

namespace net {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kBase64Block = 54 * 1024; // whole 54-byte lines per piece
constexpr const char* kProducer = "produced by the OrbisTarnel MIME engine";

struct ExtensionType {
    const char* ext;
    int encoding;
    const char* type;
};
constexpr ExtensionType kExtensions[] = {
    {"htm", mimeEncQuotedPrintable, "text/plain"}, {"txt", mimeEncQuotedPrintable, "text/plain"},
    {"jpg", mimeEncBase64, "image/jpg"},           {"gif", mimeEncBase64, "image/gif"},
    {"bmp", mimeEncBase64, "image/bmp"},           {"exe", mimeEncBase64, "application/octet-stream"},
};

std::string LastPathElement(const std::string& path) {
    std::size_t p = path.find_last_of("\\/");
    return p == std::string::npos ? path : path.substr(p + 1);
}

// The quoted-printable source is read as text: CR LF becomes LF; a lone CR stays.
std::string TextLineEnds(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

// Where the part's bytes come from: its data or its file.
class Source {
public:
    explicit Source(const MimePart& part) : part_(part) {}
    ~Source() {
        if (f_) std::fclose(f_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    int Open() {
        if (part_.sourceFile.empty()) return 0;
        f_ = std::fopen(part_.sourceFile.c_str(), "rbe");
        return f_ ? 0 : ncCantOpen;
    }
    // Appends up to kReadBlock bytes; false at the end. err is set on a read failure.
    bool Read(std::string& into, int& err) {
        if (!f_) {
            if (dataPos_ >= part_.sourceData.size()) return false;
            std::size_t n = std::min(kReadBlock, part_.sourceData.size() - dataPos_);
            into.append(part_.sourceData, dataPos_, n);
            dataPos_ += n;
            return true;
        }
        char buf[kReadBlock];
        std::size_t n = std::fread(buf, 1, sizeof buf, f_);
        if (n == 0) {
            if (std::ferror(f_)) err = ncCantRead;
            return false;
        }
        into.append(buf, n);
        return true;
    }

private:
    const MimePart& part_;
    std::FILE* f_ = nullptr;
    std::size_t dataPos_ = 0;
};

// One piece through the encoding component; its failure code, or 0.
int Encode(TnetNetCode& codec, std::string_view in, std::string& out) {
    if (in.empty()) return 0;
    try {
        codec.SetDecodedData(in);
        codec.SetAction(netcodeEncodeToString);
        out = codec.EncodedData();
    } catch (const EnetError& e) {
        return e.Code;
    }
    return 0;
}

// A name between double quotes: a quote or backslash inside it is escaped with a backslash,
// and a line break (a file name may hold one) goes as a blank, so the name ends where its
// closing quote stands and the header line goes on as one line.
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return out + '"';
}

} // namespace

const char* MimeEncodingName(int encoding) {
    static const char* const names[] = {"7bit\r\n", "quoted-printable\r\n", "base64\r\n",
                                        "8bit\r\n", "binary\r\n",           "unknown\r\n"};
    return names[encoding >= 0 && encoding <= 4 ? encoding : 5];
}

void MimePart::BuildHeader() {
    std::string h;
    auto params = [&](const std::string& p) { h += p.empty() ? std::string("\r\n") : "; " + p + "\r\n"; };
    if (!contentType.empty()) {
        h += "Content-Type: " + contentType;
        if (!name.empty()) h += "; name=" + Quoted(name);
        params(contentTypeParams);
    }
    if (!contentId.empty()) h += "Content-Id: " + contentId + "\r\n";
    if (!disposition.empty()) {
        h += "Content-Disposition: " + disposition;
        if (!name.empty()) h += "; name=" + Quoted(name);
        if (!fileName.empty()) h += "; filename=" + Quoted(fileName);
        params(dispositionParams);
    }
    h += "Content-Transfer-Encoding: ";
    h += MimeEncodingName(encoding);
    headerText = std::move(h);
}

int MimeEngine::Fail(int code, std::string text) {
    errorText_ = std::move(text);
    result_ = code;
    return code;
}

int MimeEngine::Result(int code) {
    result_ = code;
    if (code == 0)
        errorText_.clear();
    else if (code == kOutOfMemory)
        errorText_ = "Out of memory.";
    else
        errorText_ = NetCodeErrorText(code);
    return code;
}

void MimeEngine::Reset() {
    boundary_.clear();
    contentType_.clear();
    contentTypeParams_.clear();
    target_.clear();
    header_.clear();
    parts_.clear();
}

void MimeEngine::SetPartCount(std::size_t n) {
    if (n < parts_.size()) parts_.resize(n);
    while (parts_.size() < n)
        parts_.push_back(std::make_unique<MimePart>());
}

int MimeEngine::PartFromText(std::size_t i, std::string_view bytes) {
    if (i >= parts_.size()) return Fail(mimeInvalidPartIdx, "Invalid PartIdx");
    try {
        MimePart& p = *parts_[i];
        p.sourceData.assign(bytes);
        p.sourceFile.clear();
        p.size = bytes.size();
        if (p.encoding == 0 && p.contentType.empty()) {
            bool control = false, high = false;
            for (unsigned char c : bytes) {
                if (c < 32 && c != '\r' && c != '\n' && c != '\t') control = true;
                if (c >= 127) high = true;
            }
            if (control) {
                p.encoding = mimeEncBase64;
                p.contentType = "application/octet-stream";
            } else {
                p.encoding = high ? mimeEncQuotedPrintable : mimeEnc7bit;
                p.contentType = "text/plain";
            }
        }
        p.BuildHeader();
    } catch (const std::bad_alloc&) {
        return Result(kOutOfMemory);
    }
    return Result(0);
}

int MimeEngine::PartFromFile(std::size_t i, const std::string& path) {
    if (i >= parts_.size()) return Fail(mimeInvalidPartIdx, "Invalid PartIdx");
    struct stat st {};
    int fd = -1;
    const bool ok = OpenForRead(path, fd) == 0 && ::fstat(fd, &st) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return Fail(mimeNoFile, "No file given");
    MimePart& p = *parts_[i];
    p.sourceFile = path;
    p.sourceData.clear();
    p.size = std::uint64_t(st.st_size);
    const std::string file = LastPathElement(path);
    if (p.contentType.empty()) {
        p.encoding = mimeEncBase64;
        p.contentType = "application/octet-stream";
        std::size_t dot = file.rfind('.');
        if (dot != std::string::npos) {
            const std::string ext = plat::LowerCase(file.substr(dot + 1));
            for (const ExtensionType& e : kExtensions)
                if (ext == e.ext) {
                    p.encoding = e.encoding;
                    p.contentType = e.type;
                }
        }
    }
    p.name = file;
    p.fileName = file;
    p.disposition = "attachment";
    p.BuildHeader();
    return Result(0);
}

int MimeEngine::SetPartEncoding(std::size_t i, int encoding) {
    if (i >= parts_.size()) return Fail(mimeInvalidPartIdx, "Invalid PartIdx");
    parts_[i]->encoding = encoding;
    parts_[i]->BuildHeader();
    return Result(0);
}

int MimeEngine::SetPartContentType(std::size_t i, const std::string& type) {
    if (i >= parts_.size()) return Fail(mimeInvalidPartIdx, "Invalid PartIdx");
    parts_[i]->contentType = type;
    parts_[i]->BuildHeader();
    return Result(0);
}

void MimeEngine::MakeBoundary() {
    if (!boundary_.empty()) return;
    std::time_t now = std::time(nullptr);
    std::tm t{};
    ::gmtime_r(&now, &t);
    const std::uint32_t ticks = std::uint32_t(plat::GetTickCount64());
    const std::uint32_t self = std::uint32_t(reinterpret_cast<std::uintptr_t>(this));
    char buf[160];
    std::snprintf(buf, sizeof buf, "Boundary.generator.NetComponents.MIME.%04d%02d%d%d%d%d%d.%lu",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_wday, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<unsigned long>(std::uint32_t(ticks * self)));
    boundary_ = buf;
}

int MimeEngine::WritePart(std::FILE* out, const MimePart& part) {
    Source src(part);
    if (int r = src.Open()) return r;
    TnetNetCode codec;
    codec.SetProgressStep(0);
    const bool qp = part.encoding == mimeEncQuotedPrintable;
    const bool b64 = part.encoding == mimeEncBase64;
    if (qp) codec.SetFormat(fmtQP);
    if (b64) codec.SetFormat(fmtBASE64);
    auto put = [&](std::string_view s) { return std::fwrite(s.data(), 1, s.size(), out) == s.size(); };

    std::string pending, encoded;
    int err = 0;
    bool more = true;
    while (more) {
        more = src.Read(pending, err);
        if (err) return err;
        std::size_t take = pending.size();
        if (more && b64) take = pending.size() / kBase64Block * kBase64Block;
        if (more && qp) {
            // Whole lines only: a quoted-printable line is encoded in one piece.
            std::size_t lf = pending.rfind('\n');
            take = lf == std::string::npos ? 0 : lf + 1;
        }
        if (take == 0) continue;
        std::string_view piece(pending.data(), take);
        if (qp || b64) {
            if (int r = Encode(codec, qp ? std::string_view(TextLineEnds(piece)) : piece, encoded)) return r;
            if (!put(encoded)) return ncCantWrite;
        } else if (!put(piece)) {
            return ncCantWrite;
        }
        pending.erase(0, take);
    }
    return 0;
}

int MimeEngine::EncodeToFile() {
    if (parts_.empty()) return Result(0);
    try {
        MakeBoundary();
        if (contentType_.empty()) contentType_ = "multipart/mixed";
        contentTypeParams_ = "boundary=\"" + boundary_ + "\"";
        header_ = std::string("MIME-Version: 1.0 (") + kProducer + ")\r\n" + "Content-Type: " + contentType_ +
                  "; " + contentTypeParams_ + "\r\n";
        std::FILE* out = std::fopen(target_.c_str(), "wbe");
        if (!out) return Result(ncCantCreate);
        int r = 0;
        for (std::size_t i = 0; i < parts_.size() && r == 0; ++i) {
            std::string head = (i ? "\r\n--" : "--") + boundary_ + "\r\n" + parts_[i]->headerText + "\r\n";
            if (std::fwrite(head.data(), 1, head.size(), out) != head.size())
                r = ncCantWrite;
            else
                r = WritePart(out, *parts_[i]);
        }
        if (r == 0) {
            std::string tail = "\r\n--" + boundary_ + "--\r\n";
            if (std::fwrite(tail.data(), 1, tail.size(), out) != tail.size()) r = ncCantWrite;
        }
        if (std::fclose(out) != 0 && r == 0) r = ncCantWrite;
        return Result(r);
    } catch (const std::bad_alloc&) {
        return Result(kOutOfMemory);
    }
}

} // namespace net
