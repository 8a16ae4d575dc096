#pragma once
// Runs an action when the scope ends, on every path out of it: normal return, early return or
// an exception. Destructors must not throw, so the action runs inside a catch-all; an action
// that may fail is written so that its failure can be ignored (an unlock, a close, a reset).
//
//     plat::ScopeExit unlock([&] { manager.UnlockDatabase(); });
//
// Release() drops the action, for the path that hands the resource on instead.
#include <utility>

namespace plat {

template <class Action> class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() {
        if (!armed_) return;
        try {
            action_();
        } catch (...) {
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    void Release() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};

} // namespace plat
