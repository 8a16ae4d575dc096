#include "net/codecs.h"

#include <algorithm>
#include <cstring>

namespace net {

namespace codec {

namespace {

constexpr size_t kDecodePiece = 4096; // decoders take lines in pieces of at most this size

const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexUpper[] = "0123456789ABCDEF";

int B64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Base64 of one block: 4 characters per 3 bytes, a last group of 2 bytes as 3 characters
// and "=", of 1 byte as 2 characters and "==".
void AppendBase64(std::string& dst, const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        const char q[4] = {kB64Alphabet[v >> 18], kB64Alphabet[(v >> 12) & 63], kB64Alphabet[(v >> 6) & 63],
                           kB64Alphabet[v & 63]};
        dst.append(q, 4);
    }
    if (n - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        const char q[4] = {kB64Alphabet[v >> 18], kB64Alphabet[(v >> 12) & 63], '=', '='};
        dst.append(q, 4);
    } else if (n - i == 2) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        const char q[4] = {kB64Alphabet[v >> 18], kB64Alphabet[(v >> 12) & 63], kB64Alphabet[(v >> 6) & 63],
                           '='};
        dst.append(q, 4);
    }
}

void AppendEscape(std::string& dst, char lead, unsigned char c) {
    const char e[3] = {lead, kHexUpper[c >> 4], kHexUpper[c & 15]};
    dst.append(e, 3);
}

int Result(const Input& in, const Output& out) {
    return in.Error() ? in.Error() : out.Error();
}

bool PartFull(const Output& out, const Options& o) {
    return o.maxFileSize != 0 && int64_t(out.PartSize()) > o.maxFileSize - 76;
}

} // namespace

int EncodeBase64(Input& in, Output& out, const Options& o) {
    unsigned char slice[54];
    bool split = false;
    while (size_t n = in.Read(reinterpret_cast<char*>(slice), sizeof slice)) {
        if (split && out.NextPart()) break;
        AppendBase64(out.Buffer(), slice, n);
        out.Appended((n + 2) / 3 * 4);
        out.Put("\r\n");
        split = PartFull(out, o);
        out.Checkpoint();
        if (Result(in, out)) break;
    }
    return Result(in, out);
}

namespace {

std::string UUPartLine(bool end, int64_t part, int64_t parts) {
    std::string p = std::to_string(part) + "d of " + std::to_string(parts) + "d";
    return end ? "-------- End of part " + p + " --------\r\n"
               : "------------ Part " + p + " ------------\r\n";
}

char UUChar(unsigned v) {
    return v == 0 ? '`' : char(v + 32);
}

} // namespace

int EncodeUU(Input& in, Output& out, const Options& o, uint64_t inputSize) {
    int64_t parts = 0, limit = 0, part = 1;
    if (o.maxFileSize != 0) {
        int64_t estimate = int64_t(inputSize) * 63 / 45 + int64_t(o.fileName.size()) + 157;
        // A part size at or below the fixed overhead would divide by zero or go negative:
        // every line then closes a part.
        parts = (estimate - 135) / std::max<int64_t>(o.maxFileSize - 244, 1) + 1;
        limit = o.maxFileSize - 235;
        out.Put(UUPartLine(false, part, parts));
    }
    out.Put("begin " + o.mode + " " + o.fileName + "\r\n");
    unsigned char data[45 + 2];
    while (size_t n = in.Read(reinterpret_cast<char*>(data), 45)) {
        data[n] = data[n + 1] = 0;
        out.Put(UUChar(unsigned(n)));
        for (size_t i = 0; i < n; i += 3) {
            uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
            const char q[4] = {UUChar(v >> 18), UUChar((v >> 12) & 63), UUChar((v >> 6) & 63),
                               UUChar(v & 63)};
            out.Put(std::string_view(q, 4));
        }
        out.Put("\r\n");
        if (parts && int64_t(out.PartSize()) > limit) {
            out.Put(UUPartLine(true, part, parts));
            if (out.NextPart()) break;
            ++part;
            out.Put(UUPartLine(false, part, parts));
        }
        out.Checkpoint();
        if (Result(in, out)) return Result(in, out);
    }
    if (Result(in, out)) return Result(in, out);
    out.Put("`\r\nend\r\n");
    if (parts) out.Put(UUPartLine(true, part, parts));
    out.Put(' ');
    return Result(in, out);
}

namespace {

bool QPLiteral(unsigned char c) {
    return c >= '!' && c <= '~' && c != '=';
}

} // namespace

int EncodeQP(Input& in, Output& out, const Options& o) {
    int col = 0;
    bool split = false;
    for (;;) {
        std::string_view piece = in.ReadPiece(270);
        if (piece.empty()) break;
        if (split && out.NextPart()) break;
        for (size_t i = 0; i < piece.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(piece[i]);
            if (col >= 75) {
                out.Put("=\r\n");
                col = 0;
            }
            if (c == '\n') {
                out.Put("\r\n");
                col = 0;
            } else if (c == ' ' || c == '\t') {
                int next = i + 1 < piece.size() ? static_cast<unsigned char>(piece[i + 1]) : in.Peek();
                if (next == '\n' || next < 0) {
                    if (col > 73) { // the escape ends the line, which may not pass 76
                        out.Put("=\r\n");
                        col = 0;
                    }
                    AppendEscape(out.Buffer(), '=', c);
                    out.Appended(3);
                } else {
                    out.Put(char(c));
                    ++col;
                }
            } else if (!QPLiteral(c)) {
                if (col > 72) {
                    out.Put("=\r\n");
                    col = 0;
                }
                AppendEscape(out.Buffer(), '=', c);
                out.Appended(3);
                col += 3;
            } else {
                out.Put(char(c));
                ++col;
            }
        }
        split = PartFull(out, o);
        out.Checkpoint();
        if (Result(in, out)) break;
    }
    return Result(in, out);
}

namespace {

bool URLLiteral(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= '@' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' ||
           c == '-' || c == '.' || c == '/' || c == '_';
}

} // namespace

int EncodeURL(Input& in, Output& out) {
    char block[270];
    while (size_t n = in.Read(block, sizeof block)) {
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(block[i]);
            if (c == ' ')
                out.Put('+');
            else if (URLLiteral(c))
                out.Put(char(c));
            else {
                AppendEscape(out.Buffer(), '%', c);
                out.Appended(3);
            }
        }
        out.Checkpoint();
        if (Result(in, out)) break;
    }
    return Result(in, out);
}

namespace {

// Feeds a line decoder: onData(piece) with parts of a line (line end removed), then
// onLineEnd(hadLF) (returns false to stop reading). A line ends at LF, with a CR right before
// it dropped, or at the end of the input when it is not empty.
template <class Data, class LineEnd>
void ForEachLine(Input& in, Output& out, Data&& onData, LineEnd&& onLineEnd) {
    bool open = false, cr = false;
    for (;;) {
        std::string_view p = in.ReadPiece(kDecodePiece);
        if (p.empty()) break;
        bool lf = p.back() == '\n';
        if (lf) p.remove_suffix(1);
        if (cr && !(lf && p.empty())) onData(std::string_view("\r", 1));
        cr = !p.empty() && p.back() == '\r';
        if (cr) p.remove_suffix(1);
        if (lf) cr = false;
        if (!p.empty()) onData(p);
        open = open || !p.empty() || cr;
        if (lf) {
            open = false;
            if (!onLineEnd(true)) return;
        }
        out.Checkpoint();
        if (Result(in, out)) return;
    }
    if (Result(in, out)) return;
    if (cr) onData(std::string_view("\r", 1));
    if (open || cr) onLineEnd(false);
}

} // namespace

int DecodeBase64(Input& in, Output& out) {
    bool lineStart = true;
    size_t invalid = 0; // bytes outside the alphabet not yet known to be inside the line
    uint32_t group[4];
    int count = 0;
    auto push = [&](uint32_t v) {
        group[count++] = v;
        if (count == 4) {
            uint32_t n = (group[0] << 18) + (group[1] << 12) + (group[2] << 6) + group[3];
            const char b[3] = {char((n >> 16) & 255), char((n >> 8) & 255), char(n & 255)};
            out.Put(std::string_view(b, 3));
            count = 0;
        }
    };
    ForEachLine(
        in, out,
        [&](std::string_view p) {
            for (char ch : p) {
                if (lineStart && (ch == ' ' || ch == '\t')) continue;
                lineStart = false;
                int v = B64Value(static_cast<unsigned char>(ch));
                if (v < 0) {
                    ++invalid;
                    continue;
                }
                for (; invalid > 0; --invalid)
                    push(64);
                push(uint32_t(v));
            }
        },
        [&](bool) {
            if (count >= 2) {
                uint32_t n = (group[0] << 18) + (group[1] << 12) + (count == 3 ? group[2] << 6 : 0);
                out.Put(char((n >> 16) & 255));
                if (count == 3) out.Put(char((n >> 8) & 255));
            }
            count = 0;
            invalid = 0;
            lineStart = true;
            return true;
        });
    return Result(in, out);
}

// Quoted-printable ("=XX", soft break "=" at the line end, LF after every other line) and
// URL decoding ("%XX", "+" for a blank, lines joined) share one escape machine.
int DecodeEscaped(Input& in, Output& out, bool qp) {
    const char lead = qp ? '=' : '%';
    int state = 0; // 0 plain, 1 after the lead byte, 2 after the lead and one hex digit
    char first = 0;
    auto plain = [&](char ch) {
        if (ch == lead)
            state = 1;
        else if (!qp && ch == '+')
            out.Put(' ');
        else
            out.Put(ch);
    };
    ForEachLine(
        in, out,
        [&](std::string_view p) {
            for (char ch : p) {
                if (state == 0) {
                    plain(ch);
                } else if (state == 1) {
                    if (HexValue(static_cast<unsigned char>(ch)) >= 0) {
                        first = ch;
                        state = 2;
                    } else {
                        out.Put(lead);
                        state = 0;
                        if (qp)
                            out.Put(ch); // "=" and the byte after it stand as they are
                        else
                            plain(ch);
                    }
                } else {
                    state = 0;
                    int lo = HexValue(static_cast<unsigned char>(ch));
                    if (lo >= 0) {
                        out.Put(char(HexValue(static_cast<unsigned char>(first)) << 4 | lo));
                    } else {
                        out.Put(lead);
                        out.Put(first);
                        plain(ch);
                    }
                }
            }
        },
        [&](bool hadLF) {
            bool soft = qp && state == 1;
            if (state == 1 && !qp) out.Put(lead);
            if (state == 2) {
                out.Put(lead);
                out.Put(first);
            }
            state = 0;
            if (qp && !soft && hadLF) out.Put('\n');
            return true;
        });
    return Result(in, out);
}

namespace {

std::string TrimRightBlanks(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return std::string(s.substr(0, e));
}

} // namespace

// onBegin(mode, name) is called with the "begin" line; a non-zero result ends decoding.
int DecodeUU(Input& in, Output& out, const Options& o,
             const std::function<int(std::string_view mode, std::string_view name)>& onBegin) {
    constexpr size_t kKeep = 1024; // bytes of a line kept; longer lines are only measured
    enum { Begin, Data, End, Done } stage = Begin;
    int code = 0;
    std::string line;
    size_t length = 0;
    auto dataLine = [&] {
        if (length == 0) return; // no count character
        unsigned count = (static_cast<unsigned char>(line[0]) - 32u) & 63u;
        if (count == 0) {
            stage = End;
            return;
        }
        if (o.intelliCode) {
            size_t need = 1 + 4 * ((count + 2) / 3);
            if (length < need || length > need + 2) {
                if (TrimRightBlanks(line) == "end") stage = Done;
                return;
            }
        }
        auto value = [&](size_t i) -> unsigned {
            return i < line.size() ? (static_cast<unsigned char>(line[i]) - 32u) & 63u : 0u;
        };
        for (unsigned done = 0, i = 1; done < count; i += 4) {
            uint32_t n = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
            const char b[3] = {char(n >> 16), char((n >> 8) & 255), char(n & 255)};
            unsigned k = std::min(3u, count - done);
            out.Put(std::string_view(b, k));
            done += k;
        }
    };
    ForEachLine(
        in, out,
        [&](std::string_view p) {
            if (line.size() < kKeep) line.append(p.substr(0, kKeep - line.size()));
            length += p.size();
        },
        [&](bool) {
            if (stage == Begin) {
                if (line.compare(0, 6, "begin ") == 0) {
                    std::string rest = TrimRightBlanks(std::string_view(line).substr(6));
                    size_t m = 0;
                    while (m < rest.size() && rest[m] >= '0' && rest[m] <= '7')
                        ++m;
                    size_t s = rest.find_first_not_of(" \t", m);
                    std::string_view name = s == std::string::npos ? "" : std::string_view(rest).substr(s);
                    code = onBegin(std::string_view(rest).substr(0, m), name);
                    stage = code ? Done : Data;
                }
            } else if (stage == Data) {
                dataLine();
            } else if (stage == End) {
                std::string t = TrimRightBlanks(line);
                if (t == "end")
                    stage = Done;
                else if (!t.empty())
                    code = ncNoEnd, stage = Done;
            }
            line.clear();
            length = 0;
            return stage != Done;
        });
    if (code) return code;
    if (int r = Result(in, out)) return r;
    switch (stage) {
    case Begin:
        return ncNoBegin;
    case Data:
        return ncShortUU;
    case End:
        return ncNoEnd;
    default:
        return 0;
    }
}

} // namespace codec

std::string Base64EncodeLine(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    codec::AppendBase64(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return out;
}

} // namespace net
