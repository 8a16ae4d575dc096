#pragma once
// Another copy of the program holding a test database file, for tests: a process of its own
// (a fork of the test) with its own database engine and test database, no window. Its steps
// run there on the file's test database, one each time the test asks; the first connects the
// file before it runs, and End lets the file go before the process ends.
//
//     OtherCopy other(path, {[](DBTestDatabase& db) { return db.UpdateState("Changed"); }});
//     ASSERT_TRUE(other.Step()); // connected and changed there
//     ...
//     EXPECT_TRUE(other.End());
//
// Header only: the test binaries that include it link the test support of tests/support.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/sql/dbengine.h"
#include "engine/dbtestdatabase.h"
#include "tests/support/otherprocess.h"

namespace ot {

class OtherCopy {
public:
    using Action = std::function<bool(DBTestDatabase&)>;

    OtherCopy(std::string path, const std::vector<Action>& steps)
        : path_(std::move(path)), process_(Steps(steps)) {}

    // Runs the next step there: whether it went well (false also when connecting failed).
    bool Step() { return process_.Step(); }
    // Lets the file go there and ends the process: whether both went well.
    bool End() { return process_.Step() && process_.End(); }

private:
    std::vector<std::function<bool()>> Steps(const std::vector<Action>& steps) {
        std::vector<std::function<bool()>> there;
        for (const Action& step : steps)
            there.push_back([this, step] {
                if (!db_) {
                    engine_.emplace();
                    db_.emplace();
                    db_->Connect(path_);
                }
                return step(*db_);
            });
        there.push_back([this] {
            db_.reset();
            engine_.reset();
            return true;
        });
        return there;
    }

    // The process's own copies of these serve it; the test's stay empty.
    std::string path_;
    std::optional<zdb::EngineContext> engine_;
    std::optional<DBTestDatabase> db_;
    testsupport::OtherProcess process_;
};

} // namespace ot
