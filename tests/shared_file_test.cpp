#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_file.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using common::FileBytes;
using testing_support::read_file;
using testing_support::write_file;

class SharedFileTest : public testing_support::TempHome {
protected:
    fs::path file(const char* name) const { return home() / "client" / name; }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(home() / "client"), fs::directory_iterator()));
    }
};

// Appends a line to what is there; the first merge also plays another program that rewrites
// the file between the read and the replace. That version is merged into, not replaced.
TEST_F(SharedFileTest, MergesAgainWhenAFileChangedAfterItWasRead) {
    write_file(file("a"), "one\n");
    write_file(file("b"), "bee\n");
    int merges = 0;
    auto edited = common::edit_shared_files(
        {{.path = file("a"), .lock = {}}, {.path = file("b"), .lock = {}}},
        [&](const std::vector<FileBytes>& now) -> std::expected<std::vector<FileBytes>, std::string> {
            if (merges++ == 0) write_file(file("a"), "one\ntwo\n");
            return std::vector<FileBytes>{*now[0] + "mine\n", *now[1] + "mine\n"};
        });
    ASSERT_TRUE(edited.has_value()) << edited.error();
    EXPECT_EQ(merges, 2);
    EXPECT_EQ(read_file(file("a")), "one\ntwo\nmine\n");
    EXPECT_EQ(read_file(file("b")), "bee\nmine\n");
    EXPECT_EQ(entries(), 2U);  // no temporary left
}

// A file that never holds still: after a bounded number of merges the edit gives up, and no
// file of it was replaced.
TEST_F(SharedFileTest, GivesUpOnAFileThatKeepsChangingAndChangesNothing) {
    write_file(file("a"), "0");
    write_file(file("b"), "bee");
    int merges = 0;
    auto edited = common::edit_shared_files(
        {{.path = file("b"), .lock = {}}, {.path = file("a"), .lock = {}}},
        [&](const std::vector<FileBytes>& now) -> std::expected<std::vector<FileBytes>, std::string> {
            write_file(file("a"), std::to_string(++merges));
            return std::vector<FileBytes>{*now[0] + "!", *now[1] + "!"};
        },
        {.attempts = 3});
    ASSERT_FALSE(edited.has_value());
    EXPECT_NE(edited.error().find("kept changing"), std::string::npos) << edited.error();
    EXPECT_EQ(merges, 3);
    EXPECT_EQ(read_file(file("a")), "3");
    EXPECT_EQ(read_file(file("b")), "bee");
    EXPECT_EQ(entries(), 2U);
}

// The lock of the file's other writers: a held one is waited for, a stale one (a writer that
// died) taken over; either way it is gone afterwards.
TEST_F(SharedFileTest, TakesTheOtherWritersLock) {
    const auto edit = [&](std::chrono::milliseconds wait) {
        return common::edit_shared_files(
            {{.path = file("a"), .lock = file("a.lock")}},
            [](const std::vector<FileBytes>& now) -> std::expected<std::vector<FileBytes>, std::string> {
                return std::vector<FileBytes>{now[0].value_or("") + "x"};
            },
            {.lock_wait = wait});
    };
    fs::create_directories(file("a.lock"));
    std::jthread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::remove(file("a.lock"));
    });
    auto waited = edit(std::chrono::milliseconds(10000));
    holder.join();
    ASSERT_TRUE(waited.has_value()) << waited.error();
    EXPECT_EQ(read_file(file("a")), "x");

    fs::create_directories(file("a.lock"));
    const timeval old[2] = {{.tv_sec = ::time(nullptr) - 60, .tv_usec = 0}, {.tv_sec = ::time(nullptr) - 60, .tv_usec = 0}};
    ASSERT_EQ(::utimes(file("a.lock").c_str(), old), 0);
    ASSERT_TRUE(edit(std::chrono::milliseconds(100)).has_value());
    EXPECT_EQ(read_file(file("a")), "xx");
    EXPECT_FALSE(fs::exists(file("a.lock")));

    // A fresh lock nobody frees: the edit gives up in time and writes nothing.
    fs::create_directories(file("a.lock"));
    auto refused = edit(std::chrono::milliseconds(100));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("another program holds"), std::string::npos) << refused.error();
    EXPECT_EQ(read_file(file("a")), "xx");
    EXPECT_TRUE(fs::exists(file("a.lock")));
}

}  // namespace
