// The encoding component's decoders, to strings: UU (with and without IntelliCode), Base64,
// quoted-printable and URL encoding. The first byte picks the format.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "net/netcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto format = net::TnetnetcodeFormats(data[0] % 4);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (bool intelliCode : {true, false}) {
        net::TnetNetCode nc;
        nc.SetFormat(format);
        nc.SetIntelliCode(intelliCode);
        nc.SetEncodedData(text);
        try {
            nc.SetAction(net::netcodeDecodeToString);
        } catch (const std::exception&) {
            // refused input is reported by the component's error
        }
        if (format != net::fmtUUEncode) break;
    }
    return 0;
}
