#pragma once
// The HTML report generator: result report sets (summary and detail pages), the site
// analysis reports, the templates with their markers and the index of all sets.
//
// What a production leaves behind (options, production strings, navigation lines, group
// totals, set list) lives in a ReportState that the program keeps for its whole life; a
// TReportsModule is made for one production and works on that state.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/reportreaders.h"
#include "engine/rundisplay.h"
#include "ui/reports/reportfile.h"
#include "platform/kernel/datetime.h"
#include "platform/kernel/exception.h"

namespace ot {

inline constexpr const char* kProgTitle = "OrbisTarnel Link Test";
inline constexpr const char* kProgVersion = "3.0 alpha 15";
inline constexpr const char* kMakerLink = "http://www.orbistarnel.example/";
// What a production, or View in Browser, says when no report folder has been chosen.
inline constexpr const char* kNoReportFolderText = "No report directory has been configured!!";

// A report file or template that cannot be opened, read or written.
class EReportFileError : public plat::Exception {
public:
    EReportFileError(std::string message, std::string path, int error = 0)
        : plat::Exception(std::move(message)), Path(std::move(path)), Error(error) {}
    std::string Path;
    int Error; // the system's error number, 0 when none was given
};

struct ReportOptions {
    std::string ReportTitle;
    bool HTMLReports = false;
    bool PrintedReports = false;
    std::string ReportsFolder;
    bool MultipleReports = false;
    bool SortByPage = false, SortByReference = false, SortByResultCode = true;
    bool SeparateGroups = false, Together = true;
    bool NoCantCheck = false, NoSkippedConfig = false, NoSkippedRobots = false, NoBadHTML = false;
    bool CustomMode = false;
    bool SiteFileStructure = false, SiteMap = false, PageSizeAnalysis = false;
    // Kept from the report selection; no report reads them.
    bool CrossReference = false, WhatsNew = false;
};

// Run values shown on the summary page, copied from the run data.
struct ReportRunValues {
    std::string ElapsedTime;
    int32_t MaxConnections = 0, MaxWaitConnect = 0, MaxWaitResponse = 0, MaxTries = 0;
    bool NoSpeedLimit = false;
    std::string SpeedLimit;
    bool IgnoreRobots = false;
    bool HomeSiteOnly = false, StartingURLsOnly = false;
    std::vector<std::string> StartURLs, SkipURLs;
    int64_t Left = 0, Checked = 0, Unique = 0, Skipped = 0, Good = 0, Redirect = 0, Broken = 0, Cant = 0,
            Warnings = 0;
};

// One report set of the report folder (texts unescaped).
struct ReportSetEntry {
    std::string FileName; // index<NN>.html, without folder
    std::string Title, Prepared, Grouping;
};

// The result groups: All (together mode) and the six groups of separate mode.
enum ResultGroup : int { rgAll, rgGood, rgBroken, rgSkipped, rgCant, rgWarnings, rgRedirected };
inline constexpr int kResultGroupCount = 7;

struct ReportState {
    ReportOptions Options;
    ReportRunValues Run;
    // Production strings: the time and date of the current production, regional forms.
    std::string PrepTime, ShortDate, LongDate;
    // Page being written.
    std::string PageSubHead, NavigationLinks;
    // Navigation lines of a result set: summary, together page and the group pages
    // (indexed by ResultGroup; rgAll is the together page).
    std::string SummaryNavigation;
    std::array<std::string, kResultGroupCount> GroupNavigation;
    std::array<int64_t, kResultGroupCount> GroupTotals{};
    std::vector<ReportSetEntry> ReportSetList;
    std::string ReportSetNumber;
};

// What the report selection dialog chose for a result production.
struct ResultReportChoice {
    std::string Title;
    bool HTML = true, Custom = false;
    bool NoBadHTML = false, NoSkippedRobots = false, NoSkippedConfig = false, NoCantCheck = false;
    bool Together = true, Separate = false;
    bool SortResultCode = true, SortReference = false, SortPage = false;
    bool Multiple = false;
    std::string Folder;
    bool Printed = false;
};

// What the report selection dialog chose for an analysis production.
struct AnalysisReportChoice {
    std::string Title;
    bool HTML = true;
    bool SiteFileStructure = false, SiteMap = false, PageSizeAnalysis = false;
    bool CrossReference = false, WhatsNew = false;
    bool Multiple = false;
    std::string Folder;
    bool Printed = false;
};

// Text with &, <, > and " replaced by their character references.
std::string EscapeHTML(const std::string& text);
// UTF-8 text with each character outside ASCII written as a numeric character reference
// ("&#233;"), so that a report shows it whatever encoding a browser assumes; a byte that
// is not UTF-8 is taken as a Windows-1252 character. A control character (other than a
// tab or a line end) is written as the replacement character, "&#65533;". Every line of a
// report file is written through it.
std::string NumericReferences(std::string_view text);
// Whether a URL may be the target of a report's link: http and https URLs only.
bool LinkableURL(const std::string& url);
// inner inside a link to url when the URL may be one; inner alone otherwise. The target is
// the URL percent-encoded as browsers encode it ("with space.html" as "with%20space.html"),
// with each "\" before its query or fragment as "%5C", and escaped. open is the markup
// before the target.
std::string LinkOrText(const std::string& url, const std::string& inner, const char* open = "<a href=\"");
// Decodes the four references EscapeHTML writes and decimal references ("&#233;", as
// NumericReferences writes them) into UTF-8; any other text stays.
std::string UnescapeHTML(const std::string& text);
// The value of the template marker named `name` (any case).
std::string ReplaceTemplateMarker(const ReportState& state, const std::string& name);
// A template line with its markers replaced; a value holding a marker is expanded in
// turn, at most 64 replacements per line.
std::string ExpandTemplateLine(const ReportState& state, std::string line);
// Fills the navigation lines of a result set from its group totals and number.
void BuildNavigationLinks(ReportState& state);
// Deletes every *.html file of the folder (any case).
void DeleteReportFiles(const std::string& folder);
// The title, grouping and prepared texts of a set's comment lines (character references
// decoded); empty when missing.
void ReadReportComments(const std::string& path, std::string& title, std::string& grouping,
                        std::string& prepared);
// Percent escapes (% and two hex digits) decoded in one pass; any other "%" stays, and so
// does an escape of a control character ("%00", "%0A", "%7F").
std::string PercentDecode(const std::string& text);
// index*.html files of the folder (not index.html itself), in upper-cased name order.
std::vector<std::string> ListReportSetFiles(const std::string& folder);
// Sets the title that a set's index page gives in its comment lines: the Title line is
// rewritten (one is put first when the page has none); line breaks become blanks. A page
// that cannot be written anew is left as it was.
void SetReportTitleComment(const std::string& path, const std::string& title);
// Deletes, each when present, the detail pages of the set whose index page is indexName
// (a name of ListReportSetFiles) and then that page. Only plain files directly inside the
// folder are removed; false, deleting nothing, for any other name or an empty folder. A
// file that cannot be removed raises EReportFileError, once every other file has been tried.
bool DeleteReportSet(const std::string& folder, const std::string& indexName);

class TReportsModule {
public:
    // `display` (may be null) shows the status text and the busy cursor; `readers` makes
    // the test-database readers of one production.
    TReportsModule(ReportState& state, ReportReadersFactory readers, IRunDisplay* display = nullptr);

    void LoadOptionsFromConfig(const TCFGDataModule& cfg);
    void SetResultReportOptions(const ResultReportChoice& c);
    void SetAnalysisReportOptions(const AnalysisReportChoice& c);

    // Result reports (when HTMLReports is set) and the printed reports (when set).
    void ProduceReports();
    // The reports at the end of a run: the run data's options, never a custom selection
    // left over from the report selection dialog.
    void ProduceEndOfRunReports(const TCFGDataModule& cfg);
    // The analysis report chosen by SiteFileStructure, SiteMap or PageSizeAnalysis.
    void ProduceAnalysisReport();
    void PrintReports() {}

    // Rebuilds the set list from the report folder and sets ReportSetNumber to the
    // smallest unused set number (two digits at least).
    void FindNextReportSet();
    // Copies a template to `target` with its markers replaced; creates the target anew or
    // appends to it.
    void CopyTemplate(const std::string& templatePath, const std::string& target, bool create);
    // Writes index.html anew from the set list; it takes the old one's place only when whole.
    void WriteReportIndex();
    // Reads the set list again from the report folder, the set this production wrote last,
    // so that the index a production writes follows the folder as it is then: another copy of
    // the program may have written or deleted sets there since the list was made.
    void RefreshReportSetList();

    // Templates folder and clock; by default the program's settings and the system clock.
    std::string TemplatesDir;
    std::function<plat::TDateTime()> Clock;

    // True when a database read failed during the last production.
    bool ReadFailed() const { return readFailed_; }

private:
    using Page = ReportFile;

    // FindNextReportSet, then makes the set's (empty) index page where no file stands, taking
    // the next free number when one does.
    void ReserveReportSet();
    // Removes the reserved page when the production left it empty.
    void DropEmptyReservation();
    // Removes the pages of the set this production reserved, which a page that could not be
    // written whole (a full disk) cut short, and its entry in the set list: a set cut short is
    // never left for the index and the report manager to list as a set.
    void DropUnfinishedSet();
    void SetProductionStrings();
    void Status(const std::string& text);
    void SetHourglass(bool on);
    std::string FolderFile(const std::string& name) const;
    std::string HeaderTemplate() const;
    std::string FooterTemplate() const;
    std::string GroupingText() const;
    void WriteReportComments(Page& page, const std::string& grouping);
    // False after a failed read: the readers are gone for this production.
    bool HaveReaders() const;
    void ReadFailure();

    void ProduceResultReports();
    void ProcessDetailGroups(bool countPass, const std::string& statusPrefix);
    void WriteSummaryPage();
    void WriteDetailPage(const std::string& path, int64_t total, const std::string& query);
    std::string BaseCondition() const;
    bool GroupCondition(int group, std::string& condition) const;
    std::string OrderClause() const;
    std::string SortSuffix() const;

    void WriteSiteStructure(Page& page);
    void WritePageSizeAnalysis(Page& page);

    ReportState& s_;
    ReportReadersFactory factory_;
    IRunDisplay* display_;
    std::unique_ptr<IReportReaders> db_;
    bool readFailed_ = false;
    std::string reserved_;            // the index page ReserveReportSet made
    std::string written_;             // the index page of the set this module wrote
    std::vector<std::string> custom_; // custom selection lines of this production
};

} // namespace ot
