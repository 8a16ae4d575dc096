/*
 * Converts the run data to and from the ordered key/value rows of the Config table. ConfigToItems
 * writes each setting as text: flags as "true" or "false", choices as fixed names, and lists as a
 * count row followed by numbered rows. LoadConfigItems reads the same keys back through Reader,
 * which throws plat::Exception for any needed key that is absent. The proxy rows and the
 * own-format rows are written and read under matching conditions, so the two functions have to
 * change together. CheckConfigValues runs on its own, on the rows before they are stored.
 */
#include "engine/configitems.h"

#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

const char* BoolText(bool b) {
    return b ? "true" : "false";
}

// Writes name0 with the count and then name1 to nameN with the entries, so two start URLs give
// StartURL0 "2", StartURL1 and StartURL2. An empty list still writes name0 "0", so Reader::List
// always finds its count row.
void AddList(ConfigItems& items, const std::string& name, const std::vector<std::string>& list) {
    items.Add(name + "0", std::to_string(list.size()));
    for (size_t i = 0; i < list.size(); ++i)
        items.Add(name + std::to_string(i + 1), list[i]);
}

class Reader {
public:
    explicit Reader(const ConfigItems& items) : items_(items) {}

    // Every other getter goes through Text, so a single absent key ends the whole load with an
    // exception that names the key.
    std::string Text(const std::string& key) const {
        std::string value;
        if (!items_.Find(key, value))
            throw plat::Exception("Problem with database content\r\nThe Config table is missing the \"" +
                                  key + "\" record!");
        return value;
    }
    // Only the exact text "true" reads as true; any other value, including "True" or an empty one,
    // reads as false.
    bool Bool(const std::string& key) const { return Text(key) == "true"; }
    int32_t Int(const std::string& key) const { return plat::StrToInt(Text(key)); }
    // Reads the count from name0 and then that many numbered rows. A count of zero or below gives
    // an empty list, and a count above the rows present throws on the first missing one.
    std::vector<std::string> List(const std::string& name) const {
        std::vector<std::string> list;
        const int32_t count = Int(name + "0");
        for (int32_t i = 1; i <= count; ++i)
            list.push_back(Text(name + std::to_string(i)));
        return list;
    }

private:
    const ConfigItems& items_;
};

} // namespace

// Scans in stored order, so when a key was added twice the first row wins and the later one is
// never seen.
bool ConfigItems::Find(std::string_view key, std::string& value) const {
    for (const auto& item : items_) {
        if (item.first == key) {
            value = item.second;
            return true;
        }
    }
    return false;
}

void CheckConfigValues(const ConfigItems& items) {
    // Compares value.size(), so the limit counts bytes, not characters; only the first over-long
    // row is named because the throw ends the scan.
    for (const auto& [key, value] : items.Items())
        if (value.size() > kMaxConfigValue)
            throw plat::Exception("The value of the \"" + key +
                                  "\" setting is too long to be stored (more than 255 bytes)!");
}

ConfigItems ConfigToItems(const TCFGDataModule& c) {
    ConfigItems items;
    AddList(items, "StartURL", c.StartURLs);
    // Choices are stored by name. LoadConfigItems maps any unknown name to the last choice of each
    // chain, so a new kind needs adding on both sides.
    items.Add("TestType", c.TestType == TestTypeKind::Normal ? "Normal"
                          : c.TestType == TestTypeKind::Home ? "Home"
                                                             : "StartPages");
    AddList(items, "SkipURL", c.SkipURLs);
    AddList(items, "IDPWURL", c.IDPWURLs);
    items.Add("MaxConnections", std::to_string(c.MaxConnections));
    items.Add("MaxWaitConnect", std::to_string(c.MaxWaitConnect));
    items.Add("MaxWaitResponse", std::to_string(c.MaxWaitResponse));
    items.Add("MaxTries", std::to_string(c.MaxTries));
    items.Add("SelectAbsolute", BoolText(c.SelectAbsolute));
    items.Add("SelectRelative", BoolText(c.SelectRelative));
    items.Add("SelectIgnoreEmpty", BoolText(c.SelectIgnoreEmpty));
    items.Add("UseProxy", BoolText(c.UseProxy));
    // The proxy rows are written only with the proxy on, and LoadConfigItems reads them only when
    // UseProxy loads as true, so a configuration without a proxy stores none of them.
    if (c.UseProxy) {
        items.Add("ProxyHost", c.ProxyHost);
        items.Add("ProxyPort", c.ProxyPort);
        items.Add("ProxyID", c.ProxyID);
        items.Add("ProxyPW", c.ProxyPW);
        AddList(items, "ProxyNo", c.ProxyNo);
    }
    items.Add("RequestFormat", c.RequestFormat == RequestFormatKind::OwnAgent ? "OrbisTarnel"
                               : c.RequestFormat == RequestFormatKind::IE     ? "IE5"
                                                                              : "Netscape");
    if (c.RequestFormat == RequestFormatKind::OwnAgent) {
        items.Add("EmailHeader", c.EmailHeader);
        items.Add("Anonymous", BoolText(c.Anonymous));
    }
    // The text "none" stands for no limit, so a SpeedLimit that holds exactly "none" loads back as
    // NoSpeedLimit.
    items.Add("SpeedLimit", c.NoSpeedLimit ? "none" : c.SpeedLimit);
    items.Add("Ignorerobots.txt", BoolText(c.IgnoreRobots));
    items.Add("Title", c.Title);
    items.Add("HTMLReports", BoolText(c.HTMLReports));
    items.Add("PrintedReports", BoolText(c.PrintedReports));
    items.Add("ReportsDir", c.ReportsDir);
    items.Add("MultipleReports", BoolText(c.MultipleReports));
    items.Add("SortBy", c.SortBy == SortByKind::Page        ? "Page"
                        : c.SortBy == SortByKind::Reference ? "Reference"
                                                            : "Result");
    items.Add("Groups", c.Groups == GroupsKind::Separate ? "Separate" : "Together");
    items.Add("NoCant", BoolText(c.NoCant));
    items.Add("NoSkippedConfig", BoolText(c.NoSkippedConfig));
    items.Add("NoSkippedRobots", BoolText(c.NoSkippedRobots));
    items.Add("NoBadHTML", BoolText(c.NoBadHTML));
    return items;
}

void LoadConfigItems(const ConfigItems& items, TCFGDataModule& c) {
    // r keeps a reference to items, so items must outlive it; here both live only for this call.
    const Reader r(items);
    c.StartURLs = r.List("StartURL");
    // Fields are assigned as they are read, so an exception part way through leaves the earlier
    // fields loaded and the later ones unchanged.
    const std::string testType = r.Text("TestType");
    c.TestType = testType == "Normal" ? TestTypeKind::Normal
                 : testType == "Home" ? TestTypeKind::Home
                                      : TestTypeKind::StartPages;
    c.SkipURLs = r.List("SkipURL");
    c.IDPWURLs = r.List("IDPWURL");
    c.MaxConnections = r.Int("MaxConnections");
    c.MaxWaitConnect = r.Int("MaxWaitConnect");
    c.MaxWaitResponse = r.Int("MaxWaitResponse");
    c.MaxTries = r.Int("MaxTries");
    c.SelectAbsolute = r.Bool("SelectAbsolute");
    c.SelectRelative = r.Bool("SelectRelative");
    c.SelectIgnoreEmpty = r.Bool("SelectIgnoreEmpty");
    c.UseProxy = r.Bool("UseProxy");
    // UseProxy is loaded first because it decides whether the proxy rows are read; when it is
    // false, the proxy fields keep their previous values.
    if (c.UseProxy) {
        c.ProxyHost = r.Text("ProxyHost");
        c.ProxyPort = r.Text("ProxyPort");
        c.ProxyID = r.Text("ProxyID");
        c.ProxyPW = r.Text("ProxyPW");
        c.ProxyNo = r.List("ProxyNo");
    }
    const std::string format = r.Text("RequestFormat");
    c.RequestFormat = format == "OrbisTarnel" ? RequestFormatKind::OwnAgent
                      : format == "IE5"       ? RequestFormatKind::IE
                                              : RequestFormatKind::Netscape;
    // The format is loaded before this test, so EmailHeader and Anonymous are read, and their rows
    // required, only for the own request format.
    if (c.RequestFormat == RequestFormatKind::OwnAgent) {
        c.EmailHeader = r.Text("EmailHeader");
        c.Anonymous = r.Bool("Anonymous");
    }
    // With no limit, SpeedLimit keeps its previous value rather than being set to "none".
    const std::string speed = r.Text("SpeedLimit");
    c.NoSpeedLimit = speed == "none";
    if (!c.NoSpeedLimit) c.SpeedLimit = speed;
    c.IgnoreRobots = r.Bool("Ignorerobots.txt");
    c.Title = r.Text("Title");
    c.HTMLReports = r.Bool("HTMLReports");
    c.PrintedReports = r.Bool("PrintedReports");
    c.ReportsDir = r.Text("ReportsDir");
    c.MultipleReports = r.Bool("MultipleReports");
    const std::string sortBy = r.Text("SortBy");
    c.SortBy = sortBy == "Page"        ? SortByKind::Page
               : sortBy == "Reference" ? SortByKind::Reference
                                       : SortByKind::Result;
    c.Groups = r.Text("Groups") == "Separate" ? GroupsKind::Separate : GroupsKind::Together;
    c.NoCant = r.Bool("NoCant");
    c.NoSkippedConfig = r.Bool("NoSkippedConfig");
    c.NoSkippedRobots = r.Bool("NoSkippedRobots");
    c.NoBadHTML = r.Bool("NoBadHTML");
}

} // namespace ot
