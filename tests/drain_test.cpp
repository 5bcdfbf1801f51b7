#include "inbox/drain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "inbox/inbox_store.hpp"
#include "support/child_process.hpp"
#include "support/flush_counter.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;

namespace {

using DrainTest = testing_support::TempHome;

std::vector<std::string> sorted_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The texts of the inbox's messages in name order, that is in the order a reader takes them.
std::vector<std::string> inbox_texts(const fs::path& perch) {
    std::vector<std::string> texts;
    std::error_code error;
    if (!fs::exists(perch / "inbox", error)) return texts;
    for (const std::string& name : sorted_entries(perch / "inbox")) texts.push_back(read_file(perch / "inbox" / name));
    return texts;
}

// Queues `count` messages "m0", "m1"... from "b", every fifth a longer one; returns them framed.
std::vector<std::string> queue_messages(const std::filesystem::path& mirlery, int count) {
    std::vector<std::string> framed;
    for (int i = 0; i < count; ++i) {
        const std::string body = "m" + std::to_string(i) + (i % 5 == 0 ? std::string(3000, 'x') : "");
        EXPECT_TRUE(common::spool::enqueue("p", "b", body, mirlery));
        framed.push_back(common::frame_message("b", body));
    }
    return framed;
}

TEST_F(DrainTest, ADrainedMessageSortsAfterADirectOneThatArrivedBefore) {
    const fs::path perch = make_perch("p");
    // The direct message is stored this very second; the row queued after it is stamped with
    // the same whole second.
    const std::string direct = inbox::connection_message_name(common::unix_now_nanos(), 42, 1);
    ASSERT_TRUE(inbox::store_message(perch, direct, common::frame_message("a", "direct")));
    ASSERT_TRUE(common::spool::enqueue("p", "b", "queued", mirlery()));
    auto drained = inbox::drain_spool("p", mirlery());
    ASSERT_TRUE(drained) << drained.error();
    EXPECT_EQ(*drained, 1u);
    const auto names = sorted_entries(perch / "inbox");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], direct + ".msg");
    EXPECT_EQ(read_file(perch / "inbox" / names[1]), common::frame_message("b", "queued"));
    EXPECT_EQ(common::spool::totals("p", mirlery()), (common::SpoolTotals{0, 0})) << "the drained row is gone";
}

TEST_F(DrainTest, ADrainRedoneAfterACrashKeepsOneFilePerRow) {
    // A first drain named the row and was cut before (or after) writing its file.
    for (const bool written_before : {false, true}) {
        const fs::path perch = make_perch("p");
        ASSERT_TRUE(common::spool::enqueue("p", "b", "once", mirlery()));
        auto rows = common::spool::pending("p", mirlery());
        ASSERT_TRUE(rows && rows->size() == 1u);
        const std::string name = inbox::spool_message_name(common::unix_now_nanos() - 1'000'000'000, rows->front().id);
        ASSERT_EQ(common::spool::name_for_inbox("p", rows->front().id, name, mirlery()), name);
        if (written_before) {
            ASSERT_TRUE(inbox::store_message(perch, name, common::frame_message("b", "once")));
        }

        auto drained = inbox::drain_spool("p", mirlery());
        ASSERT_TRUE(drained) << drained.error();
        EXPECT_EQ(sorted_entries(perch / "inbox"), std::vector<std::string>{name + ".msg"}) << written_before;
        EXPECT_EQ(read_file(perch / "inbox" / (name + ".msg")), common::frame_message("b", "once"));
        EXPECT_EQ(common::spool::pending_count("p", mirlery()), 0);
        fs::remove_all(perch);
    }
}

TEST_F(DrainTest, ADrainKilledMidwayLeavesAtMostOneBatchBothStoredAndPending) {
    const fs::path perch = make_perch("p");
    constexpr int kRows = 600;
    for (int i = 0; i < kRows; ++i) ASSERT_TRUE(common::spool::enqueue("p", "b", "m" + std::to_string(i), mirlery()));
    const auto stored_files = [&] {
        std::size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it(perch / "inbox", error), end; !error && it != end; it.increment(error)) {
            count += it->path().extension() == ".msg";
        }
        return count;
    };
    // Each round kills a drain once it has stored that many files in all; a round whose drain
    // finished first proves nothing but does no harm.
    for (const std::size_t kill_at : {100u, 300u, 500u}) {
        SCOPED_TRACE(kill_at);
        testing_support::Forked drain([&] { return inbox::drain_spool("p", mirlery()) ? 0 : 1; });
        ASSERT_TRUE(drain.started());
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stored_files() < kill_at && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        drain.end();
        const auto rows = common::spool::pending("p", mirlery());
        ASSERT_TRUE(rows);
        // The rows a drain after a crash stores again, after their files may have been shown.
        const auto both = std::ranges::count_if(*rows, [&](const common::SpoolRow& row) {
            return row.inbox_name && fs::exists(perch / "inbox" / (*row.inbox_name + ".msg"));
        });
        EXPECT_LE(both, 64);
    }
    ASSERT_TRUE(inbox::drain_spool("p", mirlery()));
    EXPECT_EQ(stored_files(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(common::spool::pending_count("p", mirlery()), 0);
}

TEST_F(DrainTest, SlicesMoveEveryRowOnceInOrderWithinTheirBounds) {
    constexpr int kRows = 130;
    const struct {
        const char* name;
        inbox::DrainLimits limits;
        std::size_t per_slice;  // rows each slice but the last moves
    } cases[] = {
        {"by row count", {.rows = 16, .bytes = 1 << 20, .time = std::chrono::hours(1)}, 16},
        {"by bytes: one row once the budget is reached", {.rows = 64, .bytes = 1, .time = std::chrono::hours(1)}, 1},
        {"by time: one file at least", {.rows = 64, .bytes = 1 << 20, .time = std::chrono::milliseconds(0)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path perch = make_perch("p");
        const std::vector<std::string> queued = queue_messages(mirlery(), kRows);
        inbox::GroupFlush flushes;
        std::size_t moved = 0;
        for (bool more = true; more;) {
            auto slice = inbox::drain_slice("p", mirlery(), flushes, c.limits);
            ASSERT_TRUE(slice) << slice.error();
            more = slice->more;
            moved += slice->moved;
            if (more) {
                EXPECT_EQ(slice->moved, c.per_slice);
            }
            EXPECT_LE(slice->moved, c.per_slice);
            // What a slice stored is what it deleted, no more and no less.
            ASSERT_EQ(inbox_texts(perch).size(), moved);
            ASSERT_EQ(common::spool::pending_count("p", mirlery()), static_cast<std::int64_t>(kRows - moved));
            ASSERT_LE(moved, static_cast<std::size_t>(kRows)) << "the drain never ends";
        }
        EXPECT_EQ(inbox_texts(perch), queued) << "each once, in the order queued";
        EXPECT_FALSE(fs::exists(perch / ".has-messages")) << "nothing pending: the marker goes";
        fs::remove_all(perch);
    }
}

TEST_F(DrainTest, AFailedSliceDeletesOnlyRowsWhoseFilesAreStored) {
    const struct {
        const char* name;
        bool inbox_flush_fails;  // else the third row's file cannot be renamed into place
        std::int64_t left;       // rows the failed slice leaves pending
    } cases[] = {
        {"the inbox cannot be flushed", true, 5},
        {"a file cannot be put in place", false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path perch = make_perch("p");
        const std::vector<std::string> queued = queue_messages(mirlery(), 5);
        auto rows = common::spool::pending("p", mirlery());
        ASSERT_TRUE(rows && rows->size() == 5u);
        if (!c.inbox_flush_fails) {
            ASSERT_EQ(common::spool::name_for_inbox("p", (*rows)[2].id, "blocked", mirlery()), "blocked");
            fs::create_directories(perch / "inbox" / "blocked.msg" / "in-the-way");
        }
        inbox::GroupFlush failing([&](const platform::Handle& dir) { return !c.inbox_flush_fails && inbox::sync_directory(dir); });
        EXPECT_FALSE(inbox::drain_slice("p", mirlery(), failing));
        EXPECT_EQ(common::spool::pending_count("p", mirlery()), c.left);

        fs::remove_all(perch / "inbox" / "blocked.msg");
        // A slice may end early on its time limit (a loaded machine): drain until none is left.
        inbox::GroupFlush working;
        std::size_t moved = 0;
        for (bool more = true; more;) {
            auto slice = inbox::drain_slice("p", mirlery(), working);
            ASSERT_TRUE(slice) << slice.error();
            ASSERT_LE(moved += slice->moved, 5u) << "the drain never ends";
            more = slice->more;
        }
        EXPECT_EQ(moved, static_cast<std::size_t>(c.left));
        std::vector<std::string> texts = inbox_texts(perch);
        std::vector<std::string> expected = queued;
        std::ranges::sort(texts);
        std::ranges::sort(expected);
        EXPECT_EQ(texts, expected) << "each once: a file placed again keeps its name";
        EXPECT_EQ(common::spool::pending_count("p", mirlery()), 0);
        fs::remove_all(perch);
    }
}

TEST_F(DrainTest, ASliceFlushesOncePerMessageAndAFewTimesBesides) {
    // Each message's file is flushed on its own; the names, the inbox and the deletions are
    // flushed once per slice (and the spool's log emptied now and then), not once per message.
    constexpr std::size_t kRows = 640;
    constexpr std::size_t kSlices = kRows / 64;
    make_perch("p");
    queue_messages(mirlery(), kRows);
    inbox::GroupFlush flushes;
    const inbox::DrainLimits limits{.rows = 64, .bytes = 1 << 20, .time = std::chrono::hours(1)};
    const std::uint64_t before = testing_support::flushes_so_far();
    std::size_t moved = 0;
    for (std::size_t slice = 0; slice < kSlices; ++slice) {
        auto drained = inbox::drain_slice("p", mirlery(), flushes, limits);
        ASSERT_TRUE(drained) << drained.error();
        moved += drained->moved;
    }
    const std::uint64_t flushes_made = testing_support::flushes_so_far() - before;
    ASSERT_EQ(moved, kRows);
    EXPECT_LE(flushes_made, kRows + kRows / 10);
}

}  // namespace
