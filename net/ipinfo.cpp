#include "net/ipinfo.h"

#include <cstring>
#include <memory>
#include <vector>

#include "net/socket_object.h"

namespace net {

namespace ws = plat::ws;
using namespace ipinfoid;

namespace {

constexpr int kSlotSize = 1024;        // room of one look-up's answer
constexpr std::size_t kMaxList = 2016; // HostAliases, OtherAddresses
constexpr std::size_t kMaxHostName = 96;
constexpr std::size_t kMaxServiceText = 24;
constexpr std::size_t kMaxServiceAliases = 96;

constexpr WinsockAttributeIds kWinsockIds{attWinsockInfo, attWinsockLoaded, attMaxDatagram,
                                          attMaxSockets,  attWinsockPath,   attWinsockStatus};

WinsockState& IPInfoWinsock() {
    static WinsockState* state = new WinsockState; // shared by every host information component
    return *state;
}

std::string DottedAddress(std::uint32_t addrNetOrder) {
    unsigned char b[4];
    std::memcpy(b, &addrNetOrder, 4);
    return plat::Format("%d.%d.%d.%d", {int(b[0]), int(b[1]), int(b[2]), int(b[3])});
}

// Items joined by single blanks; an item that would take the text past max is left out and
// the list stops there.
std::string JoinCapped(const std::vector<std::string>& items, std::size_t max) {
    std::string out;
    for (const std::string& s : items) {
        std::size_t add = s.size() + (out.empty() ? 0 : 1);
        if (out.size() + add > max) break;
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

class IPInfoCore;

class IPInfoSocket : public SocketObject {
public:
    explicit IPInfoSocket(IPInfoCore& core) : SocketObject(IPInfoWinsock()), core_(core) {}

protected:
    bool HandleMessage(const plat::MSG& msg) override;

private:
    IPInfoCore& core_;
};

class IPInfoCore : public CoreObject, public std::enable_shared_from_this<IPInfoCore> {
public:
    IPInfoCore() { so_ = std::make_unique<IPInfoSocket>(*this); }
    ~IPInfoCore() override { CancelFrom(0); }

    bool OnLookupMessage(const plat::MSG& msg);

protected:
    bool ReadAttribute(int id, CoreValue& out) const override;
    int WriteAttribute(int id, const CoreValue& value) override;
    int RunAction(int, std::span<const CoreValue>) override { return kUnknownId; }

private:
    struct Request {
        ws::HANDLE handle;
        ws::LookupSlot slot;
        bool host;
        ws::SocketApi* api; // the library that runs it, also after this object let go of it
    };

    ws::SocketApi& Api() const { return so_->Api(); }
    int Fail(int code, const char* text) {
        SetErrorText(text);
        return code;
    }
    // Starts one look-up through start(window, message, slot, slot size).
    int Start(bool host, const std::function<ws::HANDLE(plat::HWND, std::uint32_t, ws::LookupSlot)>& start);
    void CancelFrom(std::size_t n);

    int SetHostAddress(const std::string& text);
    int SetHostName(const std::string& text);
    int SetServicePort(std::uint16_t port);
    int SetServiceName(const std::string& text);

    std::unique_ptr<IPInfoSocket> so_;
    std::vector<Request> queue_;
    ws::HANDLE requestId_ = 0;

    std::uint32_t hostAddr_ = 0; // network order
    std::string hostName_;
    std::string hostAliases_;
    std::string otherAddresses_;
    std::uint16_t servicePort_ = 0; // network order
    std::string serviceName_;
    std::string serviceAliases_;
    std::string serviceProtocol_;
};

bool IPInfoSocket::HandleMessage(const plat::MSG& msg) {
    return core_.OnLookupMessage(msg);
}

bool IPInfoCore::ReadAttribute(int id, CoreValue& out) const {
    switch (id) {
    case attHostAddress:
        out = DottedAddress(hostAddr_);
        return true;
    case attHostAliases:
        out = hostAliases_;
        return true;
    case attHostName:
        out = hostName_;
        return true;
    case attLocalHost:
        out = so_->LocalHostName();
        return true;
    case attOtherAddresses:
        out = otherAddresses_;
        return true;
    case attPendingRequests:
        out = int64_t(queue_.size());
        return true;
    case attRequestId:
        out = int64_t(requestId_);
        return true;
    case attServiceAliases:
        out = serviceAliases_;
        return true;
    case attServiceName:
        out = serviceName_;
        return true;
    case attServicePort:
        out = int64_t(ws::NetToHost16(servicePort_));
        return true;
    case attServiceProtocol:
        out = serviceProtocol_;
        return true;
    default:
        return so_->ReadWinsockAttribute(kWinsockIds, id, out);
    }
}

int IPInfoCore::WriteAttribute(int id, const CoreValue& value) {
    const int64_t n = CoreInt(value);
    const std::string text(CutAtZero(CoreText(value)));
    switch (id) {
    case attHostAddress:
        return SetHostAddress(text);
    case attHostName:
        return SetHostName(text);
    case attPendingRequests:
        CancelFrom(std::size_t(n & 0xFFFF));
        return 0;
    case attServiceName:
        return SetServiceName(text);
    case attServicePort:
        return SetServicePort(std::uint16_t(n & 0xFFFF));
    case attServiceProtocol:
        serviceProtocol_ = CutText(text, kMaxServiceText);
        return 0;
    case attWinsockLoaded:
        return so_->SetWinsockLoaded(n != 0);
    case attWinsockPath:
        return so_->SetLibraryPath(text);
    default:
        return kUnknownId; // unknown or read-only
    }
}

int IPInfoCore::Start(bool host,
                      const std::function<ws::HANDLE(plat::HWND, std::uint32_t, ws::LookupSlot)>& start) {
    if (queue_.size() >= std::size_t(kMaxPendingRequests))
        return Fail(ipiQueueFull, "Request queue is full.");
    ws::LookupSlot slot = std::make_shared<ws::LookupResult>();
    ws::HANDLE h = start(so_->Window(), host ? kHostLookupMsg : kServiceLookupMsg, slot);
    if (h == 0) return Api().WSAGetLastError();
    queue_.push_back(Request{h, std::move(slot), host, &Api()});
    requestId_ = h;
    return 0;
}

int IPInfoCore::SetHostAddress(const std::string& text) {
    if (text.empty()) {
        hostAddr_ = 0;
        return 0;
    }
    std::uint32_t a = Api().inet_addr(text);
    if (a == ws::INADDR_NONE) return Fail(ipiBadAddress, "Invalid address string.");
    hostAddr_ = a;
    hostName_.clear();
    hostAliases_.clear();
    otherAddresses_.clear();
    return Start(true, [&](plat::HWND w, std::uint32_t m, ws::LookupSlot s) {
        return Api().WSAAsyncGetHostByAddr(w, m, a, std::move(s), kSlotSize);
    });
}

int IPInfoCore::SetHostName(const std::string& text) {
    hostAddr_ = 0;
    hostAliases_.clear();
    otherAddresses_.clear();
    hostName_ = CutText(text, kMaxHostName);
    // The look-up asks for the name as written: its cut form may name another host.
    return Start(true, [&](plat::HWND w, std::uint32_t m, ws::LookupSlot s) {
        return Api().WSAAsyncGetHostByName(w, m, text, std::move(s), kSlotSize);
    });
}

int IPInfoCore::SetServicePort(std::uint16_t port) {
    servicePort_ = ws::HostToNet16(port);
    if (port == 0) return 0;
    serviceAliases_.clear();
    serviceName_.clear();
    const std::uint16_t p = servicePort_;
    return Start(false, [&](plat::HWND w, std::uint32_t m, ws::LookupSlot s) {
        return Api().WSAAsyncGetServByPort(w, m, p, serviceProtocol_, std::move(s), kSlotSize);
    });
}

int IPInfoCore::SetServiceName(const std::string& text) {
    if (text.empty()) return 0;
    servicePort_ = 0;
    serviceAliases_.clear();
    serviceName_ = CutText(text, kMaxServiceText);
    return Start(false, [&](plat::HWND w, std::uint32_t m, ws::LookupSlot s) {
        return Api().WSAAsyncGetServByName(w, m, text, serviceProtocol_, std::move(s), kSlotSize);
    });
}

// Cancels the requests from position n on. The socket layer also takes back an answer that is
// already on its way to the window, so nothing of a cancelled request is ever delivered.
void IPInfoCore::CancelFrom(std::size_t n) {
    while (queue_.size() > n) {
        queue_.back().api->WSACancelAsyncRequest(queue_.back().handle);
        plat::RemovePosted(so_->Window(), queue_.back().host ? kHostLookupMsg : kServiceLookupMsg,
                           queue_.back().handle);
        queue_.pop_back();
    }
}

bool IPInfoCore::OnLookupMessage(const plat::MSG& msg) {
    if (msg.message != kHostLookupMsg && msg.message != kServiceLookupMsg) return false;
    std::shared_ptr<IPInfoCore> keep = weak_from_this().lock(); // a handler may free the component
    const ws::HANDLE h = ws::HANDLE(msg.wParam);
    auto it = queue_.begin();
    while (it != queue_.end() && it->handle != h)
        ++it;
    if (it == queue_.end()) {
        Notify(evtError, {int64_t(ipiUnknownRequest), std::string("Message for unknown request.")});
        return true;
    }
    const int error = ws::WSAGETASYNCERROR(msg.lParam);
    ws::LookupSlot slot = it->slot;
    queue_.erase(it);
    if (error == 0 && msg.message == kHostLookupMsg) {
        const ws::HostEnt& he = slot->host;
        hostAddr_ = he.addrs.empty() ? 0 : he.addrs.front();
        hostName_ = CutText(he.name, kMaxHostName);
        hostAliases_ = JoinCapped(he.aliases, kMaxList);
        std::vector<std::string> others;
        for (std::uint32_t a : he.addrs)
            if (a != hostAddr_) others.push_back(DottedAddress(a));
        otherAddresses_ = JoinCapped(others, kMaxList);
    } else if (error == 0) {
        const ws::ServEnt& se = slot->serv;
        servicePort_ = se.port;
        serviceName_ = CutText(se.name, kMaxServiceText);
        serviceAliases_ = JoinCapped(se.aliases, kMaxServiceAliases);
        serviceProtocol_.clear();
    }
    Notify(evtRequestComplete, {int64_t(h), int64_t(error), error ? FormatErrorText(error) : std::string()});
    return true;
}

} // namespace

TnetIPInfo::TnetIPInfo() {
    AttachCore([] { return std::make_shared<IPInfoCore>(); }, "IPInfo: Error creating component");
    WriteDefault(attPendingRequests, int64_t(0));
    WriteDefault(attServiceName, std::string());
    WriteDefault(attServicePort, int64_t(0));
    WriteDefault(attServiceProtocol, std::string());
    WriteDefault(attWinsockLoaded, int64_t(1));
}

TnetIPInfo::~TnetIPInfo() = default;

std::exception_ptr TnetIPInfo::CreateException(int code, const std::string& text) const {
    return std::make_exception_ptr(EnetIPInfo(code, text));
}

void TnetIPInfo::DispatchEvent(int eventId, std::span<const CoreValue> args) {
    if (eventId == evtError && args.size() >= 2) {
        auto handler = OnError; // the handler may replace itself or free the component
        if (handler) handler(int(CoreInt(args[0])), CoreText(args[1]));
    } else if (eventId == evtRequestComplete && args.size() >= 3) {
        auto handler = OnRequestComplete;
        if (handler) handler(int(CoreInt(args[0])), int(CoreInt(args[1])), CoreText(args[2]));
    }
}

} // namespace net
