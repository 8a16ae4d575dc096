#pragma once
// The base every component core builds on: a hidden notification window on the creating
// thread, the time-out and deadline of blocking operations, the message pump those operations
// run, the object's hold on Winsock, the local address and the last error text.
//
// A core object belongs to the thread that created it: its notifications arrive as messages
// to its window on that thread, and its blocking operations pump that thread's queue (which
// also carries the notifications of the thread's sockets).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/core_frame.h"
#include "net/errortext.h"
#include "net/winsock_state.h"
#include "platform/kernel/strings.h"
#include "platform/messages/messages.h"

namespace net {

inline constexpr std::uint32_t kPumpWaitMs = 10;     // waits of the blocking operations
inline constexpr std::uint32_t kDoEventsWaitMs = 20; // the DoEvents action
inline constexpr std::uint32_t kMaxTimeoutMs = 2147483647u;

// A text attribute of a core ("growable string"): bytes, may hold zero bytes.
using GrowString = std::string;
// text cut to at most max bytes.
std::string CutText(std::string_view text, std::size_t max);

// The numbers one component gives its Winsock attributes (read from the SocketObject below).
struct WinsockAttributeIds {
    int info;        // WinsockInfo
    int loaded;      // WinsockLoaded
    int maxDatagram; // the largest datagram
    int maxSockets;  // the most sockets
    int path;        // WinsockPath
    int status;      // WinsockStatus
};

// Runs fn and turns an allocation failure into 200 ("Out of memory."); else fn's result.
int GuardAlloc(const std::function<int()>& fn);

enum class PumpResult {
    Continue, // go on waiting
    Stopped,  // the wait ends (quit, close, window gone, deadline passed); the text says why
    Gone,     // a handler destroyed this object: the caller must return without touching it
};

class SocketObject {
public:
    // Creates the notification window on the calling thread and loads Winsock from state.
    explicit SocketObject(WinsockState& state);
    // Releases this object's hold on Winsock and destroys the window.
    virtual ~SocketObject();
    SocketObject(const SocketObject&) = delete;
    SocketObject& operator=(const SocketObject&) = delete;

    plat::HWND Window() const { return hwnd_; }
    WinsockState& Winsock() const { return state_; }
    plat::ws::SocketApi& Api() const { return state_.Api(); }
    std::thread::id OwnerThread() const { return owner_; }

    // A token that reads false once the object is destroyed; event code that may destroy the
    // object (a handler freeing its component) checks it before going on.
    using AliveToken = std::shared_ptr<const bool>;
    AliveToken Token() const { return alive_; }
    static bool IsAlive(const AliveToken& token) { return token && *token; }

    // ---- time-out and deadline
    void SetTimeoutSeconds(std::int64_t seconds); // stored in ms, clamped to [0, 2147483647]
    int TimeoutSeconds() const { return int(timeoutMs_ / 1000); }
    void SetTimeoutMs(std::uint32_t ms) { timeoutMs_ = std::min(ms, kMaxTimeoutMs); }
    std::uint32_t TimeoutMs() const { return timeoutMs_; }
    // deadline = now + time-out when a time-out is set, else none (0). 64-bit: never wraps.
    void StartDeadline();
    void ClearDeadline() { deadline_ = 0; }
    std::uint64_t Deadline() const { return deadline_; }

    // ---- the pump
    // Pumps once: takes one message of this thread and dispatches it (WM_QUIT is posted again
    // and stops the wait; so do WM_CLOSE and the loss of the window); with nothing to take,
    // waits up to waitMs for input. A passed deadline stops with the text "Timeout."; other
    // stops set "Interrupted".
    PumpResult PumpOnce(std::uint32_t waitMs);
    // Pumps with waitMs waits until done() holds (0) or a pump stops (301). When a handler
    // destroyed the object it returns 301 at once without touching it: check a token taken
    // before the call.
    int PumpUntil(const std::function<bool()>& done, std::uint32_t waitMs = kPumpWaitMs);
    // The DoEvents action: one pump with a 20 ms wait; 0.
    int DoEvents();

    // ---- Winsock attributes
    bool WinsockLoaded() const { return loaded_; } // this object holds Winsock loaded
    // True loads (once per object), False unloads this object's hold. Always 0: a failed load
    // leaves the flag False and the reason in WinsockInfo.
    int SetWinsockLoaded(bool load);
    std::string WinsockInfo() const { return state_.Description(); }
    std::string WinsockStatus() const { return state_.SystemStatus(); }
    std::uint16_t MaxSockets() const { return state_.MaxSockets(); }
    std::uint16_t MaxDatagram() const { return state_.MaxUdpDg(); }
    std::string LibraryPath() const { return state_.LibraryPath(); }
    int SetLibraryPath(const std::string& name);
    // Reads the Winsock attribute numbered id (one of ids) into out; false for any other id.
    bool ReadWinsockAttribute(const WinsockAttributeIds& ids, int id, CoreValue& out) const;

    // ---- local address (network order, 0 = any) and host name
    std::uint32_t LocalAddress() const { return localAddr_; }
    void SetLocalAddress(std::uint32_t addrNetOrder) { localAddr_ = addrNetOrder; }
    std::string LocalHostName() const; // gethostname, at most 99 characters; "" on failure

    // ---- last error text (empty = none)
    const std::string& LastErrorText() const { return errorText_; }
    void SetErrorText(std::string text) { errorText_ = std::move(text); }
    void SetErrorTextF(std::string_view fmt, std::initializer_list<plat::FmtArg> args);
    void ClearErrorText() { errorText_.clear(); }
    // The result-text rule of attribute writes (net/errortext.h) on this object's text.
    int ResultText(int code) { return ApplyResultText(code, errorText_); }

protected:
    // Messages to the notification window. Return false for a message not taken.
    virtual bool HandleMessage(const plat::MSG& msg);

private:
    WinsockState& state_;
    std::shared_ptr<bool> alive_;
    plat::HWND hwnd_ = 0;
    std::thread::id owner_;
    std::uint32_t timeoutMs_ = 0;
    std::uint64_t deadline_ = 0;
    bool loaded_ = false;
    std::uint32_t localAddr_ = 0;
    std::string errorText_;
};

} // namespace net
