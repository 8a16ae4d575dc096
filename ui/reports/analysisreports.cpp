// Site analysis reports: site file structure, site map and page size analysis.
#include <filesystem>
#include <system_error>

#include "engine/msgs.h"
#include "engine/resultcodes.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"
#include "ui/reports/reportsmodule.h"

namespace ot {

namespace {

const char* const kIndent = "&nbsp;&nbsp;&nbsp;&nbsp;";
const char* const kFolderIcon = "<img src=\"folder.gif\" alt=\"Folder image\">";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* ItemIcon(const StructureRow& row) {
    if (row.ResultType == rtBroken) return "<img src=\"broke.gif\" alt=\"Broken image\"> ";
    if (row.ResultType == rtSkipped) return "<img src=\"skipped.gif\" alt=\"Skipped image\"> ";
    const std::string docType = plat::LowerCase(row.DocType);
    if (docType == "text/html") return "<img src=\"htmlpage.gif\" alt=\"HTML page image\"> ";
    if (docType.compare(0, 5, "image") == 0) return "<img src=\"images.gif\" alt=\"Images image\"> ";
    return "<img src=\"question.gif\" alt=\"Question mark image\"> ";
}

template <typename Row> std::string RowURL(const Row& row) {
    return "http://" + plat::Trim(row.HostIP) + row.Port + row.Path + row.File + row.Query;
}

} // namespace

std::string PercentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const int value =
            text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0
                ? HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])
                : -1;
        // A control character ("%00", "%0D", "%1B") has nothing to show and no place in
        // a page's text: its escape stays as written.
        if (value >= 0x20 && value != 0x7F) {
            out += char(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void TReportsModule::ProduceAnalysisReport() {
    const ReportOptions& o = s_.Options;
    std::string name;
    if (o.SiteFileStructure)
        name = "Site File Structure";
    else if (o.SiteMap)
        name = "Site Map";
    else if (o.PageSizeAnalysis)
        name = "Page Size Analysis";
    else
        return;
    SetProductionStrings();
    readFailed_ = false;
    SetHourglass(true);
    plat::ScopeExit restore([this] {
        db_.reset();
        DropEmptyReservation();
        Status("");
        SetHourglass(false);
    });
    s_.PageSubHead = name;
    Status("Reports - " + name);
    ReserveReportSet();
    s_.NavigationLinks = "<a href=\"index.html\">[Index]</a>";
    const std::string path = FolderFile("index" + s_.ReportSetNumber + ".html");
    try {
        CopyTemplate(HeaderTemplate(), path, true);
        {
            Page page(path, false);
            WriteReportComments(page, name);
            db_ = factory_ ? factory_() : nullptr;
            if (!HaveReaders())
                ReadFailure();
            else if (name == "Page Size Analysis")
                WritePageSizeAnalysis(page);
            else
                WriteSiteStructure(page);
            db_.reset();
            page.Close();
        }
        CopyTemplate(FooterTemplate(), path, false);
    } catch (...) {
        DropUnfinishedSet();
        throw;
    }
    RefreshReportSetList();
    WriteReportIndex();
}

void TReportsModule::WriteSiteStructure(Page& page) {
    const bool map = !s_.Options.SiteFileStructure;
    std::string sql =
        "select distinct URLLink, Host, IP, Port, Path1, Path2, Path3, Path4, Path5, File, Query, DocType, "
        "ResultType, (select PGTitle.Title from PGTitle where PGTitle.URLLink = URLs.URLLink) as "
        "PageTitle from URLs where (URLs.Service = \"http://\" or URLs.Service = \"HTTP://\") and "
        "URLs.HomeSite = true and URLs.Name = \"\"";
    if (map) sql += " and URLs.DocType = \"text/html\"";
    sql += " order by URLs.Host, URLs.IP, URLs.Port, URLs.Path1, URLs.Path2, URLs.Path3, URLs.Path4, "
           "URLs.Path5, "
           "URLs.File, URLs.Query";

    StructureRow row;
    if (!db_->GetStructure(sql, row)) {
        ReadFailure();
        return;
    }
    if (row.Count == 0) {
        ShowErrorMsg(map ? 35 : 34);
        return;
    }
    page.WriteLine("This report maps " + std::to_string(row.Count) + " files");
    page.WriteLine("<p><center><b>Legend</b><table>");
    if (map) {
        page.WriteLine(
            "<tr><td><img src=\"folder.gif\" alt=\"Folder image\"></td><td>Directory or Folder</td></tr>");
        page.WriteLine(
            "<tr><td><img src=\"htmlpage.gif\" alt=\"HTML page image\"></td><td>HTML page</td></tr>");
        page.WriteLine("<tr><td><img src=\"broke.gif\" alt=\"Broken image\"></td><td>Broken link</td></tr>");
    } else {
        page.WriteLine(
            "<tr><td><img src=\"folder.gif\" alt=\"Folder image\"></td><td>Directory or Folder</td>");
        page.WriteLine("<td><img src=\"skipped.gif\" alt=\"Skipped image\"></td><td>Skipped item</td></tr>");
        page.WriteLine("<tr><td><img src=\"htmlpage.gif\" alt=\"HTML page image\"></td><td>HTML page</td>");
        page.WriteLine(
            "<td><img src=\"question.gif\" alt=\"Question mark image\"></td><td>Unknown item type</td></tr>");
        page.WriteLine("<tr><td><img src=\"images.gif\" alt=\"Images image\"></td><td>Image</td>");
        page.WriteLine("<td><img src=\"broke.gif\" alt=\"Broken image\"></td><td>Broken link</td></tr>");
    }
    page.WriteLine("</table></center>");

    std::string indent, lastSite, lastPath;
    bool haveSite = false;
    std::vector<std::string> folders;
    while (row.Count > 0) {
        const std::string link = RowURL(row);
        std::string path = PercentDecode(row.Path);
        // The site as a URL names it: "127.0.0.1:8170", "home.test".
        const std::string site = plat::Trim(row.HostIP) + row.Port;
        if (!haveSite || site != lastSite) {
            haveSite = true;
            lastSite = site;
            lastPath.clear();
            folders.clear();
            indent = kIndent;
            page.WriteLine("<p>" + indent + kFolderIcon + " <b>" + EscapeHTML(site) + "</b></p>");
        }
        if (path.empty() || path.back() != '/') path += '/';
        if (path != "/" && path != lastPath) {
            lastPath = path;
            indent = kIndent;
            std::string rest = path.substr(1);
            for (size_t depth = 0; rest.size() > 1; ++depth) {
                const size_t slash = rest.find('/');
                const std::string segment = rest.substr(0, slash);
                indent += kIndent;
                if (depth >= folders.size() || folders[depth] != segment) {
                    folders.resize(depth);
                    folders.push_back(segment);
                    page.WriteLine("<p>" + indent + kFolderIcon + " <b>" + EscapeHTML(segment) + "</b></p>");
                }
                if (slash == std::string::npos) break;
                rest = rest.substr(slash + 1);
            }
        }
        // An item without a file name (a folder's own page, "/cgi/run") is shown by its path;
        // its query, when it has one, follows.
        const std::string shown = PercentDecode((row.File.empty() ? row.Path : row.File) + row.Query);
        std::string line = indent + kIndent + ItemIcon(row) + LinkOrText(link, EscapeHTML(shown));
        line += row.PageTitle.empty() ? "<br>" : "<i> (" + EscapeHTML(row.PageTitle) + ")</i><br>";
        page.WriteLine(line);
        if (!db_->GetStructure(sql, row)) {
            ReadFailure();
            return;
        }
    }
}

void TReportsModule::WritePageSizeAnalysis(Page& page) {
    const std::string sql =
        "select URLLink, Service, Host, IP, Port, Path1, Path2, Path3, Path4, Path5, File, Query, DocSize, "
        "(select "
        "PGTitle.Title from PGTitle where PGTitle.URLLink = URLs.URLLink) as PageTitle from URLs  where Name "
        "= "
        "\"\" and DocType = \"text/html\" and HomeSite = true and ResultType = 2 order by Host, IP, Port, "
        "Path1, "
        "Path2, Path3, Path4, Path5, File, Query";
    PageRow row;
    if (!db_->GetPages(sql, row)) {
        ReadFailure();
        return;
    }
    if (row.Count == 0) {
        ShowErrorMsg(36);
        return;
    }
    page.WriteLine("This report analyzes " + std::to_string(row.Count) + " files");
    while (row.Count > 0) {
        const std::string url = RowURL(row);
        page.WriteLine(
            "<p ALIGN=\"center\"><table BORDER width=\"90%\" CELLSPACING=\"3\" CELLPADDING=\"3\">");
        page.WriteLine("<tr><td colspan=\"3\">" +
                       LinkOrText(url, "<b>" + EscapeHTML(url) + "</b>", "<a HREF=\"") + "</td></tr>");
        page.WriteLine("<tr><td colspan=\"3\"><b>Page Title: </b>" + EscapeHTML(row.PageTitle) +
                       "</td></tr>");
        page.WriteLine(
            "<tr><td width=\"20%\" align=\"left\">HTML page</td><td width=\"20%\" align=\"right\">" +
            std::to_string(row.DocSize) + "</td><td>&nbsp;</td></tr>");
        int64_t total = row.DocSize;
        const std::string refs =
            "select RefURLLink, RefCount from Site where URLLink = " + std::to_string(row.URLLink);
        std::string prefix = "<tr><td width=\"20%\" align=\"left\">Images</td><td align=\"right\">";
        PageContentRow image;
        for (;;) {
            if (!db_->GetPageContent(refs, image)) {
                ReadFailure();
                return;
            }
            if (image.Status == 0) break;
            if (image.Status > 0) {
                const int64_t size = image.DocSize * int64_t(image.RefCount);
                const std::string imageURL = RowURL(image);
                std::string line = prefix + std::to_string(size) + "</td><td>" +
                                   LinkOrText(imageURL, EscapeHTML(imageURL), "<a HREF=\"");
                if (image.RefCount > 1) line += " (" + std::to_string(image.RefCount) + " times)";
                page.WriteLine(line + "</td></tr>");
                total += size;
                // The label stands on the first image's row, whatever came before it.
                prefix = "<tr><td>&nbsp;</td><td align=\"right\">";
            }
        }
        page.WriteLine("<tr><td align=\"left\"><b>Total</b></td><td align=\"right\"><b>" +
                       std::to_string(total) + "</b></td><td>bytes</td></tr></table></p>");
        if (!db_->GetPages(sql, row)) {
            ReadFailure();
            return;
        }
    }
}

} // namespace ot
