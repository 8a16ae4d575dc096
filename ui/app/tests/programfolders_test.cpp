/*
 * Tests program-folder setup. SetUpProgramFolders creates Database, Reports, Templates and WorkDir
 * under the given folder and records them in the globals. It also writes the header and footer
 * templates and copies the report images from the program folder into both Templates and Reports,
 * keeping any files already there. Each failure goes to the current message sink as an error box,
 * and setup carries on with the remaining steps. Further tests cover CopyFileTo's overwrite and
 * error behaviour, recovery from files cut short by a file-size limit in a child process, and
 * ResolveProgramDir.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "engine/globals.h"
#include "ui/app/programfolders.h"
#include "tests/support/otherprocess.h"
#include "ui/app/tests/ui_fixtures.h"

namespace ot::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ot::ui::testing;
namespace fs = std::filesystem;

// Ends every line, the last included, with CRLF, so the templates are compared byte for byte with
// their line ends.
std::string Lines(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* l : lines)
        text += std::string(l) + "\r\n";
    return text;
}

// The exact bytes expected in htmlheader.txt; the <*!*...*!*> tokens stay in the written file as
// they are.
const std::string kHeader = Lines({
    "<html>",
    "<head>",
    "<title><*!*ProgTitle*!*>/<*!*ReportTitle*!*> - <*!*PageSubHead*!*></title></head>",
    "<body background=\"backgrnd.jpg\">",
    "<table width=100%><tr>",
    "<td valign=top width=50%><b><*!*ProgTitle*!*><br><*!*ProgVersion*!*></b></td>",
    "<td valign=top align=right width=50%><a href=\"<*!*TevoSoftwareLink*!*>\"><b>Tevo "
    "Software</b></a></td></tr></table>",
    "<center><table BORDER cellpadding=10>",
    "<tr><td align=center><font size=5><b><*!*ReportTitle*!*></b></font><br>",
    "<font size=4><b><*!*PageSubHead*!*></b></font></td></tr></table></center><p><hr>",
    "<center>",
    "<*!*NavigationLinks*!*>",
    "</center><hr>",
});

const std::string kFooter = Lines({
    "<hr><center>",
    "<*!*NavigationLinks*!*></center><hr>",
    "<p align=right><font size=-1><b>Prepared: </b><*!*LongDate*!*> <*!*PrepTime*!*></font></p>",
    "</body>",
    "</html>",
});

// Each test gets a fresh temporary program folder and a recording sink, installed as current until
// the fixture is destroyed.
class ProgramFoldersTest : public ::testing::Test {
protected:
    TempFolder dir;
    RecordingMessageSink sink;
    ScopedMessageSink scoped{&sink};
};

TEST_F(ProgramFoldersTest, FreshTreeGetsFoldersTemplatesAndImages) {
    // Places every image of kReportImages beside the program, each holding "image " followed by
    // its name, as the checks below expect.
    PlaceReportImages(dir.Path());
    SetUpProgramFolders(dir.Path());

    EXPECT_TRUE(sink.Entries().empty());
    const GlobalSettings g = Globals();
    EXPECT_EQ(g.ProgramDir, dir.Path());
    EXPECT_EQ(g.DatabaseDir, dir / "Database");
    EXPECT_EQ(g.ReportsDir, dir / "Reports");
    EXPECT_EQ(g.TemplatesDir, dir / "Templates");
    EXPECT_EQ(g.WorkDir, dir / "WorkDir");
    for (const char* folder : {"Database", "Reports", "Templates", "WorkDir"})
        EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;

    EXPECT_EQ(ReadFile(dir / "Templates/htmlheader.txt"), kHeader);
    EXPECT_EQ(ReadFile(dir / "Templates/htmlfooter.txt"), kFooter);
    for (const char* image : kReportImages) {
        EXPECT_EQ(ReadFile(dir / "Templates/" + image), std::string("image ") + image);
        EXPECT_EQ(ReadFile(dir / "Reports/" + image), std::string("image ") + image);
    }
}

// Files that already exist are left as the user edited them; only the missing template and images
// are written.
TEST_F(ProgramFoldersTest, ExistingTemplatesAndImagesAreKept) {
    PlaceReportImages(dir.Path());
    fs::create_directory(dir / "Templates");
    fs::create_directory(dir / "Reports");
    WriteFile(dir / "Templates/htmlheader.txt", "my own header");
    WriteFile(dir / "Templates/broke.gif", "edited broke");
    WriteFile(dir / "Reports/folder.gif", "edited folder");

    SetUpProgramFolders(dir.Path());

    EXPECT_TRUE(sink.Entries().empty());
    EXPECT_EQ(ReadFile(dir / "Templates/htmlheader.txt"), "my own header");
    EXPECT_EQ(ReadFile(dir / "Templates/htmlfooter.txt"), kFooter); // the missing one is written
    EXPECT_EQ(ReadFile(dir / "Templates/broke.gif"), "edited broke");
    EXPECT_EQ(ReadFile(dir / "Reports/folder.gif"), "edited folder");
    EXPECT_EQ(ReadFile(dir / "Reports/broke.gif"), "image broke.gif");
    EXPECT_EQ(ReadFile(dir / "Templates/folder.gif"), "image folder.gif");
}

TEST_F(ProgramFoldersTest, MissingImageIsReportedAndStartUpGoesOn) {
    PlaceReportImages(dir.Path());
    // With one source image gone, its copy into each of the two destination folders fails.
    fs::remove(dir / "question.gif");

    SetUpProgramFolders(dir.Path());

    // One box per folder the image could not be copied into; every other image arrives.
    const auto texts = Texts(sink);
    // Two boxes: one for Templates and one for Reports. Each names the missing source path.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_THAT(texts[0], HasSubstr(dir / "question.gif"));
    EXPECT_EQ(sink.Entries()[0].kind, MsgKind::Error);
    EXPECT_FALSE(fs::exists(dir / "Reports/question.gif"));
    EXPECT_TRUE(fs::exists(dir / "Reports/skipped.gif"));
    EXPECT_TRUE(fs::exists(dir / "Templates/folder.gif"));
    // The work folder is still set up after the failed copies.
    EXPECT_EQ(Globals().WorkDir, dir / "WorkDir");
    EXPECT_TRUE(fs::is_directory(dir / "WorkDir"));
}

TEST_F(ProgramFoldersTest, TemplateThatCannotBeWrittenIsReportedAndStartUpGoesOn) {
    PlaceReportImages(dir.Path());
    // A template that points into a folder that does not exist cannot be written.
    fs::create_directory(dir / "Templates");
    // A dangling symlink whose target lies in a folder that does not exist.
    fs::create_symlink(dir / "nowhere/header", dir / "Templates/htmlheader.txt");

    SetUpProgramFolders(dir.Path());

    // Exactly one box, naming the header; the footer, the images and the other folders are still
    // set up.
    EXPECT_THAT(Texts(sink), ElementsAre(HasSubstr("htmlheader.txt")));
    EXPECT_EQ(ReadFile(dir / "Templates/htmlfooter.txt"), kFooter);
    EXPECT_TRUE(fs::exists(dir / "Reports/backgrnd.jpg"));
    EXPECT_TRUE(fs::is_directory(dir / "WorkDir"));
}

// One folder to block: its name, the text of the first expected box, the GlobalSettings member
// that records it, and whether that member still names the folder after the failure rather than
// falling back to the program folder.
struct BlockedFolder {
    const char* name;
    const char* message;
    std::string GlobalSettings::*setting;
    bool keepsOwnPath;
};

// Lets gtest print the case by its folder name in failure output.
void PrintTo(const BlockedFolder& f, std::ostream* os) {
    *os << f.name;
}

class BlockedFolderTest : public ProgramFoldersTest, public ::testing::WithParamInterface<BlockedFolder> {};

TEST_P(BlockedFolderTest, FolderThatCannotBeCreatedIsReported) {
    const BlockedFolder& p = GetParam();
    PlaceReportImages(dir.Path());
    // A regular file where the folder belongs makes its creation fail.
    WriteFile(dir / p.name, "a file where the folder belongs");

    SetUpProgramFolders(dir.Path());

    ASSERT_FALSE(sink.Entries().empty());
    EXPECT_EQ(sink.Entries()[0].text, p.message);
    EXPECT_EQ(sink.Entries()[0].kind, MsgKind::Error);
    // For example, with Database blocked DatabaseDir stays dir/Database, while with Reports
    // blocked ReportsDir becomes the program folder itself.
    EXPECT_EQ(Globals().*p.setting, p.keepsOwnPath ? dir / p.name : dir.Path());
    // The other folders are set up regardless.
    EXPECT_EQ(Globals().WorkDir, std::string(p.name) == "WorkDir" ? dir.Path() : dir / "WorkDir");
    // The templates are written unless the Templates folder itself is the one blocked.
    EXPECT_TRUE(fs::exists(dir / "Templates/htmlheader.txt") || std::string(p.name) == "Templates");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, BlockedFolderTest,
    ::testing::Values(BlockedFolder{"Database", "Unable to create default database directory",
                                    &GlobalSettings::DatabaseDir, true},
                      BlockedFolder{"Reports", "Unable to create default reports directory",
                                    &GlobalSettings::ReportsDir, false},
                      BlockedFolder{"Templates", "Unable to create the Templates directory",
                                    &GlobalSettings::TemplatesDir, false},
                      BlockedFolder{"WorkDir", "Unable to create work directory for temporary files",
                                    &GlobalSettings::WorkDir, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The destination is longer than the source, so the equality check shows that the copy replaces
// the whole file and leaves no stale tail. A missing source throws with its path in the message
// and creates no destination.
TEST_F(ProgramFoldersTest, CopyFileToOverwritesAndNamesAMissingSource) {
    WriteFile(dir / "a", "new contents");
    WriteFile(dir / "b", "old contents that are longer");
    CopyFileTo(dir / "a", dir / "b");
    EXPECT_EQ(ReadFile(dir / "b"), "new contents");
    try {
        CopyFileTo(dir / "missing", dir / "c");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(dir / "missing"));
    }
    EXPECT_FALSE(fs::exists(dir / "c"));
}

// The images as a damaged installation may leave them beside the program.
struct ShippedImage {
    // File name under "from"; for the two cases used, it also selects what is placed there.
    const char* name;
    bool copied;       // a copy of it stands in the folder afterwards
    const char* named; // the file the message names, when it fails
};

void PrintTo(const ShippedImage& image, std::ostream* os) {
    *os << image.name;
}

class ShippedImageTest : public ProgramFoldersTest, public ::testing::WithParamInterface<ShippedImage> {};

// An empty file is copied as an empty file. A directory in the source's place fails with its path
// named, and nothing is left at the destination.
TEST_P(ShippedImageTest, IsCopiedOrNamedAndNeverLeftHalfMade) {
    const ShippedImage& p = GetParam();
    fs::create_directory(dir / "from");
    fs::create_directory(dir / "to");
    // Only these two names get a source; any other name would leave the source missing.
    if (std::string(p.name) == "empty") WriteFile(dir / "from/empty", "");
    if (std::string(p.name) == "folder") fs::create_directory(dir / "from/folder");

    std::string error;
    try {
        CopyFileTo(dir / "from" + "/" + p.name, dir / "to" + "/" + p.name);
    } catch (const std::exception& e) {
        error = e.what();
    }

    if (p.copied) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(ReadFile(dir / "to" + "/" + p.name), "");
    } else {
        EXPECT_THAT(error, HasSubstr(dir / p.named));
        // Nothing stands in the way of the copy at the next start.
        EXPECT_FALSE(fs::exists(dir / "to" + "/" + p.name));
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ShippedImageTest,
                         ::testing::Values(ShippedImage{"empty", true, ""},
                                           ShippedImage{"folder", false, "from/folder"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child process copies and writes under a 100-byte file-size limit, so every 300-byte image is
// cut short. A second, unlimited start in this process must then leave every file whole and raise
// no boxes.
TEST_F(ProgramFoldersTest, FilesCutShortByAFullDiskAreWrittenWholeAtTheNextStart) {
    // The images are larger than the disk has room for; the templates too.
    const std::string image(300, 'i');
    for (const char* name : kReportImages)
        WriteFile(dir / name, image);
    {
        // The limit and the child's own sink apply only in the child; Wait returns the lambda's
        // result, here the number of boxes the child raised.
        testsupport::ChildProcess firstStart([&](testsupport::Channel&) {
            // Without this, the signal's default action would end the child at the first write
            // past the limit.
            signal(SIGXFSZ, SIG_IGN); // a write beyond the limit fails with EFBIG
            // Soft limit of 100 bytes, hard limit unlimited.
            const rlimit limit{100, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
            RecordingMessageSink own;
            ScopedMessageSink ownScope(&own);
            SetUpProgramFolders(dir.Path());
            return int(own.Entries().size());
        });
        // Each file cut short was shown: both templates and each image in both folders.
        ASSERT_EQ(firstStart.Wait(), int(2 + 2 * kReportImages.size()));
    }

    SetUpProgramFolders(dir.Path());

    // No boxes on the second start: the cut-short files are replaced without error.
    EXPECT_THAT(Texts(sink), ElementsAre());
    EXPECT_EQ(ReadFile(dir / "Templates/htmlheader.txt"), kHeader);
    EXPECT_EQ(ReadFile(dir / "Templates/htmlfooter.txt"), kFooter);
    for (const char* name : kReportImages) {
        EXPECT_EQ(ReadFile(dir / "Templates/" + name), image) << name;
        EXPECT_EQ(ReadFile(dir / "Reports/" + name), image) << name;
    }
}

// A path that names the current directory under another spelling (a double slash, a trailing ".")
// resolves to the current-directory string. A path naming any other folder is returned unchanged.
TEST_F(ProgramFoldersTest, ProgramFolderTakesTheCurrentDirectorysSpelling) {
    fs::create_directory(dir / "real");
    const fs::path saved = fs::current_path();
    fs::current_path(dir / "real");
    // Read after the change of directory, so it holds the system's own spelling of the folder.
    const std::string current = fs::current_path().string();
    EXPECT_EQ(ResolveProgramDir(dir.Path() + "//real/."), current);
    EXPECT_EQ(ResolveProgramDir(dir.Path() + "/."), dir.Path() + "/."); // another folder: as given
    // Restores the working directory so later tests are not affected.
    fs::current_path(saved);
}

} // namespace
} // namespace ot::ui
