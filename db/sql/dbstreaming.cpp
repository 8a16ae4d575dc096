/*
 * Builds, on first use, the class registry that a component stream is read with: each streamed
 * class name maps to a factory that makes that component with the owner the reader passes.
 */
#include "db/sql/dbstreaming.h"

#include <memory>

#include "db/sql/dbdatabase.h"
#include "db/sql/dbquery.h"
#include "db/sql/dbsession.h"
#include "db/sql/dbtable.h"
#include "platform/dataset/datasource.h"

namespace zdb {

const plat::TComponentClasses& DataSetComponentClasses() {
    // As a function-local static, the registry is built once, thread-safely, and the same object
    // is returned on every call.
    static const plat::TComponentClasses classes = [] {
        plat::TComponentClasses c;
        c.Register("TZDBSession",
                   [](plat::TComponent* owner) { return std::make_unique<TZDBSession>(owner); });
        c.Register("TZDBDatabase",
                   [](plat::TComponent* owner) { return std::make_unique<TZDBDatabase>(nullptr, owner); });
        c.Register("TZDBTable", [](plat::TComponent* owner) { return std::make_unique<TZDBTable>(owner); });
        c.Register("TZDBQuery", [](plat::TComponent* owner) { return std::make_unique<TZDBQuery>(owner); });
        c.Register("TDataSource",
                   [](plat::TComponent* owner) { return std::make_unique<plat::TDataSource>(owner); });
        return c;
    }();
    return classes;
}

} // namespace zdb
