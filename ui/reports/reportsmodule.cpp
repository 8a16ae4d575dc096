#include "ui/reports/reportsmodule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/globals.h"
#include "engine/pagetext.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"

namespace fs = std::filesystem;

namespace ot {

namespace {

const char* const kTitlePrefix = "<!-- **OrbisTarnel** - Title: ";       // 30 characters
const char* const kPreparedPrefix = "<!-- **OrbisTarnel** - Prepared: "; // 33 characters
const char* const kGroupingPrefix = "<!-- **OrbisTarnel** - Grouping: "; // 33 characters
const char* const kCommentEnd = " -->";
const char* const kMarkerOpen = "<*!*";
const char* const kMarkerClose = "*!*>";
constexpr int kMaxMarkerReplacements = 64;

// Case-insensitive match of a file name against "<prefix>*<suffix>".
bool MatchesName(const std::string& name, std::string_view prefix, std::string_view suffix) {
    if (name.size() < prefix.size() + suffix.size()) return false;
    return plat::SameText(std::string_view(name).substr(0, prefix.size()), prefix) &&
           plat::SameText(std::string_view(name).substr(name.size() - suffix.size()), suffix);
}

std::vector<std::string> FilesMatching(const std::string& folder, std::string_view prefix,
                                       std::string_view suffix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_regular_file(ec2)) continue;
        std::string name = it->path().filename().string();
        if (MatchesName(name, prefix, suffix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return plat::UpperCase(a) < plat::UpperCase(b);
    });
    return names;
}

// The set number of an index<NN>.html name; -1 when the middle part is not a number.
int64_t SetNumberOf(const std::string& name) {
    if (name.size() <= 10) return -1;
    std::string middle = name.substr(5, name.size() - 10);
    if (middle.size() > 9 ||
        !std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoll(middle);
}

// A set number as the file names give it: two digits at least.
std::string SetNumberText(int64_t number) {
    std::string nn = std::to_string(number);
    while (nn.size() < 2)
        nn = "0" + nn;
    return nn;
}

// The text of a comment line after its prefix, up to the first " -->", with the character
// references of EscapeHTML decoded.
std::string CommentValue(const std::string& line, size_t prefixLength) {
    size_t end = line.find(kCommentEnd, prefixLength);
    return UnescapeHTML(end == std::string::npos ? line.substr(prefixLength)
                                                 : line.substr(prefixLength, end - prefixLength));
}

// A file name of the report folder as the target of a relative link: each byte other than
// a letter, a digit or one of "-._~" is percent-encoded, so that a browser opens that very
// file whatever its name holds ("#" or "?" would begin a fragment or a query, "%41" would
// name "A", a ":" would make a scheme of what stands before it, and a byte outside ASCII
// would be read as a character of the page's encoding).
std::string FileLinkTarget(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// A set's title as its comment line holds it: one line, each line break a blank.
std::string OneLineTitle(std::string title) {
    std::replace_if(
        title.begin(), title.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return title;
}

// The error of a report file: what failed, the file, and the system's reason when it gave
// one, so that a full disk is told from a folder that may not be written.
EReportFileError FileError(const char* what, const std::string& path, int error) {
    std::string text = std::string(what) + " file \"" + path + "\"";
    if (error != 0) text += ": " + std::generic_category().message(error);
    return EReportFileError(std::move(text), path, error);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Files

ReportFile::ReportFile(const std::string& path, bool create) : path_(path) {
    out_.open(path, std::ios::binary | (create ? std::ios::trunc : std::ios::app));
    if (!out_) throw FileError("Cannot open", path, errno);
}

ReportFile::~ReportFile() {
    if (out_.is_open()) out_.close();
}

void ReportFile::WriteLine(const std::string& line) {
    out_ << NumericReferences(line) << "\r\n";
    if (!out_) throw FileError("Cannot write", path_, errno);
}

void ReportFile::Close() {
    if (!out_.is_open()) return;
    out_.close();
    if (out_.fail()) throw FileError("Cannot write", path_, errno);
}

std::vector<std::string> ReadTextLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("Cannot open", path, errno);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The byte order mark some editors put first is no text of the file.
        if (lines.empty() && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        lines.push_back(std::move(line));
    }
    if (in.bad()) throw FileError("Cannot read", path, errno);
    return lines;
}

// ---------------------------------------------------------------------------------------
// Shared pieces of every page

namespace {

void AppendEscaped(std::string& out, char c) {
    switch (c) {
    case '<':
        out += "&lt;";
        break;
    case '>':
        out += "&gt;";
        break;
    case '&':
        out += "&amp;";
        break;
    case '"':
        out += "&quot;";
        break;
    default:
        out += c;
    }
}

} // namespace

std::string EscapeHTML(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        AppendEscaped(out, c);
    return out;
}

std::string NumericReferences(std::string_view text) {
    // Control characters (a crawled page's "&#1;" or "&#127;", kept in a title, a
    // description or a reference) are no text a page may hold, neither as bytes nor as
    // references: they are shown as the replacement character, as browsers show a NUL.
    auto isControl = [](char32_t cp) {
        return (cp < 0x20 && cp != '\t' && cp != '\r' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80 && !isControl(byte)) {
            out += text[i++];
            continue;
        }
        char32_t cp = byte;
        if (byte < 0x80) {
            ++i;
        } else if (!plat::NextUTF8(text, i, cp)) {
            // A byte that is not UTF-8 (text stored by older versions) is a Windows-1252 one.
            cp = plat::AnsiToWideChar(static_cast<unsigned char>(text[i - 1]));
        }
        out += "&#" + std::to_string(isControl(cp) ? 0xFFFDu : uint32_t(cp)) + ";";
    }
    return out;
}

bool LinkableURL(const std::string& url) {
    return plat::StartsText("http://", url) || plat::StartsText("https://", url);
}

std::string LinkOrText(const std::string& url, const std::string& inner, const char* open) {
    if (!LinkableURL(url)) return inner;
    // Before the query a browser reads a "\" as a "/": "http://a.test\@b.test/" would take it
    // to a.test, and "http://b.test:80\x" to a page of b.test, where the run read a user name
    // before b.test and a port that is no number. Written as "%5C", the link goes where the
    // run's reading of the URL goes.
    const std::string encoded = BrowserEncodeURL(url);
    const size_t rest = std::min(encoded.find_first_of("?#"), encoded.size());
    std::string target;
    target.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (i < rest && encoded[i] == '\\')
            target += "%5C";
        else
            target += encoded[i];
    }
    return open + EscapeHTML(target) + "\">" + inner + "</a>";
}

std::string UnescapeHTML(const std::string& text) {
    static const std::pair<std::string_view, char> kRefs[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        bool decoded = false;
        if (text[i] == '&') {
            for (const auto& [ref, c] : kRefs) {
                if (text.compare(i, ref.size(), ref) == 0) {
                    out += c;
                    i += ref.size() - 1;
                    decoded = true;
                    break;
                }
            }
            // "&#233;": a character written as its number.
            const size_t semi = text.find(';', i);
            if (!decoded && text.compare(i, 2, "&#") == 0 && semi != std::string::npos && semi > i + 2 &&
                semi - i <= 9) {
                uint32_t cp = 0;
                bool digits = true;
                for (size_t k = i + 2; k < semi; ++k) {
                    digits = digits && text[k] >= '0' && text[k] <= '9';
                    cp = cp * 10 + uint32_t(text[k] - '0');
                }
                if (digits) {
                    plat::AppendUTF8(out, cp);
                    i = semi;
                    decoded = true;
                }
            }
        }
        if (!decoded) out += text[i];
    }
    return out;
}

std::string ReplaceTemplateMarker(const ReportState& state, const std::string& name) {
    std::string key = plat::LowerCase(name);
    if (key == "progtitle") return kProgTitle;
    if (key == "progversion") return kProgVersion;
    if (key == "reporttitle") return EscapeHTML(state.Options.ReportTitle);
    if (key == "preptime") return state.PrepTime;
    if (key == "shortdate") return state.ShortDate;
    if (key == "longdate") return state.LongDate;
    if (key == "pagesubhead") return EscapeHTML(state.PageSubHead);
    if (key == "tevosoftwarelink") return kMakerLink;
    if (key == "navigationlinks") return state.NavigationLinks;
    return "!!Bad Template Item: " + name + "!!";
}

std::string ExpandTemplateLine(const ReportState& state, std::string line) {
    for (int n = 0; n < kMaxMarkerReplacements; ++n) {
        size_t p = line.find(kMarkerOpen);
        if (p == std::string::npos) break;
        size_t q = line.find(kMarkerClose, p + 4);
        if (q == std::string::npos) break;
        std::string value = ReplaceTemplateMarker(state, line.substr(p + 4, q - p - 4));
        line.replace(p, q + 4 - p, value);
    }
    return line;
}

void BuildNavigationLinks(ReportState& s) {
    struct Nav {
        ResultGroup group;
        const char* stem;
        const char* label;
    };
    static const Nav kNav[] = {{rgGood, "good", "[Good]"},         {rgBroken, "broke", "[Broken]"},
                               {rgSkipped, "skip", "[Skipped]"},   {rgCant, "cant", "[Can't Check]"},
                               {rgWarnings, "warn", "[Warnings]"}, {rgRedirected, "redirect", "[Redirects]"}};
    const std::string& nn = s.ReportSetNumber;
    s.SummaryNavigation.clear();
    for (auto& line : s.GroupNavigation)
        line.clear();
    if (s.Options.SeparateGroups) {
        std::string links[6], plain[6];
        for (int i = 0; i < 6; ++i) {
            if (s.GroupTotals[kNav[i].group] == 0) continue;
            links[i] = std::string("<a href=\"") + kNav[i].stem + nn + ".html\">" + kNav[i].label + "</a> ";
            plain[i] = std::string(kNav[i].label) + " ";
        }
        s.SummaryNavigation = "<a href=\"index.html\">[Index]</a> [Summary] ";
        for (const auto& l : links)
            s.SummaryNavigation += l;
        for (int i = 0; i < 6; ++i) {
            if (s.GroupTotals[kNav[i].group] == 0) continue;
            std::string line = "<a href=\"index" + nn + ".html\">[Summary]</a> ";
            for (int j = 0; j < 6; ++j)
                line += j == i ? plain[j] : links[j];
            s.GroupNavigation[kNav[i].group] = line;
        }
    } else if (s.GroupTotals[rgAll] != 0) {
        s.SummaryNavigation =
            "<a href=\"index.html\">[Index]</a> [Summary] <a href=\"all" + nn + ".html\">[Detail]</a>";
        s.GroupNavigation[rgAll] = "<a href=\"index" + nn + ".html\">[Summary]</a> [Detail]";
    } else {
        s.SummaryNavigation = "<a href=\"index.html\">[index]</a> [Summary]";
    }
}

void DeleteReportFiles(const std::string& folder) {
    for (const auto& name : FilesMatching(folder, "", ".html")) {
        std::error_code ec;
        fs::remove(fs::path(folder) / name, ec);
    }
}

void ReadReportComments(const std::string& path, std::string& title, std::string& grouping,
                        std::string& prepared) {
    title.clear();
    grouping.clear();
    prepared.clear();
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 30, kTitlePrefix) == 0) {
            title = CommentValue(line, 30);
        } else if (line.compare(0, 33, kPreparedPrefix) == 0) {
            prepared = CommentValue(line, 33);
        } else if (line.compare(0, 33, kGroupingPrefix) == 0) {
            grouping = CommentValue(line, 33);
            break;
        }
    }
}

std::vector<std::string> ListReportSetFiles(const std::string& folder) {
    std::vector<std::string> names = FilesMatching(folder, "index", ".html");
    std::erase_if(names, [](const std::string& n) { return plat::LowerCase(n) == "index.html"; });
    return names;
}

void SetReportTitleComment(const std::string& path, const std::string& title) {
    const std::string comment = kTitlePrefix + EscapeHTML(OneLineTitle(title)) + kCommentEnd;
    std::vector<std::string> lines = ReadTextLines(path);
    auto it = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind(kTitlePrefix, 0) == 0; });
    if (it != lines.end())
        *it = comment;
    else
        lines.insert(lines.begin(), comment);
    // The page is written beside the old one and takes its place only when whole: a write
    // that fails (a full disk) leaves the old page as it was. The name written to is short,
    // so that it fits whatever the length of the page's own name.
    const std::string written =
        (fs::path(path).parent_path() / ("title-" + std::to_string(getpid()) + ".new")).string();
    std::error_code ec;
    int error = 0;
    try {
        ReportFile out(written, true);
        for (const auto& line : lines)
            out.WriteLine(line);
        out.Close();
        fs::rename(written, path, ec);
        if (!ec) return;
        error = ec.value();
    } catch (const EReportFileError& e) {
        error = e.Error;
    }
    fs::remove(written, ec);
    throw FileError("Cannot write", path, error);
}

bool DeleteReportSet(const std::string& folder, const std::string& indexName) {
    if (folder.empty() || !MatchesName(indexName, "index", ".html") ||
        plat::LowerCase(indexName) == "index.html" || fs::path(indexName).filename().string() != indexName ||
        indexName.find('\\') != std::string::npos)
        return false;
    const std::string nn = indexName.substr(5, indexName.size() - 10);
    std::string failed; // the first file that stays
    auto remove = [&](const std::string& name) {
        const fs::path path = fs::path(folder) / name;
        std::error_code ec;
        // A link is removed itself, never what it points to.
        const fs::file_status st = fs::symlink_status(path, ec);
        if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st))) return;
        fs::remove(path, ec);
        if (ec && failed.empty()) failed = path.string();
    };
    for (const char* stem : {"all", "good", "broke", "skip", "cant", "warn", "redirect"})
        remove(stem + nn + ".html");
    remove(indexName);
    if (!failed.empty()) throw EReportFileError("Cannot delete file \"" + failed + "\"", failed);
    return true;
}

// ---------------------------------------------------------------------------------------
// The module

TReportsModule::TReportsModule(ReportState& state, ReportReadersFactory readers, IRunDisplay* display)
    : TemplatesDir(Globals().TemplatesDir), Clock(plat::Now), s_(state), factory_(std::move(readers)),
      display_(display) {}

void TReportsModule::LoadOptionsFromConfig(const TCFGDataModule& cfg) {
    ReportOptions& o = s_.Options;
    o.ReportTitle = cfg.Title;
    o.HTMLReports = cfg.HTMLReports;
    o.PrintedReports = cfg.PrintedReports;
    o.ReportsFolder = cfg.ReportsDir;
    o.MultipleReports = cfg.MultipleReports;
    o.SortByPage = cfg.SortBy == SortByKind::Page;
    o.SortByReference = cfg.SortBy == SortByKind::Reference;
    o.SortByResultCode = cfg.SortBy == SortByKind::Result;
    o.SeparateGroups = cfg.Groups == GroupsKind::Separate;
    o.Together = !o.SeparateGroups;
    o.NoCantCheck = cfg.NoCant;
    o.NoSkippedConfig = cfg.NoSkippedConfig;
    o.NoSkippedRobots = cfg.NoSkippedRobots;
    o.NoBadHTML = cfg.NoBadHTML;

    ReportRunValues& r = s_.Run;
    r.ElapsedTime = cfg.GetElapsedTime();
    r.MaxConnections = cfg.MaxConnections;
    r.MaxWaitConnect = cfg.MaxWaitConnect;
    r.MaxWaitResponse = cfg.MaxWaitResponse;
    r.MaxTries = cfg.MaxTries;
    r.NoSpeedLimit = cfg.NoSpeedLimit;
    r.SpeedLimit = cfg.SpeedLimit;
    r.IgnoreRobots = cfg.IgnoreRobots;
    r.HomeSiteOnly = cfg.TestType == TestTypeKind::Home;
    r.StartingURLsOnly = cfg.TestType == TestTypeKind::StartPages;
    r.StartURLs = cfg.StartURLs;
    r.SkipURLs = cfg.SkipURLs;
    r.Left = cfg.Counter(RunCounter::Left);
    r.Checked = cfg.Counter(RunCounter::Checked);
    r.Unique = cfg.Counter(RunCounter::Unique);
    r.Skipped = cfg.Counter(RunCounter::Skipped);
    r.Good = cfg.Counter(RunCounter::Good);
    r.Redirect = cfg.Counter(RunCounter::Redirects);
    r.Broken = cfg.Counter(RunCounter::Broken);
    r.Cant = cfg.Counter(RunCounter::Cant);
    r.Warnings = cfg.Counter(RunCounter::Warnings);
}

void TReportsModule::SetResultReportOptions(const ResultReportChoice& c) {
    ReportOptions& o = s_.Options;
    o.ReportTitle = c.Custom ? c.Title + " (Custom Selection)" : c.Title;
    o.HTMLReports = c.HTML;
    o.PrintedReports = c.Printed;
    o.ReportsFolder = c.Folder;
    o.MultipleReports = c.Multiple;
    o.SortByPage = c.SortPage;
    o.SortByReference = c.SortReference;
    o.SortByResultCode = c.SortResultCode;
    o.SeparateGroups = c.Separate;
    o.Together = c.Together;
    o.CustomMode = c.Custom;
    o.NoBadHTML = !c.Custom && c.NoBadHTML;
    o.NoSkippedRobots = !c.Custom && c.NoSkippedRobots;
    o.NoSkippedConfig = !c.Custom && c.NoSkippedConfig;
    o.NoCantCheck = !c.Custom && c.NoCantCheck;
}

void TReportsModule::SetAnalysisReportOptions(const AnalysisReportChoice& c) {
    ReportOptions& o = s_.Options;
    o.ReportTitle = c.Title;
    o.HTMLReports = c.HTML;
    o.PrintedReports = c.Printed;
    o.ReportsFolder = c.Folder;
    o.MultipleReports = c.Multiple;
    o.SiteFileStructure = c.SiteFileStructure;
    o.SiteMap = c.SiteMap;
    o.PageSizeAnalysis = c.PageSizeAnalysis;
    o.CrossReference = c.CrossReference;
    o.WhatsNew = c.WhatsNew;
}

void TReportsModule::SetProductionStrings() {
    const plat::TDateTime now = Clock();
    const plat::FormatSettings& f = plat::RegionalSettings();
    s_.PrepTime = plat::FormatDateTime(f.LongTimeFormat, now);
    s_.ShortDate = plat::FormatDateTime(f.ShortDateFormat, now);
    s_.LongDate = plat::FormatDateTime(f.LongDateFormat, now);
}

void TReportsModule::Status(const std::string& text) {
    if (!display_) return;
    display_->SetStatusPanel(0, text);
    display_->ProcessMessages();
}

void TReportsModule::SetHourglass(bool on) {
    if (display_) display_->SetHourglass(on);
}

std::string TReportsModule::FolderFile(const std::string& name) const {
    // No folder is no place to write to, not the folder the program runs in.
    if (s_.Options.ReportsFolder.empty()) throw EReportFileError(kNoReportFolderText, "");
    return (fs::path(s_.Options.ReportsFolder) / name).string();
}

std::string TReportsModule::HeaderTemplate() const {
    return (fs::path(TemplatesDir) / "htmlheader.txt").string();
}

std::string TReportsModule::FooterTemplate() const {
    return (fs::path(TemplatesDir) / "htmlfooter.txt").string();
}

bool TReportsModule::HaveReaders() const {
    return db_ != nullptr;
}

void TReportsModule::ReadFailure() {
    db_.reset();
    readFailed_ = true;
}

void TReportsModule::CopyTemplate(const std::string& templatePath, const std::string& target, bool create) {
    std::vector<std::string> lines = ReadTextLines(templatePath);
    ReportFile out(target, create);
    for (auto& line : lines)
        out.WriteLine(ExpandTemplateLine(s_, std::move(line)));
    out.Close();
}

void TReportsModule::WriteReportComments(Page& page, const std::string& grouping) {
    const std::string prepared = s_.ShortDate + " " + s_.PrepTime;
    const std::string title = OneLineTitle(s_.Options.ReportTitle);
    page.WriteLine(kTitlePrefix + EscapeHTML(title) + kCommentEnd);
    page.WriteLine(kPreparedPrefix + EscapeHTML(prepared) + kCommentEnd);
    page.WriteLine(kGroupingPrefix + EscapeHTML(grouping) + kCommentEnd);
    written_ = "index" + s_.ReportSetNumber + ".html";
    s_.ReportSetList.push_back({written_, title, prepared, grouping});
}

void TReportsModule::FindNextReportSet() {
    s_.ReportSetList.clear();
    written_.clear();
    std::vector<int64_t> used;
    for (const auto& name : ListReportSetFiles(s_.Options.ReportsFolder)) {
        ReportSetEntry e;
        e.FileName = name;
        ReadReportComments(FolderFile(name), e.Title, e.Grouping, e.Prepared);
        s_.ReportSetList.push_back(std::move(e));
        used.push_back(SetNumberOf(name));
    }
    int64_t candidate = 1;
    while (std::find(used.begin(), used.end(), candidate) != used.end())
        ++candidate;
    s_.ReportSetNumber = SetNumberText(candidate);
}

void TReportsModule::ReserveReportSet() {
    FindNextReportSet();
    std::vector<int64_t> used;
    for (const ReportSetEntry& e : s_.ReportSetList)
        used.push_back(SetNumberOf(e.FileName));
    // The set's page is made here, and only where there is none: another copy of the program
    // that took the same number since the folder was read has made it, and the next free
    // number is taken instead of writing over that copy's set.
    int64_t candidate = std::stoll(s_.ReportSetNumber);
    for (int attempts = 0; attempts < 1000; ++candidate) {
        if (std::find(used.begin(), used.end(), candidate) != used.end()) continue;
        ++attempts;
        const std::string nn = SetNumberText(candidate);
        const std::string path = FolderFile("index" + nn + ".html");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            s_.ReportSetNumber = nn;
            reserved_ = path;
            return;
        }
        if (errno != EEXIST) throw FileError("Cannot open", path, errno);
    }
    throw EReportFileError("Cannot open file \"" + FolderFile("index" + SetNumberText(candidate) + ".html") +
                               "\"",
                           s_.Options.ReportsFolder);
}

void TReportsModule::DropEmptyReservation() {
    std::error_code ec;
    if (!reserved_.empty() && fs::file_size(reserved_, ec) == 0 && !ec) fs::remove(reserved_, ec);
    reserved_.clear();
}

void TReportsModule::DropUnfinishedSet() {
    if (reserved_.empty()) return;
    const fs::path page(reserved_);
    reserved_.clear();
    try {
        DeleteReportSet(page.parent_path().string(), page.filename().string());
    } catch (const EReportFileError&) {
        // What cannot be removed stays; the production's own error is the one shown.
    }
    std::erase_if(s_.ReportSetList,
                  [&](const ReportSetEntry& e) { return e.FileName == page.filename().string(); });
    written_.clear();
}

void TReportsModule::RefreshReportSetList() {
    std::optional<ReportSetEntry> own;
    for (const ReportSetEntry& e : s_.ReportSetList)
        if (!written_.empty() && e.FileName == written_) own = e;
    std::vector<ReportSetEntry> rows;
    bool ownThere = false;
    for (const auto& name : ListReportSetFiles(s_.Options.ReportsFolder)) {
        if (own && name == own->FileName) {
            ownThere = true;
            continue;
        }
        ReportSetEntry e;
        e.FileName = name;
        ReadReportComments(FolderFile(name), e.Title, e.Grouping, e.Prepared);
        rows.push_back(std::move(e));
    }
    if (ownThere) rows.push_back(*own);
    s_.ReportSetList = std::move(rows);
}

void TReportsModule::WriteReportIndex() {
    const std::string path = FolderFile("index.html");
    // The index is written beside the old one and takes its place whole: another copy of the
    // program writing the index of the same folder at the same time never writes into this
    // one, and a write that fails (a full disk) leaves the old index as it was.
    const std::string written = path + ".new-" + std::to_string(getpid());
    const std::string keptTitle = s_.Options.ReportTitle;
    // Whatever happens the title comes back, and the side file goes (once renamed, nothing
    // stands under its name).
    plat::ScopeExit restore([&] {
        std::error_code ignored;
        fs::remove(written, ignored);
        s_.Options.ReportTitle = keptTitle;
    });
    s_.Options.ReportTitle = kProgTitle;
    s_.PageSubHead = "Report Index";
    s_.NavigationLinks.clear();
    try {
        CopyTemplate(HeaderTemplate(), written, true);
        {
            ReportFile out(written, false);
            out.WriteLine("<center><table BORDER cellpadding=5>");
            out.WriteLine(
                "<tr><td align=center><b>Prepared</b></td><td align=center><b>Test Title</b></td><td "
                "align=center><b>Grouping and Sort Options</b></td></tr>");
            for (const auto& e : s_.ReportSetList)
                out.WriteLine("<tr><td align=center>" + EscapeHTML(e.Prepared) + "</td>" +
                              "<td align=center><a href=\"" + FileLinkTarget(e.FileName) + "\">" +
                              EscapeHTML(e.Title) + "</a></td><td>" + EscapeHTML(e.Grouping) + "</td></tr>");
            out.WriteLine("</table>");
            out.Close();
        }
        CopyTemplate(FooterTemplate(), written, false);
        std::error_code ec;
        fs::rename(written, path, ec);
        if (ec) throw FileError("Cannot write", path, ec.value());
    } catch (const EReportFileError& e) {
        // The index is known by its own name, not by the one it is written under.
        if (e.Path == written) throw FileError("Cannot write", path, e.Error);
        throw;
    }
}

void TReportsModule::ProduceReports() {
    SetProductionStrings();
    readFailed_ = false;
    db_ = factory_ ? factory_() : nullptr;
    plat::ScopeExit freeReaders([this] { db_.reset(); });
    if (s_.Options.HTMLReports) ProduceResultReports();
    if (s_.Options.PrintedReports) PrintReports();
}

void TReportsModule::ProduceEndOfRunReports(const TCFGDataModule& cfg) {
    s_.Options.CustomMode = false;
    LoadOptionsFromConfig(cfg);
    ProduceReports();
}

} // namespace ot
