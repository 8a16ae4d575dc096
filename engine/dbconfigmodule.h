#pragma once
// Configuration storage of a test database: the run data's settings as the key/value rows
// of the Config table, the State row of Stats, and, for a continued test, the exclusions
// and user IDs that the stopped run had added to the test tables.
//
// Every operation reports a failure as a module error (module "DBConfigModule", the
// operation's name), closes its table and returns false.
#include <string>

#include "db/sql/dbquery.h"
#include "db/sql/dbtable.h"
#include "engine/cfgdata.h"
#include "engine/configitems.h"

namespace ot {

class TDBConfigModule {
public:
    // The module works on the database known under databaseName (the application's
    // database name setting when none is given).
    explicit TDBConfigModule(std::string databaseName = {});

    // Replaces the stored configuration by the rows of config, all or nothing: a value over
    // 255 characters is refused before anything is written, and a failure while writing
    // leaves the previous rows in place.
    bool CreateNewConfig(const TCFGDataModule& config);
    // The same with the rows given (ItemKey, ItemValue) in their order.
    bool CreateNewConfig(const ConfigItems& items);
    // Loads the stored rows into config (a missing row or a number that does not convert
    // ends the load with what was loaded so far).
    bool LoadExistingConfig(TCFGDataModule& config);
    // The stored rows, in key order.
    bool LoadExistingConfig(ConfigItems& items);
    // Writes the State row; "New" also resets Start, Stop and Elapsed.
    bool UpdateState(const std::string& state);
    // The State row's value; empty after a failure.
    std::string CheckExistingState();
    // Appends each Exclude row not equal to an exclusion config already has.
    bool LoadAddedExcludes(TCFGDataModule& config);
    // Appends each user ID recorded on a URLs row whose location config has no entry for.
    bool LoadAddedIDPW(TCFGDataModule& config);

private:
    std::string databaseName_;
    zdb::TZDBTable config_; // Config
    zdb::TZDBTable stats_;  // Stats
    zdb::TZDBTable exclude_;
    zdb::TZDBQuery userIDs_; // the URLs rows that carry a user ID
};

} // namespace ot
