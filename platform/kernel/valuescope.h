#pragma once
// Gives a variable a value for a scope and puts the old value back when the scope ends, on
// every path.
#include <utility>

namespace plat {

template <class T> class ValueScope {
public:
    ValueScope(T& variable, T value) : variable_(variable), old_(variable) { variable_ = std::move(value); }
    ~ValueScope() { variable_ = std::move(old_); }
    ValueScope(const ValueScope&) = delete;
    ValueScope& operator=(const ValueScope&) = delete;

private:
    T& variable_;
    T old_;
};

} // namespace plat
