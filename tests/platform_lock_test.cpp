// Locks through the floor: a try never waits, a wait ends at its deadline, and a lock lasts as
// long as the handle it was taken through.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/files.hpp"
#include "platform/handle.hpp"
#include "platform/lock.hpp"
#include "platform/private_files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using platform::LockKind;
using namespace std::chrono_literals;

namespace {

class PlatformLockTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(home() / "floor");
        auto opened = platform::open_directory(home() / "floor");
        ASSERT_TRUE(opened) << opened.error();
        dir = std::move(*opened);
        ASSERT_TRUE(platform::write_empty_private_file(dir, "lock"));
    }
    // Every handle of its own, as two processes would hold them.
    platform::Handle handle() const {
        auto file = platform::open_regular(dir, "lock");
        EXPECT_TRUE(file) << file.error().text;
        return file ? std::move(*file) : platform::Handle{};
    }

    platform::Handle dir;
};

TEST_F(PlatformLockTest, ATryTakesALockOnlyWhenNoOtherHandleHoldsOneInTheWay) {
    struct Case {
        std::optional<LockKind> held;
        LockKind asked;
        bool taken;
    };
    const Case cases[] = {
        {std::nullopt, LockKind::Shared, true},     {std::nullopt, LockKind::Exclusive, true},
        {LockKind::Shared, LockKind::Shared, true}, {LockKind::Shared, LockKind::Exclusive, false},
        {LockKind::Exclusive, LockKind::Shared, false}, {LockKind::Exclusive, LockKind::Exclusive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << (c.held ? static_cast<int>(*c.held) : -1) << ", asked "
                                        << static_cast<int>(c.asked));
        const platform::Handle holder = handle();
        if (c.held) {
            ASSERT_EQ(platform::try_lock(holder, *c.held), true);
        }
        const platform::Handle asker = handle();
        EXPECT_EQ(platform::try_lock(asker, c.asked), c.taken);
        const auto until = platform::lock_until(asker, c.asked, std::chrono::steady_clock::now() + 30ms, 5ms);
        EXPECT_EQ(until, c.taken) << "a wait that cannot succeed ends at its deadline";
        // Once the holder lets go, the lock is to be had.
        platform::unlock(holder);
        EXPECT_EQ(platform::try_lock(asker, c.asked), true);
    }
}

TEST_F(PlatformLockTest, AWaitEndsOnceTheHolderLetsGo) {
    struct Case {
        const char* name;
        bool close_holder;  // else unlock it
    };
    for (const Case& c : {Case{"unlocked", false}, Case{"its handle closed", true}}) {
        SCOPED_TRACE(c.name);
        platform::Handle holder = handle();
        ASSERT_EQ(platform::try_lock(holder, LockKind::Exclusive), true);
        std::thread letting_go([&] {
            std::this_thread::sleep_for(20ms);
            if (c.close_holder) {
                holder.reset();
            } else {
                platform::unlock(holder);
            }
        });
        const platform::Handle waiter = handle();
        const auto until = platform::lock_until(waiter, LockKind::Exclusive, std::chrono::steady_clock::now() + 10s, 2ms);
        letting_go.join();
        EXPECT_EQ(until, true);
        const platform::Handle other = handle();
        EXPECT_TRUE(platform::lock_waiting(waiter, LockKind::Shared)) << "turned shared, the waiter's own lock";
        EXPECT_EQ(platform::try_lock(other, LockKind::Shared), true);
    }
}

// A wait holds a record lock that others only look at: looking takes nothing, so the holder
// keeps it however often it is looked at, and it goes with the handle it was taken through.
TEST_F(PlatformLockTest, ARecordLockIsSeenFromAnotherHandleWithoutBeingTaken) {
    const auto writable = [this] {
        auto file = platform::open_regular(dir, "lock", platform::Access::ReadWrite);
        EXPECT_TRUE(file) << file.error().text;
        return file ? std::move(*file) : platform::Handle{};
    };
    platform::Handle holder = writable();
    const platform::Handle other = writable();
    const platform::Handle looker = handle();

    EXPECT_EQ(platform::record_lock_held_elsewhere(looker), false);
    EXPECT_EQ(platform::hold_record_lock(holder), true);
    for (int look = 0; look < 2; ++look) EXPECT_EQ(platform::record_lock_held_elsewhere(looker), true) << look;
    EXPECT_EQ(platform::hold_record_lock(other), false) << "looking took nothing from the holder";
    holder.reset();
    EXPECT_EQ(platform::record_lock_held_elsewhere(looker), false);
    EXPECT_EQ(platform::hold_record_lock(other), true);
}

}  // namespace
