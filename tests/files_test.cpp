/*
 * Checks how the platform file helpers treat plain files, directories, links and missing names,
 * using real entries under the fixture's home(). The removal test runs a table of cases, each
 * building one entry and then checking the result, the entry itself and the link targets. The
 * other two tests contrast still_at, which does not accept a link as the held file, with
 * entry_exists, which looks through links.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/handle.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using platform::RemoveResult;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class FilesTest : public testing_support::TempHome {};

TEST_F(FilesTest, RemoveFileTakesFilesAndLinksButNeverDirectoriesOrLinkTargets) {
    const fs::path dir = home() / "files";
    const fs::path target = dir / "target";
    const fs::path target_dir = dir / "target-dir";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        RemoveResult expected;
        bool still_there;
    };
    const Case cases[] = {
        {"file", [](const fs::path& p) { write_file(p, "x"); }, RemoveResult::Removed, false},
        {"missing", [](const fs::path&) {}, RemoveResult::Absent, false},
        {"empty directory", [](const fs::path& p) { fs::create_directories(p); },
         RemoveResult::Failed, true},
        {"link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); },
         RemoveResult::Removed, false},
        {"link to a directory",
         [&](const fs::path& p) { fs::create_directory_symlink(target_dir, p); },
         RemoveResult::Removed, false},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); },
         RemoveResult::Removed, false},
    };
    for (const Case& c : cases) {
        // Both targets are put back before every case, so damage done by one case cannot fail the
        // next.
        write_file(target, "kept");
        fs::create_directories(target_dir);
        // The case name is also the entry's file name, so names must stay distinct or one case
        // would meet another's leftovers.
        const fs::path path = dir / c.name;
        c.make(path);
        EXPECT_EQ(platform::remove_file(path), c.expected) << c.name;
        std::error_code ec;
        // symlink_status looks at the link itself; a plain exists would follow it and report a
        // dangling link left behind as gone.
        EXPECT_EQ(fs::exists(fs::symlink_status(path, ec)), c.still_there) << c.name;
        EXPECT_EQ(read_file(target), "kept") << c.name;
        EXPECT_TRUE(fs::is_directory(target_dir)) << c.name;
    }
}

// A name still shows the file held open until something else takes its place; a link to that
// very file is not the file.
TEST_F(FilesTest, StillAtTellsWhetherANameStillShowsTheHeldFile) {
    const fs::path dir = home() / "files";
    write_file(dir / "held", "");
    write_file(dir / "other", "");
    fs::create_symlink(dir / "held", dir / "link");
    const platform::Handle held{::open((dir / "held").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(held.valid());
    const struct {
        const char* name;
        bool same;
    } cases[] = {{"held", true}, {"other", false}, {"link", false}, {"missing", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::still_at(held, dir / c.name), c.same) << c.name;
    }
    // The rename puts the other file under the name "held", while the open descriptor still refers
    // to the original, so the same name that matched above no longer does.
    fs::rename(dir / "other", dir / "held");
    EXPECT_FALSE(platform::still_at(held, dir / "held")) << "replaced by a rename";
}

TEST_F(FilesTest, EntryExistsFollowsLinks) {
    const fs::path dir = home() / "files";
    write_file(dir / "file", "");
    fs::create_symlink(dir / "file", dir / "link");
    // The link itself is present but its target never existed, so following it finds nothing.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(platform::entry_exists(dir / "file"));
    EXPECT_TRUE(platform::entry_exists(dir / "link"));
    EXPECT_FALSE(platform::entry_exists(dir / "dangling"));
    EXPECT_FALSE(platform::entry_exists(dir / "missing"));
}

}  // namespace
