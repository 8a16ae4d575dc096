#pragma once
// Test helpers: what an engine call raised.
#include <functional>
#include <string>

#include "db/base/errors.h"

namespace zdbtest {

// The native code of the EZDBException that f raises, 0 when it raises none.
inline int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const zdb::EZDBException& e) {
        return e.NativeErrorCode;
    }
    return 0;
}

// The message of the EZDBException that f raises, empty when it raises none.
inline std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const zdb::EZDBException& e) {
        return e.Message;
    }
    return {};
}

} // namespace zdbtest
