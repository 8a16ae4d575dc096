/*
 * Provides the socket layer's parts that do not depend on one backend: a SocketApi whose calls all
 * report failure or an empty result, a name-keyed registry of SocketApi providers, a process-wide
 * loopback-only switch, mappings from POSIX errno, getaddrinfo and h_errno codes to Winsock-style
 * numbers, and byte-order helpers. The registry always holds the default library name, bound to
 * BsdApi() without owning it. Other names map to factories that LoadProvider calls once, on first
 * lookup, and then caches. Registry and guard state live in function-local statics, so they are
 * built on first use and shared by all threads.
 */
#include "platform/sockets/winsock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>

#include "platform/kernel/strings.h"

namespace plat::ws {

// ---- stubs ----------------------------------------------------------------------------

int SocketApi::WSAStartup(std::uint16_t, WSAData&) {
    // Every SocketApi member in this block leaves its arguments untouched and returns a fixed
    // value: SOCKET_ERROR, INVALID_SOCKET, a null pointer or handle, false, zero or an empty
    // string.
    return WSASYSNOTREADY;
}
int SocketApi::WSACleanup() {
    return SOCKET_ERROR;
}
int SocketApi::WSAGetLastError() {
    return WSANOTINITIALISED;
}
void SocketApi::WSASetLastError(int) {}
bool SocketApi::WSAIsBlocking() {
    return false;
}
int SocketApi::WSACancelBlockingCall() {
    return SOCKET_ERROR;
}
int SocketApi::WSAAsyncSelect(SOCKET, HWND, std::uint32_t, long) {
    return SOCKET_ERROR;
}
HANDLE SocketApi::WSAAsyncGetHostByName(HWND, std::uint32_t, const std::string&, LookupSlot, int) {
    return 0;
}
HANDLE SocketApi::WSAAsyncGetHostByAddr(HWND, std::uint32_t, std::uint32_t, LookupSlot, int) {
    return 0;
}
HANDLE SocketApi::WSAAsyncGetServByName(HWND, std::uint32_t, const std::string&, const std::string&,
                                        LookupSlot, int) {
    return 0;
}
HANDLE SocketApi::WSAAsyncGetServByPort(HWND, std::uint32_t, std::uint16_t, const std::string&, LookupSlot,
                                        int) {
    return 0;
}
int SocketApi::WSACancelAsyncRequest(HANDLE) {
    return SOCKET_ERROR;
}
SOCKET SocketApi::socket(int, int, int) {
    return INVALID_SOCKET;
}
int SocketApi::bind(SOCKET, const SockAddrIn&) {
    return SOCKET_ERROR;
}
int SocketApi::connect(SOCKET, const SockAddrIn&) {
    return SOCKET_ERROR;
}
int SocketApi::send(SOCKET, const char*, int, int) {
    return 0;
}
int SocketApi::recv(SOCKET, char*, int, int) {
    return 0;
}
int SocketApi::closesocket(SOCKET) {
    return SOCKET_ERROR;
}
int SocketApi::shutdown(SOCKET, int) {
    return SOCKET_ERROR;
}
int SocketApi::setsockopt(SOCKET, int, int, const void*, int) {
    return SOCKET_ERROR;
}
int SocketApi::getsockopt(SOCKET, int, int, void*, int*) {
    return SOCKET_ERROR;
}
int SocketApi::getsockname(SOCKET, SockAddrIn&) {
    return SOCKET_ERROR;
}
int SocketApi::getpeername(SOCKET, SockAddrIn&) {
    return SOCKET_ERROR;
}
int SocketApi::ioctlsocket(SOCKET, long, std::uint32_t*) {
    return SOCKET_ERROR;
}
int SocketApi::gethostname(std::string&) {
    return SOCKET_ERROR;
}
const HostEnt* SocketApi::gethostbyname(const std::string&) {
    return nullptr;
}
const HostEnt* SocketApi::gethostbyaddr(std::uint32_t) {
    return nullptr;
}
std::uint32_t SocketApi::inet_addr(const std::string&) {
    return 0;
}
std::string SocketApi::inet_ntoa(std::uint32_t) {
    return {};
}

SocketApi& StubApi() {
    // The object is allocated once and never deleted, so the returned reference stays valid even
    // during static destruction. C++ makes initializing the local static thread-safe.
    static SocketApi* stub = new SocketApi;
    return *stub;
}

// ---- provider registry ----------------------------------------------------------------

namespace {
struct Registry {
    std::mutex m;
    struct Entry {
        ProviderFactory factory;
        // The instance is filled from factory on the first LoadProvider call and kept until the
        // entry is replaced or unregistered.
        std::shared_ptr<SocketApi> instance;
    };
    std::map<std::string, Entry> entries; // key: upper-case name
};
Registry& Reg() {
    // The default library is seeded before anything can register, so it resolves without a
    // factory. The no-op deleter keeps the shared_ptr from ever deleting the object BsdApi()
    // returns.
    static Registry* r = [] {
        auto* reg = new Registry;
        reg->entries[kDefaultLibrary] =
            Registry::Entry{nullptr, std::shared_ptr<SocketApi>(&BsdApi(), [](SocketApi*) {})};
        return reg;
    }();
    return *r;
}
} // namespace

void RegisterProvider(const std::string& name, ProviderFactory factory) {
    std::string key = UpperCase(name);
    // The name is upper-cased first, so the default entry cannot be replaced or removed under any
    // letter case.
    if (key == kDefaultLibrary) return;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.m);
    // Registering a name that already exists replaces its factory and drops the cached instance,
    // so the next LoadProvider builds a fresh one.
    r.entries[key] = Registry::Entry{std::move(factory), nullptr};
}

void UnregisterProvider(const std::string& name) {
    std::string key = UpperCase(name);
    if (key == kDefaultLibrary) return;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return;
    // A provider handed out stays alive: someone may still hold its entries.
    if (it->second.instance) {
        // The graveyard is never freed. Providers parked here live until the process ends, so
        // pointers returned by LoadProvider stay usable after their name is unregistered.
        static std::vector<std::shared_ptr<SocketApi>>* graveyard =
            new std::vector<std::shared_ptr<SocketApi>>;
        graveyard->push_back(it->second.instance);
    }
    r.entries.erase(it);
}

SocketApi* LoadProvider(const std::string& name) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.m);
    // Lookup ignores letter case: "foo" and "FOO" reach the same entry.
    auto it = r.entries.find(UpperCase(name));
    if (it == r.entries.end()) return nullptr;
    // The instance is built lazily while the mutex is held, so concurrent first calls create only
    // one instance. The result is null for an unknown name, when the entry has neither factory nor
    // instance, or when the factory yields null.
    if (!it->second.instance && it->second.factory) it->second.instance = it->second.factory();
    return it->second.instance.get();
}

// ---- loopback guard -------------------------------------------------------------------

namespace {
std::atomic<bool>& GuardFlag() {
    // The environment is read once, on first use, and only the exact value "1" turns the guard on.
    // After that, SetLoopbackOnly can override it at any time.
    static std::atomic<bool> flag{[] {
        const char* v = std::getenv("OT_LOOPBACK_ONLY");
        return v && std::strcmp(v, "1") == 0;
    }()};
    return flag;
}
} // namespace

void SetLoopbackOnly(bool on) {
    // The flag is atomic, so any thread may flip or read the guard without taking the registry
    // mutex.
    GuardFlag().store(on);
}
bool LoopbackOnly() {
    return GuardFlag().load();
}
bool IsLoopback(std::uint32_t addrNetOrder) {
    return (NetToHost32(addrNetOrder) >> 24) == 127;
}

// ---- error numbers --------------------------------------------------------------------

int WinsockErrorFromErrno(int err) {
    // Several errno values share one result (EACCES and EPERM, EMFILE and ENFILE, ENOBUFS and
    // ENOMEM). Any value not listed falls back to the same number as EINVAL.
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
        return 10013;
    case EPERM:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
        return 10024;
    case ENFILE:
        return 10024;
    case EAGAIN:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
    case EPIPE: // a connection the peer reset after it had closed its side
        return 10054;
    case ENOBUFS:
        return 10055;
    case ENOMEM:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
        return 10058;
    case ETOOMANYREFS:
        return 10059;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case ELOOP:
        return 10062;
    case ENAMETOOLONG:
        return 10063;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    case ENOTEMPTY:
        return 10066;
    case EUSERS:
        return 10068;
    case EDQUOT:
        return 10069;
    case ESTALE:
        return 10070;
    case EREMOTE:
        return 10071;
    default:
        return 10022;
    }
}

int WinsockErrorFromEai(int eai) {
    // Zero passes through so success stays success. Any code not listed maps to WSANO_RECOVERY,
    // the same as EAI_FAIL.
    switch (eai) {
    case 0:
        return 0;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_NODATA:
        return WSANO_DATA;
    case EAI_MEMORY:
        return WSAENOBUFS;
    default:
        return WSANO_RECOVERY;
    }
}

int WinsockErrorFromHerrno(int herr) {
    // Works like WinsockErrorFromEai but for h_errno values; unknown values also become
    // WSANO_RECOVERY.
    switch (herr) {
    case 0:
        return 0;
    case HOST_NOT_FOUND:
        return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
        return WSATRY_AGAIN;
    case NO_RECOVERY:
        return WSANO_RECOVERY;
    case NO_DATA:
        return WSANO_DATA;
    default:
        return WSANO_RECOVERY;
    }
}

std::uint16_t HostToNet16(std::uint16_t v) {
    // These wrap the C library's byte-order calls. On a big-endian host they return their input
    // unchanged; on a little-endian host they swap bytes, so 0x1234 becomes 0x3412.
    return htons(v);
}
std::uint16_t NetToHost16(std::uint16_t v) {
    return ntohs(v);
}
std::uint32_t HostToNet32(std::uint32_t v) {
    return htonl(v);
}
std::uint32_t NetToHost32(std::uint32_t v) {
    return ntohl(v);
}

} // namespace plat::ws
