#include "common/inotify.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/handle.hpp"
#include "support/temp_home.hpp"

namespace {

class InotifyTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(home());
    }
};

// More events than one read can hold, names up to the longest an entry may have: each is seen
// once, whole, and the walk ends when the queue is empty instead of blocking.
TEST_F(InotifyTest, WalkReadsEveryQueuedEventWithItsWholeName) {
    const platform::Handle events{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    ASSERT_TRUE(events.valid());
    const int wd = ::inotify_add_watch(events.get(), home().c_str(), IN_CLOSE_WRITE | IN_ONLYDIR);
    ASSERT_GE(wd, 0);
    std::set<std::string> written;
    for (int i = 0; i < 60; ++i) {
        const std::string name = std::to_string(i) + "-" + std::string(i % 2 == 0 ? 250 : 3, 'x');
        testing_support::write_file(home() / name, "");
        written.insert(name);
    }

    std::multiset<std::string> seen;
    common::for_each_event(events.get(), [&](const common::InotifyEvent& event) {
        EXPECT_EQ(event.wd, wd);
        EXPECT_TRUE(event.mask & IN_CLOSE_WRITE) << event.name;
        seen.insert(std::string(event.name));
    });
    EXPECT_EQ(seen, std::multiset<std::string>(written.begin(), written.end()));

    bool more = false;
    common::for_each_event(events.get(), [&](const common::InotifyEvent&) { more = true; });
    EXPECT_FALSE(more);
}

// The owner hands errors back as errno values and its watches report through its descriptor.
TEST_F(InotifyTest, OwnerWatchesAPathAndSaysWhyItCannot) {
    auto events = common::Inotify::create();
    ASSERT_TRUE(events) << events.error();
    const auto missing = events->watch((home() / "missing").c_str(), IN_CREATE);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    const auto wd = events->watch(home().c_str(), IN_CLOSE_WRITE | IN_ONLYDIR);
    ASSERT_TRUE(wd) << wd.error();
    testing_support::write_file(home() / "written", "");
    std::set<std::string> seen;
    common::for_each_event(events->fd(), [&](const common::InotifyEvent& event) {
        EXPECT_EQ(event.wd, *wd);
        seen.insert(std::string(event.name));
    });
    EXPECT_EQ(seen, std::set<std::string>{"written"});
}

// An event on the watched directory itself carries no name.
TEST_F(InotifyTest, EventOnTheWatchedDirectoryHasAnEmptyName) {
    const std::filesystem::path dir = home() / "watched";
    std::filesystem::create_directory(dir);
    const platform::Handle events{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    ASSERT_GE(::inotify_add_watch(events.get(), dir.c_str(), IN_DELETE_SELF), 0);
    std::filesystem::remove(dir);

    bool deleted = false;
    common::for_each_event(events.get(), [&](const common::InotifyEvent& event) {
        if (event.mask & IN_DELETE_SELF) {
            deleted = true;
            EXPECT_TRUE(event.name.empty());
        }
    });
    EXPECT_TRUE(deleted);
}

}  // namespace
