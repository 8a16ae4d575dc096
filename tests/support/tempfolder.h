#pragma once
// A private folder under the system's temporary folder for one test, removed with everything
// in it when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/kernel/files.h"

namespace ot::testsupport {

class TempFolder {
public:
    TempFolder() {
        std::string t = plat::TempFolder() + "zdbfileXXXXXX";
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace ot::testsupport
