#include "platform/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "platform/wait.hpp"
#include "platform/private_files.hpp"
#include "support/temp_home.hpp"
#ifdef _WIN32
#include "support/win32/floor_support.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using platform::Change;
using platform::Changes;
using platform::DirWatch;
using platform::WatchEvent;

class PlatformWatchTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(dir());
        fs::create_directories(outside());
    }
    fs::path dir() const { return home() / "watched"; }
    fs::path outside() const { return home() / "outside"; }

    struct Seen {
        platform::WatchId watch;
        Changes changes;
        std::string name;
    };
    static std::vector<Seen> read_all(const DirWatch& events) {
        std::vector<Seen> seen;
        events.read([&seen](const WatchEvent& event) {
            seen.push_back({event.watch, event.changes, std::string(event.name)});
        });
        return seen;
    }
    // Linux queues a change as it is made; Windows tells it a moment later. What has come by
    // the time `enough` is satisfied, or a bound has passed (there, at once here).
    static std::vector<Seen> read_until(const DirWatch& events,
                                        const std::function<bool(const std::vector<Seen>&)>& enough) {
        std::vector<Seen> seen = read_all(events);
#ifdef _WIN32
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!enough(seen) && std::chrono::steady_clock::now() < bound) {
            (void)platform::wait_ready({&events.readable()}, bound);
            for (Seen& more : read_all(events)) seen.push_back(std::move(more));
        }
#else
        (void)enough;
#endif
        return seen;
    }
    static bool any_named(const std::vector<Seen>& seen, const std::string& name, Changes changes) {
        for (const Seen& one : seen) {
            if (one.name == name && one.changes.any_of(changes)) return true;
        }
        return false;
    }
};

void append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
}

// What each kind of change is told as, when asked for, and that what was not asked for is
// not told: the names every waiter above the floor reads.
TEST_F(PlatformWatchTest, EachChangeIsToldByItsOwnNameWhenAskedFor) {
    struct Case {
        const char* what;
        Changes asked;
        std::function<void(const fs::path& dir, const fs::path& outside)> before;  // not watched yet
        std::function<void(const fs::path& dir, const fs::path& outside)> act;
        Change told;
        std::string name;  // the entry; empty for the directory itself
    };
    const std::vector<Case> cases = {
        {"an entry made", Change::Created, {}, [](auto& d, auto&) { testing_support::write_file(d / "made", ""); },
         Change::Created, "made"},
        {"a file written and closed", Change::Written, {},
         [](auto& d, auto&) { testing_support::write_file(d / "written", "text"); }, Change::Written, "written"},
        {"a file appended to", Change::Appended,
         [](auto& d, auto&) { testing_support::write_file(d / "log", "one\n"); },
         [](auto& d, auto&) { append(d / "log", "two\n"); }, Change::Appended, "log"},
        {"an entry renamed in", Change::MovedIn,
         [](auto&, auto& o) { testing_support::write_file(o / "message", "m"); },
         [](auto& d, auto& o) { fs::rename(o / "message", d / "message"); }, Change::MovedIn, "message"},
        {"an entry renamed out", Change::MovedOut,
         [](auto& d, auto&) { testing_support::write_file(d / "claimed", "m"); },
         [](auto& d, auto& o) { fs::rename(d / "claimed", o / "claimed"); }, Change::MovedOut, "claimed"},
        {"an entry removed", Change::Removed, [](auto& d, auto&) { testing_support::write_file(d / "ready", ""); },
         [](auto& d, auto&) { fs::remove(d / "ready"); }, Change::Removed, "ready"},
        {"the directory removed", Change::Gone, {}, [](auto& d, auto&) { fs::remove(d); }, Change::Gone, ""},
        {"the directory moved away", Change::Gone, {},
         [](auto& d, auto& o) { fs::rename(d, o / "moved"); }, Change::Gone, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        // Wine removes a directory held open only once it is let go, and shows it whole until
        // then: a watch, which holds it, is never told. Windows marks it for removal at once.
        if (std::string_view(c.what) == "the directory removed" && testing_support::under_wine()) continue;
#endif
        fs::remove_all(dir());
        fs::remove_all(outside());
        fs::create_directories(dir());
        fs::create_directories(outside());
        if (c.before) c.before(dir(), outside());
        auto events = DirWatch::create();
        ASSERT_TRUE(events) << events.error().text;
        const auto watched = events->watch(dir(), c.asked);
        ASSERT_TRUE(watched) << watched.error().text;
        // Every other change asked for on the same directory: the one acted on must not show.
        auto others = DirWatch::create();
        ASSERT_TRUE(others);
        const Changes all = Change::Created | Change::Written | Change::Appended | Change::MovedIn |
                            Change::MovedOut | Change::Removed | Change::Gone;
        ASSERT_TRUE(others->watch(dir(), Changes::from_bits(all.bits() & ~static_cast<unsigned>(c.told))));

        c.act(dir(), outside());
        bool told = false;
        for (const Seen& seen : read_until(*events, [&c](const auto& seen) { return any_named(seen, c.name, c.told); })) {
            EXPECT_EQ(seen.watch, *watched);
            if (seen.changes.any_of(c.told) && seen.name == c.name) told = true;
        }
        EXPECT_TRUE(told);
        // Gone ends every watch, asked for or not.
        if (c.told == Change::Gone) continue;
#ifdef _WIN32
        // A change told later than it is made must have come before "not told" means anything:
        // a file made and removed after it comes after it, and is told as one or the other.
        testing_support::write_file(dir() / "sentinel", "");
        fs::remove(dir() / "sentinel");
        const auto others_seen = read_until(*others, [](const auto& seen) {
            return any_named(seen, "sentinel", Change::Created | Change::MovedIn | Change::Removed | Change::MovedOut);
        });
        EXPECT_TRUE(any_named(others_seen, "sentinel", Change::Created | Change::MovedIn | Change::Removed | Change::MovedOut));
#else
        const auto others_seen = read_all(*others);
#endif
        for (const Seen& seen : others_seen) EXPECT_FALSE(seen.changes.any_of(c.told)) << seen.name;
    }
}

// More events than one read can hold, names up to the longest an entry may have: each is seen
// once, whole, and the read ends when the queue is empty instead of waiting.
TEST_F(PlatformWatchTest, ReadHandsOverEveryQueuedEventWithItsWholeName) {
    auto events = DirWatch::create();
    ASSERT_TRUE(events) << events.error().text;
    const auto watched = events->watch(dir(), Change::Written);
    ASSERT_TRUE(watched) << watched.error().text;
    std::multiset<std::string> written;
    for (int i = 0; i < 60; ++i) {
        const std::string name = std::to_string(i) + "-" + std::string(i % 2 == 0 ? 250 : 3, 'x');
        testing_support::write_file(dir() / name, "");
        written.insert(name);
    }

    std::multiset<std::string> seen;
    const auto all_seen = [&written](const std::vector<Seen>& so_far) {
        std::set<std::string> names;
        for (const Seen& one : so_far) names.insert(one.name);
        return names.size() >= written.size();
    };
    for (const Seen& event : read_until(*events, all_seen)) {
        EXPECT_EQ(event.watch, *watched);
        EXPECT_TRUE(event.changes.any_of(Change::Written)) << event.name;
        seen.insert(event.name);
    }
#ifdef _WIN32
    // Windows tells a change of content when it is made, and may again when the writer closes
    // the file: each file is told, some twice.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>(written.begin(), written.end()));
#else
    EXPECT_EQ(seen, written);
    EXPECT_TRUE(read_all(*events).empty());
#endif
}

// Where a watch cannot be set, the kind says why; a link at the name is never followed.
TEST_F(PlatformWatchTest, AWatchThatCannotBeSetSaysWhy) {
    std::error_code linked;
    fs::create_directory_symlink(dir(), home() / "link", linked);
    // Wine reports a symbolic link made without making one, and Windows makes none for a user
    // without the privilege: the rows about a link run only where one was made.
    const bool have_link = !linked && fs::is_symlink(home() / "link");
#ifndef _WIN32
    ASSERT_TRUE(have_link) << linked.message();
#endif
    auto held = platform::open_directory(home());
    ASSERT_TRUE(held) << held.error();
    auto events = DirWatch::create();
    ASSERT_TRUE(events);

    struct Case {
        const char* what;
        std::function<platform::Result<platform::WatchId>()> watch;
        platform::Fail kind;
        bool link = false;
    };
    const std::vector<Case> cases = {
        {"a missing path", [&] { return events->watch(home() / "missing", Change::Created); },
         platform::Fail::NotFound},
        {"a missing name", [&] { return events->watch(*held, "missing", Change::Created); }, platform::Fail::NotFound},
        {"a link at the path", [&] { return events->watch(home() / "link", Change::Created); },
         platform::Fail::NotDirectory, true},
        {"a link at the name", [&] { return events->watch(*held, "link", Change::Created); },
         platform::Fail::NotDirectory, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.link && !have_link) continue;
        const auto watched = c.watch();
        ASSERT_FALSE(watched);
        EXPECT_EQ(watched.error().kind, c.kind) << watched.error().text;
    }
}

// A held directory is watched wherever its name goes: events still come once it is renamed,
// and its readable handle wakes a bounded wait only when something is queued.
TEST_F(PlatformWatchTest, AHeldDirectoryIsWatchedAfterItsNameMovesAndWakesTheWait) {
    auto held = platform::open_directory(dir());
    ASSERT_TRUE(held) << held.error();
    auto events = DirWatch::create();
    ASSERT_TRUE(events);
    const auto watched = events->watch(*held, Change::Created);
    ASSERT_TRUE(watched) << watched.error().text;

    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
#ifdef _WIN32
    // Windows tells a change a moment after it is made: a wait for one that comes is given longer.
    const auto arrival = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
#else
    const auto arrival = soon;
#endif
    auto ready = platform::wait_ready({&events->readable()}, soon());
    ASSERT_TRUE(ready) << ready.error().text;
    EXPECT_FALSE((*ready)[0]);

    fs::rename(dir(), outside() / "renamed");
    testing_support::write_file(outside() / "renamed" / "late", "");
    ready = platform::wait_ready({&events->readable()}, arrival());
    ASSERT_TRUE(ready);
    EXPECT_TRUE((*ready)[0]);
    std::set<std::string> names;
    for (const Seen& seen : read_until(*events, [](const auto& seen) { return any_named(seen, "late", Change::Created); })) {
        if (seen.changes.any_of(Change::Created)) names.insert(seen.name);
    }
    EXPECT_EQ(names, std::set<std::string>{"late"});
    events->drain();
    ready = platform::wait_ready({&events->readable()}, soon());
    ASSERT_TRUE(ready);
    EXPECT_FALSE((*ready)[0]);
}

}  // namespace
