#include "ui/app/programfolders.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "engine/globals.h"
#include "engine/msgs.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/files.h"
#include "ui/app/uiservices.h"

namespace ot::ui {

namespace fs = std::filesystem;

namespace {

std::string JoinLines(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// True when the folder exists or could be created.
bool EnsureFolder(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    fs::create_directory(path, ec);
    return !ec && fs::is_directory(path, ec);
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Removes a file whose writing failed part way (a full disk): a later start, which keeps the
// files that are there, writes it again instead of keeping what was cut short.
void RemoveCutShort(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace

std::string DefaultHeaderTemplate() {
    return JoinLines({
        "<html>",
        "<head>",
        "<title><*!*ProgTitle*!*>/<*!*ReportTitle*!*> - <*!*PageSubHead*!*></title></head>",
        "<body background=\"backgrnd.jpg\">",
        "<table width=100%><tr>",
        "<td valign=top width=50%><b><*!*ProgTitle*!*><br><*!*ProgVersion*!*></b></td>",
        "<td valign=top align=right width=50%><a href=\"<*!*TevoSoftwareLink*!*>\"><b>Tevo "
        "Software</b></a></td></tr></table>",
        "<center><table BORDER cellpadding=10>",
        "<tr><td align=center><font size=5><b><*!*ReportTitle*!*></b></font><br>",
        "<font size=4><b><*!*PageSubHead*!*></b></font></td></tr></table></center><p><hr>",
        "<center>",
        "<*!*NavigationLinks*!*>",
        "</center><hr>",
    });
}

std::string DefaultFooterTemplate() {
    return JoinLines({
        "<hr><center>",
        "<*!*NavigationLinks*!*></center><hr>",
        "<p align=right><font size=-1><b>Prepared: </b><*!*LongDate*!*> <*!*PrepTime*!*></font></p>",
        "</body>",
        "</html>",
    });
}

void CopyFileTo(const std::string& source, const std::string& dest) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw plat::Exception("Cannot open file \"" + source + "\". " + std::strerror(errno));
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw plat::Exception("Cannot create file \"" + dest + "\". " + std::strerror(errno));
    // Block by block, so that each write is checked: a copy cut short (a full disk) is a
    // failure, an empty source an empty copy, and a source that cannot be read (a folder)
    // a failure of the source.
    char block[16384];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        if (!out.write(block, in.gcount())) break;
    out.flush();
    if (in.bad() || !out) {
        out.close();
        RemoveCutShort(dest);
        throw plat::Exception(in.bad() ? "Cannot read file \"" + source + "\"."
                                       : "Cannot write file \"" + dest + "\".");
    }
}

int WriteDefaultTemplates(const std::string& templatesDir) {
    int failed = 0;
    const std::pair<const char*, std::string> files[] = {
        {kHeaderTemplate, DefaultHeaderTemplate()},
        {kFooterTemplate, DefaultFooterTemplate()},
    };
    for (const auto& [name, text] : files) {
        const std::string path = templatesDir + "/" + name;
        if (Exists(path)) continue;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) out << text << std::flush;
        if (!out) {
            const int error = errno;
            if (out.is_open()) {
                out.close();
                RemoveCutShort(path);
            }
            ShowBox(MsgKind::Error, "Cannot create file \"" + path + "\". " + std::strerror(error));
            ++failed;
        }
    }
    return failed;
}

int CopyMissingReportImages(const std::string& fromDir, const std::string& toDir) {
    int failed = 0;
    for (const char* image : kReportImages) {
        const std::string dest = toDir + "/" + image;
        if (Exists(dest)) continue;
        try {
            CopyFileTo(fromDir + "/" + image, dest);
        } catch (const std::exception& e) {
            ShowBox(MsgKind::Error, e.what());
            ++failed;
        }
    }
    return failed;
}

std::string ExecutableFolder() {
    std::string folder = plat::ExeFolder();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string ResolveProgramDir(const std::string& exeDir) {
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (ec) return exeDir;
    const bool same = fs::equivalent(current, exeDir, ec);
    return !ec && same ? current.string() : exeDir;
}

void SetUpProgramFolders(const std::string& programDir) {
    SetProgramDir(programDir);
    struct Folder {
        const char* name;
        int message;
        std::string GlobalSettings::*setting;
    };
    const Folder folders[] = {
        {"Database", 3, &GlobalSettings::DatabaseDir},
        {"Reports", 4, &GlobalSettings::ReportsDir},
        {"Templates", 31, &GlobalSettings::TemplatesDir},
        {"WorkDir", 29, &GlobalSettings::WorkDir},
    };
    for (const Folder& folder : folders) {
        const std::string path = programDir + "/" + folder.name;
        const bool ok = EnsureFolder(path);
        if (!ok) ShowErrorMsg(folder.message);
        ModifyGlobals([&](GlobalSettings& g) {
            // The database folder keeps its path either way: it is only where the file
            // dialogs start.
            g.*folder.setting = ok || folder.setting == &GlobalSettings::DatabaseDir ? path : programDir;
        });
        if (folder.setting != &GlobalSettings::TemplatesDir) continue;
        // Templates and images come after the Templates folder and before the work folder.
        const GlobalSettings g = Globals();
        WriteDefaultTemplates(g.TemplatesDir);
        CopyMissingReportImages(programDir, g.TemplatesDir);
        CopyMissingReportImages(programDir, g.ReportsDir);
    }
}

} // namespace ot::ui
