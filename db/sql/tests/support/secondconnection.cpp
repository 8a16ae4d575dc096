#include "db/sql/tests/support/secondconnection.h"

namespace zdbtest {

SecondConnection::SecondConnection(const std::string& name, const std::string& file, bool multiUser,
                                   std::function<void(zdb::TZDBLocalSession&)> configure) {
    Database.SetDatabaseName(name);
    Database.SetDatabaseFileName(file);
    Database.MultiUser = multiUser;
    Database.SilentMode = true;
    Database.ConfigureSession = std::move(configure);
    Database.Connect();
}

SecondConnection::SecondConnection(const std::string& name, const zdb::TZDBDatabase& beside)
    : SecondConnection(name, beside.DatabaseFileName(), true, beside.ConfigureSession) {}

zdb::TZDBTable& SecondConnection::Table(const std::string& table, const std::string& index) {
    zdb::TZDBTable& t = tables_.emplace_back();
    t.SetDatabaseName(Database.DatabaseName());
    t.SetTableName(table);
    if (!index.empty()) t.SetIndexName(index);
    t.Open();
    return t;
}

} // namespace zdbtest
