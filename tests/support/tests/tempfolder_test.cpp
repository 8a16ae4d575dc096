#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/tempfolder.h"

using namespace ot::testsupport;

namespace {

// A folder of its own, named with the prefix, that holds files and subfolders and goes with
// everything in it.
TEST(TempFolderTest, IsPrivateAndGoesWithWhatItHolds) {
    std::string path;
    {
        TempFolder folder("prefix-");
        TempFolder other("prefix-");
        path = folder.Path();
        EXPECT_NE(path, other.Path());
        EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("prefix-", 0), 0u) << path;
        EXPECT_EQ(folder / "a", folder.File("a"));
        EXPECT_EQ(folder.File("a"), path + "/a");
        std::ofstream(folder.File("b.txt")) << "b";
        const std::string sub = folder.Subfolder("c/d");
        std::ofstream(sub + "/e.txt") << "e";
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{"b.txt", "c"}));
        EXPECT_TRUE(std::filesystem::exists(path + "/c/d/e.txt"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// As TMPDIR it stands for the temporary folder while it lives; TMPDIR is as it was after it.
TEST(TempFolderTest, StandsForTheTemporaryFolderWhileItLives) {
    const char* before = std::getenv("TMPDIR");
    const std::string was = before ? before : "";
    for (bool set : {true, false}) {
        SCOPED_TRACE(set ? "TMPDIR set" : "TMPDIR not set");
        if (set)
            setenv("TMPDIR", "/tmp", 1);
        else
            unsetenv("TMPDIR");
        {
            TempFolderAsTmpDir folder;
            EXPECT_EQ(std::getenv("TMPDIR"), folder.Path());
            EXPECT_EQ(plat::TempFolder(), folder.Path() + "/");
        }
        EXPECT_EQ(std::getenv("TMPDIR") != nullptr, set);
    }
    if (before)
        setenv("TMPDIR", was.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
