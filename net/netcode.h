#pragma once
// TnetNetCode: UU, Base64, quoted-printable and URL encoding and decoding, string to string
// or file to file, run synchronously when Action is written.
//
// String actions: EncodeToString reads DecodedData and writes EncodedData; DecodeToString
// reads EncodedData and writes DecodedData. File actions: DecodedData and EncodedData hold
// the names of the plain and the encoded file. Decoding writes FileName (taken from
// DecodedData first when that is not empty); encoding writes the file named by EncodedData
// and, when FileName is empty, takes it from DecodedData.
//
// An encoded file name holding a run of "?" names a numbered series: the name is cut at the
// first "?" and the files are the prefix, the file number (1, 2, ...) with as many digits as
// there were "?" and ".UUE", ".B64" or ".Q_P" by format (URL encoding adds no extension).
// Encoded output split by MaxFileSize goes to the next file of the series; decoding a series
// reads its files in turn until the next one is missing. FileCnt is the number of the last
// file of the series used.
//
// Choices where the rules leave room:
// - Decoders read whole lines, however long; a line ends at LF, and a CR right before the
//   LF is dropped with it (for files as for strings). A last line without LF still ends;
//   quoted-printable decoding writes LF only for the lines that had one, so that any data
//   comes back unchanged from its encoding.
// - Base64 decoding: leading blanks and tabs are skipped and trailing bytes outside the
//   alphabet dropped; a byte outside the alphabet inside the line counts as the value 64 in
//   its group: n = v0<<18 + v1<<12 + v2<<6 + v3 gives the bytes (n>>16)&255, (n>>8)&255 and
//   n&255. A last group of 2 or 3 characters gives 1 or 2 bytes; of 1 character nothing.
// - UU decoding with IntelliCode: a data line of count c fits when its length L (without the
//   line end) satisfies 1+4*ceil(c/3) <= L <= 1+4*ceil(c/3)+2; other lines are skipped and a
//   line reading "end" ends the data. Without IntelliCode a short line is read as if
//   padded with zero values. The octal mode of the "begin" line is stored in Mode.
// - A UU decode to a file takes only the last element of the name in the data ("/" and "\"
//   both separate) and refuses an empty name, "." and ".." (16); the file is written in the
//   folder FileName names (when it ends with "/" or "\") or in the working folder.
// - URL decoding: a "%" not followed by two hex digits is kept as it stands.
// - String outputs grow as needed; code 9 is never given for valid input.
// - An output file that is the input file itself is refused (3).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/codecs.h" // the codecs, their result codes and Base64EncodeLine
#include "net/core_frame.h"

namespace net {

enum TnetnetcodeActions : uint8_t {
    netcodeIdle = 0,
    netcodeDecodeToFile = 1,
    netcodeEncodeToFile = 2,
    netcodeDecodeToString = 3,
    netcodeEncodeToString = 4,
};

enum TnetnetcodeFormats : uint8_t { fmtUUEncode = 0, fmtBASE64 = 1, fmtQP = 2, fmtURL = 3 };

// Opens a regular file to read without waiting (a pipe with no writer would block): 0 and its
// descriptor in Fd, or 4 (the component's "can't open") for any other path, Fd then -1.
int OpenForRead(const std::string& path, int& fd);

// Numbers of the core's attributes, actions and events.
namespace netcodeid {
enum Attribute : int {
    attAction = 1,
    attDecodedData = 2,
    attEncodedData = 3,
    attFileCnt = 4,
    attFileName = 5,
    attFormat = 6,
    attIntelliCode = 7,
    attMaxFileSize = 8,
    attMode = 9,
    attOverwrite = 10,
    attProgressStep = 11,
};
enum Action : int { actDecodeToFile = 1, actDecodeToString = 2, actEncodeToFile = 3, actEncodeToString = 4 };
enum Event : int { evtProgress = 1 };
} // namespace netcodeid

// The text of a result code of the encoding core ("" for codes without one).
const char* NetCodeErrorText(int code);

class TnetNetCode : public TnetCore {
public:
    TnetNetCode();

    // Reading always gives netcodeIdle; writing runs the action at once and raises
    // EnetNetCode on failure (the output may then be partly written).
    TnetnetcodeActions Action() const { return TnetnetcodeActions(ReadInt(netcodeid::attAction)); }
    void SetAction(TnetnetcodeActions a) { WriteByte(netcodeid::attAction, a); }

    std::string DecodedData() const { return ReadText(netcodeid::attDecodedData); }
    void SetDecodedData(std::string_view v) { WriteText(netcodeid::attDecodedData, v); }
    std::string EncodedData() const { return ReadText(netcodeid::attEncodedData); }
    void SetEncodedData(std::string_view v) { WriteText(netcodeid::attEncodedData, v); }
    int FileCnt() const { return int(ReadInt(netcodeid::attFileCnt)); }
    // At most 259 characters (a longer name raises 16).
    std::string FileName() const { return ReadText(netcodeid::attFileName); }
    void SetFileName(std::string_view v) { WriteText(netcodeid::attFileName, v); }
    TnetnetcodeFormats Format() const { return TnetnetcodeFormats(ReadInt(netcodeid::attFormat)); }
    void SetFormat(TnetnetcodeFormats f) { WriteByte(netcodeid::attFormat, f); }
    bool IntelliCode() const { return ReadBool(netcodeid::attIntelliCode); }
    void SetIntelliCode(bool v) { WriteBool(netcodeid::attIntelliCode, v); }
    int MaxFileSize() const { return int(ReadInt(netcodeid::attMaxFileSize)); }
    void SetMaxFileSize(int v) { WriteInt(netcodeid::attMaxFileSize, v); }
    // Cut to its first 9 characters.
    std::string Mode() const { return ReadText(netcodeid::attMode); }
    void SetMode(std::string_view v) { WriteText(netcodeid::attMode, v); }
    bool Overwrite() const { return ReadBool(netcodeid::attOverwrite); }
    void SetOverwrite(bool v) { WriteBool(netcodeid::attOverwrite, v); }
    // A word: the value is taken modulo 65536. 0 = no progress events.
    unsigned ProgressStep() const { return unsigned(ReadInt(netcodeid::attProgressStep)); }
    void SetProgressStep(unsigned v) { WriteWord(netcodeid::attProgressStep, v); }

    // Raised as the input is consumed, with each multiple of ProgressStep passed.
    std::function<void(int PercentDone)> OnProgress;

    std::exception_ptr CreateException(int code, const std::string& text) const override;

protected:
    void DispatchEvent(int eventId, std::span<const CoreValue> args) override;
};

} // namespace net
