#pragma once
// Helpers of the report tests: a scratch report folder with templates and images, file
// reading, and checks that a page is well formed and that its relative links resolve.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/kernel/datetime.h"
#include "tests/support/tempfolder.h"

namespace ot::test {

namespace fs = std::filesystem;

inline const std::vector<std::string> kDefaultHeader = {
    "<html>",
    "<head>",
    "<title><*!*ProgTitle*!*>/<*!*ReportTitle*!*> - <*!*PageSubHead*!*></title></head>",
    "<body background=\"backgrnd.jpg\">",
    "<table width=100%><tr>",
    "<td valign=top width=50%><b><*!*ProgTitle*!*><br><*!*ProgVersion*!*></b></td>",
    "<td valign=top align=right width=50%><a "
    "href=\"<*!*TevoSoftwareLink*!*>\"><b>Maker</b></a></td></tr></table>",
    "<center><table BORDER cellpadding=10>",
    "<tr><td align=center><font size=5><b><*!*ReportTitle*!*></b></font><br>",
    "<font size=4><b><*!*PageSubHead*!*></b></font></td></tr></table></center><p><hr>",
    "<center>",
    "<*!*NavigationLinks*!*>",
    "</center><hr>",
};
inline const std::vector<std::string> kDefaultFooter = {
    "<hr><center>",
    "<*!*NavigationLinks*!*></center><hr>",
    "<p align=right><font size=-1><b>Prepared: </b><*!*LongDate*!*> <*!*PrepTime*!*></font></p>",
    "</body>",
    "</html>",
};
inline const char* const kImages[] = {"backgrnd.jpg", "broke.gif",    "skipped.gif", "htmlpage.gif",
                                      "images.gif",   "question.gif", "folder.gif"};

inline void WriteLines(const fs::path& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines)
        out << l << "\r\n";
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines of a file written with CR LF ends.
inline std::vector<std::string> FileLines(const fs::path& path) {
    std::string text = ReadFile(path);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

inline std::set<std::string> FolderFiles(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// While it lives, a write past `bytes` of a file fails with EFBIG, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(size_t bytes) : handler_(signal(SIGXFSZ, SIG_IGN)) {
        const bool kept = getrlimit(RLIMIT_FSIZE, &kept_) == 0;
        const rlimit limit{rlim_t(bytes), kept_.rlim_max};
        set_ = kept && setrlimit(RLIMIT_FSIZE, &limit) == 0;
        EXPECT_TRUE(set_) << "the file size limit could not be set";
    }
    ~FileSizeLimit() {
        if (set_) setrlimit(RLIMIT_FSIZE, &kept_);
        signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit kept_{};
    bool set_ = false;
    void (*handler_)(int);
};

// A scratch folder holding Reports/ (with the report images) and Templates/ (with the
// default templates); the regional formats and the clock are fixed.
class ReportFolder {
public:
    ReportFolder() {
        reports = root / "Reports";
        templates = root / "Templates";
        fs::create_directories(reports);
        fs::create_directories(templates);
        for (const char* image : kImages)
            WriteLines(reports / image, {"GIF89a"});
        WriteLines(templates / "htmlheader.txt", kDefaultHeader);
        WriteLines(templates / "htmlfooter.txt", kDefaultFooter);
        plat::FormatSettings f;
        f.ShortDateFormat = "m/d/yyyy";
        f.LongDateFormat = "dddd, mmmm d, yyyy";
        f.LongTimeFormat = "h:nn:ss AMPM";
        f.ShortTimeFormat = "h:nn AMPM";
        plat::SetRegionalSettings(f);
    }
    static plat::TDateTime FixedClock() {
        return plat::EncodeDate(2026, 3, 7) + plat::EncodeTime(14, 5, 9, 0);
    }

    ot::testsupport::TempFolder folder{"otreports_"};
    fs::path root = folder.Path(), reports, templates;
};

// Checks that the elements of the kinds the reports write are balanced (every end tag has
// an open element of its kind, none stays open), that attribute quotes pair up and that no
// script or event handler got into the page. `unclosed` names kinds allowed to stay open.
inline ::testing::AssertionResult WellFormed(const std::string& html,
                                             const std::set<std::string>& unclosed = {}) {
    static const std::set<std::string> kChecked = {"html", "head", "title", "body", "table", "a",     "b",
                                                   "i",    "ul",   "dl",    "form", "font",  "center"};
    std::map<std::string, int> depth;
    size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string::npos) {
        if (html.compare(pos, 4, "<!--") == 0) {
            size_t end = html.find("-->", pos + 4);
            if (end == std::string::npos)
                return ::testing::AssertionFailure() << "unterminated comment at " << pos;
            pos = end + 3;
            continue;
        }
        size_t end = html.find('>', pos);
        if (end == std::string::npos) return ::testing::AssertionFailure() << "unterminated tag at " << pos;
        std::string tag = html.substr(pos + 1, end - pos - 1);
        if (tag.find('<') != std::string::npos)
            return ::testing::AssertionFailure() << "'<' inside tag: " << tag;
        if (std::count(tag.begin(), tag.end(), '"') % 2 != 0)
            return ::testing::AssertionFailure() << "unpaired quote in tag: " << tag;
        bool closing = !tag.empty() && tag[0] == '/';
        std::string name;
        for (size_t i = closing ? 1 : 0; i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i]));
             ++i)
            name += char(std::tolower(static_cast<unsigned char>(tag[i])));
        if (name.empty()) return ::testing::AssertionFailure() << "not a tag: <" << tag << ">";
        if (name == "script") return ::testing::AssertionFailure() << "script element in page";
        // An event handler attribute: " on" and a letter outside quoted values.
        bool quoted = false;
        for (size_t i = 1; i + 2 < tag.size(); ++i) {
            if (tag[i] == '"') quoted = !quoted;
            if (!quoted && std::isspace(static_cast<unsigned char>(tag[i - 1])) && (tag[i] | 0x20) == 'o' &&
                (tag[i + 1] | 0x20) == 'n' && std::isalpha(static_cast<unsigned char>(tag[i + 2])))
                return ::testing::AssertionFailure() << "event handler attribute: " << tag;
        }
        if (kChecked.count(name)) {
            int& d = depth[name];
            if (!closing)
                ++d;
            else if (--d < 0)
                return ::testing::AssertionFailure() << "end tag </" << name << "> without an open element";
        }
        pos = end + 1;
    }
    for (const auto& [name, d] : depth)
        if (d != 0 && !unclosed.count(name))
            return ::testing::AssertionFailure() << "element <" << name << "> left open (" << d << ")";
    return ::testing::AssertionSuccess();
}

// Every relative href and src of the page names a file of the folder.
inline ::testing::AssertionResult LinksResolve(const fs::path& page) {
    const std::string html = ReadFile(page);
    for (const char* attr : {"href=\"", "src=\"", "HREF=\"", "SRC=\""}) {
        for (size_t pos = html.find(attr); pos != std::string::npos; pos = html.find(attr, pos + 1)) {
            const size_t start = pos + std::string(attr).size();
            const std::string target = html.substr(start, html.find('"', start) - start);
            if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
            if (!fs::exists(page.parent_path() / target))
                return ::testing::AssertionFailure() << page.filename() << " links to missing " << target;
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace ot::test
