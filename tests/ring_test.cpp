// mirl ring end to end: real wrapped agents (`mirl run` of a shell script that reads its inbox
// with `mirl inbox --json --wait` and answers with `mirl send`), rings run as the built tool,
// and a look at everything a ring must leave behind, which is nothing.

#include "mirl/ring.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/info.hpp"
#include "common/mirlery.hpp"
#include "common/outcomes.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "mirl/doctor.hpp"
#include "mirl/list.hpp"
#include "support/child_process.hpp"
#include "support/command_run.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CommandResult;
using testing_support::eventually;
using testing_support::info_json;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::SpawnedProcess;
using testing_support::write_file;

namespace {

const std::string kMirl = MIRL_CLI_PATH;

// An agent that answers every message with "answer from <its id> to: <text>", to whoever
// signed it. Texts and ids in these tests hold no quote, so sed can take the JSON apart.
const std::string kAnswering =
    "while :; do \"$MIRL_BIN\" inbox --json --wait 5 | while IFS= read -r line; do "
    "from=$(printf '%s\\n' \"$line\" | sed -n 's/^{\"from\":\"\\([^\"]*\\)\".*/\\1/p'); "
    "text=$(printf '%s\\n' \"$line\" | sed -n 's/.*\"text\":\"\\([^\"]*\\)\".*/\\1/p'); "
    "[ -n \"$from\" ] && \"$MIRL_BIN\" send \"$from\" \"answer from $MIRL to: $text\" >/dev/null; "
    "done || sleep 0.1; done";
// An agent that never reads.
const std::string kSilent = "exec sleep 600";

const std::regex kReplyId(R"((alice\.ring-|ring-)[0-9a-f]{8})");

class RingTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        testing_support::become_subreaper();
        fs::create_directories(home());
    }

    fs::path perch(const std::string& id) const { return mirlery() / id; }

    // A wrapped agent running the shell script, once it is announced.
    std::unique_ptr<SpawnedProcess> agent(const std::string& id, const std::string& script) {
        auto wrapper = std::make_unique<SpawnedProcess>(
            std::vector<std::string>{kMirl, "run", id, "--", "/bin/sh", "-c", script},
            std::vector<std::string>{"MIRL_BIN=" + kMirl}, home().parent_path() / (id + ".log"));
        EXPECT_TRUE(eventually([&] { return fs::exists(perch(id) / "ready"); })) << id;
        return wrapper;
    }

    CommandResult mirl(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
        args.insert(args.begin(), kMirl);
        return run_command(args, env);
    }

    // The mirlery's entries (a reply perch, renamed or not, shows up here).
    std::set<std::string> entries() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(mirlery(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name != ".registry" && !name.starts_with(".registry-")) names.insert(name);
        }
        return names;
    }

    // The reply perches now in the mirlery.
    std::vector<std::string> reply_perches() const {
        std::vector<std::string> found;
        for (const std::string& name : entries())
            if (name.find("ring-") != std::string::npos) found.push_back(name);
        return found;
    }

    // Nothing of any ring is left: only the given perches and their registry rows.
    void expect_only(const std::set<std::string>& perches) const {
        EXPECT_EQ(entries(), perches);
        const auto rows = common::registry::read_all(mirlery());
        ASSERT_TRUE(rows && *rows);
        std::set<std::string> registered;
        for (const auto& row : **rows) registered.insert(row.id);
        EXPECT_EQ(registered, perches);
    }
};

std::string json_outcome(const std::string& target, const std::string& status, const std::string& reply) {
    return "{\"target\":\"" + target + "\",\"status\":\"" + status + "\",\"reply\":" +
           (reply.empty() ? "null" : "\"" + reply + "\"") + "}\n";
}

TEST_F(RingTest, AnsweredByAWrappedAgent) {
    auto bob = agent("bob", kAnswering);
    const auto json = mirl({"ring", "--json", "--from", "alice", "bob", "how", "are", "you"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, json_outcome("bob", "sent_and_replied", "answer from bob to: how are you"));
    // Text: the answer alone, as a script would use it; the sender comes from MIRL.
    const auto text = mirl({"ring", "bob", "again"}, {"MIRL=alice"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "answer from bob to: again\n");
    expect_only({"bob"});
}

TEST_F(RingTest, QueuedAtOnceForAnOfflinePerch) {
    make_perch("carol");
    write_file(perch("carol") / "info.json", info_json("\"gone\"", "listener"));
    // Waiting would hit the command's limit long before this time-out.
    const auto run = mirl({"ring", "--json", "--timeout", "600", "--from", "alice", "carol", "are you there"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, json_outcome("carol", "queued", ""));
    const auto rows = testing_support::read_spool_rows(perch("carol") / "spool.db");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(std::regex_match((*rows)[0].first, kReplyId)) << (*rows)[0].first;
    EXPECT_EQ((*rows)[0].second, "are you there");
    EXPECT_EQ(entries(), (std::set<std::string>{"carol"}));
}

TEST_F(RingTest, UnansweredIsSentWithExitFiveAndLeavesNothing) {
    auto bob = agent("bob", kSilent);
    const auto run = mirl({"ring", "--json", "--timeout", "0.5", "bob", "anyone?"});
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(run.out, json_outcome("bob", "sent", ""));
    expect_only({"bob"});
    const auto text = mirl({"ring", "--timeout", "0", "bob", "still there?"});
    EXPECT_EQ(text.status, 5);
    EXPECT_EQ(text.err, "mirl: sent to bob; no answer in time\n");

    // The message reached bob signed with the reply id, and an answer now finds no perch.
    const auto inbox = mirl({"inbox", "--json", "bob"});
    std::smatch from;
    ASSERT_TRUE(std::regex_search(inbox.out, from, std::regex("\"from\":\"(ring-[0-9a-f]{8})\",\"text\":\"anyone\\?\"")))
        << inbox.out;
    const auto late = mirl({"send", "--from", "bob", from[1].str(), "too late"});
    EXPECT_EQ(late.status, 3) << late.out << late.err;
    expect_only({"bob"});
}

TEST_F(RingTest, TwoRingsAtOnceEachGetTheirOwnAnswer) {
    auto bob = agent("bob", kAnswering);
    auto carol = agent("carol", kAnswering);
    auto to_bob = std::async(std::launch::async, [&] { return mirl({"ring", "--from", "alice", "bob", "one"}); });
    auto to_carol = std::async(std::launch::async, [&] { return mirl({"ring", "--from", "alice", "carol", "two"}); });
    const auto bobs = to_bob.get();
    const auto carols = to_carol.get();
    EXPECT_EQ(bobs.status, 0) << bobs.err;
    EXPECT_EQ(bobs.out, "answer from bob to: one\n");
    EXPECT_EQ(carols.status, 0) << carols.err;
    EXPECT_EQ(carols.out, "answer from carol to: two\n");
    expect_only({"bob", "carol"});
}

TEST_F(RingTest, AnEarlierMessageInTheSendersInboxIsNotTheAnswer) {
    auto alice = agent("alice", kSilent);
    auto bob = agent("bob", kAnswering);
    ASSERT_EQ(mirl({"send", "--from", "bob", "alice", "old news"}).status, 0);
    const auto run = mirl({"ring", "--from", "alice", "bob", "fresh question"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "answer from bob to: fresh question\n");
    // The answer never went to alice's inbox, and what was there stays for alice to read.
    const auto inbox = mirl({"inbox", "--json", "alice"});
    EXPECT_TRUE(std::regex_match(inbox.out, std::regex("\\{\"from\":\"bob\",\"text\":\"old news\",\"file\":\"[^\"]*\"\\}\n")))
        << inbox.out;
    expect_only({"alice", "bob"});
}

TEST_F(RingTest, AnAnswerThatFellBackToTheSpoolCounts) {
    auto bob = agent("bob", kSilent);
    auto ring = std::async(std::launch::async, [] { return mirl::ring_result("bob", "alice", "spool me", 20s); });
    std::string reply_perch;
    ASSERT_TRUE(eventually([&] {
        for (const std::string& name : reply_perches())
            if (fs::exists(perch(name) / "ready")) reply_perch = name;
        return !reply_perch.empty();
    }));
    // As a sender whose connection failed would leave it.
    ASSERT_TRUE(common::spool::enqueue(reply_perch, "bob", "from the spool", mirlery(), common::PerchRule::Existing));
    const auto outcome = ring.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, common::RingStatus::SentAndReplied);
    EXPECT_EQ(outcome->reply, "from the spool");
    expect_only({"bob"});
}

TEST_F(RingTest, TheReplyPerchIsNeverListedAndNoStopKillsTheRing) {
    auto bob = agent("bob", kSilent);
    SpawnedProcess ring({kMirl, "ring", "--timeout", "600", "--from", "alice", "bob", "wait for me"}, {},
                        home().parent_path() / "ring.log");
    std::string reply_perch;
    ASSERT_TRUE(eventually([&] {
        for (const std::string& name : reply_perches())
            if (fs::exists(perch(name) / "ready")) reply_perch = name;
        return !reply_perch.empty();
    }));
    EXPECT_TRUE(std::regex_match(reply_perch, kReplyId)) << reply_perch;
    const auto info = nlohmann::json::parse(read_file(perch(reply_perch) / "info.json"));
    EXPECT_EQ(info["state"], "working");
    EXPECT_TRUE(info["pid"].is_string());
    EXPECT_EQ(info["parent_pid"], ring.pid());
    const auto listed = mirl::list_result(false, false, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->online.size(), 1u);
    EXPECT_EQ(listed->online[0].id, "bob");
    EXPECT_TRUE(listed->offline.empty());

    // stop --all ends bob and takes the reply perch away; the ring ends on its own, unanswered.
    EXPECT_EQ(mirl({"stop", "--all"}).status, 0);
    EXPECT_EQ(ring.wait_exit(30s), 5) << read_file(home().parent_path() / "ring.log");
    EXPECT_TRUE(reply_perches().empty());
}

TEST_F(RingTest, AKilledRingsPerchIsRemovedByTheNextRingAndByDoctorFix) {
    auto bob = agent("bob", kSilent);
    const auto kill_a_ring = [&] {
        SpawnedProcess ring({kMirl, "ring", "--timeout", "600", "bob", "never mind"});
        std::string found;
        EXPECT_TRUE(eventually([&] {
            for (const std::string& name : reply_perches())
                if (fs::exists(perch(name) / "ready")) found = name;
            return !found.empty();
        }));
        ring.signal(SIGKILL);
        EXPECT_EQ(ring.wait_exit(), 128 + SIGKILL);
        return found;
    };

    const std::string first = kill_a_ring();
    EXPECT_TRUE(mirl::is_stale_reply_perch(perch(first)));
    const auto seen = mirl::doctor_result(false);
    EXPECT_TRUE(std::ranges::any_of(seen.checks, [&](const common::DoctorCheck& check) {
        return check.name == "perch:" + first && check.detail == "stale (pid + parent_pid dead)";
    }));
    const auto fixed = mirl::doctor_result(true);
    EXPECT_TRUE(std::ranges::any_of(fixed.checks, [&](const common::DoctorCheck& check) {
        return check.name == "perch:" + first && check.detail == "stale reply perch -- removed";
    }));
    expect_only({"bob"});

    const std::string second = kill_a_ring();
    ASSERT_EQ(reply_perches(), std::vector<std::string>{second});
    EXPECT_EQ(mirl({"ring", "--timeout", "0", "bob", "hello"}).status, 5);
    expect_only({"bob"});
}

TEST_F(RingTest, OnlyReplyPerchesWhoseRingIsGoneAreStale) {
    testing_support::ChildProcess alive;
    const std::string dead = std::to_string(testing_support::dead_pid());
    const auto ring_info = [](const std::string& pid, const std::string& state, const std::string& parent,
                              const std::string& mode = "ring") {
        return "{\"mirl_id\":\"x\",\"started\":\"\",\"mode\":\"" + mode + "\",\"pid\":" + pid +
               ",\"session_id\":\"\",\"state\":\"" + state + "\",\"parent_pid\":" + parent + "}";
    };
    struct Case {
        const char* name;
        std::string info;
        bool stale;
    };
    const Case cases[] = {
        {"ring gone", ring_info("\"ring\"", "working", dead), true},
        {"ring alive", ring_info("\"ring\"", "working", std::to_string(alive.pid())), false},
        {"a live numeric pid", ring_info(std::to_string(alive.pid()), "working", dead), false},
        {"not working", ring_info("\"ring\"", "listener", dead), false},
        {"not a ring's", ring_info("\"ring\"", "working", dead, "run"), false},
        {"no info.json", "", false},
    };
    for (const Case& c : cases) {
        const fs::path dir = make_perch("x");
        if (!c.info.empty()) write_file(dir / "info.json", c.info);
        write_file(dir / "ready", "");
        EXPECT_EQ(mirl::is_stale_reply_perch(dir), c.stale) << c.name;
        EXPECT_EQ(mirl::remove_stale_reply_perches(mirlery()), c.stale ? std::vector<std::string>{"x"}
                                                                       : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(fs::exists(dir), !c.stale) << c.name;
        fs::remove_all(dir);
    }
}

TEST_F(RingTest, RefusalsMakeNoReplyPerch) {
    make_perch("carol");
    struct Case {
        const char* name;
        std::string target;
        std::string from;
        std::string body;
        std::optional<common::RingStatus> status;  // nullopt: an error
    };
    const Case cases[] = {
        {"no perch", "nobody", "alice", "hi", common::RingStatus::NoPerch},
        {"an id that names no perch", "a/b", "alice", "hi", common::RingStatus::NoPerch},
        {"white space only", "carol", "alice", " \n\t ", common::RingStatus::EmptyMessage},
        {"a NUL byte", "carol", "alice", std::string("a\0b", 3), std::nullopt},
        {"ill-formed UTF-8", "carol", "alice", "\xff", std::nullopt},
        {"a line feed in the sender", "carol", "ali\nce", "hi", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto outcome = mirl::ring_result(c.target, c.from, c.body, 0s);
        ASSERT_EQ(outcome.has_value(), c.status.has_value()) << c.name;
        if (outcome) {
            EXPECT_EQ(outcome->status, *c.status) << c.name;
        }
        EXPECT_TRUE(reply_perches().empty()) << c.name;
    }
    struct Cli {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Cli runs[] = {
        {{"ring", "nobody", "hi"}, 3, "mirl: no perch named nobody\n"},
        {{"ring", "carol", " "}, 4, "mirl: the message is empty; nothing sent\n"},
        {{"ring", "--from", "a\nb", "carol", "hi"}, 2, "mirl: the sender id is not a valid agent id\n"},
        {{"ring", "--timeout", "-1", "carol", "hi"}, 2, ""},
    };
    for (const Cli& c : runs) {
        const auto run = mirl(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[1];
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err) << c.args[1];
        }
    }
    EXPECT_TRUE(reply_perches().empty());
}

TEST(ReplyId, MadeFromTheSenderAndAlwaysAValidAgentId) {
    const std::string longest(common::kLongestAgentId, 'a');
    const std::string accented = std::string(common::kLongestAgentId - 15, 'a') + "\xc3\xa9\xc3\xa9";
    struct Case {
        const char* name;
        std::string from;
        std::string id;
    };
    const Case cases[] = {
        {"a sender", "alice", "alice.ring-0123abcd"},
        {"no sender", "", "ring-0123abcd"},
        {"the longest sender", longest, std::string(common::kLongestAgentId - 14, 'a') + ".ring-0123abcd"},
        {"a cut inside a letter", accented, std::string(common::kLongestAgentId - 15, 'a') + ".ring-0123abcd"},
        {"a cut before a space", std::string(common::kLongestAgentId - 15, 'a') + " b" + longest,
         std::string(common::kLongestAgentId - 15, 'a') + ".ring-0123abcd"},
    };
    for (const Case& c : cases) {
        const std::string id = mirl::reply_id(c.from, "0123abcd");
        EXPECT_EQ(id, c.id) << c.name;
        EXPECT_TRUE(common::is_agent_id(id)) << c.name;
    }
}

TEST(RingOutcome, SentIsWrittenWithANullReply) {
    const auto json = common::to_json(common::RingOutcome{"bob", common::RingStatus::Sent, std::nullopt});
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, "{\"target\":\"bob\",\"status\":\"sent\",\"reply\":null}");
}

}  // namespace
