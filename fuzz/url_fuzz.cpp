// URL texts: splitting, classifying and the host, port and e-mail checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/urlparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ot::TobURLParse parser;
    for (bool wildcards : {false, true}) {
        ot::ParsedURL parts;
        parser.CheckScheme(text, parts, wildcards);
    }
    std::string host, port;
    parser.SplitHostPort(text, host, port);
    parser.CheckHostName(host);
    parser.CheckEmailAddress(text);
    return 0;
}
