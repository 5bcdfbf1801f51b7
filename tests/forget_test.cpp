// forget: an offline perch that holds no message goes; anything else stays as it was, with
// the reason and the counts of what it holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/delivery.hpp"
#include "platform/handle.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "mirl/forget.hpp"
#include "mirl/list.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using common::ForgetOutcome;
using common::ForgetStatus;
using testing_support::write_file;

class ForgetTest : public testing_support::TempHome {
protected:
    // A perch as a stopped agent leaves it: info.json naming a process that has ended.
    fs::path stopped_perch(const std::string& id) const {
        const fs::path perch = make_perch(id);
        write_file(perch / "info.json",
                   testing_support::info_json(std::to_string(testing_support::dead_pid()), "listener"));
        fs::create_directories(perch / "inbox");
        return perch;
    }
    void queue(const std::string& id, int count) const {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(common::spool::enqueue(id, "alice", "queued", mirlery(), common::PerchRule::Existing));
        }
    }
};

TEST_F(ForgetTest, OnlyAnOfflinePerchThatHoldsNoMessageGoes) {
    const struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // the perch made already
        ForgetOutcome outcome;
    } cases[] = {
        {"stopped and empty", [](const fs::path&) {}, {"p", ForgetStatus::Forgotten, 0, 0}},
        {"a delivered row alone in its spool",
         [this](const fs::path&) {
             queue("p", 1);
             const auto rows = common::spool::pending("p", mirlery());
             ASSERT_TRUE(rows && rows->size() == 1);
             ASSERT_TRUE(common::spool::mark_delivered("p", {rows->front().id}, mirlery()));
         },
         {"p", ForgetStatus::Forgotten, 0, 0}},
        {"a stale ready and no inbox",
         [](const fs::path& perch) {
             write_file(perch / "ready", "");
             fs::remove(perch / "inbox");
         },
         {"p", ForgetStatus::Forgotten, 0, 0}},
        {"running", [](const fs::path& perch) {
             write_file(perch / "ready", "");
             write_file(perch / "info.json", testing_support::info_json(std::to_string(::getpid()), "listener"));
         },
         {"p", ForgetStatus::Online, 0, 0}},
        {"messages in its inbox and spool",
         [this](const fs::path& perch) {
             write_file(perch / "inbox" / "1.msg", "one\n");
             write_file(perch / "inbox" / "2.msg", "two\n");
             write_file(perch / "inbox" / ".3.tmp", "a write cut short is no message\n");
             queue("p", 1);
         },
         {"p", ForgetStatus::HoldsMessages, 2, 1}},
        {"messages in its spool alone", [this](const fs::path&) { queue("p", 3); },
         {"p", ForgetStatus::HoldsMessages, 0, 3}},
        {"a message a reader claimed",
         [](const fs::path& perch) { write_file(perch / "inbox" / ".claim-1-x" / "1.msg", "one\n"); },
         {"p", ForgetStatus::HoldsMessages, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mirlery() / "p");
        const fs::path perch = stopped_perch("p");
        c.make(perch);
        const auto outcome = mirl::forget_result("p");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->status, c.outcome.status);
        EXPECT_EQ(outcome->inbox, c.outcome.inbox);
        EXPECT_EQ(outcome->spool, c.outcome.spool);
        const bool gone = c.outcome.status == ForgetStatus::Forgotten;
        EXPECT_EQ(fs::exists(perch), !gone);
        // Nothing of a forgotten perch is left under another name either.
        EXPECT_EQ(fs::directory_iterator(mirlery()) == fs::directory_iterator(), gone);
        if (!gone && c.outcome.status == ForgetStatus::HoldsMessages) {
            EXPECT_EQ(common::spool::pending_count("p", mirlery(), common::PerchRule::Existing).value_or(-1),
                      static_cast<std::int64_t>(c.outcome.spool));
        }
    }
}

TEST_F(ForgetTest, WhatNamesNoPerchIsLeftAlone) {
    stopped_perch("p");
    fs::create_symlink(mirlery() / "p", mirlery() / "link");
    write_file(mirlery() / "file", "");
    for (const char* id : {"ghost", "..", ".", "", "p/inbox", "file"}) {
        const auto outcome = mirl::forget_result(id);
        ASSERT_TRUE(outcome) << id;
        EXPECT_EQ(outcome->status, ForgetStatus::NoPerch) << id;
    }
    // Nothing is reached through a link: neither the link nor the perch it names goes.
    const auto linked = mirl::forget_result("link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "the perch link is a link: it is not forgotten");
    EXPECT_TRUE(fs::is_symlink(mirlery() / "link"));
    EXPECT_TRUE(fs::exists(mirlery() / "p" / "info.json"));
    EXPECT_TRUE(fs::exists(home()));
}

// A wrapper holds its perch locked while it starts and ends, before `ready` says anything.
TEST_F(ForgetTest, APerchAWrapperHoldsIsOnline) {
    const fs::path perch = stopped_perch("p");
    const platform::Handle held{::open(perch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    const auto outcome = mirl::forget_result("p");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, ForgetStatus::Online);
    EXPECT_TRUE(fs::exists(perch / "info.json"));
}

TEST_F(ForgetTest, AForgottenPerchLeavesTheListAndItsDeadRegistryRow) {
    stopped_perch("p");
    stopped_perch("q");
    testing_support::register_agent(mirlery(), "p", "127.0.0.1:1", testing_support::dead_pid());
    ASSERT_EQ(mirl::forget_result("p")->status, ForgetStatus::Forgotten);
    const auto listed = mirl::list_result(false, false, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->offline.size(), 1u);
    EXPECT_EQ(listed->offline[0].id, "q");
    EXPECT_EQ(common::registry::pid_of("p", mirlery()), std::nullopt);
}

// A send that stores while the perch is being forgotten either is counted (and the perch
// stays) or is told there is no perch: it is never told `queued` for a spool that goes.
TEST_F(ForgetTest, ASendRacingTheForgetIsNeverToldQueued) {
    const fs::path perch = stopped_perch("p");
    std::expected<common::Delivery, std::string> delivered = std::unexpected(std::string("not sent"));
    std::thread sender;
    auto held = common::spool::holding_writes("p", mirlery(), [&](std::int64_t pending) {
        EXPECT_EQ(pending, 0);
        sender = std::thread([&] { delivered = common::deliver_at("p", perch, "alice", "hi", mirlery()); });
        // Long enough for the send to wait for the lock; when it comes later it finds no perch all the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fs::rename(perch, mirlery() / ".away");
        return std::expected<void, std::string>();
    });
    ASSERT_TRUE(held) << held.error();
    sender.join();
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, common::Delivery::NoPerch);
    EXPECT_FALSE(fs::exists(perch));
}

}  // namespace
