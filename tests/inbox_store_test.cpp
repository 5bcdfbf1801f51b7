/*
 * Checks how messages are written into an inbox directory: the names they are given, the bytes and
 * modes a store leaves, its refusal to go through links, the sweep of abandoned temporaries and
 * the grouping of directory flushes. The store and sweep cases prepare a perch under the fixture's
 * temporary home, make the call and compare the directory's entries with those expected, so a
 * stray temporary shows up too. The flush case steers several threads with a gate and a count of
 * waiting callers, and the order of its steps decides which callers share a flush.
 */
#include "inbox/inbox_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "platform/handle.hpp"
#include "support/child_process.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::write_file;

namespace {

TEST(InboxNames, HaveFixedWidthsSoThatNamesSortByArrival) {
    struct Case {
        std::string name;
        std::string expected;
    };
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // Each field keeps its width even when its number outgrows it: the counter 10,000,000,001 has
    // eleven digits and its name ends in the lowest ten, 0000000001. Without that, one long name
    // would upset the sort.
    const Case cases[] = {
        {inbox::connection_message_name(1, 42, 7), "00000000000000000001-0000000042-0000000007"},
        {inbox::connection_message_name(1797392681038221906ULL, 4294967295U, 10'000'000'001ULL),
         "01797392681038221906-4294967295-0000000001"},
        {inbox::spool_message_name(1797392680000000001ULL, 1), "01797392680000000001-spool-00000000000000000001"},
        {inbox::spool_message_name(0, most), "00000000000000000000-spool-09223372036854775807"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.name, c.expected);

    // Names sort by the nanosecond at which messages entered the inbox, whichever way they came.
    EXPECT_LT(inbox::connection_message_name(1797392680000000001ULL, 99, 5),
              inbox::spool_message_name(1797392680000000002ULL, 1));
    // The spool name has the earlier time here. Were the times equal, the letter s would sort
    // after a digit, so this pair passes only through the leading 20 digits.
    EXPECT_LT(inbox::spool_message_name(1797392680000000001ULL, 9),
              inbox::connection_message_name(1797392680000000002ULL, 1, 0));
}

class InboxStoreTest : public testing_support::TempHome {
protected:
    std::set<std::string> entries(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
        return names;
    }
    // lstat looks at the entry itself, so a link put in a file's place would not pass with its
    // target's mode.
    unsigned mode(const fs::path& path) const {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }
};

TEST_F(InboxStoreTest, StoresTheExactBytesOwnerOnly) {
    const fs::path perch = make_perch("p");
    const std::string framed("__REPLY_TO__:a\nbinary \xFF\0 text\n", 30);
    // With the mask cleared, a mode that is too wide stays visible; a usual mask such as 022 could
    // hide it. The mask belongs to the whole process, so it is put back before an assertion can
    // leave the test.
    const mode_t old_umask = ::umask(0);
    auto stored = inbox::store_message(perch, "n1", framed);
    ::umask(old_umask);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(read_file(perch / "inbox" / "n1.msg"), framed);
    EXPECT_EQ(mode(perch / "inbox"), 0700u);
    EXPECT_EQ(mode(perch / "inbox" / "n1.msg"), 0600u);
    EXPECT_EQ(entries(perch / "inbox"), std::set<std::string>{"n1.msg"});
}

TEST_F(InboxStoreTest, StoringAgainReplacesTheFileAndALeftoverTemporary) {
    const fs::path perch = make_perch("p");
    ASSERT_TRUE(inbox::store_message(perch, "n1", "first\n"));
    // A store of n1 works under this same dotted name, so the second store has to cope with the
    // file being there already.
    write_file(perch / "inbox" / ".n1.tmp", "left by a writer that died");
    ASSERT_TRUE(inbox::store_message(perch, "n1", "again\n"));
    EXPECT_EQ(read_file(perch / "inbox" / "n1.msg"), "again\n");
    EXPECT_EQ(entries(perch / "inbox"), std::set<std::string>{"n1.msg"});
}

TEST_F(InboxStoreTest, NeverWritesThroughALink) {
    const fs::path outside = home().parent_path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "target", "keep");

    const fs::path linked_inbox = make_perch("linked-inbox");
    fs::create_directory_symlink(outside, linked_inbox / "inbox");
    EXPECT_FALSE(inbox::store_message(linked_inbox, "n", "x\n"));

    fs::create_directories(mirlery());
    fs::create_directory_symlink(linked_inbox, mirlery() / "linked-perch");
    EXPECT_FALSE(inbox::store_message(mirlery() / "linked-perch", "n", "x\n"));

    // A link planted at the temporary name is replaced, not written through.
    const fs::path perch = make_perch("p");
    fs::create_directories(perch / "inbox");
    fs::create_symlink(outside / "target", perch / "inbox" / ".n.tmp");
    EXPECT_TRUE(inbox::store_message(perch, "n", "x\n"));
    EXPECT_EQ(read_file(perch / "inbox" / "n.msg"), "x\n");

    EXPECT_EQ(entries(outside), std::set<std::string>{"target"});
    EXPECT_EQ(read_file(outside / "target"), "keep");
}

std::vector<std::string> sorted_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

TEST_F(InboxStoreTest, OnlyTemporariesOfGoneWritersAreRemoved) {
    const fs::path perch = make_perch("p");
    const fs::path inbox = perch / "inbox";
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    const auto plant = [&](const std::string& name, bool aged) {
        write_file(inbox / name, "x");
        if (aged) fs::last_write_time(inbox / name, old);
    };
    // Only .dead.tmp is to go. Of the rest, .young.tmp is recent, .locked.tmp is held by a lock,
    // plain.tmp has no leading dot, 1.msg is a message, .tmp has no name between dot and ending,
    // .link.tmp is a link and .dir.tmp a directory.
    plant(".dead.tmp", true);
    plant(".young.tmp", false);
    plant(".locked.tmp", true);
    plant("plain.tmp", true);
    plant("1.msg", true);
    plant(".tmp", true);
    fs::create_symlink(inbox / "1.msg", inbox / ".link.tmp");
    fs::create_directory(inbox / ".dir.tmp");
    // flock locks belong to the open file, so this one conflicts with a lock tried through another
    // open even within one process. The descriptor has to stay open until the sweep is over.
    const int locked = ::open((inbox / ".locked.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(::flock(locked, LOCK_EX), 0);

    auto removed = inbox::remove_abandoned_temporaries(perch);
    ::close(locked);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(sorted_entries(inbox), (std::vector<std::string>{".dir.tmp", ".link.tmp", ".locked.tmp", ".tmp",
                                                               ".young.tmp", "1.msg", "plain.tmp"}));
    EXPECT_EQ(inbox::remove_abandoned_temporaries(make_perch("no-inbox")), 0u);
}

ino_t inode_of(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return status.st_ino;
}

TEST_F(InboxStoreTest, AFlushCoversOnlyWhoAskedBeforeItBeganAndItsFailureFailsThemAll) {
    fs::create_directories(home() / "one");
    fs::create_directories(home() / "two");
    const platform::Handle one{::open((home() / "one").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const platform::Handle one_again{::open((home() / "one").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const platform::Handle two{::open((home() / "two").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(one.valid() && one_again.valid() && two.valid());

    // The first flush holds until the gate opens; later flushes of "one" fail while fail_one is set.
    std::mutex mutex;
    std::condition_variable opened;
    bool gate_open = false;
    std::atomic<bool> fail_one{false};
    std::atomic<int> calls{0};
    // The callable stands in for the real flush, and its result is what the callers get. The time
    // limit lets the first call end when an assertion leaves the test early, because the futures'
    // destructors wait for their threads.
    inbox::GroupFlush flushes([&](const platform::Handle& dir) {
        if (++calls == 1) {
            std::unique_lock lock(mutex);
            return opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate_open; });
        }
        return !(fail_one && inode_of(dir.get()) == inode_of(one.get()));
    });

    auto first = std::async(std::launch::async, [&] { return flushes.flush(one); });
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    // Asked while the first flush is under way: none of them may count on it.
    auto same = std::async(std::launch::async, [&] { return flushes.flush(one); });
    auto same_dir_other_fd = std::async(std::launch::async, [&] { return flushes.flush(one_again); });
    auto other_dir = std::async(std::launch::async, [&] { return flushes.flush(two); });
    // All three must be queued before the gate opens. A second asker for "one" arriving late could
    // miss the shared flush and need another, making four calls.
    ASSERT_TRUE(eventually([&] { return flushes.waiting() == 3; }));
    // Set before the gate opens, because the group's flushes may start as soon as the first one
    // returns.
    fail_one = true;
    {
        const std::lock_guard lock(mutex);
        gate_open = true;
    }
    opened.notify_all();

    EXPECT_TRUE(first.get());
    EXPECT_FALSE(same.get());
    EXPECT_FALSE(same_dir_other_fd.get());
    EXPECT_TRUE(other_dir.get());
    EXPECT_EQ(calls, 3) << "the first flush, then one for each directory of the group";

    // A failure is not remembered: the next request runs a fourth flush and gets that one's
    // result.
    fail_one = false;
    EXPECT_TRUE(flushes.flush(one));
    EXPECT_EQ(calls, 4);
}

}  // namespace
