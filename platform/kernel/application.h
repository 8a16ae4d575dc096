#pragma once
// The program's handler of exceptions that no caller can be given: a failure while an object
// is destroyed, or one raised inside a notification that must not stop the code sending it.
// The program installs a handler that shows them (the desktop program: an error box); without
// one they are dropped.
#include <exception>
#include <functional>

namespace plat {

using TExceptionHandler = std::function<void(const std::exception_ptr&)>;

// Installs handler (an empty one removes it) and returns the one installed before.
TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler handler);
// Gives e to the installed handler. Never raises: a handler that raises is ignored.
void ApplicationHandleException(const std::exception_ptr& e) noexcept;

} // namespace plat
