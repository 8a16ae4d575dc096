#include "engine/httpmodule.h"

#include <cerrno>
#include <cstring>

#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "engine/runlock.h"
#include "net/ipport.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/threads.h"
#include "platform/messages/messages.h"

namespace ot {

namespace {

// What a header block announces: whether the response begins with a status line, its
// status, its Content-Length (-1 when there is none or it is not a number), and whether its
// body comes in chunks (the last coding of Transfer-Encoding is "chunked"; the length then
// does not count).
struct HeadFacts {
    bool statusLine = false;
    int status = 0;
    int64_t contentLength = -1;
    bool chunked = false;
};

HeadFacts ReadHead(std::string_view head) {
    HeadFacts f;
    const size_t start = head.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) return f;
    head.remove_prefix(start);
    // Header names in any case, as ASCII: a Turkish locale's upper case of "i" is no "I".
    auto startsText = [](std::string_view text, std::string_view prefix) {
        return plat::StartsText(prefix, text);
    };
    f.statusLine = startsText(head, "HTTP/") || startsText(head, "HTTP ");
    if (!f.statusLine) return f;
    size_t lineEnd = head.find('\n');
    std::string_view line = head.substr(0, lineEnd);
    // The status as the response's parser reads it.
    if (const size_t at = line.find(' '); at != std::string_view::npos)
        for (char c : StatusDigits(line.substr(at)))
            f.status = f.status * 10 + (c - '0');
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 1);
        lineEnd = head.find('\n');
        line = head.substr(0, lineEnd);
        const auto trimmed = [](std::string_view value) {
            const size_t b = value.find_first_not_of(" \t"), e = value.find_last_not_of(" \t");
            return b == std::string_view::npos ? std::string_view() : value.substr(b, e - b + 1);
        };
        if (startsText(line, "TRANSFER-ENCODING:")) {
            // "gzip, chunked": the coding applied last is the one named last.
            std::string_view codings = trimmed(line.substr(18));
            const size_t comma = codings.rfind(',');
            if (comma != std::string_view::npos) codings = trimmed(codings.substr(comma + 1));
            f.chunked = codings.size() == 7 && startsText(codings, "CHUNKED");
            continue;
        }
        if (!startsText(line, "CONTENT-LENGTH:")) continue;
        std::string_view value = trimmed(line.substr(15));
        int64_t n = value.empty() ? -1 : 0;
        for (char c : value) {
            if (n < 0 || c < '0' || c > '9') {
                n = -1;
                break;
            }
            // A length too large to hold is more than any body brings.
            n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (c - '0');
        }
        f.contentLength = n;
    }
    return f;
}

} // namespace

// ---- line breaks -----------------------------------------------------------------------

void TLineBreakNormaliser::Reset() {
    *this = TLineBreakNormaliser();
}

void TLineBreakNormaliser::Track(char c) {
    if (!headerDone_ && head_.size() < kMaxHeaderText) head_ += c;
    if (c == '\n') {
        if (seenText_ && ++emptyRun_ >= 2 && !headerDone_) {
            // An interim answer (1xx): the answer to the request follows with a header block
            // of its own.
            const int status = ReadHead(head_).status;
            if (status >= 100 && status <= 199) {
                head_.clear();
                seenText_ = false;
                emptyRun_ = 0;
                return;
            }
            headerDone_ = true;
            headerEnd_ = fed_;
            if (ReadHead(head_).chunked) chunks_ = Chunks::Size;
        }
        return;
    }
    emptyRun_ = 0;
    if (c != ' ' && c != '\t') seenText_ = true;
}

std::string TLineBreakNormaliser::Feed(std::string_view piece) {
    std::string out;
    out.reserve(piece.size() + piece.size() / 8 + 2);
    for (char c : piece) {
        ++fed_;
        if (chunks_ == Chunks::Off) {
            Put(c, out);
            continue;
        }
        if (headerEnd_ == fed_ - 1 && pendingCR_) {
            // The byte after the CR that ended the header block: its LF belongs to the block.
            if (c == '\n') {
                Put(c, out);
                continue;
            }
            pendingCR_ = false;
        }
        Unframe(c, out);
    }
    return out;
}

void TLineBreakNormaliser::Put(char c, std::string& out) {
    if (pendingCR_) {
        pendingCR_ = false;
        if (c == '\n') { // the LF of a CR LF, already written
            if (headerDone_ && headerEnd_ == fed_ - 1) headerEnd_ = fed_;
            return;
        }
    }
    if (c == '\r' || c == '\n') {
        out += "\r\n";
        pendingCR_ = c == '\r';
        Track('\n');
    } else {
        out += c;
        Track(c);
    }
}

void TLineBreakNormaliser::Unframe(char c, std::string& out) {
    // A size of more digits than this is not read as one.
    static constexpr size_t kMaxSizeDigits = 16;
    const auto hexValue = [](char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    };
    const auto unreadable = [&] {
        chunks_ = Chunks::Unreadable;
        for (char s : sizeText_)
            Put(s, out);
        sizeText_.clear();
        Put(c, out);
    };
    const auto sizeRead = [&] {
        sizeText_.clear();
        chunks_ = chunkLeft_ == 0 ? Chunks::TrailerLineStart : Chunks::Data;
    };
    switch (chunks_) {
    case Chunks::Off:
    case Chunks::Unreadable:
        Put(c, out);
        return;
    case Chunks::Size:
        if (const int h = hexValue(c); h >= 0) {
            if (sizeText_.size() >= kMaxSizeDigits) return unreadable();
            sizeText_ += c;
            chunkLeft_ = chunkLeft_ * 16 + uint64_t(h);
            return;
        }
        if (sizeText_.empty()) return unreadable();
        if (c == '\n') return sizeRead();
        if (c == ';' || c == ' ' || c == '\t' || c == '\r') {
            chunks_ = Chunks::Extension;
            return;
        }
        return unreadable();
    case Chunks::Extension:
        if (c == '\n') sizeRead();
        return;
    case Chunks::Data:
        Put(c, out);
        if (--chunkLeft_ == 0) chunks_ = Chunks::DataEnd;
        return;
    case Chunks::DataEnd:
        if (c == '\r') return;
        if (c == '\n') {
            chunks_ = Chunks::Size;
            return;
        }
        return unreadable();
    case Chunks::TrailerLineStart:
        if (c == '\n')
            chunks_ = Chunks::Ended;
        else if (c != '\r')
            chunks_ = Chunks::TrailerLine;
        return;
    case Chunks::TrailerLine:
        if (c == '\n') chunks_ = Chunks::TrailerLineStart;
        return;
    case Chunks::Ended:
        return;
    }
}

// ---- status lines ----------------------------------------------------------------------

std::string_view StatusDigits(std::string_view afterVersion) {
    const auto blank = [](char c) { return uint8_t(c) <= 0x20; };
    size_t i = 0;
    while (i < afterVersion.size() && blank(afterVersion[i]))
        ++i;
    const std::string_view digits = afterVersion.substr(i, 3);
    if (digits.size() < 3) return {};
    for (char c : digits)
        if (c < '0' || c > '9') return {};
    if (i + 3 < afterVersion.size() && !blank(afterVersion[i + 3])) return {};
    return digits;
}

// ---- the exchange ----------------------------------------------------------------------

namespace {

// The text of a component exception as the events deliver it: "[11001] Host not found"
// from the message "11001: [11001] Host not found".
std::string EventText(const net::EnetError& e) {
    const std::string prefix = std::to_string(e.Code) + ": ";
    if (e.Message.compare(0, prefix.size(), prefix) == 0) return e.Message.substr(prefix.size());
    return e.Message;
}

// The port number of a port text (":8080", "8080", ":08080"); 0 when it is not a number,
// which the component refuses, and a value above 65535 for a larger number, which it
// refuses too.
int PortNumber(std::string_view text, int defaultPort) {
    if (!text.empty() && text.front() == ':') text.remove_prefix(1);
    if (text.empty()) return defaultPort;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        if (n < 1000000) n = n * 10 + (c - '0'); // a longer number stays above 65535
    }
    return n;
}

constexpr int kWouldBlock = 10035;
constexpr int kNotConnected = 10057;
constexpr int kConnectTimedOut = 10060;

} // namespace

THTTPModule::THTTPModule(IRunDisplay* display) : display_(display) {}

THTTPModule::~THTTPModule() {
    CloseTempFile();
}

void THTTPModule::PrepareComponent() {
    if (netIPPort1 && portThread_ == std::this_thread::get_id()) return;
    netIPPort1.reset();
    netIPPort1 = std::make_unique<net::TnetIPPort>();
    portThread_ = std::this_thread::get_id();
    netIPPort1->SetFirewallPort(80);
    netIPPort1->OnConnected = [this](int code, const std::string& d) { netIPPort1Connected(code, d); };
    netIPPort1->OnDataIn = [this](const std::string& text, bool eol) { netIPPort1DataIn(text, eol); };
    netIPPort1->OnDisconnected = [this](int code, const std::string& d) { netIPPort1Disconnected(code, d); };
    netIPPort1->OnError = [this](int code, const std::string& d) { netIPPort1Error(code, d); };
    netIPPort1->OnReadyToSend = [this] { netIPPort1ReadyToSend(); };
}

// ---- events ----------------------------------------------------------------------------

void THTTPModule::netIPPort1ReadyToSend() {
    eventSeen_ = true;
    readyToSend_ = true;
}

void THTTPModule::netIPPort1Error(int code, const std::string& description) {
    eventSeen_ = true;
    Fail(code, description);
    done_ = true;
}

void THTTPModule::netIPPort1Connected(int code, const std::string& description) {
    eventSeen_ = true;
    if (code == 0) return;
    // The exchange keeps its own connect deadline.
    if (code == kConnectTimedOut && statusWord_.rfind("Wait Connect", 0) == 0) return;
    Fail(code, description);
    done_ = true;
    dataArrived_ = false;
}

void THTTPModule::netIPPort1Disconnected(int code, const std::string& description) {
    eventSeen_ = true;
    if (code == 0 || errorCode_ != 0) return;
    Fail(code, description);
    done_ = true;
    dataArrived_ = false;
}

void THTTPModule::netIPPort1DataIn(const std::string& text, bool) {
    eventSeen_ = true;
    if (StopRequested()) {
        // A server that sends without a pause keeps the component delivering, and the
        // exchange's own rounds would not come until it pauses: the stop ends the reading
        // here (the component closes once this delivery has returned).
        if (netIPPort1) {
            try {
                netIPPort1->SetConnected(false);
            } catch (const net::EnetError&) {
                // the connection is gone either way
            }
        }
        return;
    }
    SetDeadline(responseWait_);
    bytes_ += int64_t(text.size());
    if (!fileFailed_) Write(normaliser_.Feed(text));
    dataArrived_ = true;
}

void THTTPModule::Write(const std::string& out) {
    if (!inFile_) {
        // Outside an exchange (a simulated event) there is no file to go to.
        if (memory_.size() + out.size() <= MemoryLimit || request_ == nullptr) {
            memory_ += out;
            return;
        }
        // Too large to keep: the temp file takes what arrived so far and the rest.
        inFile_ = true;
        if (!OpenTempFile(request_->TempFile)) {
            done_ = true;
            return;
        }
        const std::string head = std::move(memory_);
        memory_.clear();
        Write(head);
    }
    if (tempFile_ == nullptr || fileFailed_) return;
    if (std::fwrite(out.data(), 1, out.size(), tempFile_) != out.size()) {
        fileFailed_ = true;
        Fail(rcTempFileRead, std::string(ResultCodeText(rcTempFileRead)) + std::strerror(errno));
        done_ = true;
    }
}

// ---- supporting operations -------------------------------------------------------------

void THTTPModule::Fail(int32_t code, const std::string& text) {
    errorCode_ = code;
    errorText_ = text;
}

void THTTPModule::Fail(int32_t code) {
    Fail(code, ResultCodeText(code));
}

void THTTPModule::SetDeadline(int64_t seconds) {
    deadline_ = plat::GetTickCount64() + uint64_t(seconds > 0 ? seconds : 0) * Timing.MsPerSecond;
}

bool THTTPModule::TimedOut(const char* word) {
    const uint64_t now = plat::GetTickCount64();
    if (now >= deadline_) return true;
    const uint64_t unit = Timing.MsPerSecond ? Timing.MsPerSecond : 1;
    const uint64_t seconds = (deadline_ - now + unit / 2) / unit;
    statusWord_ = std::string(word) + "(" + std::to_string(seconds) + ")";
    ShowStatus();
    return false;
}

bool THTTPModule::StopRequested() const {
    return request_ != nullptr && request_->StopRequest != nullptr && request_->StopRequest->load();
}

void THTTPModule::ShowStatus() {
    if (display_ != nullptr && (statusWord_ != lastShownWord_ || bytes_ != lastShownBytes_)) {
        const int slot = request_ ? request_->SlotIndex : 0;
        RunLock lock(display_, RunLock::Display);
        display_->SetGridCell(slot, GridCell::Status, statusWord_);
        display_->SetGridBytes(slot, bytes_);
        lastShownWord_ = statusWord_;
        lastShownBytes_ = bytes_;
    }
    plat::ProcessMessages();
}

void THTTPModule::Show(const char* word) {
    statusWord_ = word;
    ShowStatus();
}

void THTTPModule::Pause(uint32_t ms) {
    const uint64_t end = plat::GetTickCount64() + ms;
    for (;;) {
        plat::ProcessMessages();
        const uint64_t now = plat::GetTickCount64();
        if (now >= end) return;
        plat::MsgWaitForInput(uint32_t(end - now));
    }
}

void THTTPModule::Round() {
    // Showing the status processes messages, in the caller's checks as well as here: when an
    // event came in that way since the last round, the caller checks again before waiting.
    if (!eventSeen_) plat::MsgWaitForInput(Timing.PollMs);
    eventSeen_ = false;
    plat::ProcessMessages();
    ShowStatus();
}

void THTTPModule::Dropped() {
    Show("Connect Dropped");
    Pause(Timing.DroppedWaitMs);
}

bool THTTPModule::OpenTempFile(const std::string& name) {
    CloseTempFile();
    std::remove(name.c_str());
    fileOnDisk_ = true;
    tempFile_ = std::fopen(name.c_str(), "wbe");
    if (tempFile_ != nullptr) return true;
    fileFailed_ = true;
    Fail(rcTempFileRead, std::string(ResultCodeText(rcTempFileRead)) + std::strerror(errno));
    return false;
}

void THTTPModule::CloseTempFile() {
    if (tempFile_ == nullptr) return;
    if (std::fclose(tempFile_) != 0 && !fileFailed_) {
        fileFailed_ = true;
        Fail(rcTempFileRead, std::string(ResultCodeText(rcTempFileRead)) + std::strerror(errno));
    }
    tempFile_ = nullptr;
}

int64_t THTTPModule::Result(int64_t bytes) const {
    return fileFailed_ ? 0 : bytes;
}

bool THTTPModule::SendPending() {
    try {
        netIPPort1->SetDataToSend(unsent_);
        unsent_.clear();
    } catch (const net::EnetError& e) {
        if (e.Code == kNotConnected) return false;
        if (e.Code != kWouldBlock) throw;
        // The socket took only part: the rest goes after the next ready-to-send.
        const auto taken = net::CoreInt(netIPPort1->Core().GetAttribute(net::ipportid::attBytesSent));
        unsent_.erase(0, size_t(taken > 0 ? taken : 0));
    }
    return true;
}

bool THTTPModule::CutShort(bool& inHeader) const {
    inHeader = false;
    const HeadFacts head = ReadHead(normaliser_.HeaderText());
    if (!normaliser_.HeaderBlockComplete()) {
        inHeader = head.statusLine;
        return inHeader;
    }
    // A HEAD answer and these statuses carry no body, whatever their headers say.
    const bool noBody = request_ == nullptr || request_->Request.rfind("HEAD ", 0) == 0 ||
                        (head.status >= 100 && head.status <= 199) || head.status == 204 ||
                        head.status == 304;
    if (!head.statusLine || noBody) return false;
    if (head.chunked) return normaliser_.ChunksOutstanding();
    return head.contentLength >= 0 && normaliser_.BodyBytes() < head.contentLength;
}

void THTTPModule::Cleanup() {
    if (netIPPort1) {
        try {
            netIPPort1->SetConnected(false);
        } catch (const net::EnetError&) {
            // the connection is gone either way
        }
    }
    CloseTempFile();
}

// ---- DoRequest -------------------------------------------------------------------------

int64_t THTTPModule::DoRequest(const THTTPRequest& request, std::string& ErrorText, int32_t& ErrorCode) {
    request_ = &request;
    errorText_.clear();
    errorCode_ = 0;
    done_ = readyToSend_ = dataArrived_ = fileFailed_ = connecting_ = false;
    responseWait_ = request.MaxWaitResponse;
    bytes_ = 0;
    normaliser_.Reset();
    unsent_.clear();
    lastShownWord_.clear();
    lastShownBytes_ = -1;

    int64_t result = 0;
    {
        // Every way out disconnects and closes the temp file.
        plat::ScopeExit cleanup([this] { Cleanup(); });
        try {
            result = Exchange(request);
        } catch (const net::EnetError& e) {
            Fail(e.Code, EventText(e));
            result = 0;
        }
    }
    if (fileFailed_) result = 0;
    ErrorText = errorText_;
    ErrorCode = errorCode_;
    request_ = nullptr;
    return result;
}

int64_t THTTPModule::Exchange(const THTTPRequest& request) {
    memory_.clear();
    inFile_ = MemoryLimit == 0;
    if (inFile_) {
        if (!OpenTempFile(request.TempFile)) return 0;
    } else if (fileOnDisk_) {
        // A larger response of an earlier exchange is not left behind.
        std::remove(request.TempFile.c_str());
        fileOnDisk_ = false;
    }
    Show("Try Connect");

    PrepareComponent();
    net::TnetIPPort& port = *netIPPort1;
    port.SetConnected(false);
    port.SetLinger(false);
    port.SetRemotePort(PortNumber(request.Port, DefaultPort));
    if (!port.WinsockLoaded()) port.SetWinsockLoaded(true);
    connecting_ = true;
    port.SetRemoteHost(request.IP.empty() ? request.Host : request.IP);
    port.SetConnected(true);
    Show("Wait Connect");
    SetDeadline(request.MaxWaitConnect);

    // Connecting.
    for (;;) {
        if (done_) return 0; // the event's code and text
        if (StopRequested()) {
            Fail(rcCannotConnect);
            return 0;
        }
        if (port.Connected()) {
            connecting_ = false;
            break;
        }
        if (TimedOut("Wait Connect")) {
            Fail(rcCannotConnect);
            return 0;
        }
        Round();
    }

    // Waiting until the socket takes data.
    SetDeadline(responseWait_);
    Show("Wait RTS");
    for (;;) {
        if (done_) {
            Dropped();
            return 0;
        }
        if (StopRequested()) {
            Fail(rcCannotConnect);
            Dropped();
            return 0;
        }
        if (readyToSend_) break;
        if (!port.Connected() || TimedOut("Wait RTS")) {
            Fail(rcCannotConnect);
            Dropped();
            return 0;
        }
        Round();
    }

    // Sending and receiving.
    Show("Wait Response");
    readyToSend_ = false;
    unsent_ = request.Request;
    if (!SendPending()) {
        Fail(rcCannotConnect);
        Dropped();
        return 0;
    }
    SetDeadline(responseWait_);
    bool inHeader = false;
    for (;;) {
        // First: a stop may have closed the connection from inside a delivery.
        if (StopRequested()) {
            Fail(rcCannotConnect);
            return 0;
        }
        if (done_) return CutShort(inHeader) ? 0 : Result(bytes_); // the event's code and text
        if (!port.Connected()) {
            Show("Disconnected");
            if (bytes_ == 0) {
                Fail(rcUnidentifiedResponse);
            } else if (CutShort(inHeader)) {
                Fail(inHeader ? rcUnidentifiedResponse : rcResponseCutShort);
                return 0;
            }
            return Result(bytes_);
        }
        if (!unsent_.empty() && readyToSend_) {
            readyToSend_ = false;
            const size_t before = unsent_.size();
            if (!SendPending()) {
                Fail(rcCannotConnect);
                Dropped();
                return 0;
            }
            if (unsent_.size() < before && bytes_ == 0) SetDeadline(responseWait_);
        }
        if (bytes_ == 0) {
            if (TimedOut("Wait Response")) {
                Fail(rcCannotConnect);
                return 0;
            }
        } else if (TimedOut("Receiving")) {
            // The server went quiet without closing: what arrived is of use only when the
            // whole header block is there and the body is not short of its length.
            Fail(rcNoResponse);
            return normaliser_.HeaderBlockComplete() && !CutShort(inHeader) ? Result(bytes_) : 0;
        }
        Round();
    }
}

} // namespace ot
