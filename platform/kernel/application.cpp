/*
 * Keeps one process-wide exception handler behind a mutex. ApplicationHandleException copies the
 * handler under the lock and calls the copy after releasing it, so a handler may install another
 * without deadlocking.
 */
#include "platform/kernel/application.h"

#include <mutex>
#include <utility>

namespace plat {

namespace {
std::mutex g_lock;
TExceptionHandler g_handler;
} // namespace

TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler handler) {
    std::lock_guard guard(g_lock);
    return std::exchange(g_handler, std::move(handler));
}

void ApplicationHandleException(const std::exception_ptr& e) noexcept {
    if (!e) return;
    TExceptionHandler handler;
    {
        std::lock_guard guard(g_lock);
        handler = g_handler;
    }
    if (!handler) return;
    try {
        handler(e);
    } catch (...) {
    }
}

} // namespace plat
