#pragma once
// The classes a component stream of the data-set components is read with: the session,
// database, table and query components and the framework's data source.
//
// Usage: plat::WriteComponents(stream, {&session, &database, &table}); later
// plat::ReadComponents(stream, &module, DataSetComponentClasses()) gives new components
// owned by module, connected and opened as the stream says.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include "platform/dataset/streaming.h"

namespace zdb {

const plat::TComponentClasses& DataSetComponentClasses();

} // namespace zdb
