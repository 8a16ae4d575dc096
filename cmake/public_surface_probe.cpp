// Compiled by CTest with the include path and the compiler launcher of a target that sees the
// database through its public headers only (see ot_public_surface_only): every public header
// compiles there, and an internal header of db/storage, db/sql or db/base, included as
// PROBE_INCLUDE spells it (through the include path, or relative to this file, or by its
// absolute path), stops the compile.
#if defined(PROBE_INCLUDE)
#include PROBE_INCLUDE
#else
#include "db/base/containers.h"
#include "db/base/datatypes.h"
#include "db/base/dialoghook.h"
#include "db/base/streams.h"
#include "db/base/variant.h"
#include "db/sql/dbblobstream.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbdataset.h"
#include "db/sql/dbdefs.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbfileops.h"
#include "db/sql/dbquery.h"
#include "db/sql/dbsession.h"
#include "db/sql/dbsqlowner.h"
#include "db/sql/dbstreaming.h"
#include "db/sql/dbtable.h"
#endif
