#pragma once
// A second connection to the file of a database a test already uses, as another copy of the
// program makes it: a name of its own, no prompts, multi-user when asked, each local session
// handed to Configure (a test's hooks and quick locks), connected at once. Its tables open by
// name. Made in a child process (ot::testsupport::ChildProcess) it wants an engine context of
// its own, made before it.
#include <functional>
#include <list>
#include <string>

#include "db/sql/dbdatabase.h"
#include "db/sql/dbtable.h"

namespace zdbtest {

class SecondConnection {
public:
    SecondConnection(const std::string& name, const std::string& file, bool multiUser = false,
                     std::function<void(zdb::TZDBLocalSession&)> configure = {});
    // Beside the test's own db (open multi-user): its file, with its session set-up.
    SecondConnection(const std::string& name, const zdb::TZDBDatabase& beside);
    SecondConnection(const SecondConnection&) = delete;
    SecondConnection& operator=(const SecondConnection&) = delete;

    // Table table of this connection, opened (on index when one is named); it closes before
    // the connection goes.
    zdb::TZDBTable& Table(const std::string& table, const std::string& index = "");

    zdb::TZDBDatabase Database;

private:
    std::list<zdb::TZDBTable> tables_;
};

} // namespace zdbtest
