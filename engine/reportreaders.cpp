/*
 * Builds the SQL that looks up one referenced URL by its link, matching it only when its DocType
 * starts with "image".
 */
#include "engine/reportreaders.h"

namespace ot {

std::string PageContentLookupSQL(int64_t refURLLink) {
    return "select Host, IP, Port, Path1, Path2, Path3, Path4, Path5, File, Query, DocSize from URLs where "
           "URLLink = " +
           std::to_string(refURLLink) + " and DocType like \"image%\"";
}

} // namespace ot
