// Result reports: the summary page and the detail pages of a result set.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <vector>

#include "engine/globals.h"
#include "engine/resultcodes.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"
#include "ui/reports/reportsmodule.h"

namespace ot {

namespace {

struct GroupInfo {
    // Heading shown on the group's detail page; ProcessDetailGroups appends the sort suffix to it.
    const char* title;     // page title
    const char* typeWord;  // type word of the custom selection lines
    const char* condition; // group condition outside custom mode
    // File name stem: the report set number and ".html" follow it, so with set "02" the
    // broken-links page is "broke02.html".
    const char* stem;      // file stem
    const char* label;     // status text
};

// Rows are found by group number (kGroups[group]), so their order must follow the result-group
// constants. For rgAll, GroupCondition returns before reading the row's condition or type word, so
// only its title, stem and label are used.
const GroupInfo kGroups[kResultGroupCount] = {
    {"All Types Together", "", "", "all", "All Items"},
    {"Good Links", "Good", " and ResultType = 2", "good", "Good Links"},
    {"Broken Links", "Broken", " and ResultType = 4", "broke", "Broken Links"},
    {"Skipped Links", "Skipped", " and ResultType = 3", "skip", "Skipped Links"},
    {"Can't Check Links", "Can't", " and ResultType = 5", "cant", "Can't Check Links"},
    {"Warnings", "Warning", " and ResultType = 6", "warn", "Warnings"},
    {"Redirected Links", "Redirect", " and ResultType = 7", "redirect", "Redirects"},
};

// The heading of the rows of the starting URLs, which stand on no page.
const char* const kStartingURLsHeading = "Starting URLs";

// The opening of a subquery that joins the five stored parts of a URL into one text. Each use
// appends the link column to match and a closing parenthesis, as in "Site.URLLink) as PageURL".
const char* const kPageURL =
    "(select URLs.Part1 + URLs.Part2 + URLs.Part3 + URLs.Part4 + URLs.Part5 from URLs where URLs.URLLink = ";

// "ResultCode = "c"" for one code, "(ResultCode = "a" or ResultCode = "b")" for several.
std::string CodeTest(const std::vector<std::string>& codes) {
    // An empty list gives an empty test. Both callers avoid this: BaseCondition only calls with a
    // non-empty custom_, and GroupCondition returns false before calling with no codes.
    std::string test;
    for (const auto& code : codes) {
        if (!test.empty()) test += " or ";
        test += "ResultCode = \"" + code + "\"";
    }
    // The parentheses keep the or-terms of several codes from binding with the and-terms around
    // them in the where clause.
    return codes.size() > 1 ? "(" + test + ")" : test;
}

// The code of a custom selection line: its first five characters.
std::string LineCode(const std::string& line) {
    // A line shorter than five characters gives the whole line, because substr only throws when
    // its start is past the end. The codes compared in BaseCondition, such as " 2006", are five
    // characters wide, blank included.
    return line.substr(0, 5);
}

// Each detail row starts with this prefix. A type with no case here gets the unknown marker, so
// the row is still written.
const char* ResultLabel(int32_t resultType) {
    switch (resultType) {
    case rtGood:
        return "Good link: ";
    case rtSkipped:
        return "Skipped link: ";
    case rtBroken:
        return "Broken link: ";
    case rtCantCheck:
        return "Can't check: ";
    case rtWarning:
        return "Warning message: ";
    case rtRedirected:
        return "Redirect: ";
    default:
        return "??Unknown result type??: ";
    }
}

// The order of a result code: codes that are numbers (blanks around them ignored) by their
// value, before any other text, which keeps its text order.
std::tuple<bool, int64_t, std::string> CodeOrderKey(const std::string& code) {
    // Blanks are trimmed first, so " 2006" and "2006" get the same key. The cap of 18 digits keeps
    // n*10 + digit inside int64_t: the largest such value, 999999999999999999, is below 9.22e18.
    const std::string t = plat::Trim(code);
    int64_t n = 0;
    if (!t.empty() && t.size() <= 18 &&
        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        for (char c : t)
            n = n * 10 + (c - '0');
        // In a tuple, false sorts before true, so every numeric code comes before any text code.
        // Among numbers the value decides: "999" (999) comes before "1000" (1000), although "1000"
        // is less than "999" as text.
        return {false, n, std::string()};
    }
    // All text codes share 0, so their trimmed text decides the order. A blank or empty code also
    // lands here and sorts first among the text codes, since the empty string is least.
    return {true, 0, t};
}

// A start-URL entry as shown: the password of an entry with credentials is masked.
std::string ShownStartURL(const std::string& entry) {
    // Only entries with two tabs are changed. The text up to and including the second tab is kept
    // and everything after it becomes eight asterisks, so "u\tname\tpw" becomes
    // "u\tname\t********". An entry with fewer tabs is shown unchanged.
    size_t tab1 = entry.find('\t');
    if (tab1 == std::string::npos) return entry;
    size_t tab2 = entry.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) return entry;
    return entry.substr(0, tab2 + 1) + "********";
}

} // namespace

// WriteSummaryPage writes this text into the report comments.
std::string TReportsModule::GroupingText() const {
    std::string text = s_.Options.SeparateGroups ? "Broken, Warnings, etc. separated" : "All Types Together";
    return text + SortSuffix();
}

// The page option wins over the reference option, and result code is the default. The same
// precedence is used in OrderClause, so the heading names the order the query actually uses.
std::string TReportsModule::SortSuffix() const {
    if (s_.Options.SortByPage) return " - Sorted by Page URL";
    if (s_.Options.SortByReference) return " - Sorted by Reference URL";
    return " - Sorted by ResultCode";
}

// The second key breaks ties. When ordered by code, WriteDetailPage sorts the codes again
// numerically, and its stable sort keeps this PageURL order within each code.
std::string TReportsModule::OrderClause() const {
    if (s_.Options.SortByPage) return " order by PageURL, FullRefURL";
    if (s_.Options.SortByReference) return " order by FullRefURL, PageURL";
    return " order by ResultCode, PageURL";
}

// Every row must be tested. Without separate groups, the single page drops result types 0 and 2
// outside custom mode; kGroups gives 2 as good links. In custom mode it keeps only the codes of
// all custom lines. With no custom lines, no code test is added here, and GroupCondition then
// skips rgAll.
std::string TReportsModule::BaseCondition() const {
    const ReportOptions& o = s_.Options;
    std::string c = " where Tested = true";
    if (!o.SeparateGroups) {
        if (!o.CustomMode) {
            c += " and ResultType <> 0 and ResultType <> 2";
        } else if (!custom_.empty()) {
            std::vector<std::string> codes;
            for (const auto& line : custom_)
                codes.push_back(LineCode(line));
            c += " and " + CodeTest(codes);
        }
    }
    // The exclusion options apply only outside custom mode. The codes keep their leading blank,
    // because the comparison is on exact text.
    if (!o.CustomMode) {
        if (o.NoCantCheck) c += " and ResultType <> 5";
        if (o.NoSkippedConfig) c += " and ResultCode <> \" 2006\"";
        if (o.NoSkippedRobots) c += " and ResultCode <> \" 2007\"";
        if (o.NoBadHTML) c += " and ResultCode <> \" 3004\"";
    }
    return c;
}

// Returns false when the group selects nothing, and true with the extra where text otherwise; that
// text is empty for rgAll.
bool TReportsModule::GroupCondition(int group, std::string& condition) const {
    // Cleared first so that a false return, or rgAll, leaves no text from an earlier group.
    condition.clear();
    // A custom selection of no code selects no row.
    if (group == rgAll) return !s_.Options.CustomMode || !custom_.empty();
    if (!s_.Options.CustomMode) {
        condition = kGroups[group].condition;
        return true;
    }
    // A custom line belongs to a group when the text starting at offset 7 begins with the group's
    // type word. The size check skips short lines, so compare never reads past the end: "Broken"
    // needs a line of at least 13 characters.
    const std::string word = kGroups[group].typeWord;
    std::vector<std::string> codes;
    for (const auto& line : custom_)
        if (line.size() >= 7 + word.size() && line.compare(7, word.size(), word) == 0)
            codes.push_back(LineCode(line));
    // Returning false, not an empty condition, keeps a group with no matching line from selecting
    // every row.
    if (codes.empty()) return false;
    condition = " and " + CodeTest(codes);
    return true;
}

// Order matters here. custom_ and the totals are reset before the count pass, because that pass
// reads custom_ and writes the totals. The totals then decide which detail pages exist and whether
// the summary's redirect line appears. The set number is settled before the navigation links and
// file names are built from it.
void TReportsModule::ProduceResultReports() {
    SetHourglass(true);
    // Runs on every way out, including the rethrow below, so the status, the hourglass and an
    // empty reservation are always cleared.
    plat::ScopeExit restore([this] {
        DropEmptyReservation();
        Status("");
        SetHourglass(false);
    });
    Status("Reports - Preparation");
    // Outside custom mode custom_ is emptied, so custom lines from an earlier run cannot reach the
    // conditions.
    custom_ = s_.Options.CustomMode ? Globals().CustomSelections : std::vector<std::string>{};
    // A group that is skipped, or whose count fails, keeps 0, and the page pass then writes no
    // page for it.
    s_.GroupTotals.fill(0);
    if (!s_.Options.MultipleReports) DeleteReportFiles(s_.Options.ReportsFolder);
    ProcessDetailGroups(true, "Reports - Get Count for ");
    // The readers are checked again before each reading step. When they are gone, no summary or
    // detail page is written, but the set list and index below are still refreshed.
    if (HaveReaders())
        ReserveReportSet();
    else
        FindNextReportSet();
    BuildNavigationLinks(s_);
    try {
        if (HaveReaders()) {
            s_.PageSubHead = "Test Summary";
            Status("Reports - Create Summary");
            WriteSummaryPage();
        }
        if (HaveReaders()) ProcessDetailGroups(false, "Prepare Report for ");
    } catch (...) {
        DropUnfinishedSet();
        throw;
    }
    RefreshReportSetList();
    WriteReportIndex();
}

// Both passes use the same group list and conditions, so the total counted for a group belongs to
// the page written for it. With separate groups outside custom mode there is no good-links page;
// in custom mode there is one.
void TReportsModule::ProcessDetailGroups(bool countPass, const std::string& statusPrefix) {
    std::vector<int> groups;
    if (!s_.Options.SeparateGroups)
        groups = {rgAll};
    else if (!s_.Options.CustomMode)
        groups = {rgBroken, rgSkipped, rgCant, rgWarnings, rgRedirected};
    else
        groups = {rgGood, rgBroken, rgSkipped, rgCant, rgWarnings, rgRedirected};

    // Computed once, since it depends only on the options and custom_.
    const std::string base = BaseCondition();
    for (int g : groups) {
        std::string condition;
        // A group that GroupCondition rejects is neither counted nor written.
        if (!GroupCondition(g, condition) || !HaveReaders()) continue;
        const GroupInfo& info = kGroups[g];
        if (countPass) {
            Status(statusPrefix + info.label);
            int64_t urls = 0, misc = 0;
            // The total is the sum of RefCount over the URLs-Site join plus the sum over MiscErr.
            // It uses the same where text as the two halves of the page query, so it counts
            // occurrences, not rows.
            if (!db_->GetASpecialCount("select sum(Site.RefCount) as MyCount from URLs inner join Site on "
                                       "URLs.URLLink = Site.RefURLLink" +
                                           base + condition,
                                       urls) ||
                !db_->GetASpecialCount("select sum(RefCount) as MyCount from MiscErr" + base + condition,
                                       misc)) {
                // The first failed count ends the whole pass; groups not yet reached keep 0.
                ReadFailure();
                return;
            }
            s_.GroupTotals[g] = urls + misc;
            continue;
        }
        // Groups with a zero total get no page, including groups that were never counted.
        if (s_.GroupTotals[g] == 0) continue;
        Status(statusPrefix + info.label);
        // Set before WriteDetailPage copies the header template for this group.
        s_.NavigationLinks = s_.GroupNavigation[g];
        s_.PageSubHead = info.title + SortSuffix();
        // A union of link rows (Site joined to URLs on the referenced link) and miscellaneous
        // error rows. The MiscErr half fills FullRefURL and RefDesc with a blank and FromBase with
        // "FALSE" so that both halves have the same columns. The PageURL and FullRefURL aliases
        // are what OrderClause sorts on.
        const std::string query =
            std::string("(select Site.URLLink, ") + kPageURL +
            "Site.URLLink) as PageURL, Site.RefType, Site.RefURL, " + kPageURL +
            "Site.RefURLLink) as FullRefURL, Site.RefDesc, Site.RefCount, Site.FromBase, Site.Tested, "
            "URLs.ResultCode, URLs.ResultType, URLs.ResultMsg from URLs inner join Site on URLs.URLLink = "
            "Site.RefURLLink" +
            base + condition + ") union (select MiscErr.URLLink, " + kPageURL +
            "MiscErr.URLLink) as PageURL, MiscErr.RefType, MiscErr.RefURL, \" \" as FullRefURL, \" \" as "
            "RefDesc, MiscErr.RefCount, \"FALSE\" as FromBase, MiscErr.Tested, MiscErr.ResultCode, "
            "MiscErr.ResultType, MiscErr.ResultMsg from MiscErr" +
            base + condition + ")" + OrderClause();
        WriteDetailPage(FolderFile(info.stem + s_.ReportSetNumber + ".html"), s_.GroupTotals[g], query);
    }
}

// Writes the header template, then the report comments and the body through Page, and copies the
// footer last. A failed read returns at once, leaving the file without its footer.
void TReportsModule::WriteSummaryPage() {
    const ReportRunValues& r = s_.Run;
    const ReportOptions& o = s_.Options;
    const std::string path = FolderFile("index" + s_.ReportSetNumber + ".html");
    s_.NavigationLinks = s_.SummaryNavigation;
    CopyTemplate(HeaderTemplate(), path, true);
    // Opened after the header has been copied into the same path; the footer is copied only after
    // Close.
    Page page(path, false);
    WriteReportComments(page, GroupingText());

    std::string state, start, stop;
    if (!db_->GetState(state)) {
        ReadFailure();
        return;
    }
    page.WriteLine("<center>");
    if (!db_->GetStartStopTime("Start", start)) {
        ReadFailure();
        return;
    }
    page.WriteLine("<b>Test started:</b> " + EscapeHTML(start) + "<br>");
    if (!db_->GetStartStopTime("Stop", stop)) {
        ReadFailure();
        return;
    }
    // The stop time is shown only when the state reads exactly "Finished"; otherwise the page
    // shows the elapsed time so far.
    if (state == "Finished") {
        page.WriteLine("<b>Test finished:</b> " + EscapeHTML(stop) + "<br>");
        page.WriteLine("<b>Elapsed Time (h:mm:ss): </b>" + r.ElapsedTime + "<br>");
    } else {
        page.WriteLine("<b>***Test not  yet complete***</b><br>");
        page.WriteLine("<b>Elapsed Time so far (h:mm:ss): </b>" + r.ElapsedTime + "<br>");
    }
    page.WriteLine("</center>");

    page.WriteLine("<b>Settings</b><dl>");
    page.WriteLine("<dd>Threads: " + std::to_string(r.MaxConnections));
    page.WriteLine("<dd>Connect Wait Timeout: " + std::to_string(r.MaxWaitConnect));
    page.WriteLine("<dd>Response Wait Timeout: " + std::to_string(r.MaxWaitResponse));
    page.WriteLine("<dd>Number of tries testing a URL: " + std::to_string(r.MaxTries));
    if (r.NoSpeedLimit)
        page.WriteLine("<dd>No speed limit set");
    else
        page.WriteLine("<dd>Speed limit set to " + EscapeHTML(r.SpeedLimit) + " requests per minute");
    if (r.IgnoreRobots)
        page.WriteLine("<dd>Set to ignore &quot;robots.txt&quot; file");
    else
        page.WriteLine("<dd>Set to observe &quot;robots.txt&quot; file rules");
    // When neither scope option is set, no scope line is written.
    if (r.HomeSiteOnly)
        page.WriteLine("<dd>Testing only Home site URLs");
    else if (r.StartingURLsOnly)
        page.WriteLine("<dd>Testing only Starting URLs");
    page.WriteLine("</dl>");

    page.WriteLine("<b>Starting URLs</b><dl>");
    // The password is masked before escaping, so the asterisks show as written.
    for (const auto& entry : r.StartURLs)
        page.WriteLine("<dd>" + EscapeHTML(ShownStartURL(entry)));
    page.WriteLine("</dl>");
    if (!r.SkipURLs.empty()) {
        page.WriteLine("<b>Skipped URLs</b><dl>");
        for (const auto& entry : r.SkipURLs)
            page.WriteLine("<dd>" + EscapeHTML(entry));
        page.WriteLine("</dl>");
    }

    page.WriteLine("<b>Total links checked: " + std::to_string(r.Checked) + "</b><dl>");
    page.WriteLine("<dd>" + std::to_string(r.Good) + " good links");
    // This line depends on the count-pass total of the redirect group, not on r.Redirect. Without
    // separate groups only rgAll is counted, so this total stays 0 and the line is left out.
    if (s_.GroupTotals[rgRedirected] != 0)
        page.WriteLine("<dd>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;(Includes " + std::to_string(r.Redirect) +
                       " redirects)");
    if (r.Skipped != 0) page.WriteLine("<dd>" + std::to_string(r.Skipped) + " skipped links");
    if (r.Broken != 0) page.WriteLine("<dd>" + std::to_string(r.Broken) + " broken links");
    if (r.Cant != 0) page.WriteLine("<dd>" + std::to_string(r.Cant) + " links this program couldn't check");
    // The empty item puts a spacing line before the count of links left.
    if (r.Left != 0) {
        page.WriteLine("<dd>");
        page.WriteLine("<dd>There are " + std::to_string(r.Left) + " links left to check");
    }
    page.WriteLine("</dl>");
    if (r.Warnings != 0)
        page.WriteLine("<i>There are " + std::to_string(r.Warnings) + " warning messages</i><br><br>");
    page.WriteLine(std::to_string(r.Unique) + " Unique URLs<br><br>");

    int64_t pages = 0;
    if (!db_->GetHTMLPageCount(pages)) {
        ReadFailure();
        return;
    }
    page.WriteLine("The site contains " + std::to_string(pages) + " HTML pages<br>");
    // The list is written whenever any exclusion option is set.
    if (o.NoCantCheck || o.NoSkippedConfig || o.NoSkippedRobots || o.NoBadHTML) {
        page.WriteLine("<br><b>Detail reports exclude:</b><ul>");
        if (o.NoCantCheck) page.WriteLine("<li>URLs this program can't check");
        if (o.NoSkippedConfig) page.WriteLine("<li>URLs excluded per test configuration");
        if (o.NoSkippedRobots) page.WriteLine("<li>URLs excluded by \"robots.txt\" exclusions");
        if (o.NoBadHTML) page.WriteLine("<li>missing, misplaced, or incorrect HTML tag warnings");
        page.WriteLine("</ul>");
    }
    page.Close();
    CopyTemplate(FooterTemplate(), path, false);
}

// Writes the header, the item count and one entry per record, and copies the footer only if every
// read succeeds.
void TReportsModule::WriteDetailPage(const std::string& path, int64_t total, const std::string& query) {
    CopyTemplate(HeaderTemplate(), path, true);
    Page page(path, false);
    // The total comes from the count pass, a sum of RefCount, so a link that occurs several times
    // counts several times.
    page.WriteLine("<center><b>This report contains " + std::to_string(total) + " items</b></center>");
    ReportRecord row;
    // The first record is read before the loop; row.End marks that there are no more records. If
    // this first read fails, nothing more is written, and the page has no form and no footer.
    if (!db_->GetReportRecords(query, row)) {
        ReadFailure();
        return;
    }
    page.WriteLine("<form>");
    std::string lastHeading;
    auto write = [&](const ReportRecord& r) {
        // The page, by its URL without a name part (the page may have been read through
        // a URL with one); the starting URLs have no page.
        const std::string pageURL = r.PageURL.substr(0, r.PageURL.find('#'));
        std::string heading = pageURL.empty() ? "<b>" + std::string(kStartingURLsHeading) + "</b>"
                                              : "<b>" + LinkOrText(pageURL, EscapeHTML(pageURL)) + " " +
                                                    EscapeHTML(r.PageTitle) + "</b>";
        // A heading is written only when it differs from the one before. Rows of one page
        // therefore share a heading only while they come in a run; in code order one page can head
        // several runs.
        if (heading != lastHeading) {
            page.WriteLine(heading);
            lastHeading = std::move(heading);
        }
        std::string line = "<ul><li><input type=\"checkbox\"> " + std::string(ResultLabel(r.ResultType)) +
                           "<i>" + EscapeHTML(r.ResultCode) + " " + EscapeHTML(r.ResultMsg) + "</i>";
        // The occurrence note appears only for a count of two or more.
        if (r.RefCount > 1) line += " <b>(occurs " + std::to_string(r.RefCount) + " times)</b>";
        page.WriteLine(line);
        // The inner list is opened by the reference type; without one, only the outer list
        // is closed.
        const bool inner = !plat::Trim(r.RefType).empty();
        if (inner) page.WriteLine("<ul><li>Reference type: <i>" + EscapeHTML(r.RefType) + "</i>");
        if (!plat::Trim(r.RefURL).empty())
            page.WriteLine("<li>Reference as contained in page: <i>" + EscapeHTML(r.RefURL) + "</i>");
        if (!plat::Trim(r.RefDesc).empty())
            page.WriteLine("<li>Link description/Alt tag: <i>" + EscapeHTML(r.RefDesc) + "</i>");
        // The "<i>" opened inside the link text is closed after the optional "(from base)", so
        // that note is in italics too.
        if (!plat::Trim(r.FullRefURL).empty()) {
            page.WriteLine(
                "<li>Expanded to full URL: " + LinkOrText(r.FullRefURL, "<i>" + EscapeHTML(r.FullRefURL)) +
                (r.FromBase ? " (from base)" : "") + "</i>");
        }
        // The closing tags match the one or two lists this entry opened.
        page.WriteLine(inner ? "</ul></ul>" : "</ul>");
    };
    // Sorted by result code, the rows are put in the order of the codes' numbers: text order
    // is numeric only while every code has the same width. Rows of one code keep their order.
    const bool byCode = !s_.Options.SortByPage && !s_.Options.SortByReference;
    // Rows are held only in code order; in the other orders each row is written as soon as it is
    // read.
    std::vector<ReportRecord> held;
    auto flush = [&] {
        std::stable_sort(held.begin(), held.end(), [](const ReportRecord& a, const ReportRecord& b) {
            return CodeOrderKey(a.ResultCode) < CodeOrderKey(b.ResultCode);
        });
        for (const auto& r : held)
            write(r);
    };
    // The statement is read to its end, so that it never outlives this page.
    while (!row.End) {
        if (byCode)
            held.push_back(row);
        else
            write(row);
        // On a failed read the rows held so far are still sorted and written, then ReadFailure
        // ends the page without its form end or footer.
        if (!db_->GetReportRecords(query, row)) {
            flush();
            ReadFailure();
            return;
        }
    }
    // Writes the held rows once the last record is read; in the other orders held is empty and
    // nothing more is written.
    flush();
    page.WriteLine("</form>");
    page.Close();
    CopyTemplate(FooterTemplate(), path, false);
}

} // namespace ot
