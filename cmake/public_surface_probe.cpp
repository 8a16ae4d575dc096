// Compiled by CTest with the include path of a target that sees the database through its
// public headers only (see ot_public_surface_only): every public header compiles there, and
// an internal header of db/storage, db/sql or db/base stops the compile.
#if defined(PROBE_INTERNAL_STORAGE_HEADER)
#include "db/storage/pages.h"
#elif defined(PROBE_INTERNAL_SQL_HEADER)
#include "db/sql/localcursor.h"
#elif defined(PROBE_INTERNAL_BASE_HEADER)
#include "db/base/lexer.h"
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
