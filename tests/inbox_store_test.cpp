#include "agent/inbox_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

TEST(InboxNames, HaveFixedWidthsSoThatNamesSortByArrival) {
    struct Case {
        std::string name;
        std::string expected;
    };
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {agent::connection_message_name(1, 42, 7), "00000000000000000001-0000000042-0000000007"},
        {agent::connection_message_name(1797392681038221906ULL, 4294967295U, 10'000'000'001ULL),
         "01797392681038221906-4294967295-0000000001"},
        {agent::spool_message_name(1797392680, 1), "01797392680000000000-spool-00000000000000000001"},
        {agent::spool_message_name(-5, 3), "00000000000000000000-spool-00000000000000000003"},
        {agent::spool_message_name(most, most), "18446744073709551615-spool-09223372036854775807"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.name, c.expected);

    // A row queued in a second sorts before a record received later in that second, and rows
    // of one second sort by row id.
    EXPECT_LT(agent::spool_message_name(1797392680, 9), agent::connection_message_name(1797392680000000001ULL, 1, 0));
    EXPECT_LT(agent::spool_message_name(1797392680, 9), agent::spool_message_name(1797392680, 10));
}

class InboxStoreTest : public testing_support::TempHome {
protected:
    std::set<std::string> entries(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
        return names;
    }
    unsigned mode(const fs::path& path) const {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }
};

TEST_F(InboxStoreTest, StoresTheExactBytesOwnerOnly) {
    const fs::path perch = make_perch("p");
    const std::string framed("__REPLY_TO__:a\nbinary \xFF\0 text\n", 30);
    const mode_t old_umask = ::umask(0);
    auto stored = agent::store_message(perch, "n1", framed);
    ::umask(old_umask);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(read_file(perch / "inbox" / "n1.msg"), framed);
    EXPECT_EQ(mode(perch / "inbox"), 0700u);
    EXPECT_EQ(mode(perch / "inbox" / "n1.msg"), 0600u);
    EXPECT_EQ(entries(perch / "inbox"), std::set<std::string>{"n1.msg"});
}

TEST_F(InboxStoreTest, StoringAgainReplacesTheFileAndALeftoverTemporary) {
    const fs::path perch = make_perch("p");
    ASSERT_TRUE(agent::store_message(perch, "n1", "first\n"));
    write_file(perch / "inbox" / ".n1.tmp", "left by a writer that died");
    ASSERT_TRUE(agent::store_message(perch, "n1", "again\n"));
    EXPECT_EQ(read_file(perch / "inbox" / "n1.msg"), "again\n");
    EXPECT_EQ(entries(perch / "inbox"), std::set<std::string>{"n1.msg"});
}

TEST_F(InboxStoreTest, NeverWritesThroughALink) {
    const fs::path outside = home().parent_path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "target", "keep");

    const fs::path linked_inbox = make_perch("linked-inbox");
    fs::create_directory_symlink(outside, linked_inbox / "inbox");
    EXPECT_FALSE(agent::store_message(linked_inbox, "n", "x\n"));

    fs::create_directories(mirlery());
    fs::create_directory_symlink(linked_inbox, mirlery() / "linked-perch");
    EXPECT_FALSE(agent::store_message(mirlery() / "linked-perch", "n", "x\n"));

    // A link planted at the temporary name is replaced, not written through.
    const fs::path perch = make_perch("p");
    fs::create_directories(perch / "inbox");
    fs::create_symlink(outside / "target", perch / "inbox" / ".n.tmp");
    EXPECT_TRUE(agent::store_message(perch, "n", "x\n"));
    EXPECT_EQ(read_file(perch / "inbox" / "n.msg"), "x\n");

    EXPECT_EQ(entries(outside), std::set<std::string>{"target"});
    EXPECT_EQ(read_file(outside / "target"), "keep");
}

}  // namespace
