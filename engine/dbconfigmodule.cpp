/*
 * Implements TDBConfigModule. Each public operation runs its body through RunModuleOperation,
 * which reports a failure and closes the table or query passed to it. The Config table is written
 * from ConfigItems in one transaction after a length check, and it is read back into ConfigItems
 * before conversion to run data. Stats holds the State row. The exclude table and a query on URLs
 * supply recorded exclusions and user IDs, which are merged through AddRecordedExclusions and
 * AddRecordedCredential. Each operation opens its own table and closes it on success.
 */
#include "engine/dbconfigmodule.h"

#include "engine/configitems.h"
#include "engine/dbaccess.h"
#include "engine/globals.h"
#include "engine/teststore.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

const char* const kModule = "DBConfigModule";

} // namespace

// An empty name falls back to the global database name read at construction; later changes to that
// setting are not followed.
TDBConfigModule::TDBConfigModule(std::string databaseName)
    : databaseName_(databaseName.empty() ? Globals().DatabaseName : std::move(databaseName)) {}

bool TDBConfigModule::CreateNewConfig(const TCFGDataModule& config) {
    return CreateNewConfig(ConfigToItems(config));
}

bool TDBConfigModule::CreateNewConfig(const ConfigItems& items) {
    return RunModuleOperation(kModule, "CreateNewConfig", &config_, [&] {
        // Runs before the table is opened, so an over-long value throws with nothing written.
        CheckConfigValues(items);
        OpenTable(config_, databaseName_, "Config", "Primary");
        ReplaceItems(config_, items.Items());
        config_.Close();
        return true;
    });
}

bool TDBConfigModule::LoadExistingConfig(ConfigItems& items) {
    return RunModuleOperation(kModule, "LoadExistingConfig", &config_, [&] {
        OpenTable(config_, databaseName_, "Config", "Primary");
        // Cleared first so the result holds only this table's rows, in Primary index order.
        items = ConfigItems();
        for (config_.First(); !config_.Eof(); config_.Next())
            items.Add(config_.FieldByName("ItemKey").AsString(), config_.FieldByName("ItemValue").AsString());
        config_.Close();
        return true;
    });
}

bool TDBConfigModule::LoadExistingConfig(TCFGDataModule& config) {
    ConfigItems items;
    if (!LoadExistingConfig(items)) return false;
    // Conversion runs as a second operation with no table to close, since the rows are already
    // read; its failures are reported under the same function name.
    return RunModuleOperation(kModule, "LoadExistingConfig", nullptr, [&] {
        LoadConfigItems(items, config);
        return true;
    });
}

bool TDBConfigModule::UpdateState(const std::string& state) {
    return RunModuleOperation(kModule, "UpdateState", &stats_, [&] {
        OpenTable(stats_, databaseName_, "Stats", "Primary");
        PutItem(stats_, "State", state);
        // Starting a new test also clears Start and Stop and sets Elapsed to "0:0:0".
        if (state == "New") {
            PutItem(stats_, "Start", "");
            PutItem(stats_, "Stop", "");
            PutItem(stats_, "Elapsed", "0:0:0");
        }
        stats_.Close();
        return true;
    });
}

std::string TDBConfigModule::CheckExistingState() {
    std::string state;
    // The returned flag is not used; the caller judges the outcome from the state it gets.
    RunModuleOperation(kModule, "CheckExistingState", &stats_, [&] {
        // Closed first so that OpenTable sets the database and table names, instead of only
        // switching the index of a table left open.
        stats_.Close();
        OpenTable(stats_, databaseName_, "Stats", "Primary");
        if (!FindItem(stats_, "State", state))
            throw plat::Exception(
                "Problem with database format\r\nStats table is missing the \"State\" record!");
        // A row without a value (written by another tool) would make the caller give up
        // without a word.
        if (state.empty())
            throw plat::Exception(
                "Problem with database format\r\nThe \"State\" record of the Stats table holds no value!");
        stats_.Close();
        return true;
    });
    return state;
}

bool TDBConfigModule::LoadAddedExcludes(TCFGDataModule& config) {
    return RunModuleOperation(kModule, "LoadAddedExcludes", &exclude_, [&] {
        // An empty index name reads the rows in the table's natural order.
        OpenTable(exclude_, databaseName_, "exclude", "");
        std::vector<Exclusion> recorded;
        for (exclude_.First(); !exclude_.Eof(); exclude_.Next()) {
            Exclusion e;
            e.Service = exclude_.FieldByName("Service").AsString();
            e.Host = MemoryHost(exclude_.FieldByName("Host").AsString());
            e.IP = exclude_.FieldByName("IP").AsString();
            e.Port = exclude_.FieldByName("Port").AsString();
            // The path is stored across five columns and joined back in column order.
            for (const char* p : {"Path1", "Path2", "Path3", "Path4", "Path5"})
                e.Path += exclude_.FieldByName(p).AsString();
            e.WildCards = exclude_.FieldByName("WildCards").AsBoolean();
            e.FromRobot = exclude_.FieldByName("FromRobot").AsBoolean();
            recorded.push_back(std::move(e));
        }
        // Closed before merging, since the merge needs only the collected rows.
        exclude_.Close();
        AddRecordedExclusions(config, recorded);
        return true;
    });
}

bool TDBConfigModule::LoadAddedIDPW(TCFGDataModule& config) {
    return RunModuleOperation(kModule, "LoadAddedIDPW", &userIDs_, [&] {
        // The SQL joins the five path columns into one Path and keeps only rows that carry a user
        // ID.
        OpenQuery(userIDs_, databaseName_,
                  "select Service, Host, IP, Port, Path1 + Path2 + Path3 + Path4 + Path5 as Path, UserID, PW "
                  "from URLs where UserID <> \"\"");
        for (userIDs_.First(); !userIDs_.Eof(); userIDs_.Next()) {
            CredentialEntry c;
            c.Service = userIDs_.FieldByName("Service").AsString();
            c.Host = MemoryHost(userIDs_.FieldByName("Host").AsString());
            c.IP = userIDs_.FieldByName("IP").AsString();
            c.Port = userIDs_.FieldByName("Port").AsString();
            c.Path = userIDs_.FieldByName("Path").AsString();
            c.UserID = userIDs_.FieldByName("UserID").AsString();
            c.PW = userIDs_.FieldByName("PW").AsString();
            // AddRecordedCredential skips any row whose location the run data already has.
            AddRecordedCredential(config, std::move(c));
        }
        userIDs_.Close();
        return true;
    });
}

} // namespace ot
