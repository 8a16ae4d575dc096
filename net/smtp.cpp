/*
 * Runs an SMTP session over a TCP port component in line mode. Connect, Send and Disconnect each
 * go through Run, which refuses a second action, starts the deadline and resets the action state
 * afterwards. The port's data handler queues whole lines in lines_, and ReadLine takes them one at
 * a time, pumping the thread through Wait until one arrives. Exchange builds on ReadLine to send
 * one command and read up to its final reply. DoSend strings the exchanges together into one
 * message.
 */
#include "net/smtp.h"

#include <algorithm>
#include <cstdio>

namespace net {

namespace {
constexpr std::size_t kCommandMax = 511;
constexpr std::size_t kAddressMax = 255;
constexpr std::size_t kTextPiece = 8192;
constexpr std::size_t kFileBlock = 2048;

int ReadInt(TnetIPPort& p, int id) {
    return int(CoreInt(p.Core().GetAttribute(id)));
}
} // namespace

// A dot is doubled where it starts the text or follows LF, so "a\n.b" becomes "a\n..b" and ".."
// becomes "...". The reserve is only a guess at the growth.
std::string DotStuff(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 64 + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) out += '.';
        out += text[i];
    }
    return out;
}

// Sets line mode with CR LF line ends and port 25, then routes the port's events into the connect
// result, the line queue and this client's events.
SmtpClient::SmtpClient(WinsockState& state) : so_(state), port_(std::make_unique<TnetIPPort>()) {
    port_->SetEOL("\r\n");
    port_->SetRemotePort(25);
    port_->OnConnected = [this](int code, const std::string& text) {
        connectDone_ = true;
        connectCode_ = code;
        connectText_ = text;
    };
    port_->OnDataIn = [this](const std::string& text, bool eol) {
        // Every line is taken as it comes and waits here for its read: lines the server sent
        // before it closed are read as well.
        partial_ += text;
        // Text without a line end waits in partial_ for the piece that ends the line.
        if (!eol) return;
        lines_.push_back(std::move(partial_));
        partial_.clear();
    };
    port_->OnDisconnected = [this](int code, const std::string& text) {
        if (code)
            EvError(smtpConnection, "Disconnected " + text);
        else
            EvProtocolTrace(traceNote, "Disconnected.");
    };
    port_->OnError = [this](int code, const std::string& text) { EvError(code, text); };
}

// The handlers capture this, so they are cleared before the port is destroyed after this body and
// can no longer reach a half-destroyed client.
SmtpClient::~SmtpClient() {
    port_->OnConnected = nullptr;
    port_->OnDataIn = nullptr;
    port_->OnDisconnected = nullptr;
    port_->OnError = nullptr;
}

int SmtpClient::Fail(int code, std::string text) {
    errorText_ = std::move(text);
    return code;
}

// ---- actions ---------------------------------------------------------------------------

int SmtpClient::Run(Action a, int (SmtpClient::*body)()) {
    // A second action gets 166 and leaves the running action's state untouched.
    if (action_ != Action::Idle) return Fail(smtpBusy, "Busy performing current action.");
    errorText_.clear();
    interrupted_ = false;
    // One deadline covers the whole action; ConnectAndGreet restarts it when it has to open the
    // connection.
    so_.StartDeadline();
    action_ = a;
    int r = (this->*body)();
    inBody_ = false;
    action_ = Action::Idle;
    so_.ClearDeadline();
    return r;
}

int SmtpClient::Connect() {
    return Run(Action::Connect, &SmtpClient::DoConnect);
}
int SmtpClient::Send() {
    return Run(Action::Send, &SmtpClient::DoSend);
}
int SmtpClient::Disconnect() {
    return Run(Action::Disconnect, &SmtpClient::DoDisconnect);
}

void SmtpClient::Interrupt() {
    interrupted_ = true;
}

void SmtpClient::Close() {
    if (ReadInt(*port_, ipportid::attSocket) != -1)
        port_->Core().SetAttribute(ipportid::attConnected, int64_t(0));
}

int SmtpClient::DoConnect() {
    return ConnectAndGreet();
}

// ---- waiting and exchanging ------------------------------------------------------------

// One pump step; 301 when the wait has to end.
int SmtpClient::Wait() {
    if (interrupted_) return Fail(kInterrupted, "Interrupted");
    // A stopped pump or a destroyed object ends the wait with 301 and the pump's text, such as
    // "Timeout.".
    if (so_.PumpOnce(kPumpWaitMs) != PumpResult::Continue) return Fail(kInterrupted, so_.LastErrorText());
    if (interrupted_) return Fail(kInterrupted, "Interrupted");
    return 0;
}

int SmtpClient::ReadLine() {
    // Queued lines are taken before the connection is checked, so replies sent just before the
    // server closed are still read.
    while (lines_.empty()) {
        if (interrupted_) return Fail(kInterrupted, "Interrupted");
        if (!port_->Connected()) { // the connection is gone
            // With the connection gone, the unfinished line, possibly empty, becomes the reply and
            // the error text stays empty.
            lastReply_ = partial_;
            return Fail(kInterrupted, "");
        }
        if (int r = Wait()) return r;
    }
    lastReply_ = std::move(lines_.front());
    lines_.pop_front();
    return 0;
}

int SmtpClient::SendRaw(std::string_view data) {
    while (!data.empty()) {
        // On would-block the component took only part of the data: BytesSent bytes are dropped,
        // the thread is pumped once and the rest is written again. If 4096 of 10000 bytes went
        // out, the next write carries 5904.
        int r = port_->Core().SetAttribute(ipportid::attDataToSend, std::string(data));
        if (r == 0) return 0;
        if (r != plat::ws::WSAEWOULDBLOCK) return Fail(r, port_->Core().LastErrorText());
        data.remove_prefix(std::min<std::size_t>(data.size(), ReadInt(*port_, ipportid::attBytesSent)));
        if (int w = Wait()) return w;
    }
    return 0;
}

int SmtpClient::Exchange(std::string_view command) {
    if (!command.empty()) {
        std::string line(command.substr(0, kCommandMax));
        // A command is one line: a line break inside a value (kept, or put there by folding)
        // goes as a blank, so the server never reads a second command out of it and its
        // replies stay paired with the commands they answer.
        std::replace_if(
            line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        EvProtocolTrace(traceSent, line);
        if (int r = SendRaw(line + "\r\n")) return r;
    }
    for (;;) {
        if (int r = ReadLine()) return r;
        EvProtocolTrace(traceReceived, lastReply_);
        // A fourth byte "-" marks a continued reply, and only its last line decides: "250-SIZE"
        // then "250 OK" gives 0 with LastReply "250 OK".
        if (lastReply_.size() >= 4 && lastReply_[3] == '-') continue;
        const char c = lastReply_.empty() ? '\0' : lastReply_[0];
        // 1xx replies are skipped; 2xx and 3xx succeed; anything else, an empty line included, is
        // refusal 161 with the reply as text.
        if (c == '1') continue;
        if (c == '2' || c == '3') return 0;
        return Fail(smtpRefused, lastReply_);
    }
}

int SmtpClient::ConnectAndGreet() {
    if (!port_->Connected()) {
        EvProtocolTrace(traceNote, "Connecting to mail server.");
        so_.StartDeadline();
        connectDone_ = false;
        connectCode_ = 0;
        lines_.clear();
        partial_.clear();
        // Setting Connected starts the connect; its result arrives through OnConnected while Wait
        // pumps.
        if (int r = port_->Core().SetAttribute(ipportid::attConnected, int64_t(1)))
            return Fail(r, port_->Core().LastErrorText());
        while (!connectDone_)
            if (int r = Wait()) {
                Close();
                return r;
            }
        if (connectCode_) {
            EvError(smtpConnection, "Failed to connect: " + connectText_);
            return Fail(connectCode_, connectText_);
        }
        EvProtocolTrace(traceNote, "Connected.");
        if (int r = Exchange({})) return r;
    }
    if (helo_.empty()) helo_ = so_.LocalHostName();
    // A refused EHLO falls back to HELO; the EHLO refusal is kept in case the server closed after
    // it.
    if (int r = Exchange("EHLO " + helo_)) {
        const std::string refusal = errorText_;
        if (int h = Exchange("HELO " + helo_)) {
            // A server that closed after it refused EHLO: that refusal is its answer.
            if (r == smtpRefused && !port_->Connected()) return Fail(r, refusal);
            return h;
        }
    }
    errorText_.clear();
    return 0;
}

// ---- the message -----------------------------------------------------------------------

// The address of a From value: the text inside its brackets, or (first byte BEL) the rest
// as it stands.
static std::string MailCommand(std::string f) {
    if (!f.empty() && f.front() == '<') f.erase(0, 1);
    if (!f.empty() && f.back() == '>') f.pop_back();
    if (!f.empty() && f.front() == '\x07') return "MAIL FROM:" + f.substr(1, kAddressMax);
    std::size_t lt = f.find('<');
    if (lt != std::string::npos) {
        std::size_t gt = f.find('>', lt + 1);
        f = f.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    }
    return "MAIL FROM:<" + f.substr(0, kAddressMax) + ">";
}

// Sends one RCPT per address in a field. s and e bound the current address, e one past its last
// visible byte; commas outside quotes split, nested parenthesized comments are skipped, and a
// bracketed address replaces text before it. "Ann <a@x>, b@y (Bob)" gives RCPT TO:<a@x> and RCPT
// TO:<b@y>.
int SmtpClient::SendRecipients(const std::string& field, bool bccField) {
    std::size_t s = 0, e = 0;
    bool quote = false, closed = false;
    int depth = 0;
    auto emit = [&]() -> int {
        if (s >= e) return 0;
        int r = Exchange("RCPT TO:<" + field.substr(s, std::min(e - s, kAddressMax)) + ">");
        // Only a Bcc refusal is reported as an event and passed over; other failures stop the
        // send.
        if (r == smtpRefused && bccField) {
            EvError(smtpRefused, lastReply_); // a refused blind copy is not a failure
            errorText_.clear();
            return 0;
        }
        return r;
    };
    for (std::size_t i = 0; i < field.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        if (c == '"') quote = !quote;
        if (depth > 0) {
            if (c == '(') ++depth;
            // A comment ending after address text closes the address; one before it moves the
            // start past the comment.
            if (c == ')' && --depth == 0) {
                if (s < e)
                    closed = true;
                else
                    s = i + 1;
            }
            continue;
        }
        if (c == '(') {
            depth = 1;
        } else if (c == '<') {
            s = e = i + 1;
            closed = false; // only the bracketed address counts
        } else if (c == '>') {
            closed = true;
        } else if (c == ',' && !quote) {
            if (int r = emit()) return r;
            s = i + 1;
            closed = false;
        } else if (c <= ' ' || c == 127 || closed) {
            if (s == i) s = i + 1;
        } else {
            e = i + 1;
        }
    }
    return emit();
}

int SmtpClient::SendBodyFile() {
    std::FILE* f = std::fopen(bodyFile.c_str(), "rbe");
    if (!f) return Fail(smtpCantOpenFile, "Can't open file for reading.");
    EvStartTransfer();
    char block[kFileBlock];
    char prev = '\n'; // the first byte of the file counts as the start of a line
    std::int64_t total = 0;
    int r = 0;
    for (;;) {
        std::size_t n = std::fread(block, 1, sizeof block, f);
        if (n == 0) {
            if (std::ferror(f)) r = 6;
            break;
        }
        std::string out;
        out.reserve(n + 16);
        for (std::size_t i = 0; i < n; ++i) {
            // prev carries over between blocks, so a dot after an LF that ended the previous block
            // is still doubled.
            if (block[i] == '.' && prev == '\n') out += '.';
            out += block[i];
            prev = block[i];
        }
        if ((r = SendRaw(out)) != 0) break;
        total += std::int64_t(n);
        EvTransfer(total);
    }
    std::fclose(f);
    if (r == 0) EvEndTransfer();
    return r;
}

int SmtpClient::DoSend() {
    if (!port_->Connected())
        if (int r = ConnectAndGreet()) return r;
    if (from.empty()) return Fail(smtpNoSender, "Please specify a sender (From).");
    if (sendTo.empty()) return Fail(smtpNoRecipient, "Please specify a recipient (To).");
    if (int r = Exchange("RSET")) return r;
    if (int r = Exchange(MailCommand(from))) return r;
    if (int r = SendRecipients(sendTo, false)) return r;
    if (int r = SendRecipients(cc, false)) return r;
    if (int r = SendRecipients(bcc, true)) return r;
    if (int r = Exchange("DATA")) return r;

    std::string head = "To: " + sendTo + "\r\nFrom: " + from;
    if (!subject.empty()) head += "\r\nSubject: " + subject;
    if (!replyTo.empty()) head += "\r\nReply-To: " + replyTo;
    if (!date.empty()) head += "\r\nDate: " + date;
    if (!cc.empty()) head += "\r\nCc: " + cc;
    head += "\r\n";
    if (!otherHeaders.empty()) {
        // Strips every trailing CR LF pair, then one lone LF, and appends one CR LF: "X-A:
        // 1\r\n\r\n" becomes "X-A: 1\r\n". The member itself is changed.
        for (;;) {
            if (otherHeaders.size() >= 2 && otherHeaders.compare(otherHeaders.size() - 2, 2, "\r\n") == 0)
                otherHeaders.resize(otherHeaders.size() - 2);
            else
                break;
        }
        if (!otherHeaders.empty() && otherHeaders.back() == '\n') otherHeaders.pop_back();
        otherHeaders += "\r\n";
        head += otherHeaders;
    }
    head += "\r\n";
    inBody_ = true;
    // Values kept with their line breaks and the caller's header lines may hold a line that
    // begins with ".": stuffed like the body, it cannot end the data early.
    if (int r = SendRaw(DotStuff(head))) return r;
    if (!bodyText.empty()) {
        EvStartTransfer();
        // For 20000 bytes the pieces are 8192, 8192 and 3616, and the events report 8192, 16384
        // and 20000.
        for (std::size_t off = 0; off < bodyText.size(); off += kTextPiece) {
            if (int r = SendRaw(std::string_view(bodyText).substr(off, kTextPiece))) return r;
            EvTransfer(std::int64_t(std::min(bodyText.size(), off + kTextPiece)));
        }
        EvEndTransfer();
    }
    if (!bodyFile.empty())
        if (int r = SendBodyFile()) return r;
    inBody_ = false;
    // This CR LF puts the closing dot on its own line even when the body lacks a final line end;
    // Exchange then reads the answer to the whole message.
    if (int r = SendRaw("\r\n")) return r;
    return Exchange(".");
}

int SmtpClient::DoDisconnect() {
    int r = 0;
    if (port_->Connected()) {
        r = Exchange("QUIT");
        // A server that has already dropped the connection (it may do so once it has taken
        // the message) leaves nothing to close: like a wait ended by its close, that is a
        // clean end, not a failure of the send.
        namespace ws = plat::ws;
        if (r == kInterrupted || r == ws::WSAECONNABORTED || r == ws::WSAECONNRESET || r == ws::WSAENOTCONN ||
            r == ws::WSAESHUTDOWN) {
            r = 0;
            errorText_.clear();
        } else if (r != 0) {
            EvProtocolTrace(traceNote, "Forcing disconnection from mail server.");
        }
    }
    Close();
    // Up to 100 zero-wait pumps let the close's notifications be dispatched; Gone stops them
    // because a handler destroyed this object.
    for (int i = 0; i < 100; ++i)
        if (so_.PumpOnce(0) == PumpResult::Gone) break;
    return r;
}

} // namespace net
