#pragma once
// A user's locale for the C library's locale-dependent functions. A windowed program takes its
// locale from the user's environment at start; tests otherwise run in the C locale.
#include <string>

namespace ot::testsupport {

// Sets every category of the process's locale to language and charmap ("tr_TR", "ISO-8859-9")
// while it lives, and the locale it found again when it goes. A locale the system has not
// installed is made with localedef into a private folder. Active() is false when it can be
// neither found nor made; the test is then to be skipped.
class ScopedUserLocale {
public:
    ScopedUserLocale(const std::string& language, const std::string& charmap);
    ~ScopedUserLocale();
    ScopedUserLocale(const ScopedUserLocale&) = delete;
    ScopedUserLocale& operator=(const ScopedUserLocale&) = delete;

    bool Active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

} // namespace ot::testsupport
