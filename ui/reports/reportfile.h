#pragma once
// Text files of the report folder: lines end with CR LF; read lines may end with LF or
// CR LF. Failures raise EReportFileError.
#include <fstream>
#include <string>
#include <vector>

namespace ot {

class ReportFile {
public:
    // Creates the file anew, or appends to it.
    ReportFile(const std::string& path, bool create);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Writes a line and CR LF; characters outside ASCII go out as numeric references.
    void WriteLine(const std::string& line);
    void Close();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::ofstream out_;
};

// Every line of a text file, without the UTF-8 byte order mark it may begin with; raises
// when it cannot be read.
std::vector<std::string> ReadTextLines(const std::string& path);

} // namespace ot
