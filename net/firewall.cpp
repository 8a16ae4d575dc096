#include "net/firewall.h"

#include <algorithm>

#include "net/errortext.h"
#include "net/codecs.h"
#include "platform/kernel/strings.h"

namespace net {

namespace {

constexpr std::size_t kMaxFirewallReply = 65536; // a tunnel reply that never ends is refused

} // namespace

bool FirewallNegotiation::Start() {
    reply_.clear();
    type_ = settings.type;
    if (type_ == fwNone) {
        negotiating_ = false;
        return false;
    }
    negotiating_ = true;
    const std::string& target = link_.FirewallTargetText();
    const std::uint16_t port = link_.FirewallTargetPort();
    switch (type_) {
    case fwNone:
        break;
    case fwTunnel: {
        // The host goes into the request line as it stands: a blank or a control byte (a line
        // break) would end that line early and let the text write headers or requests of its own.
        if (std::any_of(target.begin(), target.end(), [](char c) {
                return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F;
            })) {
            Fail("invalid host name");
            break;
        }
        std::string req = plat::Format("CONNECT %s:%d HTTP/1.0\r\n", {target, int(port)});
        if (!settings.user.empty() || !settings.password.empty())
            req += "Proxy-authorization: Basic " + Base64EncodeLine(settings.user + ":" + settings.password) +
                   "\r\n";
        Send(req + "\r\n");
        break;
    }
    case fwSOCKS4: {
        std::uint32_t addr = 0;
        if (int err = link_.FirewallResolve(target, addr)) {
            Fail(FormatErrorText(err));
            break;
        }
        if (addr == 0) {
            Fail("The RemoteHost address is invalid (0.0.0.0).");
            break;
        }
        std::string req = {4, 1, char(port >> 8), char(port & 0xFF)};
        req.append(reinterpret_cast<const char*>(&addr), 4);
        req += settings.user;
        req.push_back('\0');
        Send(req);
        break;
    }
    case fwSOCKS5: {
        const bool credentials = !settings.user.empty() && !settings.password.empty();
        socks5Phase_ = 1;
        Send(credentials ? std::string{5, 2, 0, 2} : std::string{5, 1, 0});
        break;
    }
    }
    return true;
}

bool FirewallNegotiation::Send(const std::string& bytes) {
    int r = link_.FirewallSendBytes(bytes);
    if (r == 0) return true;
    Fail(FormatErrorText(r));
    return false;
}

// A failed negotiation: the error while still negotiating, then the connection's own end.
void FirewallNegotiation::Fail(const std::string& text) {
    if (!negotiating_) return;
    link_.FirewallError(text);
    negotiating_ = false;
    reply_.clear();
    link_.FirewallFailed();
}

// The negotiation succeeded with the first `consumed` bytes of the reply; what follows them
// is the other side's first data.
void FirewallNegotiation::Done(std::size_t consumed) {
    std::string rest = reply_.substr(consumed);
    reply_.clear();
    negotiating_ = false;
    link_.FirewallAgreed(std::move(rest));
}

void FirewallNegotiation::Receive(const std::string& bytes) {
    reply_ += bytes;
    bool more = true;
    while (more && negotiating_) {
        switch (type_) {
        case fwTunnel:
            more = TunnelReply();
            break;
        case fwSOCKS4:
            more = Socks4Reply();
            break;
        case fwSOCKS5:
            more = Socks5Reply();
            break;
        default:
            more = false;
            break;
        }
    }
}

// Each reply step returns true when it consumed a complete reply and the next may follow.
bool FirewallNegotiation::TunnelReply() {
    // Status line: the first word, blanks, then a status that must begin with "2".
    std::size_t word = reply_.find_first_of(" \t\r\n");
    std::size_t status = word == std::string::npos ? word : reply_.find_first_not_of(" \t", word);
    if (status == std::string::npos) {
        if (reply_.size() > kMaxFirewallReply) Fail("firewall reply too long");
        return false;
    }
    if (reply_[status] != '2') {
        std::size_t end = reply_.find_first_of("\r\n");
        Fail(reply_.substr(0, end));
        return false;
    }
    std::size_t crlf = reply_.find("\r\n\r\n");
    std::size_t lf = reply_.find("\n\n");
    std::size_t end =
        std::min(crlf == std::string::npos ? crlf : crlf + 4, lf == std::string::npos ? lf : lf + 2);
    if (end == std::string::npos) {
        if (reply_.size() > kMaxFirewallReply) Fail("firewall reply too long");
        return false;
    }
    Done(end);
    return false;
}

bool FirewallNegotiation::Socks4Reply() {
    if (reply_.size() < 8) return false;
    const int code = static_cast<unsigned char>(reply_[1]);
    switch (code) {
    case 90:
        Done(8);
        break;
    case 91:
        Fail("firewall request rejected or failed");
        break;
    case 92:
        Fail("firewall request rejected because identd is not available");
        break;
    case 93:
        Fail("firewall request rejected because identd reports different user");
        break;
    default:
        Fail(plat::Format("unknown firewall error: %d", {code}));
        break;
    }
    return false;
}

bool FirewallNegotiation::Socks5Connect() {
    const std::string& target = link_.FirewallTargetText();
    std::string req = {5, 1, 0};
    if (!target.empty() && target[0] == '*') {
        std::string name = target.substr(1);
        if (name.size() > 255) {
            Fail("host name too long");
            return false;
        }
        req += char(3);
        req += char(name.size());
        req += name;
    } else {
        std::uint32_t addr = 0;
        if (int err = link_.FirewallResolve(target, addr)) {
            Fail(FormatErrorText(err));
            return false;
        }
        if (addr == 0) {
            Fail("The RemoteHost address is invalid (0.0.0.0).");
            return false;
        }
        req += char(1);
        req.append(reinterpret_cast<const char*>(&addr), 4);
    }
    const std::uint16_t port = link_.FirewallTargetPort();
    req += char(port >> 8);
    req += char(port & 0xFF);
    socks5Phase_ = 3;
    return Send(req);
}

bool FirewallNegotiation::Socks5Reply() {
    auto byte = [&](std::size_t i) { return int(static_cast<unsigned char>(reply_[i])); };
    switch (socks5Phase_) {
    case 1: { // method reply
        if (reply_.size() < 2) return false;
        const int method = byte(1);
        reply_.erase(0, 2);
        if (method == 0) return Socks5Connect();
        if (method == 2) {
            std::string auth = {1, char(settings.user.size())};
            auth += settings.user;
            auth += char(settings.password.size());
            auth += settings.password;
            socks5Phase_ = 2;
            return Send(auth);
        }
        Fail(method == 255 ? "no acceptable firewall authentication methods"
                           : "unknown firewall authentication method");
        return false;
    }
    case 2: { // authentication reply
        if (reply_.size() < 2) return false;
        const int status = byte(1);
        reply_.erase(0, 2);
        if (status != 0) {
            Fail(plat::Format("firewall authentication failed: %d", {status}));
            return false;
        }
        return Socks5Connect();
    }
    case 3: { // connect reply: version, status, reserved, address type, address, port
        if (reply_.size() < 4) return false;
        static const char* const kFailures[] = {
            "general SOCKS server failure", "connection not allowed by ruleset",
            "network unreachable",          "host unreachable",
            "connection refused",           "TTL expired",
            "command not supported",        "address type not supported"};
        const int status = byte(1);
        if (status != 0) {
            Fail(status <= 8 ? std::string(kFailures[status - 1])
                             : plat::Format("unknown firewall error: %d", {status}));
            return false;
        }
        std::size_t len;
        switch (byte(3)) {
        case 1:
            len = 10;
            break;
        case 3:
            if (reply_.size() < 5) return false;
            len = 7 + std::size_t(byte(4));
            break;
        case 4:
            len = 22;
            break;
        default:
            Fail(plat::Format("unknown firewall address type: %d", {byte(3)}));
            return false;
        }
        if (reply_.size() < len) return false;
        Done(len);
        return false;
    }
    default:
        return false;
    }
}

} // namespace net
