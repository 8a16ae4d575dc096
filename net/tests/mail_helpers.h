#pragma once
// Test helpers for the MIME and mail tests: a temporary folder, whole-file reads and writes,
// a strict reader of multipart bodies and the decoders of their parts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/netcode.h"
#include "tests/support/tempfolder.h"

namespace net::testing {

using TempDir = ot::testsupport::TempFolder;

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

struct BodyPart {
    std::vector<std::string> headers; // header lines without CR LF
    std::string data;                 // the encoded data, as written
    std::string Header(std::string_view name) const {
        for (const std::string& h : headers)
            if (h.size() > name.size() && h.compare(0, name.size(), name) == 0 && h[name.size()] == ':')
                return h.substr(name.size() + 2);
        return {};
    }
};

// Splits a multipart body into its parts: "--b" CR LF opens the first part, CR LF "--b" CR LF
// every further one, CR LF "--b--" CR LF ends the body (only a preamble may stand before the
// first boundary). Fails the test on any other shape.
inline std::vector<BodyPart> ParseMultipart(std::string_view body, const std::string& boundary) {
    std::vector<BodyPart> parts;
    const std::string first = "--" + boundary + "\r\n";
    const std::string next = "\r\n--" + boundary + "\r\n";
    const std::string last = "\r\n--" + boundary + "--\r\n";
    std::size_t pos = body.find(first);
    if (pos == std::string_view::npos || (pos > 0 && body.substr(pos - 2, 2) != "\r\n")) {
        ADD_FAILURE() << "no opening boundary";
        return parts;
    }
    pos += first.size();
    for (;;) {
        BodyPart p;
        for (;;) {
            std::size_t e = body.find("\r\n", pos);
            if (e == std::string_view::npos) {
                ADD_FAILURE() << "headers without an end";
                return parts;
            }
            std::string line(body.substr(pos, e - pos));
            pos = e + 2;
            if (line.empty()) break;
            p.headers.push_back(line);
        }
        std::size_t n = body.find(next, pos), l = body.find(last, pos);
        if (l == std::string_view::npos) {
            ADD_FAILURE() << "no closing boundary";
            return parts;
        }
        if (n != std::string_view::npos && n < l) {
            p.data = std::string(body.substr(pos, n - pos));
            parts.push_back(p);
            pos = n + next.size();
            continue;
        }
        p.data = std::string(body.substr(pos, l - pos));
        parts.push_back(p);
        EXPECT_EQ(l + last.size(), body.size()) << "bytes after the closing boundary";
        return parts;
    }
}

inline std::string Decode(std::string_view encoded, TnetnetcodeFormats format) {
    TnetNetCode c;
    c.SetFormat(format);
    c.SetEncodedData(encoded);
    c.SetAction(netcodeDecodeToString);
    return c.DecodedData();
}

} // namespace net::testing
