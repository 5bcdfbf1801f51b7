// A durable replace through the floor: a reader finds the old content or the new, never half
// of it, and a flush that fails is reported as the step it failed at. Whether the new content
// is at the name then depends on that step alone: before the rename nothing changed, after it
// the content is there but may not outlive a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "platform/private_files.hpp"
#include "support/temp_home.hpp"
#ifdef _WIN32
#include "support/win32/floor_support.hpp"
#else
#include "support/flush_counter.hpp"
#endif

namespace fs = std::filesystem;
#ifndef _WIN32
using testing_support::FailingFlushes;
#endif
using testing_support::read_file;
using testing_support::write_file;

namespace {

class PlatformDurableTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(root());
        auto opened = platform::open_directory(root());
        ASSERT_TRUE(opened) << opened.error();
        dir = std::move(*opened);
    }
    // The held directory is let go first: Windows removes no directory still open.
    void TearDown() override {
        dir.reset();
        TempHome::TearDown();
    }
    fs::path root() const { return home() / "floor"; }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root())) found.push_back(entry.path().filename().string());
        std::ranges::sort(found);
        return found;
    }

    platform::Handle dir;
};

TEST_F(PlatformDurableTest, AFailedFlushTellsWhetherTheNewContentIsInPlace) {
    struct Case {
        const char* name;
        const char* failing;  // the name whose flushes fail; nullptr: none
        platform::Flush flush;
        std::optional<std::string> error;  // the commit's error; nullopt: it succeeded
        std::string at_name;
    };
    const Case cases[] = {
        {"every flush succeeds", nullptr, platform::Flush::ToDisk, std::nullopt, "new"},
        {"the file's flush fails", ".f.tmp", platform::Flush::ToDisk,
         "cannot flush .f.tmp: Input/output error", "old"},
        {"the directory's flush fails", "floor", platform::Flush::ToDisk,
         "cannot flush the directory of f: Input/output error", "new"},
        {"no flush is asked", ".f.tmp", platform::Flush::No, std::nullopt, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root() / "f", "old");
#ifdef _WIN32
        // Nothing stands between a Windows program and its flushes: only the rows without a
        // failing flush run here.
        if (c.error) continue;
#else
        std::unique_ptr<FailingFlushes> failing;
        if (c.failing != nullptr) {
            failing = std::make_unique<FailingFlushes>(
                [name = std::string(c.failing)](const fs::path& p) { return p.filename() == name; });
        }
#endif
        const auto written = platform::write_durably(dir, ".f.tmp", "f", "new", c.flush);
#ifndef _WIN32
        failing.reset();
#endif
        EXPECT_EQ(written ? std::nullopt : std::optional<std::string>(written.error()), c.error);
        EXPECT_EQ(read_file(root() / "f"), c.at_name);
        EXPECT_EQ(names(), std::vector<std::string>{"f"}) << "no temporary is left behind";
        if (c.at_name == "new") {
#ifdef _WIN32
            EXPECT_EQ(testing_support::owner_only_fault(root() / "f"), "");
#else
            EXPECT_EQ(fs::status(root() / "f").permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
#endif
        }
    }
}

TEST_F(PlatformDurableTest, ATemporaryIsReplacedOnlyWhenItsWriterIsGone) {
    struct Case {
        const char* name;
        bool writer_alive;
        bool created;
    };
    for (const Case& c : {Case{"a dead writer's leftover", false, true}, Case{"a live writer's", true, false}}) {
        SCOPED_TRACE(c.name);
        std::optional<platform::DurableFile> first;
        if (c.writer_alive) {
            auto made = platform::DurableFile::create(dir, ".t.tmp");
            ASSERT_TRUE(made) << made.error();
            first.emplace(std::move(*made));
        } else {
            write_file(root() / ".t.tmp", "left over");
        }
        auto second = platform::DurableFile::create(dir, ".t.tmp");
        EXPECT_EQ(second.has_value(), c.created);
        if (second) {
            ASSERT_TRUE(second->append("second's"));
            ASSERT_TRUE(second->commit("t"));
            EXPECT_EQ(read_file(root() / "t"), "second's");
        }
        first.reset();
        second = std::unexpected(std::string());
        std::error_code ec;
        fs::remove(root() / "t", ec);
        EXPECT_EQ(names(), std::vector<std::string>{}) << "a dropped writer removes its temporary";
    }
}

#ifdef _WIN32
// Replacing a file another program made keeps who may use it: the replacement takes the
// replaced file's access list, whatever it grants, where Linux gives it the owner and mode.
TEST_F(PlatformDurableTest, AReplacedFileKeepsItsAccessList) {
    struct Case {
        const char* name;
        const char* list;  // SDDL of the replaced file's list; %U: the current user
    };
    const Case cases[] = {
        {"protected, the user and everyone reading", "D:P(A;;FA;;;%U)(A;;FR;;;WD)"},
        {"inherited from the directory, one entry of its own", "D:(A;;FR;;;WD)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root() / "settings", "old");
        ASSERT_EQ(testing_support::set_access_list(root() / "settings", c.list), "");
        const std::string before = testing_support::access_list_of(root() / "settings");
        auto file = platform::DurableFile::create(dir, ".settings.tmp");
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->append("new"));
        ASSERT_TRUE(file->take_owner_and_mode(0, 0, 0644));
        const auto committed = file->commit("settings");
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_EQ(read_file(root() / "settings"), "new");
        EXPECT_EQ(testing_support::access_list_of(root() / "settings"), before);
        fs::remove(root() / "settings");
    }
}
#endif

}  // namespace
