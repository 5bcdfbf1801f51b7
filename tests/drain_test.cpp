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


}  // namespace
