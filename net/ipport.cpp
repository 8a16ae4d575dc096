#include "net/ipport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "net/errortext.h"
#include "net/firewall.h"
#include "net/socket_object.h"
#include "platform/kernel/threads.h"

namespace net {

namespace ws = plat::ws;
using namespace ipportid;

namespace {

constexpr std::uint32_t kSocketMsg = 0x465;
constexpr long kSelectMask = ws::FD_READ | ws::FD_WRITE | ws::FD_CONNECT | ws::FD_CLOSE;
constexpr std::size_t kMaxDelivery = 65535; // one OnDataIn carries a 16-bit length
constexpr std::uint32_t kMaxLine = 65536;   // largest receive buffer
constexpr std::uint64_t kSendRetryMs = 200; // blocking send: wait for FD_WRITE at most this

constexpr WinsockAttributeIds kWinsockIds{attWinsockInfo, attWinsockLoaded, attMaxDatagram,
                                          attMaxSockets,  attWinsockPath,   attWinsockStatus};

WinsockState& IPPortWinsock() {
    static WinsockState* state = new WinsockState; // shared by every TCP component, never freed
    return *state;
}

std::string Dotted(std::uint32_t addrNetOrder) {
    if (addrNetOrder == 0) return {};
    unsigned char b[4];
    std::memcpy(b, &addrNetOrder, 4);
    return plat::Format("%d.%d.%d.%d", {int(b[0]), int(b[1]), int(b[2]), int(b[3])});
}

bool ValidPort(int64_t port) {
    return port >= 0 && port <= 0xFFFF;
}

class IPPortCore;

// The notification window side of the core: time-out, pump, Winsock hold, local address.
class IPPortSocket : public SocketObject {
public:
    IPPortSocket(IPPortCore& core) : SocketObject(IPPortWinsock()), core_(core) {}

protected:
    bool HandleMessage(const plat::MSG& msg) override;

private:
    IPPortCore& core_;
};

// How a read runs: after FD_READ it reads until the socket would block; a drain reads once
// before a close; after FD_CLOSE it reads everything that is left.
enum class ReadMode { Notify, Drain, Close };

class IPPortCore : public CoreObject, public std::enable_shared_from_this<IPPortCore>, private FirewallLink {
public:
    IPPortCore() : buf_(2048), fw_(*this) { so_ = std::make_unique<IPPortSocket>(*this); }
    ~IPPortCore() override {
        // No events any more: the component is gone.
        if (sock_ != ws::INVALID_SOCKET) {
            Api().WSAAsyncSelect(sock_, so_->Window(), kSocketMsg, 0);
            Api().closesocket(sock_);
            sock_ = ws::INVALID_SOCKET;
        }
    }

    bool OnSocketMessage(const plat::MSG& msg);

protected:
    bool ReadAttribute(int id, CoreValue& out) const override;
    int WriteAttribute(int id, const CoreValue& value) override;
    int RunAction(int action, std::span<const CoreValue> args) override;

private:
    ws::SocketApi& Api() const { return so_->Api(); }
    int Fail(int code, std::string text) {
        SetErrorText(std::move(text));
        return code;
    }
    int LastWsError() const { return Api().WSAGetLastError(); }

    bool IsConnected() const { return connected_ && !fw_.Negotiating() && !fwFailed_; }
    bool HasSocket() const { return sock_ != ws::INVALID_SOCKET; }
    // The connection is still there to read from and deliver to.
    bool CanRead() const { return HasSocket() && !closePending_ && (readEnable_ || fw_.Negotiating()); }

    int Resolve(std::string_view text, std::uint32_t& addr);
    int SetConnected(bool on);
    int Open();
    int BlockingOpen();
    int BlockingClose();
    int DoClose(std::intptr_t value, bool peer);
    void Reset();
    int SendCore(const char* data, std::size_t len, bool firewall);
    int SendData(const std::string& data);
    void PostRead();
    int SetReadEnable(bool on);
    int SetWinsockLoaded(bool on);

    // Receiving.
    void OnRead();
    void OnClose(std::intptr_t value);
    void Read(ReadMode mode);
    bool DeliverBuffered();
    void FlushTail();
    std::size_t LineEndStartAtTail() const;
    std::string Take(std::size_t n);
    void Compact();

    // Events.
    void RaiseConnected(int code);
    void RaiseDisconnected(int code);
    void RaiseError(int code, const std::string& text);
    void RaiseDataIn(const std::string& data, bool eol);
    void RaiseReadyToSend();

    // What the firewall negotiation works through.
    const std::string& FirewallTargetText() const override { return remoteText_; }
    std::uint16_t FirewallTargetPort() const override { return remotePort_; }
    int FirewallSendBytes(const std::string& bytes) override {
        return SendCore(bytes.data(), bytes.size(), true);
    }
    int FirewallResolve(std::string_view text, std::uint32_t& addr) override { return Resolve(text, addr); }
    void FirewallError(const std::string& text) override { RaiseError(ippFirewallFailed, text); }
    void FirewallFailed() override;
    void FirewallAgreed(std::string rest) override;

    std::unique_ptr<IPPortSocket> so_;

    // Connection.
    ws::SOCKET sock_ = ws::INVALID_SOCKET;
    std::string remoteText_;
    std::uint32_t remoteAddr_ = 0;
    std::uint16_t remotePort_ = 0;
    std::uint16_t localPort_ = 0;
    bool connected_ = false; // the TCP connection is up (FD_CONNECT without error)
    bool readEnable_ = true;
    bool delivering_ = false;    // an FD_READ or FD_CLOSE delivery is running
    bool closePending_ = false;  // a close asked for during a delivery
    bool unloadPending_ = false; // WinsockLoaded False waits for that close
    std::intptr_t savedClose_ = 0;
    bool savedFromPeer_ = false;
    bool readyToSend_ = false;
    int connectStatus_ = 0;
    int disconnectStatus_ = 0;
    std::uint32_t bytesSent_ = 0;

    // Options.
    int inBufferSize_ = 2048;
    int outBufferSize_ = 2048;
    bool keepAlive_ = false;
    bool linger_ = true;

    // Receive buffer.
    std::vector<char> buf_;
    std::size_t start_ = 0;
    std::size_t count_ = 0;
    std::string eol_;

    // Firewall.
    FirewallNegotiation fw_;
    bool fwFailed_ = false; // the negotiation failed; the close follows
};

bool IPPortSocket::HandleMessage(const plat::MSG& msg) {
    return core_.OnSocketMessage(msg);
}

// ---- attributes ------------------------------------------------------------------------

bool IPPortCore::ReadAttribute(int id, CoreValue& out) const {
    switch (id) {
    case attReadEnable:
        out = int64_t(readEnable_);
        return true;
    case attBytesSent:
        out = int64_t(bytesSent_);
        return true;
    case attConnected:
        out = int64_t(IsConnected());
        return true;
    case attDataToSend:
        out = std::string();
        return true;
    case attEOL:
        out = eol_;
        return true;
    case attFirewallHost:
        out = Dotted(fw_.settings.addr);
        return true;
    case attFirewallPassword:
        out = fw_.settings.password;
        return true;
    case attFirewallPort:
        out = int64_t(fw_.settings.port);
        return true;
    case attFirewallType:
        out = int64_t(fw_.settings.type);
        return true;
    case attFirewallUser:
        out = fw_.settings.user;
        return true;
    case attInBufferSize:
        out = int64_t(inBufferSize_);
        return true;
    case attKeepAlive:
        out = int64_t(keepAlive_);
        return true;
    case attLinger:
        out = int64_t(linger_);
        return true;
    case attLocalHost: {
        ws::SockAddrIn a;
        if (connected_ && Api().getsockname(sock_, a) == 0)
            out = Dotted(a.addr);
        else if (so_->LocalAddress() != 0)
            out = Dotted(so_->LocalAddress());
        else
            out = so_->LocalHostName();
        return true;
    }
    case attLocalPort: {
        if (!connected_) {
            out = int64_t(localPort_);
            return true;
        }
        ws::SockAddrIn a;
        out = int64_t(Api().getsockname(sock_, a) == 0 ? ws::NetToHost16(a.port) : 0);
        return true;
    }
    case attMaxLineLength:
        out = int64_t(buf_.size());
        return true;
    case attOutBufferSize:
        out = int64_t(outBufferSize_);
        return true;
    case attRemoteHost:
        out = fw_.settings.type == fwNone ? Dotted(remoteAddr_) : remoteText_;
        return true;
    case attRemotePort:
        out = int64_t(remotePort_);
        return true;
    case attSocket:
        out = int64_t(sock_);
        return true;
    case attTimeout:
        out = int64_t(so_->TimeoutSeconds());
        return true;
    case attWinsockLoaded:
        out = int64_t(so_->WinsockLoaded() && !unloadPending_);
        return true;
    default:
        return so_->ReadWinsockAttribute(kWinsockIds, id, out);
    }
}

int IPPortCore::WriteAttribute(int id, const CoreValue& value) {
    const int64_t n = CoreInt(value);
    switch (id) {
    case attReadEnable:
        return SetReadEnable(n != 0);
    case attConnected:
        return SetConnected(n != 0);
    case attDataToSend:
        return SendData(CoreText(value));
    case attEOL:
        eol_ = CoreText(value);
        if (IsConnected()) PostRead();
        return 0;
    case attFirewallHost:
        return Resolve(CutAtZero(CoreText(value)), fw_.settings.addr);
    case attFirewallPassword:
        fw_.settings.password = CutText(CutAtZero(CoreText(value)), 255);
        return 0;
    case attFirewallUser:
        fw_.settings.user = CutText(CutAtZero(CoreText(value)), 255);
        return 0;
    case attFirewallPort:
        if (!ValidPort(n)) return Fail(kInvalidArgument, plat::Format("Invalid port number: %d", {n}));
        fw_.settings.port = std::uint16_t(n);
        return 0;
    case attFirewallType:
        if (n < fwNone || n > fwSOCKS5)
            return Fail(kInvalidArgument, plat::Format("Invalid firewall type: %d", {n}));
        fw_.settings.type = TnetipportFirewallTypes(n);
        fw_.settings.port = (fw_.settings.type == fwSOCKS4 || fw_.settings.type == fwSOCKS5) ? 1080 : 80;
        return 0;
    case attInBufferSize:
    case attOutBufferSize: {
        int v = int(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
        (id == attInBufferSize ? inBufferSize_ : outBufferSize_) = v;
        if (!HasSocket()) return 0;
        int opt = id == attInBufferSize ? ws::SO_RCVBUF : ws::SO_SNDBUF;
        return Api().setsockopt(sock_, ws::SOL_SOCKET, opt, &v, sizeof v) == 0 ? 0 : LastWsError();
    }
    case attKeepAlive: {
        keepAlive_ = n != 0;
        if (!HasSocket()) return 0;
        int v = keepAlive_;
        if (Api().setsockopt(sock_, ws::SOL_SOCKET, ws::SO_KEEPALIVE, &v, sizeof v) == 0) return 0;
        int err = LastWsError();
        int cur = 0, len = sizeof cur;
        if (Api().getsockopt(sock_, ws::SOL_SOCKET, ws::SO_KEEPALIVE, &cur, &len) == 0) keepAlive_ = cur != 0;
        return err;
    }
    case attLinger: {
        if (!HasSocket()) {
            linger_ = n != 0;
            return 0;
        }
        int v = n == 0; // SO_DONTLINGER
        if (Api().setsockopt(sock_, ws::SOL_SOCKET, ws::SO_DONTLINGER, &v, sizeof v) != 0)
            return LastWsError();
        linger_ = n != 0;
        return 0;
    }
    case attLocalHost: {
        std::uint32_t a = 0;
        int r = Resolve(CutAtZero(CoreText(value)), a);
        if (r == 0) so_->SetLocalAddress(a);
        return r;
    }
    case attLocalPort:
        if (HasSocket())
            return Fail(ippLocalPortBusy,
                        "You cannot change the LocalPort at this time. A connection is in progress.");
        if (!ValidPort(n)) return Fail(kInvalidArgument, plat::Format("Invalid port number: %d", {n}));
        localPort_ = std::uint16_t(n);
        return 0;
    case attMaxLineLength:
        if (HasSocket())
            return Fail(ippMaxLineBusy,
                        "You cannot change MaxLineSize at this time. A connection is in progress.");
        buf_.assign(std::size_t(std::clamp<int64_t>(n, 1, kMaxLine)), 0);
        start_ = count_ = 0;
        return 0;
    case attRemoteHost: {
        std::string text(CutAtZero(CoreText(value)));
        if (fw_.settings.type != fwNone) {
            remoteText_ = text;
            return 0;
        }
        if (HasSocket())
            return Fail(ippRemoteHostBusy,
                        "You cannot change the RemoteHost at this time. A connection is in progress.");
        remoteText_ = text;
        return Resolve(text, remoteAddr_);
    }
    case attRemotePort:
        if (HasSocket())
            return Fail(ippRemotePortBusy,
                        "You cannot change the RemotePort at this time. A connection is in progress.");
        if (!ValidPort(n)) return Fail(kInvalidArgument, plat::Format("Invalid port number: %d", {n}));
        remotePort_ = std::uint16_t(n);
        return 0;
    case attTimeout:
        so_->SetTimeoutSeconds(n);
        return 0;
    case attWinsockLoaded:
        return SetWinsockLoaded(n != 0);
    case attWinsockPath:
        return so_->SetLibraryPath(CoreText(value));
    default:
        return kUnknownId;
    }
}

int IPPortCore::RunAction(int action, std::span<const CoreValue> args) {
    switch (action) {
    case actConnect: {
        if (args.size() < 2) return kUnknownId;
        if (int r = WriteAttribute(attRemoteHost, args[0])) return r;
        if (int r = WriteAttribute(attRemotePort, args[1])) return r;
        return SetConnected(true);
    }
    case actDisconnect:
        return SetConnected(false);
    case actDoEvents:
        return so_->DoEvents();
    case actSend: {
        if (args.empty()) return kUnknownId;
        std::string data = CoreText(args[0]);
        if (args.size() > 1)
            data.resize(std::size_t(std::clamp<int64_t>(CoreInt(args[1]), 0, int64_t(data.size()))));
        return SendData(data);
    }
    default:
        return kUnknownId;
    }
}

// An empty text is address 0; a dotted address stands for itself; anything else is looked up.
int IPPortCore::Resolve(std::string_view text, std::uint32_t& addr) {
    addr = 0;
    if (text.empty()) return 0;
    ws::SocketApi& api = Api();
    if (api.WSAIsBlocking()) api.WSACancelBlockingCall();
    std::string name(text);
    std::uint32_t a = api.inet_addr(name);
    if (a != ws::INADDR_NONE) {
        addr = a;
        return 0;
    }
    const ws::HostEnt* h = api.gethostbyname(name);
    if (h && !h->addrs.empty()) {
        addr = h->addrs.front();
        return 0;
    }
    int err = h ? ws::WSANO_DATA : api.WSAGetLastError();
    return err == ws::WSANOTINITIALISED ? 0 : err;
}

int IPPortCore::SetReadEnable(bool on) {
    readEnable_ = on;
    if (on && IsConnected()) PostRead();
    return 0;
}

int IPPortCore::SetWinsockLoaded(bool on) {
    if (!on && HasSocket()) DoClose(0, false); // nothing may be left on a library let go
    // A close asked for inside a delivery still needs the library: let go of it after.
    unloadPending_ = !on && HasSocket();
    return unloadPending_ ? 0 : so_->SetWinsockLoaded(on);
}

void IPPortCore::PostRead() {
    if (HasSocket())
        plat::PostMessage(so_->Window(), kSocketMsg, std::uintptr_t(std::uint32_t(sock_)),
                          ws::WSAMAKESELECTREPLY(int(ws::FD_READ), 0));
}

// ---- connecting and closing ------------------------------------------------------------

int IPPortCore::SetConnected(bool on) {
    if (so_->TimeoutMs() == 0) return on ? Open() : DoClose(0, false);
    return on ? BlockingOpen() : BlockingClose();
}

int IPPortCore::Open() {
    ErrorText().clear();
    if (HasSocket())
        return Fail(ippAlreadyConnected,
                    "Already connected. If you want to reconnect, close the current connection first.");
    closePending_ = false;
    start_ = count_ = 0;
    fw_.Stop();
    readyToSend_ = false;
    const bool fw = fw_.settings.type != fwNone;
    std::uint32_t addr = fw ? fw_.settings.addr : remoteAddr_;
    std::uint16_t port = fw ? fw_.settings.port : remotePort_;
    if (addr == 0)
        return Fail(ippInvalidAddress, fw ? "The FirewallHost address is invalid (0.0.0.0)."
                                          : "The RemoteHost address is invalid (0.0.0.0).");
    if (port == 0)
        return Fail(ippZeroPort,
                    fw ? "The FirewallPort is invalid (0)."
                       : "RemotePort can't be zero. Please specify a valid service port number.");
    connected_ = false;
    ws::SocketApi& api = Api();
    ws::SOCKET s = api.socket(ws::AF_INET, ws::SOCK_STREAM, 0);
    if (s == ws::INVALID_SOCKET) return api.WSAGetLastError();
    auto abandon = [&] {
        int err = api.WSAGetLastError();
        api.closesocket(s);
        return err;
    };
    // Any address and any port is what connect picks by itself: no bind is needed for it.
    ws::SockAddrIn local{ws::AF_INET, ws::HostToNet16(localPort_), so_->LocalAddress()};
    if ((local.port != 0 || local.addr != 0) && api.bind(s, local) != 0) return abandon();
    int keep = keepAlive_, dont = !linger_, in = inBufferSize_, out = outBufferSize_, on = 1;
    api.setsockopt(s, ws::SOL_SOCKET, ws::SO_KEEPALIVE, &keep, sizeof keep);
    api.setsockopt(s, ws::SOL_SOCKET, ws::SO_DONTLINGER, &dont, sizeof dont);
    api.setsockopt(s, ws::SOL_SOCKET, ws::SO_RCVBUF, &in, sizeof in);
    api.setsockopt(s, ws::SOL_SOCKET, ws::SO_SNDBUF, &out, sizeof out);
    api.setsockopt(s, ws::SOL_SOCKET, ws::SO_OOBINLINE, &on, sizeof on);
    if (api.WSAAsyncSelect(s, so_->Window(), kSocketMsg, kSelectMask) != 0) return abandon();
    ws::SockAddrIn target{ws::AF_INET, ws::HostToNet16(port), addr};
    if (api.connect(s, target) != 0 && api.WSAGetLastError() != ws::WSAEWOULDBLOCK) return abandon();
    sock_ = s;
    return 0;
}

int IPPortCore::BlockingOpen() {
    if (IsConnected()) return 0;
    connectStatus_ = 0;
    readEnable_ = false;
    int r = Open();
    if (r == 0) {
        so_->StartDeadline();
        r = so_->PumpUntil([&] { return IsConnected() || connectStatus_ != 0 || !HasSocket(); });
        if (r == 0) r = connectStatus_ ? connectStatus_ : IsConnected() ? 0 : ws::WSAENOTCONN;
    }
    // Reading resumes on every way out, also when the wait ended with the attempt running.
    readEnable_ = true;
    PostRead();
    return r;
}

int IPPortCore::BlockingClose() {
    if (!HasSocket()) return 0;
    const bool wasConnected = IsConnected();
    if (int r = DoClose(0, false)) return r;
    if (!wasConnected) return 0; // an attempt still running is simply dropped
    if (closePending_) return 0; // asked for inside a delivery: done once its handler returns
    disconnectStatus_ = 0;
    so_->StartDeadline();
    int r = so_->PumpUntil([&] { return !connected_ || disconnectStatus_ != 0; });
    return r ? r : disconnectStatus_;
}

// Closes the socket. value is the FD_CLOSE notification (0 for a local close); peer tells
// that the other side closed, so everything left is read before.
int IPPortCore::DoClose(std::intptr_t value, bool peer) {
    if (!HasSocket()) {
        Reset();
        return 0;
    }
    ws::SocketApi& api = Api();
    api.WSAAsyncSelect(sock_, so_->Window(), kSocketMsg, 0);
    if (delivering_) {
        // Asked for from inside a delivery: carried out once the handler has returned.
        if (!closePending_ || peer) {
            savedClose_ = value;
            savedFromPeer_ = peer;
        }
        closePending_ = true;
        return 0;
    }
    if (readEnable_ && connected_ && !fw_.Negotiating()) {
        delivering_ = true;
        Read(peer ? ReadMode::Close : ReadMode::Drain);
        delivering_ = false;
        if (!HasSocket()) return 0; // a handler closed it meanwhile
    }
    if (peer && fw_.Negotiating())
        fw_.Fail("the firewall closed the connection"); // closes it as a local close
    if (!HasSocket()) return 0;
    const bool wasConnected = connected_;
    int err = api.closesocket(sock_) == 0 ? 0 : api.WSAGetLastError();
    sock_ = ws::INVALID_SOCKET;
    Reset();
    if (wasConnected) RaiseDisconnected(ws::WSAGETSELECTERROR(value));
    return err;
}

void IPPortCore::Reset() {
    if (HasSocket()) {
        Api().closesocket(sock_);
        sock_ = ws::INVALID_SOCKET;
    }
    connected_ = false;
    bytesSent_ = 0;
    readEnable_ = true;
    delivering_ = false;
    closePending_ = false;
    fw_.Stop();
    fwFailed_ = false;
    readyToSend_ = false;
    if (unloadPending_) {
        unloadPending_ = false;
        so_->SetWinsockLoaded(false);
    }
}

// ---- sending ---------------------------------------------------------------------------

// One send attempt. The firewall layer only needs the TCP connection to be up.
int IPPortCore::SendCore(const char* data, std::size_t len, bool firewall) {
    ErrorText().clear();
    ws::SocketApi& api = Api();
    if (!HasSocket() || !(firewall ? connected_ : IsConnected())) {
        api.WSASetLastError(ws::WSAENOTCONN);
        return ws::WSAENOTCONN;
    }
    if (len == 0) return 0;
    int ask = int(std::min<std::size_t>(len, INT_MAX));
    int n = api.send(sock_, data, ask, 0);
    if (n == ws::SOCKET_ERROR) {
        bytesSent_ = 0;
        return api.WSAGetLastError();
    }
    bytesSent_ = std::uint32_t(n);
    if (std::size_t(n) < len) {
        api.WSASetLastError(ws::WSAEWOULDBLOCK);
        return ws::WSAEWOULDBLOCK;
    }
    return 0;
}

int IPPortCore::SendData(const std::string& data) {
    if (so_->TimeoutMs() == 0) return SendCore(data.data(), data.size(), false);
    if (data.empty()) return 0;
    so_->StartDeadline();
    std::size_t off = 0;
    for (;;) {
        int r = SendCore(data.data() + off, data.size() - off, false);
        if (r != ws::WSAEWOULDBLOCK) return r;
        off += bytesSent_;
        readyToSend_ = false;
        const std::uint64_t until = plat::GetTickCount64() + kSendRetryMs;
        if (so_->PumpUntil([&] { return readyToSend_ || plat::GetTickCount64() >= until; }) != 0)
            return kInterrupted;
    }
}

// ---- notifications ---------------------------------------------------------------------

bool IPPortCore::OnSocketMessage(const plat::MSG& msg) {
    if (msg.message != kSocketMsg || !HasSocket() || ws::SOCKET(std::uint32_t(msg.wParam)) != sock_)
        return false;
    // Handlers may free the component: the core stays until this notification is done.
    std::shared_ptr<IPPortCore> keep = weak_from_this().lock();
    const int error = ws::WSAGETSELECTERROR(msg.lParam);
    switch (ws::WSAGETSELECTEVENT(msg.lParam)) {
    case ws::FD_READ:
        OnRead();
        break;
    case ws::FD_WRITE:
        readyToSend_ = true;
        if (!fw_.Negotiating()) RaiseReadyToSend();
        break;
    case ws::FD_CONNECT: {
        int on = 1;
        Api().setsockopt(sock_, ws::SOL_SOCKET, ws::SO_OOBINLINE, &on, sizeof on);
        if (error) {
            // The socket goes first, so that a handler may connect again at once.
            connected_ = false;
            DoClose(0, false);
            RaiseConnected(error);
        } else {
            connected_ = true;
            if (!fw_.Start()) RaiseConnected(0);
        }
        break;
    }
    case ws::FD_CLOSE:
        OnClose(msg.lParam);
        break;
    default:
        break;
    }
    return true;
}

void IPPortCore::OnRead() {
    if (!(readEnable_ || fw_.Negotiating()) || delivering_) return;
    delivering_ = true;
    Read(ReadMode::Notify);
    delivering_ = false;
    if (closePending_) {
        closePending_ = false;
        DoClose(savedClose_, savedFromPeer_);
    }
}

void IPPortCore::OnClose(std::intptr_t value) {
    if (delivering_) {
        DoClose(value, true); // noted; the running delivery closes when it is done
        return;
    }
    delivering_ = true;
    Read(ReadMode::Close);
    delivering_ = false;
    closePending_ = false;
    DoClose(value, true);
}

// ---- receiving -------------------------------------------------------------------------

std::string IPPortCore::Take(std::size_t n) {
    std::string s(buf_.data() + start_, n);
    start_ += n;
    count_ -= n;
    if (count_ == 0) start_ = 0;
    return s;
}

void IPPortCore::Compact() {
    if (start_ == 0) return;
    std::memmove(buf_.data(), buf_.data() + start_, count_);
    start_ = 0;
}

// Hands what the buffer holds to the negotiation (all of it) or to OnDataIn (complete lines;
// everything when EOL is empty). False when reading has to stop.
bool IPPortCore::DeliverBuffered() {
    while (count_ > 0 && CanRead()) {
        if (fw_.Negotiating()) {
            fw_.Receive(Take(count_));
            continue;
        }
        if (eol_.empty()) {
            RaiseDataIn(Take(std::min(count_, kMaxDelivery)), true);
            continue;
        }
        const char* b = buf_.data() + start_;
        const char* at = std::search(b, b + count_, eol_.begin(), eol_.end());
        if (at == b + count_) break;
        std::string line = Take(std::size_t(at - b));
        Take(eol_.size());
        RaiseDataIn(line, true);
    }
    return CanRead();
}

// The length of the start of a line end that ends the buffered bytes (0 when the buffer
// can't hold a whole line end): those bytes wait for the rest of it.
std::size_t IPPortCore::LineEndStartAtTail() const {
    if (eol_.empty() || eol_.size() > buf_.size()) return 0;
    const std::string_view held(buf_.data() + start_, count_);
    for (std::size_t n = std::min(eol_.size() - 1, count_); n > 0; --n)
        if (held.substr(count_ - n) == std::string_view(eol_).substr(0, n)) return n;
    return 0;
}

// The bytes left without a complete line, at the end of the data.
void IPPortCore::FlushTail() {
    while (DeliverBuffered() && count_ > 0 && !fw_.Negotiating())
        RaiseDataIn(Take(std::min(count_, kMaxDelivery)), false);
}

void IPPortCore::Read(ReadMode mode) {
    ws::SocketApi& api = Api();
    for (;;) {
        if (!DeliverBuffered()) return;
        if (count_ == buf_.size()) {
            // A full buffer, no line end: out but for a line end's start at its tail.
            RaiseDataIn(Take(std::min(count_ - LineEndStartAtTail(), kMaxDelivery)), false);
            continue;
        }
        Compact();
        int n = api.recv(sock_, buf_.data() + count_, int(buf_.size() - count_), 0);
        if (n == ws::SOCKET_ERROR) {
            int err = api.WSAGetLastError();
            if (mode != ReadMode::Notify) FlushTail();
            if (err == ws::WSAEWOULDBLOCK || err == ws::WSAENOTSOCK || err == ws::WSAECONNABORTED ||
                err == ws::WSAECONNRESET)
                return;
            RaiseError(err, plat::Format("socket error in recv: %d", {err}));
            return;
        }
        count_ += std::size_t(n);
        if (mode == ReadMode::Notify) {
            if (n > 0) continue;
            DeliverBuffered(); // the end: FD_CLOSE follows and delivers the rest
            return;
        }
        if (mode == ReadMode::Drain || n == 0) {
            FlushTail();
            return;
        }
    }
}

// ---- events ----------------------------------------------------------------------------

void IPPortCore::RaiseConnected(int code) {
    connectStatus_ = code;
    Notify(evtConnected, {int64_t(code), code ? FormatErrorText(code) : std::string()});
}

void IPPortCore::RaiseDisconnected(int code) {
    disconnectStatus_ = code;
    Notify(evtDisconnected, {int64_t(code), code ? FormatErrorText(code) : std::string()});
}

void IPPortCore::RaiseError(int code, const std::string& text) {
    Notify(evtError, {int64_t(code), text});
}

void IPPortCore::RaiseDataIn(const std::string& data, bool eol) {
    // A 16-bit length per delivery: a full 64 KiB buffer goes out in two pieces.
    // An empty line is delivered too.
    std::size_t off = 0;
    do {
        if (off > 0 && (!HasSocket() || closePending_)) return;
        Notify(evtDataIn, {data.substr(off, kMaxDelivery), int64_t(eol)});
        off += kMaxDelivery;
    } while (off < data.size());
}

void IPPortCore::RaiseReadyToSend() {
    Notify(evtReadyToSend, {});
}

// ---- firewall negotiation --------------------------------------------------------------

// A failed negotiation: OnError (raised by then) and OnConnected with 118, then the
// connection closes.
void IPPortCore::FirewallFailed() {
    if (!HasSocket()) return;
    readEnable_ = false; // nothing more of this connection is delivered
    fwFailed_ = true;
    start_ = count_ = 0;
    RaiseConnected(ippFirewallFailed);
    DoClose(0, false);
}

// The negotiation succeeded; rest is the other side's first data.
void IPPortCore::FirewallAgreed(std::string rest) {
    RaiseConnected(0);
    if (readyToSend_ && HasSocket() && !closePending_) RaiseReadyToSend(); // held back while negotiating
    if (rest.empty() || !HasSocket() || closePending_) return;
    if (!readEnable_ && count_ == 0 && rest.size() <= buf_.size()) {
        // Reading is paused (a blocking connect): the bytes wait in the buffer.
        std::memcpy(buf_.data(), rest.data(), rest.size());
        start_ = 0;
        count_ = rest.size();
        return;
    }
    RaiseDataIn(rest, false);
}

} // namespace

// ---- the component ---------------------------------------------------------------------

TnetIPPort::TnetIPPort() {
    AttachCore([] { return std::make_shared<IPPortCore>(); }, "IPPort: Error creating component");
    WriteDefault(attEOL, std::string());
    WriteDefault(attFirewallHost, std::string());
    WriteDefault(attFirewallPassword, std::string());
    WriteDefault(attFirewallPort, int64_t(0));
    WriteDefault(attFirewallType, int64_t(fwNone));
    WriteDefault(attFirewallUser, std::string());
    WriteDefault(attInBufferSize, int64_t(2048));
    WriteDefault(attKeepAlive, int64_t(0));
    WriteDefault(attLinger, int64_t(1));
    WriteDefault(attLocalPort, int64_t(0));
    WriteDefault(attMaxLineLength, int64_t(2048));
    WriteDefault(attOutBufferSize, int64_t(2048));
    WriteDefault(attRemoteHost, std::string());
    WriteDefault(attRemotePort, int64_t(0));
    WriteDefault(attTimeout, int64_t(0));
    WriteDefault(attWinsockLoaded, int64_t(1));
}

std::exception_ptr TnetIPPort::CreateException(int code, const std::string& text) const {
    return std::make_exception_ptr(EnetIPPort(code, text));
}

void TnetIPPort::DispatchEvent(int eventId, std::span<const CoreValue> args) {
    auto code = [&] { return args.size() > 0 ? int(CoreInt(args[0])) : 0; };
    auto text = [&](std::size_t i) { return args.size() > i ? CoreText(args[i]) : std::string(); };
    // Each handler is copied before the call: it may replace itself or free the component.
    switch (eventId) {
    case evtConnected:
        if (auto h = OnConnected) h(code(), text(1));
        break;
    case evtDataIn:
        if (auto h = OnDataIn) h(text(0), args.size() > 1 && CoreInt(args[1]) != 0);
        break;
    case evtDisconnected:
        if (auto h = OnDisconnected) h(code(), text(1));
        break;
    case evtError:
        if (auto h = OnError) h(code(), text(1));
        break;
    case evtReadyToSend:
        if (auto h = OnReadyToSend) h();
        break;
    default:
        break;
    }
}

} // namespace net
