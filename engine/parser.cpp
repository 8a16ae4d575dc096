#include "engine/parser.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/httpmodule.h"
#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "engine/runlock.h"
#include "engine/teststore.h"
#include "platform/kernel/files.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

// Text already read that a refill keeps before the read position: enough for the
// longest tag to be read again from its start.
constexpr size_t kKeepBehind = TobParser::kTagLimit + 128;
// A refill tops the buffer up once it holds fewer characters than this.
constexpr size_t kRefillBelow = 9001;

// Letters and digits as URLs and robots.txt fields have them: ASCII ones, whatever the user's
// locale makes of the bytes above 0x7F.
bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiAlnum(char c) {
    return IsAsciiLetter(c) || (c >= '0' && c <= '9');
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ResponseError(int32_t code) {
    return ResultCodeText(code);
}

// Whether a robots.txt line is the field name (in any case), blanks or tabs and ":"; value
// is then the rest, trimmed.
bool IsField(std::string_view line, std::string_view name, std::string& value) {
    if (line.size() <= name.size() || !plat::SameText(line.substr(0, name.size()), name)) return false;
    size_t i = name.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i == line.size() || line[i] != ':') return false;
    value = plat::Trim(line.substr(i + 1));
    return true;
}

} // namespace

TobParser::TobParser() {
    tagPositions_.fill(kTagNotSeen);
}

TobParser::~TobParser() = default;

void TobParser::SetLinks(TCFGDataModule* runData, ITestStore* db, IRunDisplay* display) {
    runData_ = runData;
    db_ = db;
    display_ = display;
}

void TobParser::Prepare(const std::string& fileName, const std::string& method, int slotIndex,
                        const URLRecord& slotURL, const std::string* inMemory) {
    CloseTempFile();
    memory_ = inMemory;
    fileName_ = fileName;
    method_ = method;
    slotIndex_ = slotIndex;
    slotURL_ = slotURL;
    buf_.clear();
    pos_ = 0;
    filePos_ = 0;
    bytesLeft_ = 0;
    bufStartAbs_ = 0;
    tagPositions_.fill(kTagNotSeen);
    tagOrder_ = 0;
    framesetCount_ = framesetEndCount_ = 0;
    headerCharset_.clear();
}

bool TobParser::OpenTempFile(std::string& reason) {
    CloseTempFile();
    buf_.clear();
    pos_ = 0;
    filePos_ = 0;
    bufStartAbs_ = 0;
    bytesLeft_ = 0;
    if (memory_ != nullptr) {
        memoryOpen_ = true;
        bytesLeft_ = memory_->size();
        return RefillBuffer(reason);
    }
    int error = 0;
    stream_ = plat::File::TryOpen(fileName_, plat::AccessRead, plat::ShareReadWrite,
                                  plat::FileCreate::OpenExisting, error);
    if (!stream_) {
        reason = plat::SysErrorMessage(error);
        return false;
    }
    try {
        bytesLeft_ = stream_->Size();
    } catch (const std::exception& e) {
        reason = e.what();
        stream_.reset();
        return false;
    }
    return RefillBuffer(reason);
}

bool TobParser::RefillBuffer(std::string& reason) {
    if (!MoreToRead() || Length() >= kRefillBelow) return true;
    if (pos_ > kKeepBehind) {
        const size_t drop = pos_ - kKeepBehind;
        buf_.erase(0, drop);
        pos_ -= drop;
        bufStartAbs_ += drop;
    }
    const size_t want = size_t(std::min<uint64_t>(kBufferSize - Length(), bytesLeft_));
    const size_t old = buf_.size();
    buf_.resize(old + want);
    size_t got = 0;
    try {
        if (memoryOpen_)
            got = memory_->copy(buf_.data() + old, want, size_t(filePos_));
        else
            got = stream_->ReadAt(filePos_, buf_.data() + old, want);
    } catch (const std::exception& e) {
        buf_.resize(old);
        reason = e.what();
        return false;
    }
    buf_.resize(old + got);
    filePos_ += got;
    // A file that shrank while it was read ends where the data ends.
    bytesLeft_ = got < want ? 0 : bytesLeft_ - got;
    return true;
}

bool TobParser::TakeUnendedLine(std::string_view rest, std::string& line) {
    // A CR last in the buffer may be the start of the CR LF that ends the line: it waits for
    // the refill.
    const size_t take = !rest.empty() && rest.back() == '\r' && MoreToRead() ? rest.size() - 1 : rest.size();
    line.assign(rest.substr(0, take));
    pos_ += take;
    return false;
}

bool TobParser::ReadLine(std::string& line) {
    const std::string_view rest(buf_.data() + pos_, Length());
    const size_t crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) return TakeUnendedLine(rest, line);
    line.assign(rest.substr(0, crlf));
    pos_ += crlf + 2;
    return true;
}

bool TobParser::ReadTextLine(std::string& line) {
    const std::string_view rest(buf_.data() + pos_, Length());
    const size_t end = rest.find_first_of("\r\n");
    // A CR last in the buffer may be the start of a CR LF: the line goes on after a refill.
    if (end == std::string_view::npos || (end + 1 == rest.size() && rest[end] == '\r' && MoreToRead()))
        return TakeUnendedLine(rest, line);
    line.assign(rest.substr(0, end));
    pos_ += end + (rest.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    return true;
}

bool TobParser::ReadWholeLine(std::string& line, bool anyBreak, std::string& reason) {
    std::string piece;
    line.clear();
    for (;;) {
        const bool ended = anyBreak ? ReadTextLine(piece) : ReadLine(piece);
        if (line.size() < kLineLimit) line.append(piece, 0, kLineLimit - line.size());
        if (ended || !MoreToRead()) return true;
        if (!RefillBuffer(reason)) return false;
    }
}

void TobParser::CloseTempFile() {
    stream_.reset();
    memoryOpen_ = false;
}

void TobParser::ShowParsing() {
    if (display_ == nullptr) return;
    RunLock lock(display_, RunLock::Display);
    display_->SetGridCell(slotIndex_, GridCell::Status, "Parsing");
    display_->SetGridBytes(slotIndex_, int64_t(bytesLeft_));
}

void TobParser::ParseResponseHeader(ResponseHeader& h) {
    h = ResponseHeader();
    std::string reason;
    auto readFailed = [&] {
        h = ResponseHeader();
        h.StatusCode = "2004";
        h.StatusText = ResponseError(rcTempFileRead) + reason;
    };
    auto unidentified = [&] {
        h = ResponseHeader();
        h.StatusCode = "2003";
        h.StatusText = ResponseError(rcUnidentifiedResponse);
    };
    if (!OpenTempFile(reason)) return readFailed();
    if (buf_.empty()) return unidentified();

    // Leading white space, possibly over more than one buffer load; false when the file
    // ends first.
    const auto skipBlanks = [&] {
        for (;;) {
            while (pos_ < buf_.size() && uint8_t(buf_[pos_]) <= 0x20)
                ++pos_;
            if (pos_ < buf_.size() || bytesLeft_ == 0) return true;
            if (!RefillBuffer(reason)) return false;
        }
    };
    if (!skipBlanks()) return readFailed();
    ShowParsing();
    std::string line;
    if (!ReadWholeLine(line, false, reason)) return readFailed();
    if (line.empty()) return unidentified();

    // The status line's text after the version; false when the line is none.
    const auto statusRest = [](const std::string& statusLine, std::string& rest) {
        const std::string upper = plat::UpperCase(statusLine.substr(0, 9));
        if (upper == "HTTP/1.0 " || upper == "HTTP/1.1 ") {
            rest = statusLine.substr(9);
        } else if (upper.substr(0, 5) == "HTTP ") {
            rest = statusLine.substr(5);
        } else {
            return false;
        }
        return true;
    };
    std::string rest;
    if (!statusRest(line, rest)) {
        const std::string first6 = plat::UpperCase(line.substr(0, 6));
        if (first6 == "<HTML>" || first6 == "ERROR:") {
            h.StatusCode = "2005";
            h.StatusText = ResponseError(rcHttp09);
            return;
        }
        return unidentified();
    }
    std::string_view status = StatusDigits(rest);
    if (status.empty()) return unidentified();

    std::string date;
    for (;;) {
        h.StatusCode = status;
        h.StatusText = plat::Trim(std::string_view(rest).substr(size_t(status.data() - rest.data()) + 3));

        if (!RefillBuffer(reason)) return readFailed();
        while (Length() > 0) {
            if (!ReadWholeLine(line, false, reason)) return readFailed();
            if (line.empty()) break;
            const auto value = [&](size_t nameLength) {
                return plat::Trim(std::string_view(line).substr(nameLength));
            };
            if (plat::StartsText("content-type:", line)) {
                std::string v = value(13);
                h.ContentType = plat::Trim(v.substr(0, v.find(';')));
                h.Charset = ContentTypeCharset(v);
            } else if (plat::StartsText("content-length:", line)) {
                h.ContentLength = value(15);
                if (!AllDigits(h.ContentLength)) h.ContentLength.clear();
            } else if (plat::StartsText("last-modified:", line)) {
                h.LastModified = value(14);
            } else if (plat::StartsText("location:", line)) {
                h.Location = value(9);
            } else if (plat::StartsText("date:", line)) {
                date = value(5);
            }
            if (!RefillBuffer(reason)) return readFailed();
        }
        // An interim answer (1xx) is followed by the answer to the request, which is the
        // one that counts; an interim answer that nothing follows stands as it is.
        if (h.StatusCode[0] != '1') break;
        if (!skipBlanks()) return readFailed();
        std::string nextRest;
        if (!ReadWholeLine(line, false, reason)) return readFailed();
        if (!statusRest(line, nextRest) || StatusDigits(nextRest).empty()) break;
        rest = std::move(nextRest);
        status = StatusDigits(rest);
        h = ResponseHeader();
        date.clear();
    }
    if (h.LastModified.empty()) h.LastModified = date;
    if ((h.StatusCode == "301" || h.StatusCode == "302") && h.Location.empty()) {
        h.StatusCode = "2009";
        h.StatusText = ResponseError(rcBadMoved);
    }
    if (!RefillBuffer(reason)) return readFailed();
    headerCharset_ = h.Charset;
    ShowParsing();
}

bool TobParser::ParseRobotsTxt() {
    enum class State { Looking, Group, Record };
    enum class Kind { Product, General, Other };
    State state = State::Looking;
    Kind kind = Kind::Other;
    bool groupProduct = false, groupGeneral = false;
    bool productRead = false, hadField = false;
    std::vector<std::string> rules;
    std::string reason, line;

    auto endRecord = [&] {
        if (state == State::Record && kind == Kind::Product) productRead = true;
        state = State::Looking;
    };
    auto isFieldLine = [](const std::string& s) {
        size_t i = 0;
        while (i < s.size() && (IsAsciiAlnum(s[i]) || s[i] == '-' || s[i] == '_'))
            ++i;
        if (i == 0) return false;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        return i < s.size() && s[i] == ':';
    };

    bool stop = false, firstLine = true;
    while (!stop && (Length() > 0 || bytesLeft_ > 0)) {
        // an unreadable file adds no rules
        if (!ReadWholeLine(line, true, reason)) return true;
        // A UTF-8 byte order mark before the first line is no part of it.
        if (firstLine && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        firstLine = false;
        line = plat::Trim(line);
        if (!RefillBuffer(reason)) return true;
        if (line.empty()) {
            // A blank line ends a record, and a group of user-agent lines.
            endRecord();
            continue;
        }
        if (line[0] == '#') continue;
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line = plat::Trim(line.substr(0, hash));
            if (line.empty()) continue;
        }
        std::string value;
        if (IsField(line, "user-agent", value)) {
            if (state == State::Record && hadField) endRecord();
            if (state == State::Looking) {
                if (productRead) break;
                state = State::Group;
                groupProduct = groupGeneral = false;
            }
            if (state == State::Group) {
                if (plat::SameText(value, kAgentToken))
                    groupProduct = true;
                else if (value == "*")
                    groupGeneral = true;
            }
            continue;
        }
        if (state == State::Looking) continue;
        if (state == State::Group) {
            kind = groupProduct ? Kind::Product : groupGeneral ? Kind::General : Kind::Other;
            if (kind != Kind::Other) rules.clear();
            state = State::Record;
            hadField = false;
        }
        if (IsField(line, "disallow", value)) {
            hadField = true;
            if (kind == Kind::Other) continue;
            if (value.empty()) {
                rules.clear();
                stop = kind == Kind::Product;
                endRecord();
            } else {
                // Held as the request target it names, as the URLs it is met with go out.
                rules.push_back(RobotsTarget(value));
            }
        } else if (isFieldLine(line)) {
            hadField = true; // Allow, Crawl-delay, Sitemap and unknown fields are skipped
        } else {
            endRecord();
        }
    }

    // The run data takes the rules in one go, up to the one whose table write failed.
    std::vector<Exclusion> added;
    added.reserve(rules.size());
    bool ok = true;
    for (const std::string& rule : rules) {
        added.push_back({slotURL_.Service, slotURL_.Host, slotURL_.IP, slotURL_.Port, rule, false, true});
        RunLock lock(display_, RunLock::Database);
        if (db_ && !db_->InsertIntoExclude(added.back())) {
            ok = false;
            break;
        }
    }
    RunLock lock(display_, RunLock::Database);
    if (runData_) runData_->AddExclusions(added);
    return ok;
}

std::string TobParser::CleanText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const char d = uint8_t(c) < 0x20 ? ' ' : c;
        if (d == ' ' && !out.empty() && out.back() == ' ') continue;
        out += d;
    }
    return out;
}

namespace {

// Whether a reference starts with a scheme name and ":" ("mailto:", "vbscript:", "c:").
bool HasScheme(std::string_view ref) {
    if (ref.empty() || !IsAsciiLetter(ref[0])) return false;
    for (size_t i = 1; i < ref.size(); ++i) {
        const char c = ref[i];
        if (c == ':') return true;
        if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// A path ("/...") with its "." and ".." segments taken out, as browsers take them out:
// "/a/./b/../c" is "/a/c", and a ".." at the root stays at the root.
std::string WithoutDotSegments(std::string_view path) {
    std::string out;
    for (size_t at = 0; at < path.size();) {
        const size_t next = std::min(path.find('/', at + 1), path.size());
        const std::string_view segment = path.substr(at + 1, next - at - 1);
        if (segment == "..") out.erase(std::min(out.rfind('/'), out.size()));
        if (segment != "." && segment != "..")
            out.append(path.substr(at, next - at));
        else if (next == path.size())
            out += '/';
        at = next;
    }
    return out.empty() ? "/" : out;
}

} // namespace

std::string TobParser::ResolveURL(const URLRecord& page, const std::string& reference) const {
    // Tabs and line breaks inside a URL are dropped, as browsers drop them.
    std::string ref = plat::Trim(reference);
    std::erase_if(ref, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    if (ref.rfind("//", 0) == 0) ref = page.Service.substr(0, page.Service.find(':') + 1) + ref;
    if (plat::StartsText("http://", ref)) {
        // The server part ends at the first "/", "?" or "#"; a URL without a path gets "/".
        const size_t end = ref.find_first_of("/?#", 7);
        if (end == std::string::npos)
            ref += '/';
        else if (ref[end] != '/')
            ref.insert(end, "/");
        return PercentEncodeURL(ref);
    }
    // Any other scheme is never a path: it is kept as written and classified by its scheme.
    if (HasScheme(ref)) return PercentEncodeURL(ref);

    const std::string host = page.Service + plat::Trim(page.Host) + plat::Trim(page.IP) + page.Port;
    // The page's folder is its path up to its last "/": the last segment is the page's file
    // even without a "." in it, and a folder's name may hold a "." ("/v1.2/docs").
    const std::string pagePath = page.WholePath() + page.File;
    const size_t lastSlash = pagePath.rfind('/');
    const std::string dir = lastSlash == std::string::npos ? "/" : pagePath.substr(0, lastSlash + 1);
    std::string result;
    if (ref.empty()) {
        result = host + dir;
    } else if (ref[0] == '#' || ref[0] == '?') {
        result = host + pagePath + ref;
    } else {
        // The reference's path, from the root or from the page's folder, without its "."
        // and ".." segments; its query and name part as written.
        const std::string path = ref[0] == '/' ? ref : dir + ref;
        const size_t end = std::min(path.find_first_of("?#"), path.size());
        result = host + WithoutDotSegments(std::string_view(path).substr(0, end)) + path.substr(end);
    }
    return PercentEncodeURL(result);
}

TobParser::DatabaseTurn::DatabaseTurn(TobParser& p) : p_(p) {
    if (!p_.database_) p_.database_.emplace(p_.display_, RunLock::Database);
}

TobParser::DatabaseTurn::~DatabaseTurn() {
    if (!p_.holdDatabase_ || ++p_.heldWrites_ >= kWritesPerHold) p_.LetDatabaseGo();
}

void TobParser::LetDatabaseGo() {
    database_.reset();
    heldWrites_ = 0;
}

bool TobParser::AddReference(int32_t pageLink, const std::string& refType, const std::string& refURL,
                             const std::string& refDesc, bool fromBase, const std::string& resolvedURL) {
    if (db_ == nullptr) return true;
    int32_t resultType = rtNotTested;
    bool tested = false;
    {
        DatabaseTurn turn(*this);
        int32_t urlLink = 0;
        bool added = false;
        if (!db_->UpdateRawURL(resolvedURL, urlLink, added)) return false;
        if (!db_->GetResultType(urlLink, resultType)) return false;
        // A new reference to a URL that already has its result is recorded as tested and
        // counted now; one to an untested URL waits for the test and counts as left. A
        // reference met again counts as its row stands: a row still waiting for the
        // scheduler counts as left, even when its URL was tested meanwhile (the scheduler
        // counts all its references when it takes the row).
        tested = resultType != rtNotTested;
        bool doTest = !tested;
        int32_t refCount = 0;
        if (!db_->UpdateSiteTable(pageLink, refType, refURL, urlLink, refDesc, fromBase, refCount, tested,
                                  doTest))
            return false;
    }
    if (display_) {
        RunLock lock(display_, RunLock::Display);
        if (tested)
            display_->CountTested(resultType, 1);
        else
            display_->UpdateLeftCounter(1);
    }
    if (ReferenceStored) {
        LetDatabaseGo();
        ReferenceStored(slotURL_.WholeURL(), resolvedURL);
    }
    return true;
}

bool TobParser::AddMiscError(const std::string& refType, const std::string& refURL,
                             const std::string& message, int32_t resultType, int32_t code) {
    if (db_ == nullptr) return true;
    bool added = false;
    {
        DatabaseTurn turn(*this);
        if (!db_->UpdateMiscErrTable(pageLink_, refType, refURL, FormatResultCode(code), resultType, message,
                                     added))
            return false;
    }
    // A warning already recorded for the page is not counted again.
    if (added && display_) {
        RunLock lock(display_, RunLock::Display);
        if (resultType == rtWarning) {
            display_->UpdateWarningsCounter(1);
        } else {
            display_->UpdateBrokenCounter(1);
            display_->UpdateCheckedCounter(1);
        }
    }
    return true;
}

} // namespace ot
