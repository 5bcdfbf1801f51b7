// The wrapper's claim of a perch, taken in this process against a temporary home: who may take
// it, what taking it clears, and what each step gives back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/info.hpp"
#include "common/mirlery.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"
#include "wrapper/perch_claim.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;
using wrapper::PerchClaim;

class PerchClaimTest : public testing_support::TempHome {
protected:
    std::unique_ptr<PerchClaim> take(const std::string& id) {
        auto claim = PerchClaim::take(id);
        EXPECT_TRUE(claim) << claim.error();
        return claim ? std::move(*claim) : nullptr;
    }
    fs::path pid_file(const std::string& id) const {
        return home() / "status" / common::wrapper_pid_file_name(id);
    }
    // perch/info.json naming `pid`, and `ready`: what an announced agent leaves.
    void announce(const std::string& id, const std::string& pid) const {
        write_file(mirlery() / id / "info.json", testing_support::info_json(pid, "listener"));
        write_file(mirlery() / id / "ready", "");
    }
};

// One wrapper per perch: while a claim is held, another is refused, whether its agent was
// announced already (at once) or not yet (once the bounded wait for it to let go is over). A
// holder that lets go within that wait hands the perch on.
TEST_F(PerchClaimTest, ASecondClaimantIsRefusedWhileTheFirstHolds) {
    auto first = take("bob");
    ASSERT_TRUE(first);
    const auto second = PerchClaim::take("bob");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "perch bob is online already");

    announce("bob", std::to_string(::getpid()));
    const auto announced = PerchClaim::take("bob");
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error(), "perch bob is online already");

    fs::remove(mirlery() / "bob" / "ready");
    std::thread ending([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.reset();
    });
    const auto next = PerchClaim::take("bob");
    ending.join();
    EXPECT_TRUE(next) << next.error();
}

// A wrapper that died leaves its perch announced in name only: the next claim takes it over,
// clears the stop marker it left, and keeps the messages stored meanwhile, also when that
// claim ends without announcing anyone.
TEST_F(PerchClaimTest, APerchLeftByADeadProcessIsTakenOver) {
    announce("bob", std::to_string(testing_support::dead_pid()));
    write_file(mirlery() / "bob" / "poison", "");
    write_file(mirlery() / "bob" / "inbox" / "1.msg", "kept");

    auto claim = take("bob");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(fs::exists(mirlery() / "bob" / "poison"));
    EXPECT_FALSE(claim->replaced());
    claim.reset();
    EXPECT_EQ(read_file(mirlery() / "bob" / "inbox" / "1.msg"), "kept");
}

// A start that fails gives back what it made, and only that: a perch of its own making goes,
// one that was there stays with what it holds, and so does one a message reached meanwhile.
TEST_F(PerchClaimTest, AFailedStartUndoesWhatItMade) {
    struct Case {
        const char* name;
        bool perch_before;      // a perch with a message was there already
        bool message_meanwhile;  // a message is stored while the claim is held
        bool perch_after;
    };
    const Case cases[] = {
        {"new perch", false, false, false},
        {"new perch, a message meanwhile", false, true, true},
        {"perch that was there", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mirlery() / "bob");
        if (c.perch_before) write_file(mirlery() / "bob" / "inbox" / "0.msg", "earlier");
        {
            auto claim = take("bob");
            ASSERT_TRUE(claim);
            ASSERT_TRUE(fs::is_directory(mirlery() / "bob" / "inbox"));
            auto info = wrapper::InfoRecord::make(*claim, common::PerchState::Listener, ::getpid());
            ASSERT_TRUE(info);
            ASSERT_TRUE((*info)->write(::getpid()));
            if (c.message_meanwhile) write_file(mirlery() / "bob" / "inbox" / "1.msg", "meanwhile");
        }
        EXPECT_EQ(fs::exists(mirlery() / "bob"), c.perch_after);
        if (c.perch_before) {
            EXPECT_EQ(read_file(mirlery() / "bob" / "inbox" / "0.msg"), "earlier");
        }
        if (c.message_meanwhile) {
            EXPECT_EQ(read_file(mirlery() / "bob" / "inbox" / "1.msg"), "meanwhile");
        }
    }

    // A step that fails inside the claim (here the status directory, a file in the way) takes
    // back the perch and inbox made before it.
    fs::remove_all(mirlery() / "bob");
    fs::remove_all(home() / "status");
    write_file(home() / "status", "in the way");
    EXPECT_FALSE(PerchClaim::take("bob"));
    EXPECT_FALSE(fs::exists(mirlery() / "bob"));
}

// The later steps each give back their part: info.json keeps no pid that may be another
// process's by then, and the pid file goes unless another wrapper wrote it meanwhile.
TEST_F(PerchClaimTest, InfoRecordAndPidFileUndoThemselves) {
    auto claim = take("bob");
    ASSERT_TRUE(claim);
    claim->keep();
    for (const bool rewritten : {false, true}) {
        SCOPED_TRACE(rewritten ? "pid file of another wrapper" : "own pid file");
        {
            auto pid_file_step = wrapper::PidFile::write(*claim, ::getpid());
            ASSERT_TRUE(pid_file_step);
            EXPECT_EQ(read_file(pid_file("bob")), std::to_string(::getpid()) + "\n");
            auto info = wrapper::InfoRecord::make(*claim, common::PerchState::Live, ::getpid());
            ASSERT_TRUE(info);
            ASSERT_TRUE((*info)->write(4242));
            EXPECT_EQ(common::info_pid(mirlery() / "bob"), std::optional<std::uint32_t>(4242));
            if (rewritten) write_file(pid_file("bob"), "99999\n");
        }
        const auto info = common::read_info(mirlery() / "bob");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pid, common::PidValue(std::string("ended")));
        EXPECT_EQ(fs::exists(pid_file("bob")), rewritten);
        fs::remove(pid_file("bob"));
    }
}

}  // namespace
