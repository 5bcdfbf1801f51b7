// The floor's small pieces every system has: the one bounded wait, the wake that ends it, the
// calendar over the wall clock, and the count of commits written to a database's log.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/sqlite_vfs.hpp"
#include "platform/wait.hpp"
#include "platform/wake.hpp"

namespace {

using namespace std::chrono;
using platform::Wake;

steady_clock::time_point in(milliseconds wait) { return steady_clock::now() + wait; }

// A wake is seen by every wait once it is woken, and never before; a handle holding nothing is
// passed over; a wait past its deadline finds nothing.
TEST(PlatformWaitTest, AWakeEndsEveryWaitOnceWokenAndNoneBefore) {
    auto first = Wake::create();
    auto second = Wake::create();
    ASSERT_TRUE(first && second);
    const platform::Handle none;

    auto ready = platform::wait_ready({&first->handle(), &none, &second->handle()}, in(20ms));
    ASSERT_TRUE(ready) << ready.error().text;
    EXPECT_TRUE(ready->none());

    std::thread waker([&second] {
        std::this_thread::sleep_for(10ms);
        second->wake();
    });
    ready = platform::wait_ready({&first->handle(), &none, &second->handle()}, in(10s));
    waker.join();
    ASSERT_TRUE(ready) << ready.error().text;
    EXPECT_EQ(ready->to_string().substr(platform::kMostWaited - 3), "100");
    for (int again = 0; again < 2; ++again) {
        second->wake();
        ready = platform::wait_ready({&second->handle()}, in(0ms));
        ASSERT_TRUE(ready);
        EXPECT_TRUE((*ready)[0]) << "a wake stays woken";
    }
    ready = platform::wait_ready({&none}, in(5ms));
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->none());
}

// The calendar: a date in UTC is the time it names, a day past a month's end carries into the
// next, and a time's local date and time of day name that time again where the user is.
TEST(PlatformWaitTest, TheCalendarAgreesWithTheClock) {
    struct Case {
        int year, month, day, hour, minute, second;
        sys_seconds want;
    };
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, sys_seconds{}},
        {2024, 2, 29, 23, 59, 59, sys_days{2024y / February / 29} + 23h + 59min + 59s},
        {2026, 12, 32, 0, 0, 0, sys_days{2027y / January / 1}},  // carried into the next year
        {2100, 3, 1, 12, 0, 0, sys_days{2100y / March / 1} + 12h},
    };
    for (const Case& c : cases) {
        std::tm parts{};
        parts.tm_year = c.year - 1900;
        parts.tm_mon = c.month - 1;
        parts.tm_mday = c.day;
        parts.tm_hour = c.hour;
        parts.tm_min = c.minute;
        parts.tm_sec = c.second;
        EXPECT_EQ(platform::time_of_utc(parts), system_clock::to_time_t(c.want)) << c.year << "-" << c.month;

        const std::time_t time = system_clock::to_time_t(c.want);
        std::tm local = platform::local_calendar_of(time);
        EXPECT_NE(local.tm_year, 0) << "a date was told";
        EXPECT_EQ(std::mktime(&local), time) << "the local date names the time again";
    }
    const auto now = platform::wall_now();
    EXPECT_LT(std::chrono::abs(now - system_clock::now()), 1min);
}

// A commit through the floor's layer is counted once its commit frame is written to the log,
// and nothing else is: a read, a transaction rolled back.
TEST(PlatformWaitTest, CommitFramesWrittenCountsEachCommitOnce) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("mirl-vfs-" + std::to_string(steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "db.sqlite").string();
    {
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                           platform::log_flushing_vfs());
        const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
        ASSERT_EQ(opened, SQLITE_OK) << sqlite3_errmsg(raw);
        const auto run = [&db](const char* sql) { return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr); };
        ASSERT_EQ(run("PRAGMA journal_mode=WAL; CREATE TABLE t (x)"), SQLITE_OK);
        struct Step {
            const char* sql;
            std::uint64_t counted;
        };
        const Step steps[] = {
            {"INSERT INTO t VALUES (1)", 1},
            {"BEGIN; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3); COMMIT", 1},
            {"SELECT * FROM t", 0},
            {"BEGIN; INSERT INTO t VALUES (4); ROLLBACK", 0},
        };
        for (const Step& step : steps) {
            const std::uint64_t before = platform::commit_frames_written();
            ASSERT_EQ(run(step.sql), SQLITE_OK) << step.sql;
            EXPECT_EQ(platform::commit_frames_written() - before, step.counted) << step.sql;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
