#pragma once
// A private folder under the system's temporary folder for one test, removed with everything
// in it when the object goes. TempFolderAsTmpDir is also the process's TMPDIR while it lives,
// for code that makes temporary files of its own.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/kernel/files.h"

namespace ot::testsupport {

class TempFolder {
public:
    // The folder is named prefix and six random characters.
    explicit TempFolder(const std::string& prefix = "ot-test-") {
        std::string t = plat::TempFolder() + prefix + "XXXXXX";
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }
    // A new folder of that name in it (and the folders above it): its path.
    std::string Subfolder(const std::string& name) const {
        std::filesystem::create_directories(File(name));
        return File(name);
    }
    // The names of what it holds (not below its subfolders), sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

class TempFolderAsTmpDir : public TempFolder {
public:
    explicit TempFolderAsTmpDir(const std::string& prefix = "ot-tmp-") : TempFolder(prefix) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", Path().c_str(), 1);
    }
    ~TempFolderAsTmpDir() {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

} // namespace ot::testsupport
