/*
 * Switches the process locale for a scope, building a missing locale with localedef under a
 * temporary LOCPATH.
 */
#include "tests/support/userlocale.h"

#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "tests/support/tempfolder.h"

namespace ot::testsupport {

ScopedUserLocale::ScopedUserLocale(const std::string& language, const std::string& charmap)
    : previous_(std::setlocale(LC_ALL, nullptr)) {
    const std::string name = language + "." + charmap;
    if (std::setlocale(LC_ALL, name.c_str())) {
        active_ = true;
        return;
    }
    TempFolder folder("ot-locale-");
    const std::string make =
        "localedef -i '" + language + "' -f '" + charmap + "' '" + folder.File(name) + "' >/dev/null 2>&1";
    // Only a shell that cannot run returns here; if localedef itself fails, setlocale below fails
    // and active_ stays false.
    if (std::system(make.c_str()) == -1) return;
    setenv("LOCPATH", folder.Path().c_str(), 1);
    active_ = std::setlocale(LC_ALL, name.c_str()) != nullptr; // loaded now: the folder may go
    // LOCPATH is unset so that later locale lookups do not look in the folder, which is removed
    // when the constructor returns.
    unsetenv("LOCPATH");
}

ScopedUserLocale::~ScopedUserLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
}

} // namespace ot::testsupport
