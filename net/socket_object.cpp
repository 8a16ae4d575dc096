/*
 * Builds the component base: the constructor makes a hidden window on the calling thread, whose
 * handler acts only while the alive flag holds, and loads Winsock through the shared state.
 * Blocking operations are made of PumpOnce steps, each dispatching one message or waiting for
 * input, then checking the deadline StartDeadline derived from the time-out. The alive token lets
 * a pump report that a handler destroyed the object.
 */
#include "net/socket_object.h"

#include <algorithm>
#include <new>

#include "platform/kernel/threads.h"

namespace net {

std::string CutText(std::string_view text, std::size_t max) {
    return std::string(text.substr(0, std::min(text.size(), max)));
}

// Only std::bad_alloc becomes kOutOfMemory; any other exception passes through.
int GuardAlloc(const std::function<int()>& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
}

SocketObject::SocketObject(WinsockState& state)
    : state_(state), alive_(std::make_shared<bool>(true)), owner_(std::this_thread::get_id()) {
    // The handler holds only a weak token, so a message arriving during or after destruction is
    // not handled.
    std::weak_ptr<bool> alive = alive_;
    hwnd_ = plat::CreateHiddenWindow([this, alive](const plat::MSG& m) {
        std::shared_ptr<bool> a = alive.lock();
        return a && *a && HandleMessage(m);
    });
    SetWinsockLoaded(true);
}

// alive_ turns false first, so a running pump reports Gone and the window handler stops calling
// HandleMessage.
SocketObject::~SocketObject() {
    *alive_ = false;
    SetWinsockLoaded(false);
    plat::DestroyWindow(hwnd_);
}

bool SocketObject::HandleMessage(const plat::MSG&) {
    return false;
}

void SocketObject::SetTimeoutSeconds(std::int64_t seconds) {
    // Zero or negative means no time-out; from 2147484 seconds on the value clamps to 2147483647
    // ms, keeping seconds * 1000 in range. 30 gives 30000.
    if (seconds <= 0)
        timeoutMs_ = 0;
    else
        timeoutMs_ =
            seconds >= std::int64_t(kMaxTimeoutMs / 1000) + 1 ? kMaxTimeoutMs : std::uint32_t(seconds * 1000);
}

void SocketObject::StartDeadline() {
    deadline_ = timeoutMs_ ? plat::GetTickCount64() + timeoutMs_ : 0;
}

PumpResult SocketObject::PumpOnce(std::uint32_t waitMs) {
    // Taken before dispatch because a handler may destroy this object; after Gone no member is
    // touched.
    AliveToken alive = alive_;
    plat::MSG m;
    if (plat::PeekMessage(m)) {
        if (m.message == plat::WM_QUIT) {
            plat::PostQuitMessage(int(m.wParam)); // the thread's own loop still has to see it
            errorText_ = "Interrupted";
            return PumpResult::Stopped;
        }
        plat::TranslateMessage(m);
        plat::DispatchMessage(m);
        if (!IsAlive(alive)) return PumpResult::Gone;
        if (m.message == plat::WM_CLOSE || !plat::IsWindow(hwnd_)) {
            errorText_ = "Interrupted";
            return PumpResult::Stopped;
        }
    } else if (waitMs) {
        // Waits only when no message was taken, so a busy queue drains without delay.
        plat::MsgWaitForInput(waitMs);
    }
    // Checked after every step; a deadline reached exactly still continues because the test is
    // strict.
    if (deadline_ && plat::GetTickCount64() > deadline_) {
        errorText_ = "Timeout.";
        return PumpResult::Stopped;
    }
    if (!plat::IsWindow(hwnd_)) {
        errorText_ = "Interrupted";
        return PumpResult::Stopped;
    }
    return PumpResult::Continue;
}

int SocketObject::PumpUntil(const std::function<bool()>& done, std::uint32_t waitMs) {
    // done() is tested first, so a condition already true returns 0 without pumping.
    while (!done())
        if (PumpOnce(waitMs) != PumpResult::Continue) return kInterrupted;
    return 0;
}

int SocketObject::DoEvents() {
    PumpOnce(kDoEventsWaitMs);
    return 0;
}

int SocketObject::SetWinsockLoaded(bool load) {
    // Loads only when not yet held and unloads only when held, so this object's hold is never
    // taken or released twice.
    if (load && !loaded_)
        loaded_ = state_.Load();
    else if (!load && loaded_) {
        state_.Unload();
        loaded_ = false;
    }
    return 0;
}

int SocketObject::SetLibraryPath(const std::string& name) {
    state_.SetLibraryName(name);
    return 0;
}

bool SocketObject::ReadWinsockAttribute(const WinsockAttributeIds& ids, int id, CoreValue& out) const {
    if (id == ids.info)
        out = WinsockInfo();
    else if (id == ids.loaded)
        out = int64_t(WinsockLoaded());
    else if (id == ids.maxDatagram)
        out = int64_t(MaxDatagram());
    else if (id == ids.maxSockets)
        out = int64_t(MaxSockets());
    else if (id == ids.path)
        out = LibraryPath();
    else if (id == ids.status)
        out = WinsockStatus();
    else
        return false;
    return true;
}

std::string SocketObject::LocalHostName() const {
    std::string name;
    if (Api().gethostname(name) != 0) return {};
    return CutText(name, 99);
}

void SocketObject::SetErrorTextF(std::string_view fmt, std::initializer_list<plat::FmtArg> args) {
    errorText_ = plat::Format(fmt, args);
}

} // namespace net
