// The BSD-socket implementation of the socket library and its readiness sweep.
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

// The system's values, read before winsock.h replaces the names with Winsock's.
namespace sys {
constexpr int kAfInet = AF_INET;
constexpr int kSolSocket = SOL_SOCKET;
constexpr int kSoReuseAddr = SO_REUSEADDR;
constexpr int kSoKeepAlive = SO_KEEPALIVE;
constexpr int kSoLinger = SO_LINGER;
constexpr int kSoOobInline = SO_OOBINLINE;
constexpr int kSoSndBuf = SO_SNDBUF;
constexpr int kSoRcvBuf = SO_RCVBUF;
constexpr int kSoError = SO_ERROR;
constexpr int kIpProtoTcp = IPPROTO_TCP;
constexpr int kTcpNoDelay = TCP_NODELAY;
constexpr unsigned long kFionread = FIONREAD;
constexpr int kMsgOob = MSG_OOB;
constexpr int kMsgPeek = MSG_PEEK;
} // namespace sys

#include "platform/kernel/threads.h"
#include "platform/sockets/winsock.h"

namespace plat::ws {

namespace {

thread_local int tlsLastError = 0;

struct Sock {
    int fd = -1;
    bool nonBlocking = false;
    // WSAAsyncSelect registration
    HWND hwnd = 0;
    std::uint32_t msg = 0;
    long mask = 0;
    QueueId queue = 0;
    // connection state
    bool connectPending = false;
    int connectImmediate = -1; // outcome known at connect time (Winsock code), -1 none
    bool established = false;
    bool peerClosed = false; // FIN, reset or error seen by the sweep
    bool shutSend = false;
    int resetError = 0; // a reset seen by send/recv, reported again with FD_CLOSE
    // re-enabling latches
    bool readLatched = false;
    bool writeArmed = false;
    bool closePosted = false;
    bool dontLinger = true;
    // What the kernel holds for options set through this layer, so that a value it already
    // has is not set again (a new socket starts with these off and sizes unknown).
    bool lingerOn = false;
    int keepAlive = 0, oobInline = 0;
    int sndBuf = -1, rcvBuf = -1;
};

struct Table {
    AdaptiveMutex m; // taken by every call and sweep, each time for a moment
    std::unordered_map<SOCKET, Sock> socks;
    // The registered sockets of each thread's queue, for its readiness sweeps.
    std::unordered_map<QueueId, std::vector<SOCKET>> byQueue;
    SOCKET next = 1000;

    // Moves s from the list of the queue it was registered for to that of queue (0: none).
    void Register(SOCKET s, Sock& k, QueueId queue) {
        if (k.queue == queue) return;
        if (k.queue) {
            auto it = byQueue.find(k.queue);
            if (it != byQueue.end()) {
                std::erase(it->second, s);
                if (it->second.empty()) byQueue.erase(it);
            }
        }
        if (queue) byQueue[queue].push_back(s);
        k.queue = queue;
    }
};
Table& Tab() {
    static Table* t = new Table;
    return *t;
}

int Fail(int code) {
    tlsLastError = code;
    return SOCKET_ERROR;
}

sockaddr_in ToSys(const SockAddrIn& a) {
    sockaddr_in s{};
    s.sin_family = sys::kAfInet;
    s.sin_port = a.port;
    s.sin_addr.s_addr = a.addr;
    return s;
}

int SoError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, sys::kSolSocket, sys::kSoError, &err, &len) != 0) return errno;
    return err;
}

int Pending(int fd) {
    int n = 0;
    if (::ioctl(fd, sys::kFionread, &n) != 0) return 0;
    return n;
}

void Post(SOCKET s, const Sock& k, long event, int error) {
    if (k.mask & event)
        PostMessage(k.hwnd, k.msg, std::uintptr_t(std::uint32_t(s)), WSAMAKESELECTREPLY(int(event), error));
}

// Wakes the owner of a registered socket when the state changed on another thread.
void WakeOwner(const Sock& k) {
    if (k.queue && k.queue != CurrentQueueId()) WakeQueue(k.queue);
}

// Turns readiness into notifications, on the thread that owns the sockets' window.
class Sweep : public PollSource {
public:
    void Collect(QueueId queue, std::vector<pollfd>& fds, std::vector<std::uint64_t>& keys) override {
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto mine = t.byQueue.find(queue);
        if (mine == t.byQueue.end()) return;
        for (SOCKET s : mine->second) {
            auto it = t.socks.find(s);
            if (it == t.socks.end()) continue;
            Sock& k = it->second;
            if (k.queue != queue || k.mask == 0) continue;
            if (k.connectPending && k.connectImmediate >= 0) {
                Connected(s, k, k.connectImmediate);
                continue;
            }
            short ev = 0;
            if (k.connectPending) ev |= POLLOUT;
            if (k.established) {
                if (k.writeArmed && (k.mask & FD_WRITE)) ev |= POLLOUT;
                if (!k.peerClosed) {
                    // The end of the stream is watched whatever the mask: without FD_CLOSE it
                    // is reported as a read, and a readable end must not go unanswered.
                    ev |= POLLRDHUP;
                    if ((k.mask & FD_READ) && !k.readLatched) ev |= POLLIN;
                } else if ((k.mask & FD_READ) && !k.readLatched && Pending(k.fd) > 0) {
                    // Data left after the peer closed: reported again after each recv.
                    k.readLatched = true;
                    Post(s, k, FD_READ, 0);
                }
            }
            if (!ev) continue; // errors and hang-ups come back from poll() whatever is asked
            fds.push_back(pollfd{k.fd, ev, 0});
            keys.push_back(std::uint64_t(std::uint32_t(s)));
        }
    }

    void Deliver(QueueId queue, const pollfd* fds, const std::uint64_t* keys, std::size_t n) override {
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        for (std::size_t i = 0; i < n; ++i) {
            SOCKET s = SOCKET(std::uint32_t(keys[i]));
            auto it = t.socks.find(s);
            if (it == t.socks.end()) continue; // closed meanwhile
            Sock& k = it->second;
            if (k.fd != fds[i].fd || k.queue != queue || k.mask == 0) continue;
            short rev = fds[i].revents;
            if (k.connectPending) {
                if (rev & (POLLOUT | POLLERR | POLLHUP)) {
                    int e = SoError(k.fd);
                    if (e == ECONNRESET || e == EPIPE) {
                        // Connected, then reset before this sweep: the connect succeeded and
                        // the reset is reported with FD_CLOSE.
                        k.resetError = WSAECONNRESET;
                        e = 0;
                    }
                    Connected(s, k, WinsockErrorFromErrno(e));
                }
                continue;
            }
            if (!k.established) continue;
            bool gone = (rev & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            // Readable without an end in sight means data; at the end, only what is left.
            if ((k.mask & FD_READ) && !k.readLatched && (rev & POLLIN) && (!gone || Pending(k.fd) > 0)) {
                k.readLatched = true;
                Post(s, k, FD_READ, 0);
            }
            if (gone && !k.peerClosed) {
                k.peerClosed = true;
                int err = (rev & POLLERR) ? WinsockErrorFromErrno(SoError(k.fd)) : 0;
                if (!err) err = k.resetError;
                if ((k.mask & FD_CLOSE) && !k.closePosted) {
                    k.closePosted = true;
                    Post(s, k, FD_CLOSE, err);
                } else if ((k.mask & FD_READ) && !k.readLatched) {
                    // Without FD_CLOSE the end shows as a read that returns 0.
                    k.readLatched = true;
                    Post(s, k, FD_READ, 0);
                }
            }
            if (k.writeArmed && (k.mask & FD_WRITE) && (rev & (POLLOUT | POLLERR | POLLHUP))) {
                k.writeArmed = false;
                Post(s, k, FD_WRITE, 0);
            }
        }
    }

private:
    static void Connected(SOCKET s, Sock& k, int error) {
        k.connectPending = false;
        k.connectImmediate = -1;
        Post(s, k, FD_CONNECT, error);
        if (error == 0) {
            k.established = true;
            k.writeArmed = false;
            Post(s, k, FD_WRITE, 0);
        }
    }
};

void InstallSweep() {
    static Sweep* sweep = [] {
        auto* sw = new Sweep;
        SetPollSource(sw);
        return sw;
    }();
    (void)sweep;
}

// ---- asynchronous look-ups -----------------------------------------------------------

enum class Kind { HostByName, HostByAddr, ServByName, ServByPort };

struct Request {
    HANDLE h;
    Kind kind;
    std::string name;
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    std::string proto;
    HWND hwnd;
    std::uint32_t msg;
    LookupSlot slot;
    int bufLen;
};

std::size_t StringsSize(const std::vector<std::string>& v) {
    std::size_t n = (v.size() + 1) * 4;
    for (const std::string& s : v)
        n += s.size() + 1;
    return n;
}
// The size of the record in a Winsock buffer (32-bit pointers).
std::size_t HostRecordSize(const HostEnt& h) {
    return 16 + h.name.size() + 1 + StringsSize(h.aliases) + (h.addrs.size() + 1) * 4 + h.addrs.size() * 4;
}
std::size_t ServRecordSize(const ServEnt& s) {
    return 16 + s.name.size() + 1 + StringsSize(s.aliases) + s.proto.size() + 1;
}

class LookupPool {
public:
    static LookupPool& Get() {
        static LookupPool* pool = new LookupPool; // lives for the process
        return *pool;
    }

    HANDLE Start(Request r) {
        std::lock_guard<std::mutex> g(m_);
        r.h = next_++;
        if (next_ == 0) next_ = 1;
        HANDLE h = r.h;
        queued_.push_back(std::move(r));
        if (threads_ < kThreads && idle_ == 0) {
            ++threads_;
            std::thread([this] { Run(); }).detach();
        }
        cv_.notify_one();
        return h;
    }

    int Cancel(HANDLE h) {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = queued_.begin(); it != queued_.end(); ++it)
            if (it->h == h) {
                queued_.erase(it);
                return 0;
            }
        for (auto& [rh, cancelled] : running_)
            if (rh == h) {
                cancelled = true;
                return 0;
            }
        for (auto it = done_.begin(); it != done_.end(); ++it)
            if (it->h == h) {
                Done d = *it;
                done_.erase(it);
                return RemovePosted(d.hwnd, d.msg, h) ? 0 : Fail(WSAEALREADY);
            }
        return Fail(WSAEINVAL);
    }

private:
    static constexpr int kThreads = 2;
    static constexpr std::size_t kDoneKept = 1024;
    struct Done {
        HANDLE h;
        HWND hwnd;
        std::uint32_t msg;
    };

    void Run() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            ++idle_;
            cv_.wait(g, [&] { return !queued_.empty(); });
            --idle_;
            Request r = std::move(queued_.front());
            queued_.pop_front();
            running_.emplace_back(r.h, false);
            g.unlock();
            LookupResult res;
            int err = Resolve(r, res);
            g.lock();
            bool cancelled = false;
            for (auto it = running_.begin(); it != running_.end(); ++it)
                if (it->first == r.h) {
                    cancelled = it->second;
                    running_.erase(it);
                    break;
                }
            if (cancelled) continue;
            if (!err) *r.slot = std::move(res);
            done_.push_back(Done{r.h, r.hwnd, r.msg});
            if (done_.size() > kDoneKept) done_.pop_front();
            // Posted under the lock so that a cancel sees either the request or its message.
            PostMessage(r.hwnd, r.msg, r.h, WSAMAKESELECTREPLY(0, err));
        }
    }

    static int Resolve(const Request& r, LookupResult& res) {
        int err = 0;
        switch (r.kind) {
        case Kind::HostByName:
            err = ResolveHostByName(r.name, res.host);
            break;
        case Kind::HostByAddr:
            err = ResolveHostByAddr(r.addr, res.host);
            break;
        case Kind::ServByName:
            err = ResolveServByName(r.name, r.proto, res.serv);
            break;
        case Kind::ServByPort:
            err = ResolveServByPort(r.port, r.proto, res.serv);
            break;
        }
        if (err) return err;
        bool host = r.kind == Kind::HostByName || r.kind == Kind::HostByAddr;
        std::size_t need = host ? HostRecordSize(res.host) : ServRecordSize(res.serv);
        return need > std::size_t(std::max(r.bufLen, 0)) ? WSAENOBUFS : 0;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Request> queued_;
    std::vector<std::pair<HANDLE, bool>> running_;
    std::deque<Done> done_;
    HANDLE next_ = 1;
    int threads_ = 0;
    int idle_ = 0;
};

// ---- the provider ----------------------------------------------------------------------

class BsdSocketApi : public SocketApi {
public:
    int WSAStartup(std::uint16_t versionRequested, WSAData& data) override {
        if ((versionRequested & 0xFF) < 1) return WSAVERNOTSUPPORTED;
        data.wVersion = 0x0101;
        data.wHighVersion = 0x0101;
        data.szDescription = "OrbisTarnel socket layer (BSD sockets, poll) 1.1";
        data.szSystemStatus = "Running";
        rlimit rl{};
        rlim_t maxs = 32767;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < maxs) maxs = rl.rlim_cur;
        data.iMaxSockets = std::uint16_t(maxs);
        data.iMaxUdpDg = 65467;
        return 0;
    }
    int WSACleanup() override { return 0; }
    int WSAGetLastError() override { return tlsLastError; }
    void WSASetLastError(int error) override { tlsLastError = error; }
    bool WSAIsBlocking() override { return false; }
    int WSACancelBlockingCall() override { return 0; }

    int WSAAsyncSelect(SOCKET s, HWND hwnd, std::uint32_t msg, long events) override {
        InstallSweep();
        QueueId q = events ? WindowQueueId(hwnd) : 0;
        if (events && !q) return Fail(WSAEINVAL);
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto it = t.socks.find(s);
        if (it == t.socks.end()) return Fail(WSAENOTSOCK);
        Sock& k = it->second;
        if (!k.nonBlocking) {
            // The layer made the socket with no other status flag: nothing to read first.
            if (fcntl(k.fd, F_SETFL, O_NONBLOCK) < 0) return Fail(WinsockErrorFromErrno(errno));
            k.nonBlocking = true;
        }
        k.hwnd = events ? hwnd : 0;
        k.msg = msg;
        k.mask = events;
        t.Register(s, k, q);
        // Current conditions are reported again to the new registration.
        k.readLatched = false;
        k.closePosted = false;
        k.peerClosed = false;
        k.writeArmed = k.established;
        WakeOwner(k);
        return 0;
    }

    HANDLE WSAAsyncGetHostByName(HWND hwnd, std::uint32_t msg, const std::string& name, LookupSlot slot,
                                 int bufLen) override {
        return StartLookup(Request{0, Kind::HostByName, name, 0, 0, {}, hwnd, msg, std::move(slot), bufLen});
    }
    HANDLE WSAAsyncGetHostByAddr(HWND hwnd, std::uint32_t msg, std::uint32_t addr, LookupSlot slot,
                                 int bufLen) override {
        return StartLookup(Request{0, Kind::HostByAddr, {}, addr, 0, {}, hwnd, msg, std::move(slot), bufLen});
    }
    HANDLE WSAAsyncGetServByName(HWND hwnd, std::uint32_t msg, const std::string& name,
                                 const std::string& proto, LookupSlot slot, int bufLen) override {
        return StartLookup(
            Request{0, Kind::ServByName, name, 0, 0, proto, hwnd, msg, std::move(slot), bufLen});
    }
    HANDLE WSAAsyncGetServByPort(HWND hwnd, std::uint32_t msg, std::uint16_t port, const std::string& proto,
                                 LookupSlot slot, int bufLen) override {
        return StartLookup(
            Request{0, Kind::ServByPort, {}, 0, port, proto, hwnd, msg, std::move(slot), bufLen});
    }
    int WSACancelAsyncRequest(HANDLE h) override { return LookupPool::Get().Cancel(h); }

    SOCKET socket(int af, int type, int protocol) override {
        if (af != AF_INET) return SOCKET(Fail(WSAEAFNOSUPPORT));
        int fd = ::socket(sys::kAfInet, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) return SOCKET(Fail(WinsockErrorFromErrno(errno)));
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        SOCKET s = t.next++;
        if (t.next < 1000) t.next = 1000; // after 2^31 sockets; never reached in practice
        Sock k;
        k.fd = fd;
        t.socks.emplace(s, k);
        return s;
    }

    int bind(SOCKET s, const SockAddrIn& addr) override {
        int fd = Fd(s);
        if (fd < 0) return Fail(WSAENOTSOCK);
        sockaddr_in a = ToSys(addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return Fail(WinsockErrorFromErrno(errno));
        return 0;
    }

    int connect(SOCKET s, const SockAddrIn& addr) override {
        if (LoopbackOnly() && !IsLoopback(addr.addr)) return Fail(WSAENETUNREACH);
        int fd;
        bool nb;
        {
            Table& t = Tab();
            std::lock_guard<AdaptiveMutex> g(t.m);
            auto it = t.socks.find(s);
            if (it == t.socks.end()) return Fail(WSAENOTSOCK);
            if (it->second.established) return Fail(WSAEISCONN);
            if (it->second.connectPending) return Fail(WSAEALREADY);
            fd = it->second.fd;
            nb = it->second.nonBlocking;
        }
        sockaddr_in a = ToSys(addr);
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int e = r == 0 ? 0 : errno;
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto it = t.socks.find(s);
        if (it == t.socks.end()) return Fail(WSAENOTSOCK);
        Sock& k = it->second;
        if (!nb) {
            if (e) return Fail(WinsockErrorFromErrno(e));
            k.established = true;
            return 0;
        }
        switch (e) {
        case 0:
        case ECONNREFUSED:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ETIMEDOUT:
            k.connectImmediate = WinsockErrorFromErrno(e);
            [[fallthrough]];
        case EINPROGRESS:
            k.connectPending = true;
            WakeOwner(k);
            return Fail(WSAEWOULDBLOCK);
        default:
            return Fail(WinsockErrorFromErrno(e));
        }
    }

    int send(SOCKET s, const char* buf, int len, int flags) override {
        int fd = Fd(s);
        if (fd < 0) return Fail(WSAENOTSOCK);
        if (len < 0) return Fail(WSAEINVAL);
        ssize_t r = ::send(fd, buf, std::size_t(len), MSG_NOSIGNAL | ((flags & MSG_OOB) ? sys::kMsgOob : 0));
        if (r == len) return int(r);
        int e = r < 0 ? errno : 0;
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto it = t.socks.find(s);
        if (it == t.socks.end()) return Fail(WSAENOTSOCK);
        Sock& k = it->second;
        if (r >= 0) {
            if (r < len) {
                k.writeArmed = true; // the buffer is full: FD_WRITE once it drains
                WakeOwner(k);
            }
            return int(r);
        }
        switch (e) {
        case EAGAIN:
            k.writeArmed = true;
            WakeOwner(k);
            return Fail(WSAEWOULDBLOCK);
        case ECONNRESET:
            k.resetError = WSAECONNRESET;
            return Fail(WSAECONNRESET);
        case EPIPE:
            if (!k.established) return Fail(WSAENOTCONN);
            if (k.shutSend) return Fail(WSAESHUTDOWN);
            return Fail(k.resetError ? k.resetError : WSAECONNABORTED);
        default:
            return Fail(WinsockErrorFromErrno(e));
        }
    }

    int recv(SOCKET s, char* buf, int len, int flags) override {
        int fd;
        {
            Table& t = Tab();
            std::lock_guard<AdaptiveMutex> g(t.m);
            auto it = t.socks.find(s);
            if (it == t.socks.end()) return Fail(WSAENOTSOCK);
            it->second.readLatched = false; // FD_READ is enabled again by every recv
            WakeOwner(it->second);
            fd = it->second.fd;
        }
        if (len < 0) return Fail(WSAEINVAL);
        int sysFlags = ((flags & MSG_PEEK) ? sys::kMsgPeek : 0) | ((flags & MSG_OOB) ? sys::kMsgOob : 0);
        ssize_t r = ::recv(fd, buf, std::size_t(len), sysFlags);
        if (r >= 0) return int(r);
        int e = errno;
        if (e == EAGAIN) return Fail(WSAEWOULDBLOCK);
        if (e == ECONNRESET) {
            Table& t = Tab();
            std::lock_guard<AdaptiveMutex> g(t.m);
            auto it = t.socks.find(s);
            if (it != t.socks.end()) it->second.resetError = WSAECONNRESET;
        }
        return Fail(WinsockErrorFromErrno(e));
    }

    int closesocket(SOCKET s) override {
        Sock k;
        {
            Table& t = Tab();
            std::lock_guard<AdaptiveMutex> g(t.m);
            auto it = t.socks.find(s);
            if (it == t.socks.end()) return Fail(WSAENOTSOCK);
            k = it->second;
            t.Register(s, it->second, 0);
            t.socks.erase(it);
        }
        // Notifications already queued stay queued; their handle is never handed out again.
        if (::close(k.fd) != 0 && errno != EINTR) return Fail(WinsockErrorFromErrno(errno));
        return 0;
    }

    int shutdown(SOCKET s, int how) override {
        int sysHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
        if (sysHow < 0) return Fail(WSAEINVAL);
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto it = t.socks.find(s);
        if (it == t.socks.end()) return Fail(WSAENOTSOCK);
        if (::shutdown(it->second.fd, sysHow) != 0) return Fail(WinsockErrorFromErrno(errno));
        if (how != SD_RECEIVE) it->second.shutSend = true;
        return 0;
    }

    int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen) override {
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto it = t.socks.find(s);
        if (it == t.socks.end()) return Fail(WSAENOTSOCK);
        Sock& k = it->second;
        if (!optval) return Fail(WSAEFAULT);
        int sysLevel, sysName;
        if (level == SOL_SOCKET && optname == SO_LINGER) {
            if (optlen < int(sizeof(Linger))) return Fail(WSAEFAULT);
            Linger l;
            std::memcpy(&l, optval, sizeof l);
            ::linger sl{l.l_onoff ? 1 : 0, l.l_linger};
            if (::setsockopt(k.fd, sys::kSolSocket, sys::kSoLinger, &sl, sizeof sl) != 0)
                return Fail(WinsockErrorFromErrno(errno));
            k.dontLinger = !l.l_onoff;
            k.lingerOn = l.l_onoff != 0;
            return 0;
        }
        if (optlen < int(sizeof(int))) return Fail(WSAEFAULT);
        int v;
        std::memcpy(&v, optval, sizeof v);
        if (level == SOL_SOCKET && optname == SO_DONTLINGER) {
            // Either way the close is graceful: a linger time-out of the past is not kept.
            ::linger sl{0, 0};
            if (k.lingerOn && ::setsockopt(k.fd, sys::kSolSocket, sys::kSoLinger, &sl, sizeof sl) != 0)
                return Fail(WinsockErrorFromErrno(errno));
            k.lingerOn = false;
            k.dontLinger = v != 0;
            return 0;
        }
        if (!MapOption(level, optname, sysLevel, sysName)) return Fail(WSAENOPROTOOPT);
        int* known = KnownOption(k, sysLevel, sysName);
        const int value = known && (known == &k.keepAlive || known == &k.oobInline) ? (v != 0) : v;
        if (known && *known == value) return 0;
        if (::setsockopt(k.fd, sysLevel, sysName, &v, sizeof v) != 0)
            return Fail(WinsockErrorFromErrno(errno));
        if (known) *known = value;
        return 0;
    }

    int getsockopt(SOCKET s, int level, int optname, void* optval, int* optlen) override {
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto it = t.socks.find(s);
        if (it == t.socks.end()) return Fail(WSAENOTSOCK);
        Sock& k = it->second;
        if (!optval || !optlen) return Fail(WSAEFAULT);
        if (level == SOL_SOCKET && optname == SO_LINGER) {
            if (*optlen < int(sizeof(Linger))) return Fail(WSAEFAULT);
            ::linger sl{};
            socklen_t len = sizeof sl;
            if (::getsockopt(k.fd, sys::kSolSocket, sys::kSoLinger, &sl, &len) != 0)
                return Fail(WinsockErrorFromErrno(errno));
            Linger l{std::uint16_t(sl.l_onoff ? 1 : 0), std::uint16_t(sl.l_linger)};
            std::memcpy(optval, &l, sizeof l);
            *optlen = sizeof l;
            return 0;
        }
        if (*optlen < int(sizeof(int))) return Fail(WSAEFAULT);
        int v = 0;
        if (level == SOL_SOCKET && optname == SO_DONTLINGER) {
            v = k.dontLinger ? 1 : 0;
        } else if (level == SOL_SOCKET && optname == SO_ERROR) {
            v = WinsockErrorFromErrno(SoError(k.fd));
        } else {
            int sysLevel, sysName;
            if (!MapOption(level, optname, sysLevel, sysName)) return Fail(WSAENOPROTOOPT);
            socklen_t len = sizeof v;
            if (::getsockopt(k.fd, sysLevel, sysName, &v, &len) != 0)
                return Fail(WinsockErrorFromErrno(errno));
            if (sysName == sys::kSoKeepAlive || sysName == sys::kSoOobInline) v = v ? 1 : 0;
        }
        std::memcpy(optval, &v, sizeof v);
        *optlen = sizeof v;
        return 0;
    }

    int getsockname(SOCKET s, SockAddrIn& addr) override { return Name(s, addr, false); }
    int getpeername(SOCKET s, SockAddrIn& addr) override { return Name(s, addr, true); }

    int ioctlsocket(SOCKET s, long cmd, std::uint32_t* argp) override {
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto it = t.socks.find(s);
        if (it == t.socks.end()) return Fail(WSAENOTSOCK);
        if (!argp) return Fail(WSAEFAULT);
        Sock& k = it->second;
        if (cmd == FIONREAD) {
            int n = 0;
            if (::ioctl(k.fd, sys::kFionread, &n) != 0) return Fail(WinsockErrorFromErrno(errno));
            *argp = std::uint32_t(n);
            return 0;
        }
        if (cmd == FIONBIO) {
            if (!*argp && k.mask) return Fail(WSAEINVAL); // still registered for notifications
            int fl = fcntl(k.fd, F_GETFL);
            if (fl < 0) return Fail(WinsockErrorFromErrno(errno));
            fl = *argp ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
            if (fcntl(k.fd, F_SETFL, fl) < 0) return Fail(WinsockErrorFromErrno(errno));
            k.nonBlocking = *argp != 0;
            return 0;
        }
        return Fail(WSAEINVAL);
    }

    int gethostname(std::string& name) override {
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(WinsockErrorFromErrno(errno));
        name = buf;
        return 0;
    }

    const HostEnt* gethostbyname(const std::string& name) override {
        thread_local HostEnt rec;
        int r = ResolveHostByName(name, rec);
        if (r) {
            tlsLastError = r;
            return nullptr;
        }
        return &rec;
    }

    const HostEnt* gethostbyaddr(std::uint32_t addr) override {
        thread_local HostEnt rec;
        int r = ResolveHostByAddr(addr, rec);
        if (r) {
            tlsLastError = r;
            return nullptr;
        }
        return &rec;
    }

    std::uint32_t inet_addr(const std::string& text) override { return ::inet_addr(text.c_str()); }

    std::string inet_ntoa(std::uint32_t addr) override {
        in_addr a{};
        a.s_addr = addr;
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(sys::kAfInet, &a, buf, sizeof buf);
        return buf;
    }

private:
    // The shadow of an option whose kernel value the layer keeps track of, else null.
    static int* KnownOption(Sock& k, int sysLevel, int sysName) {
        if (sysLevel != sys::kSolSocket) return nullptr;
        if (sysName == sys::kSoKeepAlive) return &k.keepAlive;
        if (sysName == sys::kSoOobInline) return &k.oobInline;
        if (sysName == sys::kSoSndBuf) return &k.sndBuf;
        if (sysName == sys::kSoRcvBuf) return &k.rcvBuf;
        return nullptr;
    }

    static bool MapOption(int level, int optname, int& sysLevel, int& sysName) {
        if (level == SOL_SOCKET) {
            sysLevel = sys::kSolSocket;
            switch (optname) {
            case SO_REUSEADDR:
                sysName = sys::kSoReuseAddr;
                return true;
            case SO_KEEPALIVE:
                sysName = sys::kSoKeepAlive;
                return true;
            case SO_OOBINLINE:
                sysName = sys::kSoOobInline;
                return true;
            case SO_SNDBUF:
                sysName = sys::kSoSndBuf;
                return true;
            case SO_RCVBUF:
                sysName = sys::kSoRcvBuf;
                return true;
            default:
                return false;
            }
        }
        if (level == IPPROTO_TCP && optname == TCP_NODELAY) {
            sysLevel = sys::kIpProtoTcp;
            sysName = sys::kTcpNoDelay;
            return true;
        }
        return false;
    }

    static int Fd(SOCKET s) {
        Table& t = Tab();
        std::lock_guard<AdaptiveMutex> g(t.m);
        auto it = t.socks.find(s);
        return it == t.socks.end() ? -1 : it->second.fd;
    }

    static int Name(SOCKET s, SockAddrIn& addr, bool peer) {
        int fd = Fd(s);
        if (fd < 0) return Fail(WSAENOTSOCK);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        if (r != 0) return Fail(WinsockErrorFromErrno(errno));
        addr = SockAddrIn{AF_INET, a.sin_port, a.sin_addr.s_addr};
        return 0;
    }

    static HANDLE StartLookup(Request r) {
        if (!IsWindow(r.hwnd) || !r.slot) {
            tlsLastError = WSAEINVAL;
            return 0;
        }
        return LookupPool::Get().Start(std::move(r));
    }
};

} // namespace

SocketApi& BsdApi() {
    static BsdSocketApi* api = new BsdSocketApi;
    return *api;
}

} // namespace plat::ws
