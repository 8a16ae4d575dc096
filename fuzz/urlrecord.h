// A home-site URL record for a fuzz target's page or reply, split as the robot splits it.
#pragma once

#include <string>

#include "engine/cfgdata.h"
#include "engine/urlparse.h"

namespace fuzzsupport {

inline ot::URLRecord HomeRecordFor(const std::string& url) {
    ot::ParsedURL parts;
    ot::TobURLParse().CheckScheme(url, parts);
    ot::URLRecord r;
    r.Part1 = url;
    ot::CopyParsedURL(parts, r);
    r.HomeSite = true;
    return r;
}

} // namespace fuzzsupport
