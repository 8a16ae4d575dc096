// Date formats: a format string, then a text read through it and a date written with it. The
// input is "format NUL text".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include "db/base/dateformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    const std::string_view format = all.substr(0, cut);
    const std::string_view text = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    try {
        const zdb::TDateFormater f(format);
        f.GetMaxLength();
        f.GetResultDataType();
        f.DateTimeToStr(46000.5);
        f.DateTimeToStr(-693593.0);
        f.DateTimeToStr(2958465.99999);
        f.StrToDateTime(text);
    } catch (const std::exception&) {
    }
    return 0;
}
