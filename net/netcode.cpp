#include "net/netcode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace net {

const char* NetCodeErrorText(int code) {
    switch (code) {
    case 1:
        return "Short uuencoded file";
    case 2:
        return "The closing `end' was not found";
    case 3:
        return "Can't create the file for write (illegal name ?)";
    case 4:
        return "Can't open the file for read (doesn't exist?)";
    case 5:
        return "Can't read from file";
    case 6:
        return "Can't write to file (disk full?)";
    case 7:
        return "Please supply a filename for uuencoded data";
    case 8:
        return "File exists and `Overwrite' was set to `False'";
    case 9:
        return "There's not enough space in output string";
    case 11:
        return "Please supply a filename for the encoded data";
    case 16:
        return "The given filename doesn't exist";
    case 17:
        return "There are no more files where to read from or write to";
    case 18:
        return "The starting `begin' was not found. Is it uuencoded data?";
    case 200:
        return "Out of memory.";
    default:
        return "";
    }
}

namespace {

using codec::Input;
using codec::kFileBuffer;
using codec::Output;
using codec::Progress;

constexpr size_t kMaxFileName = 259;
constexpr size_t kMaxMode = 9;

// ---- numbered series of encoded files ----

struct SeriesName {
    std::string prefix; // the whole name when there is no series
    int digits = 0;     // number of "?"; 0 = a single file
    std::string ext;

    bool IsSeries() const { return digits > 0; }
    std::string Name(int n) const {
        if (!IsSeries()) return prefix;
        std::string num = std::to_string(n);
        if (num.size() < size_t(digits)) num.insert(0, size_t(digits) - num.size(), '0');
        return prefix + num + ext;
    }
    int Last() const {
        int last = 1;
        for (int i = 0; i < digits && last <= INT_MAX / 10; ++i)
            last *= 10;
        return digits >= 10 ? INT_MAX : last - 1;
    }
};

SeriesName SingleName(const std::string& name) {
    SeriesName s;
    s.prefix = name;
    return s;
}

SeriesName ParseSeries(const std::string& name, int format) {
    SeriesName s;
    size_t q = name.find('?');
    if (q == std::string::npos) {
        s.prefix = name;
        return s;
    }
    s.prefix = name.substr(0, q);
    size_t e = name.find_first_not_of('?', q);
    s.digits = int((e == std::string::npos ? name.size() : e) - q);
    static const char* const kExt[] = {".UUE", ".B64", ".Q_P", ""};
    s.ext = kExt[format & 3];
    return s;
}

struct FileId {
    dev_t dev;
    ino_t ino;
};

// ---- input streams ----

class StringInput : public Input {
public:
    StringInput(std::shared_ptr<const std::string> data, Progress& progress)
        : Input(progress), data_(std::move(data)) {
        progress.SetTotal(data_->size());
    }

protected:
    bool Refill() override {
        if (done_) return false;
        done_ = true;
        avail_ = *data_;
        return !avail_.empty();
    }

private:
    std::shared_ptr<const std::string> data_; // kept even when the property is replaced meanwhile
    bool done_ = false;
};

// Opens without waiting (a pipe with no writer would block) and clears the flag after.
int OpenNoWait(const std::string& path, int flags, int& fd) {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

class FileInput : public Input {
public:
    FileInput(SeriesName name, int* counter, Progress& progress)
        : Input(progress), name_(std::move(name)), counter_(counter), progress_(progress) {}
    ~FileInput() override { CloseFile(); }

    // Opens the first file (4 when it can't be read) and totals the sizes of the files.
    int Open(std::vector<FileId>& ids) {
        index_ = name_.IsSeries() ? 1 : 0;
        if (int r = OpenForRead(name_.Name(index_), fd_)) return r;
        if (counter_ && name_.IsSeries()) *counter_ = index_;
        uint64_t total = 0;
        struct stat st;
        if (::fstat(fd_, &st) == 0) {
            total = uint64_t(st.st_size);
            ids.push_back({st.st_dev, st.st_ino});
        }
        for (int i = index_ + 1; name_.IsSeries() && i <= name_.Last(); ++i) {
            if (::stat(name_.Name(i).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
            total += uint64_t(st.st_size);
            ids.push_back({st.st_dev, st.st_ino});
        }
        total_ = total;
        progress_.SetTotal(total);
        buf_.resize(kFileBuffer);
        return 0;
    }
    uint64_t Total() const { return total_; }

protected:
    bool Refill() override {
        while (fd_ >= 0) {
            ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            if (n > 0) {
                avail_ = std::string_view(buf_.data(), size_t(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            CloseFile();
            if (n < 0) {
                error_ = ncCantRead;
                return false;
            }
            // End of this file: go on with the next of the series, when there is one.
            if (!name_.IsSeries() || index_ >= name_.Last()) return false;
            std::string next = name_.Name(index_ + 1);
            if (::access(next.c_str(), F_OK) != 0) return false;
            if (OpenForRead(next, fd_) != 0) {
                error_ = ncCantRead;
                return false;
            }
            ++index_;
            if (counter_) *counter_ = index_;
        }
        return false;
    }

private:
    void CloseFile() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    SeriesName name_;
    int* counter_;
    Progress& progress_;
    int fd_ = -1;
    int index_ = 0;
    uint64_t total_ = 0;
    std::vector<char> buf_;
};

// ---- output streams ----

class StringOutput : public Output {
public:
    std::string Take() { return std::move(buf_); }
};

// The last element of a name taken from encoded data, or "" when it is not a safe one.
std::string SafeLeaf(std::string_view name) {
    size_t cut = name.find_last_of("/\\");
    std::string_view leaf = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\0') != std::string_view::npos) return {};
    return std::string(leaf);
}

class FileOutput : public Output {
public:
    FileOutput(SeriesName name, bool overwrite, std::vector<FileId> inputs, int* counter)
        : name_(std::move(name)), overwrite_(overwrite), inputs_(std::move(inputs)), counter_(counter) {
        spill_ = true;
    }
    ~FileOutput() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int Open() {
        index_ = name_.IsSeries() ? 1 : 0;
        return OpenFile();
    }
    // UU decoding: FileName empty -> the name from the data; FileName ending in a folder
    // separator -> that folder plus the name; else FileName itself.
    int OpenNamed(std::string_view dataName) override {
        const std::string& given = name_.prefix;
        if (given.empty() || given.back() == '/' || given.back() == '\\') {
            std::string leaf = SafeLeaf(dataName);
            if (leaf.empty()) return ncBadFileName;
            name_.prefix = given + leaf;
        }
        return Open();
    }
    int NextPart() override {
        if (!name_.IsSeries() || fd_ < 0) return Output::NextPart();
        Drain();
        if (error_) return error_;
        if (::close(fd_) != 0) return error_ = ncCantWrite;
        fd_ = -1;
        if (index_ >= name_.Last()) return error_ = ncNoMoreFiles;
        ++index_;
        part_ = 0;
        return error_ = OpenFile();
    }
    int Finish() override {
        if (fd_ >= 0) {
            Drain();
            if (::close(fd_) != 0 && !error_) error_ = ncCantWrite;
            fd_ = -1;
        }
        return error_;
    }

protected:
    void Drain() override {
        size_t off = 0;
        while (!error_ && fd_ >= 0 && off < buf_.size()) {
            ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                error_ = ncCantWrite;
            else
                off += size_t(n);
        }
        buf_.clear();
    }

private:
    int OpenFile() {
        std::string path = name_.Name(index_);
        if (path.empty() || path.find('\0') != std::string::npos) return ncCantCreate;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (!overwrite_) return ncFileExists;
            for (const FileId& id : inputs_)
                if (id.dev == st.st_dev && id.ino == st.st_ino) return ncCantCreate; // would eat the input
        }
        if (OpenNoWait(path, O_WRONLY | O_CREAT | (overwrite_ ? O_TRUNC : O_EXCL), fd_) < 0)
            return !overwrite_ && errno == EEXIST ? ncFileExists : ncCantCreate;
        if (counter_ && name_.IsSeries()) *counter_ = index_;
        return 0;
    }

    SeriesName name_;
    bool overwrite_;
    std::vector<FileId> inputs_;
    int* counter_;
    int fd_ = -1;
    int index_ = 0;
};

// ---- the core ----

// What one action runs with, taken when it starts: a handler may change the properties meanwhile.
struct RunOptions : codec::Options {
    int format = fmtUUEncode;
};

class NetCodeCore : public CoreObject {
protected:
    bool ReadAttribute(int id, CoreValue& out) const override {
        using namespace netcodeid;
        switch (id) {
        case attAction:
            out = int64_t(netcodeIdle);
            return true;
        case attDecodedData:
            out = *decoded_;
            return true;
        case attEncodedData:
            out = *encoded_;
            return true;
        case attFileCnt:
            out = int64_t(fileCnt_);
            return true;
        case attFileName:
            out = fileName_;
            return true;
        case attFormat:
            out = int64_t(format_);
            return true;
        case attIntelliCode:
            out = int64_t(intelliCode_);
            return true;
        case attMaxFileSize:
            out = int64_t(maxFileSize_);
            return true;
        case attMode:
            out = mode_;
            return true;
        case attOverwrite:
            out = int64_t(overwrite_);
            return true;
        case attProgressStep:
            out = int64_t(progressStep_);
            return true;
        default:
            return false;
        }
    }

    int WriteAttribute(int id, const CoreValue& value) override {
        using namespace netcodeid;
        const int64_t* i = std::get_if<int64_t>(&value);
        const std::string* s = std::get_if<std::string>(&value);
        switch (id) {
        case attAction:
            if (!i) return kUnknownId;
            if (*i == netcodeIdle) return 0;
            if (*i < netcodeIdle || *i > netcodeEncodeToString) return kUnknownId;
            {
                // Action values in property order mapped to the core's action numbers.
                static const int kActions[] = {0, actDecodeToFile, actEncodeToFile, actDecodeToString,
                                               actEncodeToString};
                return RunAction(kActions[*i], {});
            }
        case attDecodedData:
            if (!s) return kUnknownId;
            decoded_ = std::make_shared<const std::string>(*s);
            return 0;
        case attEncodedData:
            if (!s) return kUnknownId;
            encoded_ = std::make_shared<const std::string>(*s);
            return 0;
        case attFileName:
            if (!s) return kUnknownId;
            return SetFileName(CutAtZero(*s));
        case attFormat:
            if (!i || *i < fmtUUEncode || *i > fmtURL) return kUnknownId;
            format_ = int(*i);
            return 0;
        case attIntelliCode:
            if (!i) return kUnknownId;
            intelliCode_ = (*i & 0xFF) != 0;
            return 0;
        case attMaxFileSize:
            if (!i) return kUnknownId;
            maxFileSize_ = int32_t(*i);
            return 0;
        case attMode:
            if (!s) return kUnknownId;
            mode_ = std::string(CutAtZero(*s).substr(0, kMaxMode));
            return 0;
        case attOverwrite:
            if (!i) return kUnknownId;
            overwrite_ = (*i & 0xFF) != 0;
            return 0;
        case attProgressStep:
            if (!i) return kUnknownId;
            progressStep_ = unsigned(*i & 0xFFFF);
            return 0;
        default:
            return kUnknownId; // FileCnt is read-only
        }
    }

    int RunAction(int action, std::span<const CoreValue>) override {
        using namespace netcodeid;
        switch (action) {
        case actDecodeToFile:
            return Run(false, true);
        case actDecodeToString:
            return Run(false, false);
        case actEncodeToFile:
            return Run(true, true);
        case actEncodeToString:
            return Run(true, false);
        default:
            return kUnknownId;
        }
    }

private:
    int SetFileName(std::string_view name) {
        if (name.size() > kMaxFileName) return Fail(ncBadFileName);
        fileName_ = std::string(name);
        return 0;
    }
    int Fail(int code) {
        SetErrorText(NetCodeErrorText(code));
        return code;
    }

    int Run(bool encode, bool toFile) {
        fileCnt_ = 0;
        int code = toFile ? RunFile(encode) : RunString(encode);
        return code ? Fail(code) : 0;
    }

    RunOptions Snapshot() const {
        RunOptions o;
        o.format = format_;
        o.intelliCode = intelliCode_;
        o.maxFileSize = maxFileSize_;
        o.mode = mode_;
        o.fileName = fileName_;
        return o;
    }

    std::function<void(int)> ProgressSink() {
        return [this](int pct) { Notify(netcodeid::evtProgress, {int64_t(pct)}); };
    }

    int RunString(bool encode) {
        RunOptions o = Snapshot();
        if (encode && o.format == fmtUUEncode && o.fileName.empty()) return ncNoUUName;
        Progress progress(progressStep_, ProgressSink());
        std::shared_ptr<const std::string> source = encode ? decoded_ : encoded_;
        StringInput in(source, progress);
        StringOutput out;
        int code = Codec(encode, in, out, o, source->size(), [this](std::string_view mode, std::string_view) {
            TakeMode(mode);
            return 0;
        });
        auto result = std::make_shared<const std::string>(out.Take());
        (encode ? encoded_ : decoded_) = std::move(result);
        if (code == 0) progress.Finish();
        return code;
    }

    int RunFile(bool encode) {
        std::string plainName = *decoded_, encodedName = *encoded_;
        if (encode) {
            if (encodedName.empty()) return ncNoEncodedName;
            if (fileName_.empty())
                if (int r = SetFileName(CutAtZero(plainName))) return r;
        } else if (!plainName.empty()) {
            if (int r = SetFileName(CutAtZero(plainName))) return r;
        }
        RunOptions o = Snapshot();
        Progress progress(progressStep_, ProgressSink());
        std::vector<FileId> ids;
        SeriesName inName = encode ? SingleName(plainName) : ParseSeries(encodedName, o.format);
        FileInput in(inName, encode ? nullptr : &fileCnt_, progress);
        if (int r = in.Open(ids)) return r;
        if (encode && o.format == fmtUUEncode && o.fileName.empty()) return ncNoUUName;
        SeriesName outName = encode ? ParseSeries(encodedName, o.format) : SingleName(o.fileName);
        FileOutput out(outName, overwrite_, ids, encode ? &fileCnt_ : nullptr);
        if (encode || o.format != fmtUUEncode) {
            if (!encode && o.fileName.empty()) return ncBadFileName;
            if (int r = out.Open()) return r;
        }
        int code = Codec(encode, in, out, o, in.Total(), [&](std::string_view mode, std::string_view name) {
            TakeMode(mode);
            return out.OpenNamed(name);
        });
        int closed = out.Finish();
        if (code == 0) code = closed;
        if (code == 0) progress.Finish();
        return code;
    }

    void TakeMode(std::string_view mode) {
        if (!mode.empty()) mode_ = std::string(mode.substr(0, kMaxMode));
    }

    int Codec(bool encode, Input& in, Output& out, const RunOptions& o, uint64_t inputSize,
              const std::function<int(std::string_view, std::string_view)>& onBegin) {
        switch (o.format) {
        case fmtUUEncode:
            return encode ? codec::EncodeUU(in, out, o, inputSize) : codec::DecodeUU(in, out, o, onBegin);
        case fmtBASE64:
            return encode ? codec::EncodeBase64(in, out, o) : codec::DecodeBase64(in, out);
        case fmtQP:
            return encode ? codec::EncodeQP(in, out, o) : codec::DecodeEscaped(in, out, true);
        default:
            return encode ? codec::EncodeURL(in, out) : codec::DecodeEscaped(in, out, false);
        }
    }

    std::shared_ptr<const std::string> decoded_ = std::make_shared<const std::string>();
    std::shared_ptr<const std::string> encoded_ = std::make_shared<const std::string>();
    int fileCnt_ = 0;
    std::string fileName_;
    int format_ = fmtUUEncode;
    bool intelliCode_ = true;
    int32_t maxFileSize_ = 0;
    std::string mode_ = "0755";
    bool overwrite_ = false;
    unsigned progressStep_ = 1;
};

} // namespace

// Only regular files are read: a folder, pipe or device gives 4.
int OpenForRead(const std::string& path, int& fd) {
    if (path.empty() || path.find('\0') != std::string::npos) return ncCantOpen;
    if (OpenNoWait(path, O_RDONLY, fd) < 0) return ncCantOpen;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return ncCantOpen;
    }
    return 0;
}

TnetNetCode::TnetNetCode() {
    AttachCore([] { return std::make_shared<NetCodeCore>(); }, "NetCode: Error creating component");
    using namespace netcodeid;
    WriteDefault(attDecodedData, std::string());
    WriteDefault(attEncodedData, std::string());
    WriteDefault(attFileName, std::string());
    WriteDefault(attFormat, int64_t(fmtUUEncode));
    WriteDefault(attIntelliCode, int64_t(1));
    WriteDefault(attMaxFileSize, int64_t(0));
    WriteDefault(attMode, std::string("0755"));
    WriteDefault(attOverwrite, int64_t(0));
    WriteDefault(attProgressStep, int64_t(1));
}

std::exception_ptr TnetNetCode::CreateException(int code, const std::string& text) const {
    return std::make_exception_ptr(EnetNetCode(code, text));
}

void TnetNetCode::DispatchEvent(int eventId, std::span<const CoreValue> args) {
    if (eventId != netcodeid::evtProgress || !OnProgress || args.empty()) return;
    auto handler = OnProgress; // the handler may replace itself or free the component
    handler(int(CoreInt(args[0])));
}

} // namespace net
