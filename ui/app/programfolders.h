#pragma once
// The program's working tree beside the executable: the Database, Reports, Templates and
// WorkDir folders, the default report templates and the report images.
#include <array>
#include <string>

namespace ot::ui {

// The seven images every report folder needs; they stand beside the executable.
inline constexpr std::array<const char*, 7> kReportImages = {
    "backgrnd.jpg", "broke.gif", "skipped.gif", "htmlpage.gif", "images.gif", "question.gif", "folder.gif"};

inline constexpr const char* kHeaderTemplate = "htmlheader.txt";
inline constexpr const char* kFooterTemplate = "htmlfooter.txt";

// The default text of each template, lines ended by CR LF.
std::string DefaultHeaderTemplate();
std::string DefaultFooterTemplate();

// Copies a whole file; an existing destination is overwritten. Raises plat::Exception
// naming the source when it cannot be read, or the destination when it cannot be written;
// a destination not written whole is removed.
void CopyFileTo(const std::string& source, const std::string& dest);

// Writes each template that is missing in templatesDir; existing ones are kept as they
// are. A template that cannot be written is reported in an error box, and removed when it
// was cut short; the other is still tried. Returns the number of failed writes.
int WriteDefaultTemplates(const std::string& templatesDir);

// Copies each report image missing in toDir from fromDir. Every image is tried; a copy
// that fails is reported in an error box and the others go on. Returns the number of
// failed copies.
int CopyMissingReportImages(const std::string& fromDir, const std::string& toDir);

// The folder of the running executable, without a trailing '/'.
std::string ExecutableFolder();

// The program folder for an executable folder: the current directory's spelling when
// both name the same folder.
std::string ResolveProgramDir(const std::string& exeDir);

// Sets the program folder and every folder derived from it in the global settings,
// creates the folders that are missing, writes the missing templates and copies the
// missing images into Templates and Reports. A folder that can be neither found nor
// created is reported with its numbered message and its setting stays the program
// folder (the database folder keeps its own path). A template or image that cannot be
// written is reported in an error box and the remaining steps still run, so the work
// folder is always set.
void SetUpProgramFolders(const std::string& programDir);

} // namespace ot::ui
