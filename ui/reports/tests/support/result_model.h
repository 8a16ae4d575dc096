/*
 * Describes the expected rows and SQL text of the result report tests. Model() lists the
 * references and warnings of three pages. Query states which of them a statement should select.
 * Where and DetailSQL build the exact statement text for a Query, and Selects, Selected and Total
 * give the matching rows in their order. Register and RegisterAll store each statement's text with
 * its counts and rows in a ReportFixture. ResultLine and Expected give the lines a detail page
 * should show, for comparison with ResultLines read from a written page.
 */
#pragma once
// A fixture run for the result report tests: the references and warnings of three pages,
// the statements a production issues for given options, and the rows each one selects.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/tests/support/memreportreaders.h"
#include "ui/reports/reportsmodule.h"
#include "ui/reports/tests/support/report_test_support.h"

namespace ot::test::results {

// ---------------------------------------------------------------------------------------
// The fixture run: the references and warnings of three pages.

struct Ref {
    // When true, the row is stored in MiscErr, and fullRefURL and refDesc hold a single space, as
    // the detail statement's union fills them.
    bool misc; // a MiscErr row (HTML warning)
    // A key of kPages, which is also the URLLink of the page that holds the reference.
    int64_t page;
    std::string refType, refURL, refDesc, fullRefURL, code, msg;
    int32_t refCount;
    // 2 good, 3 skipped, 4 broken, 5 can't check, 6 warning, 7 redirect, as ResultLine labels
    // them.
    int32_t type;
    bool fromBase = false;
};

// Keys must stay 1 to 3 in this order, because FilledDatabase expects the URLs table to assign
// exactly these links.
inline const std::map<int64_t, std::pair<std::string, std::string>> kPages = {
    {1, {"http://site.test/", "Home"}},
    {2, {"http://site.test/a/page.html", "A <page> & \"more\""}},
    {3, {"http://site.test/b/", "B"}},
};

inline std::vector<Ref> Model() {
    auto link = [](const char* code, const char* msg, int type, int64_t page, const char* target,
                   int count = 1, bool fromBase = false) {
        return Ref{false,
                   page,
                   "A HREF",
                   target,
                   "Link to " + std::string(target),
                   std::string("http://site.test/") + target,
                   code,
                   msg,
                   count,
                   type,
                   fromBase};
    };
    auto warn = [](const char* code, const char* msg, int64_t page, const char* tag, int count = 1) {
        // Warnings always get type 6, an empty RefURL, and a space for the full URL and
        // description.
        return Ref{true, page, tag, "", " ", " ", code, msg, count, 6};
    };
    return {
        link("  200", "OK", 2, 1, "a/page.html"),
        link("  200", "OK", 2, 1, "b/", 2),
        link("  200", "OK", 2, 2, "c.html"),
        link("  200", "OK", 2, 3, "d.html"),
        link("  200", "OK", 2, 3, "e.gif"),
        link("  200", "OK", 2, 2, "f.gif", 3),
        link("  301", "Moved Permanently", 7, 1, "old/"),
        link("  302", "Found", 7, 2, "tmp.html"),
        link("  302", "Found", 7, 3, "tmp2.html", 2),
        link("  404", "Not Found", 4, 1, "gone.html", 3),
        link("  404", "Not Found", 4, 2, "gone2.html"),
        link("  404", "Not Found", 4, 3, "gone3.html", 1, true),
        link("  404", "Not Found", 4, 3, "gone4.html"),
        link("  500", "Internal Server Error", 4, 2, "cgi/x"),
        link("  500", "Internal Server Error", 4, 1, "cgi/y"),
        link(" 2001", "Cannot connect to host", 4, 2, "down/"),
        link(" 1016", "No host was found in the URL", 4, 3, "nohost"),
        link(" 3001", "Document found, but name anchor not found", 4, 1, "a/page.html#x"),
        link(" 2006", "URL skipped as selected in test configuration", 3, 1, "private/"),
        link(" 2006", "URL skipped as selected in test configuration", 3, 2, "private/2"),
        link(" 2007", "URL excluded by \"robots.txt\" file for this site", 3, 2, "cgi-bin/a"),
        link(" 2007", "URL excluded by \"robots.txt\" file for this site", 3, 3, "cgi-bin/b", 2),
        link(" 2008", "Not a \"home\" site URL", 3, 1, "other/"),
        link(" 1004", "Cannot check \"https:\" - not supported", 5, 1, "secure/"),
        link(" 1004", "Cannot check \"https:\" - not supported", 5, 3, "secure/2"),
        link(" 1007", "Cannot check \"mail:\" - not supported", 5, 2, "mail"),
        warn(" 3004", "Data appears after the </html> tag - data ignored", 1, "HTML"),
        warn(" 3004", "Data appears after the </html> tag - data ignored", 2, "HTML"),
        warn(" 3004", "Data appears after the </html> tag - data ignored", 3, "HTML", 2),
        warn(" 3002", "End of document without finding end of tag", 2, "TAG"),
        warn(" 3010", "HREF does not contain anything.", 3, "A HREF"),
        // Crawled text with markup in it.
        Ref{false, 2, "IMG SRC", "<script>alert(1)</script>\"", "<b onclick=\"x()\">desc</b>",
            "http://site.test/q?a=1&b=\"2\"", "  404", "Not <Found>", 1, 4},
    };
}

// What a statement selects, described the way the tests think of it.
struct Query {
    // True counts every group in one list; false stands for one group's own statement.
    bool together = true;
    std::vector<std::string> baseCodes; // together mode, custom: the checked codes
    bool noCant = false, noSkipConfig = false, noSkipRobots = false, noBadHTML = false;
    int groupType = 0;                   // separate mode: the group's ResultType
    std::vector<std::string> groupCodes; // custom mode: the group's codes
    int sort = 2;                        // 0 page, 1 reference, 2 result code

    bool Selects(const Ref& r) const {
        auto in = [&](const std::vector<std::string>& codes) {
            return std::find(codes.begin(), codes.end(), r.code) != codes.end();
        };
        // Only the plain together mode drops types 0 and 2. In custom mode, baseCodes alone
        // decide.
        if (together && !custom && (r.type == 0 || r.type == 2)) return false;
        if (!baseCodes.empty() && !in(baseCodes)) return false;
        if ((noCant && r.type == 5) || (noSkipConfig && r.code == " 2006") ||
            (noSkipRobots && r.code == " 2007") || (noBadHTML && r.code == " 3004"))
            return false;
        if (groupType != 0 && r.type != groupType) return false;
        if (!groupCodes.empty() && !in(groupCodes)) return false;
        return true;
    }
    // Custom mode: groups are defined by code lists rather than by ResultType.
    bool custom = false;
};

// For example, {"  404", "  500"} gives (ResultCode = "  404" or ResultCode = "  500"). A single
// code has no parentheses.
inline std::string CodeTest(const std::vector<std::string>& codes) {
    std::string t;
    for (const auto& c : codes)
        t += (t.empty() ? "" : " or ") + std::string("ResultCode = \"") + c + "\"";
    return codes.size() > 1 ? "(" + t + ")" : t;
}

// The text must match the production's clauses and their order exactly, because Register uses it
// as a map key. Every clause has a match in Selects; Tested = true holds for every stored row.
inline std::string Where(const Query& q) {
    std::string w = " where Tested = true";
    if (q.together && !q.custom) w += " and ResultType <> 0 and ResultType <> 2";
    if (!q.baseCodes.empty()) w += " and " + CodeTest(q.baseCodes);
    if (q.noCant) w += " and ResultType <> 5";
    if (q.noSkipConfig) w += " and ResultCode <> \" 2006\"";
    if (q.noSkipRobots) w += " and ResultCode <> \" 2007\"";
    if (q.noBadHTML) w += " and ResultCode <> \" 3004\"";
    if (q.groupType != 0) w += " and ResultType = " + std::to_string(q.groupType);
    if (!q.groupCodes.empty()) w += " and " + CodeTest(q.groupCodes);
    return w;
}

inline std::string DetailSQL(const Query& q) {
    const std::string part =
        "(select URLs.Part1 + URLs.Part2 + URLs.Part3 + URLs.Part4 + URLs.Part5 from URLs where "
        "URLs.URLLink = ";
    // Indexed by Query::sort, so sort must be 0, 1 or 2.
    const char* order[] = {" order by PageURL, FullRefURL", " order by FullRefURL, PageURL",
                           " order by ResultCode, PageURL"};
    // The page URL and the full reference URL come from subselects that join Part1 to Part5 of
    // their URLs rows. The same WHERE is applied to both halves of the union.
    return "(select Site.URLLink, " + part + "Site.URLLink) as PageURL, Site.RefType, Site.RefURL, " + part +
           "Site.RefURLLink) as FullRefURL, Site.RefDesc, Site.RefCount, Site.FromBase, Site.Tested, "
           "URLs.ResultCode, "
           "URLs.ResultType, URLs.ResultMsg from URLs inner join Site on URLs.URLLink = Site.RefURLLink" +
           Where(q) + ") union (select MiscErr.URLLink, " + part +
           "MiscErr.URLLink) as PageURL, MiscErr.RefType, MiscErr.RefURL, \" \" as FullRefURL, \" \" as "
           "RefDesc, "
           "MiscErr.RefCount, \"FALSE\" as FromBase, MiscErr.Tested, MiscErr.ResultCode, MiscErr.ResultType, "
           "MiscErr.ResultMsg from MiscErr" +
           Where(q) + ")" + order[q.sort];
}

// The rows and order the detail statement should return for q.
inline std::vector<Ref> Selected(const Query& q) {
    std::vector<Ref> rows;
    for (const auto& r : Model())
        if (q.Selects(r)) rows.push_back(r);
    // The detail statement is a UNION: its rows come in key order (its columns in turn), and
    // the ORDER BY keeps that order among rows of equal sort keys.
    std::stable_sort(rows.begin(), rows.end(), [](const Ref& a, const Ref& b) {
        // The first sort imitates the union's own order: page, then RefType, then RefURL.
        return std::tie(a.page, a.refType, a.refURL) < std::tie(b.page, b.refType, b.refURL);
    });
    // Every branch returns a pair of strings, so the lambda has one return type.
    auto key = [&](const Ref& r) {
        const std::string& page = kPages.at(r.page).first;
        if (q.sort == 0) return std::make_tuple(page, r.fullRefURL);
        if (q.sort == 1) return std::make_tuple(r.fullRefURL, page);
        // sort 2: result code, then page URL. The earlier sort breaks ties among rows with equal
        // keys.
        return std::make_tuple(r.code, page);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Ref& a, const Ref& b) { return key(a) < key(b); });
    return rows;
}

// The total number of occurrences rather than of rows: gone.html counts 3.
inline int64_t Total(const Query& q) {
    int64_t n = 0;
    for (const auto& r : Selected(q))
        n += r.refCount;
    return n;
}

// Registers the count and detail statements of q.
inline void Register(ReportFixture& f, const Query& q) {
    // Site and MiscErr occurrences are summed separately, because the production asks for the two
    // counts in separate statements.
    int64_t urls = 0, misc = 0;
    std::vector<ReportRecordSource> rows;
    for (const auto& r : Selected(q)) {
        (r.misc ? misc : urls) += r.refCount;
        rows.push_back({r.page, kPages.at(r.page).first, r.refType, r.refURL, r.refDesc, r.fullRefURL, r.code,
                        r.msg, r.refCount, r.type, r.fromBase});
    }
    f.Counts
        ["select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = Site.RefURLLink" +
         Where(q)] = urls;
    f.Counts["select sum(RefCount) as MyCount from MiscErr" + Where(q)] = misc;
    // The detail statement's text maps to the rows in the order Selected gives.
    f.Records[DetailSQL(q)] = rows;
}

// Every statement a production with these settings may issue, for every group.
inline void RegisterAll(ReportFixture& f, Query base, const std::vector<std::string>& customLines = {}) {
    // Custom lines start with the 5-character code, and the group word starts at the eighth
    // character. Each line must therefore be at least 7 characters long, or compare throws.
    if (base.custom) {
        std::vector<std::string> all;
        for (const auto& line : customLines)
            all.push_back(line.substr(0, 5));
        Query t = base;
        t.together = true;
        t.baseCodes = all;
        Register(f, t);
        // Only groups with at least one matching line are registered.
        const std::pair<const char*, int> words[] = {{"Good", 2},  {"Broken", 4},  {"Skipped", 3},
                                                     {"Can't", 5}, {"Warning", 6}, {"Redirect", 7}};
        for (const auto& [word, type] : words) {
            Query g = base;
            g.together = false;
            for (const auto& line : customLines)
                if (line.compare(7, std::string(word).size(), word) == 0)
                    g.groupCodes.push_back(line.substr(0, 5));
            if (!g.groupCodes.empty()) Register(f, g);
        }
        return;
    }
    Query t = base;
    t.together = true;
    Register(f, t);
    // The separate mode has no statement for the good group, type 2.
    for (int type : {3, 4, 5, 6, 7}) {
        Query g = base;
        g.together = false;
        g.groupType = type;
        Register(f, g);
    }
}

// Holds the same titles, run state, times and page count that FilledDatabase writes.
inline ReportFixture BaseFixture() {
    ReportFixture f;
    for (const auto& [link, page] : kPages)
        f.PageTitles[link] = page.second;
    f.State = "Finished";
    f.Stats = {{"Start", "3/7/2026 1:00:00 PM"}, {"Stop", "3/7/2026 2:00:00 PM"}};
    f.HTMLPageCount = 3;
    return f;
}

// The result line a detail page shows for a row.
inline std::string ResultLine(const Ref& r) {
    // labels.at throws for a type not listed here, such as 0 or 1.
    static const std::map<int, std::string> labels = {{2, "Good link: "},       {3, "Skipped link: "},
                                                      {4, "Broken link: "},     {5, "Can't check: "},
                                                      {6, "Warning message: "}, {7, "Redirect: "}};
    std::string line = "<ul><li><input type=\"checkbox\"> " + labels.at(r.type) + "<i>" + EscapeHTML(r.code) +
                       " " + EscapeHTML(r.msg) + "</i>";
    // For example, gone.html, with count 3, ends in " <b>(occurs 3 times)</b>". A count of 1 adds
    // nothing.
    if (r.refCount > 1) line += " <b>(occurs " + std::to_string(r.refCount) + " times)</b>";
    return line;
}

// Keeps only the lines that start the way ResultLine builds them, in file order.
inline std::vector<std::string> ResultLines(const test::fs::path& page) {
    std::vector<std::string> lines;
    for (const auto& l : FileLines(page))
        if (l.rfind("<ul><li><input type=\"checkbox\"> ", 0) == 0) lines.push_back(l);
    return lines;
}

// The lines a detail page should show for q, in the statement's row order.
inline std::vector<std::string> Expected(const Query& q) {
    std::vector<std::string> lines;
    for (const auto& r : Selected(q))
        lines.push_back(ResultLine(r));
    return lines;
}

inline bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace ot::test::results
