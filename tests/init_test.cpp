/*
 * Runs mirl::init_home against a temporary home and checks what it creates, what it leaves alone,
 * and the exact error it returns when it cannot go on. The call takes no path: the home comes from
 * the environment, so a test sets or clears VESK_HOME before calling. The modes of the results are
 * read back through mode_of.
 */
#include "mirl/init.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/mirlery.hpp"
#include "mirl/doctor.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

class InitTest : public testing_support::TempHome {};

mode_t mode_of(const fs::path& path) {
    // lstat reports on a symlink itself, not its target. The mask drops the file type bits, so a
    // directory's 040700 compares as 0700, while setuid, setgid and sticky bits would still show.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST_F(InitTest, CreatesTheHomeItsParentsAndTheLayoutOwnerOnlyWhateverTheUmask) {
    // 0000 lets through modes that are too wide, and 0777 strips every bit mkdir asks for. The
    // folder names are in decimal: 0022 gives "umask-18".
    for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0777}}) {
        const fs::path home = this->home() / ("umask-" + std::to_string(mask)) / "vesk";
        ::setenv("VESK_HOME", home.c_str(), 1);
        // The umask belongs to the whole process. It is put back before the first ASSERT, whose
        // early return would otherwise leave it set for later tests.
        const mode_t previous = ::umask(mask);
        auto made = mirl::init_home();
        ::umask(previous);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, home);
        for (const fs::path& dir : {home.parent_path(), home, home / "mirlery", home / "psyches",
                                    home / "psyches/tracked", home / "pulses", home / "status",
                                    home / "logs_latest"})
            EXPECT_EQ(mode_of(dir), 0700u) << dir << " with umask " << mask;
        const mirl::CheckResult layout = mirl::check_layout();
        EXPECT_EQ(layout.status, mirl::CheckStatus::Pass) << layout.detail;
    }
}

TEST_F(InitTest, IsIdempotentAndKeepsWhatExists) {
    fs::create_directories(home() / "mirlery");
    // 0755 differs from the 0700 of new directories, so a reset of the mode would show.
    fs::permissions(home() / "mirlery", fs::perms(0755));
    fs::create_directories(home().parent_path() / "elsewhere");
    fs::create_directory_symlink(home().parent_path() / "elsewhere", home() / "pulses");
    testing_support::write_file(home() / "mirlery" / "bob" / "ready", "");

    for (int run = 0; run < 2; ++run) {
        auto made = mirl::init_home();
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, home());
    }
    EXPECT_EQ(mode_of(home() / "mirlery"), 0755u);
    EXPECT_TRUE(fs::is_symlink(home() / "pulses"));
    EXPECT_TRUE(fs::exists(home() / "mirlery" / "bob" / "ready"));
    EXPECT_EQ(mode_of(home() / "logs_latest"), 0700u);
}

TEST_F(InitTest, RefusesWhatItCannotMakeADirectory) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // below the home
        std::string error;               // with HOME standing for the home's path
    };
    const Case cases[] = {
        {"file at a layout name", {"pulses"}, "HOME/pulses exists and is not a directory"},
        {"file at a nested parent", {"psyches"}, "HOME/psyches exists and is not a directory"},
        {"file at the home", {""}, "HOME exists and is not a directory"},
    };
    for (const Case& c : cases) {
        // The case before left a plain file in the way, so each case starts from nothing.
        fs::remove_all(home());
        for (const std::string& file : c.files)
            testing_support::write_file(file.empty() ? home() : home() / file, "x");
        auto made = mirl::init_home();
        ASSERT_FALSE(made) << c.name;
        std::string expected = c.error;
        // Every expected error starts with the four letters HOME, which give way to the real path.
        expected.replace(0, 4, home().string());
        EXPECT_EQ(made.error(), expected) << c.name;
    }
    ::unsetenv("VESK_HOME");
    auto unnamed = mirl::init_home();
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), common::kNoHome);
}

}  // namespace
