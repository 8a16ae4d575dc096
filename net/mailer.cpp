#include "net/mailer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "net/mime.h"
#include "net/smtp.h"

namespace net {

using namespace mailerid;

namespace {

const char* const kPreamble = "\r\nThis is a message encoded in MIME format.\r\n\r\n";
const char* const kBadIndexText = "Invalid attachment index (out of range).";

constexpr WinsockAttributeIds kWinsockIds{attWinsockInfo,       attWinsockLoaded, attWinsockMaxDatagramSize,
                                          attWinsockMaxSockets, attWinsockPath,   attWinsockStatus};

WinsockState& MailerWinsock() {
    static WinsockState* state = new WinsockState; // shared by every mailer core, never freed
    return *state;
}

// A new empty file "fml<unique>.tmp" in the temporary folder; "" when none can be made.
std::string MakeTempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/fmlXXXXXX.tmp";
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return {};
    ::close(fd);
    return pattern;
}

} // namespace

std::string FoldHeader(std::string_view value, unsigned width) {
    if (width == 0) return std::string(value);
    std::string out;
    out.reserve(value.size() + (value.size() / width + 1) * 3 + 1);
    long counter = long(width);
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\r' || c == '\n') c = ' ';
        --counter;
        if (counter < 1 && (c == ' ' || c == '\t' || c == ',')) {
            if (c == ',') out += ',';
            if (i + 1 == value.size()) break;
            out += "\r\n\t";
            counter = long(width);
            continue;
        }
        out += c;
    }
    return out;
}

// ---- the core --------------------------------------------------------------------------

struct FileMailerCore::Impl : SmtpClient {
    explicit Impl(FileMailerCore& core) : SmtpClient(MailerWinsock()), core_(core) {}

    void EvProtocolTrace(int direction, const std::string& message) override {
        core_.Notify(evtProtocolTrace, {int64_t(direction), message});
    }
    void EvError(int code, const std::string& description) override {
        core_.Notify(evtError, {int64_t(code), description});
    }
    void EvStartTransfer() override { core_.Notify(evtStartTransfer, {}); }
    void EvTransfer(std::int64_t bytes) override { core_.Notify(evtTransfer, {int64_t(bytes)}); }
    void EvEndTransfer() override { core_.Notify(evtEndTransfer, {}); }

    int SendMessage();
    int Fail(int code, std::string text) {
        core_.SetErrorText(std::move(text));
        return code;
    }

    FileMailerCore& core_;
    std::vector<std::string> attachments;
    std::string messageText;
    std::string userData;
    std::string userOtherHeaders;
    unsigned foldWidth = 72;
    bool busy = false;
    MimeEngine mime;
};

int FileMailerCore::Impl::SendMessage() {
    if (busy) return Fail(smtpBusy, "Busy performing current action.");
    busy = true;
    std::string temp;
    int r = 0;
    otherHeaders = userOtherHeaders;
    if (attachments.empty()) {
        bodyText = DotStuff(messageText);
        bodyFile.clear();
    } else {
        const std::size_t n = attachments.size();
        mime.Reset();
        mime.SetPartCount(n + 1);
        r = mime.PartFromText(0, messageText);
        if (r == 0) r = mime.SetPartEncoding(0, mimeEncQuotedPrintable);
        if (r == 0) r = mime.SetPartContentType(0, "text/plain");
        for (std::size_t i = 0; r == 0 && i < n; ++i)
            r = mime.PartFromFile(i + 1, attachments[i]);
        if (r == 0) {
            temp = MakeTempFile();
            if (temp.empty()) r = Fail(mailerNoTempFile, "Can't create temp file.");
        }
        if (r == 0) {
            mime.SetMessageTarget(temp);
            r = mime.EncodeToFile();
        }
        if (r != 0 && core_.ErrorText().empty()) core_.SetErrorText(mime.LastErrorText());
        otherHeaders = mime.HeaderText();
        bodyText = kPreamble;
        bodyFile = temp;
    }
    if (r == 0) {
        r = Send();
        if (r == 0) r = Disconnect();
        if (r != 0) core_.SetErrorText(ErrorText());
    }
    // The user's header lines keep their own value (brought to one closing CR LF by a send
    // that used them).
    if (attachments.empty()) userOtherHeaders = otherHeaders;
    if (!temp.empty()) ::unlink(temp.c_str());
    bodyFile.clear();
    busy = false;
    Close();
    return r;
}

FileMailerCore::FileMailerCore() : impl_(std::make_unique<Impl>(*this)) {}

FileMailerCore::~FileMailerCore() {
    Detach(); // nobody to tell about the close any more
    impl_->Close();
}

std::shared_ptr<FileMailerCore> FileMailerCore::Create() {
    std::shared_ptr<FileMailerCore> core;
    try {
        core.reset(new FileMailerCore());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The defaults, in the order of their ids.
    const std::pair<int, CoreValue> defaults[] = {
        {attAttachmentCount, int64_t(0)},
        {attBCc, std::string()},
        {attCc, std::string()},
        {attDate, std::string()},
        {attUserData, std::string()},
        {attFirewallHost, std::string()},
        {attFirewallPassword, std::string()},
        {attFirewallPort, int64_t(80)},
        {attFirewallType, int64_t(0)},
        {attFirewallUser, std::string()},
        {attFrom, std::string()},
        {attMailPort, int64_t(25)},
        {attMailServer, std::string()},
        {attHeaderLineWidth, int64_t(72)},
        {attMessageText, std::string()},
        {attOtherHeaders, std::string()},
        {attReplyTo, std::string()},
        {attSendTo, std::string()},
        {attSubject, std::string()},
        {attTimeout, int64_t(0)},
        {attWinsockLoaded, int64_t(1)},
    };
    for (const auto& [id, value] : defaults)
        core->SetAttribute(id, value);
    return core;
}

std::string FileMailerCore::GetIndexed(int id, int index) const {
    if (id != attAttachments) {
        CoreValue v = GetAttribute(id);
        return CoreText(v);
    }
    if (index < 1 || std::size_t(index) > impl_->attachments.size()) return {};
    return impl_->attachments[std::size_t(index) - 1];
}

int FileMailerCore::SetIndexed(int id, int index, const std::string& value) {
    if (id != attAttachments) return SetAttribute(id, value);
    ErrorText().clear();
    if (index < 1 || std::size_t(index) > impl_->attachments.size()) {
        SetErrorText(kBadIndexText);
        return mailerBadIndex;
    }
    impl_->attachments[std::size_t(index) - 1] = std::string(CutAtZero(value));
    return 0;
}

int FileMailerCore::CheckIndex(int id, int index) {
    if (id == attAttachments && (index < 1 || std::size_t(index) > impl_->attachments.size())) {
        SetErrorText(kBadIndexText);
        return mailerIndexCheck;
    }
    return 0;
}

bool FileMailerCore::ReadAttribute(int id, CoreValue& out) const {
    Impl& m = *impl_;
    auto port = [&](int portId) { out = m.Port().Core().GetAttribute(portId); };
    switch (id) {
    case attAction:
        out = int64_t(m.busy);
        return true;
    case attAttachmentCount:
        out = int64_t(m.attachments.size());
        return true;
    case attAttachments:
        out = std::string(); // indexed: GetIndexed
        return true;
    case attBCc:
        out = m.bcc;
        return true;
    case attCc:
        out = m.cc;
        return true;
    case attDate:
    case attDate2:
        out = m.date;
        return true;
    case attUserData:
        out = m.userData;
        return true;
    case attFirewallHost:
        port(ipportid::attFirewallHost);
        return true;
    case attFirewallPassword:
        port(ipportid::attFirewallPassword);
        return true;
    case attFirewallPort:
        port(ipportid::attFirewallPort);
        return true;
    case attFirewallType:
        port(ipportid::attFirewallType);
        return true;
    case attFirewallUser:
        port(ipportid::attFirewallUser);
        return true;
    case attFrom:
        out = m.from;
        return true;
    case attLastReply:
        out = m.LastReply();
        return true;
    case attLocalHost:
        port(ipportid::attLocalHost);
        return true;
    case attMailPort:
        port(ipportid::attRemotePort);
        return true;
    case attMailServer:
        port(ipportid::attRemoteHost);
        return true;
    case attHeaderLineWidth:
        out = int64_t(m.foldWidth);
        return true;
    case attMessageText:
        out = m.messageText;
        return true;
    case attOtherHeaders:
        out = m.userOtherHeaders;
        return true;
    case attReplyTo:
        out = m.replyTo;
        return true;
    case attSendTo:
        out = m.sendTo;
        return true;
    case attSocket:
        port(ipportid::attSocket);
        return true;
    case attSubject:
        out = m.subject;
        return true;
    case attTimeout:
        out = int64_t(m.Runtime().TimeoutSeconds());
        return true;
    default:
        return m.Runtime().ReadWinsockAttribute(kWinsockIds, id, out);
    }
}

int FileMailerCore::WriteAttribute(int id, const CoreValue& value) {
    Impl& m = *impl_;
    const int64_t n = CoreInt(value);
    const std::string text(CutAtZero(CoreText(value)));
    auto folded = [&](std::string& field) {
        field = FoldHeader(text, m.foldWidth);
        return 0;
    };
    auto port = [&](int portId, const CoreValue& v) {
        int r = m.Port().Core().SetAttribute(portId, v);
        if (r) SetErrorText(m.Port().Core().LastErrorText());
        return r;
    };
    switch (id) {
    case attAction:
        if (n == 1) return m.SendMessage();
        if (n == 0) {
            m.Interrupt();
            m.Close();
            return 0;
        }
        if (m.busy) return m.Fail(smtpBusy, "Busy performing current action.");
        return 0;
    case attAttachmentCount:
        m.attachments.resize(std::size_t(std::max<int64_t>(n, 0)));
        return 0;
    case attAttachments:
        return SetIndexed(attAttachments, 0, text); // no index: refused
    case attBCc:
        return folded(m.bcc);
    case attCc:
        return folded(m.cc);
    case attDate:
    case attDate2:
        return folded(m.date);
    case attUserData:
        m.userData = CoreText(value);
        return 0;
    case attFirewallHost:
        return port(ipportid::attFirewallHost, text);
    case attFirewallPassword:
        return port(ipportid::attFirewallPassword, text);
    case attFirewallPort:
        return port(ipportid::attFirewallPort, n & 0xFFFF);
    case attFirewallType:
        return port(ipportid::attFirewallType, n & 0xFF);
    case attFirewallUser:
        return port(ipportid::attFirewallUser, text);
    case attFrom:
        return folded(m.from);
    case attLocalHost:
        return port(ipportid::attLocalHost, text);
    case attMailPort:
        return port(ipportid::attRemotePort, n & 0xFFFF);
    case attMailServer:
        return port(ipportid::attRemoteHost, text);
    case attHeaderLineWidth:
        m.foldWidth = unsigned(n & 0xFFFF);
        return 0;
    case attMessageText:
        m.messageText = CoreText(value);
        return 0;
    case attOtherHeaders:
        m.userOtherHeaders = CoreText(value);
        return 0;
    case attReplyTo:
        return folded(m.replyTo);
    case attSendTo:
        return folded(m.sendTo);
    case attSubject:
        return folded(m.subject);
    case attTimeout:
        m.Runtime().SetTimeoutSeconds(n);
        return 0;
    case attWinsockLoaded:
        return m.Runtime().SetWinsockLoaded(n != 0);
    case attWinsockPath:
        return m.Runtime().SetLibraryPath(text);
    default:
        return kUnknownId; // unknown or read-only
    }
}

int FileMailerCore::RunAction(int action, std::span<const CoreValue> args) {
    Impl& m = *impl_;
    switch (action) {
    case actAddAttachment:
        if (args.empty()) return kUnknownId;
        m.attachments.emplace_back(CutAtZero(CoreText(args[0])));
        return 0;
    case actDoEvents:
        return m.Runtime().DoEvents();
    case actInterrupt:
        return WriteAttribute(attAction, int64_t(0));
    case actSend:
        return WriteAttribute(attAction, int64_t(1));
    default:
        return kUnknownId;
    }
}

} // namespace net
