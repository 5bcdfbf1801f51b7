// mirl ring end to end: real wrapped agents (`mirl run` of a shell script that reads its inbox
// with `mirl inbox --json --wait` and answers with `mirl send`), rings run as the built tool,
// and a look at everything a ring must leave behind, which is nothing.

#include "mirl/ring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.hpp"
#include "common/info.hpp"
#include "common/mirlery.hpp"
#include "common/outcomes.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "inbox/reply_perch.hpp"
#include "mirl/doctor.hpp"
#include "mirl/list.hpp"
#include "support/child_process.hpp"
#include "support/command_run.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"
#include "support/wrapped_home.hpp"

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

// Used with regex_match, so the entire id must fit: an optional "alice." in front, then "ring-"
// and exactly eight lower-case hex digits. "ring-0123abcd" fits, "bob.ring-0123abcd" does not.
const std::regex kReplyId(R"((alice\.ring-|ring-)[0-9a-f]{8})");

// Commands go through the built tool, while directories and the registry are read straight from
// disk, so a check on leftovers does not rest on the tool's own report. A test keeps the pointer
// from agent() in a variable for as long as it needs the agent, since that pointer owns the
// wrapper process.
class RingTest : public testing_support::WrappedHome {
protected:
    // A wrapped agent running the shell script, once it is announced.
    std::unique_ptr<SpawnedProcess> agent(const std::string& id, const std::string& script) {
        auto wrapper = start_run({id, "--", "/bin/sh", "-c", script}, {"MIRL_BIN=" + kMirl},
                                 home().parent_path() / (id + ".log"));
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this function must
        // return the wrapper. A test whose agent never got ready therefore goes on, already marked
        // as failed.
        EXPECT_TRUE(wait_ready(id)) << id;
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
        // With the error code, a mirlery that cannot be opened gives an empty set instead of an
        // exception.
        for (const auto& entry : fs::directory_iterator(mirlery(), ec)) {
            const std::string name = entry.path().filename().string();
            // Only the registry's own files are left out. A perch caught halfway through removal,
            // such as ".gone-alice.ring-0123abcd", stays in the set and makes expect_only fail.
            if (name != ".registry" && !name.starts_with(".registry-")) names.insert(name);
        }
        return names;
    }

    // The reply perches now in the mirlery.
    std::vector<std::string> reply_perches() const {
        std::vector<std::string> found;
        // Searches the whole name, since "ring-" may follow a sender or a ".gone-" prefix. Agent
        // ids used in these tests must therefore not contain "ring-" themselves.
        for (const std::string& name : entries())
            if (name.find("ring-") != std::string::npos) found.push_back(name);
        return found;
    }

    // The reply perch of a ring in flight, once it is announced.
    std::string announced_reply_perch() const {
        std::string found;
        EXPECT_TRUE(eventually([&] {
            // The directory exists a little before the perch is announced, so the ready file is
            // what counts. With several rings announced the last name in sorted order would win,
            // so this is meant for one ring at a time.
            for (const std::string& name : reply_perches())
                if (fs::exists(perch(name) / "ready")) found = name;
            return !found.empty();
        }));
        return found;
    }

    // The reply id that signed the first message in the target's inbox (which is emptied).
    std::string reply_id_in_inbox(const std::string& target) const {
        const auto inbox = mirl({"inbox", "--json", target});
        std::smatch from;
        // The match points into inbox.out, which is why the command's result is kept in a
        // variable. The search stops at the first "from", the one of the first message. Without a
        // match the function returns an empty string, after recording the failure.
        EXPECT_TRUE(std::regex_search(inbox.out, from, std::regex("\"from\":\"([^\"]*)\""))) << inbox.out;
        return from.empty() ? std::string() : from[1].str();
    }

    // Nothing of any ring is left: only the given perches and their registry rows.
    void expect_only(const std::set<std::string>& perches) const {
        EXPECT_EQ(entries(), perches);
        const auto rows = common::registry::read_all(mirlery());
        // The first test is for a failed read, the second for a read that gave no rows object. An
        // ASSERT here leaves only this function; the calling test continues.
        ASSERT_TRUE(rows && *rows);
        std::set<std::string> registered;
        for (const auto& row : **rows) registered.insert(row.id);
        EXPECT_EQ(registered, perches);
    }
};

// Builds the exact output, key order and final line feed included. An empty reply stands for null.
// Nothing is escaped, so arguments with quotes or backslashes would not match real output.
std::string json_outcome(const std::string& target, const std::string& status, const std::string& reply) {
    return "{\"target\":\"" + target + "\",\"status\":\"" + status + "\",\"reply\":" +
           (reply.empty() ? "null" : "\"" + reply + "\"") + "}\n";
}

TEST_F(RingTest, AnsweredByAWrappedAgent) {
    auto bob = agent("bob", kAnswering);
    // The words after the target are joined with single spaces into one message, which the echoed
    // answer shows.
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
    // No process runs for carol; the perch merely looks like that of an agent that used to listen,
    // so the message can be stored but not delivered.
    write_file(perch("carol") / "info.json", info_json("\"gone\"", "listener"));
    // Waiting would hit the command's limit long before this time-out.
    const auto run = mirl({"ring", "--json", "--timeout", "600", "--from", "alice", "carol", "are you there"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, json_outcome("carol", "queued", ""));
    const auto rows = testing_support::read_spool_rows(perch("carol") / "spool.db");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // The stored message is signed with the reply id and not with plain "alice", so that whoever
    // reads it later answers the ring. A row is the sender and the text.
    EXPECT_TRUE(std::regex_match((*rows)[0].first, kReplyId)) << (*rows)[0].first;
    EXPECT_EQ((*rows)[0].second, "are you there");
    EXPECT_EQ(entries(), (std::set<std::string>{"carol"}));
}

TEST_F(RingTest, UnansweredIsSentWithExitFiveAndLeavesNothing) {
    auto bob = agent("bob", kSilent);
    // No sender is given, by option or by MIRL, so the reply id has the bare "ring-" form that the
    // pattern further down insists on. Bob never reads, so the half second always runs out.
    const auto run = mirl({"ring", "--json", "--timeout", "0.5", "bob", "anyone?"});
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(run.out, json_outcome("bob", "sent", ""));
    expect_only({"bob"});
    // A time-out of zero still delivers the message but does not wait. In text mode the
    // explanation goes to standard error.
    const auto text = mirl({"ring", "--timeout", "0", "bob", "still there?"});
    EXPECT_EQ(text.status, 5);
    EXPECT_EQ(text.err, "mirl: sent to bob; no answer in time\n");

    // The message reached bob signed with the reply id, and an answer now finds no perch.
    const auto inbox = mirl({"inbox", "--json", "bob"});
    std::smatch from;
    ASSERT_TRUE(std::regex_search(inbox.out, from, std::regex("\"from\":\"(ring-[0-9a-f]{8})\",\"text\":\"anyone\\?\"")))
        << inbox.out;
    // This ring had no sender, so with its reply perch gone there is no asker to pass the answer
    // to, and send exits with 3 for no perch.
    const auto late = mirl({"send", "--from", "bob", from[1].str(), "too late"});
    EXPECT_EQ(late.status, 3) << late.out << late.err;
    expect_only({"bob"});
}

TEST_F(RingTest, TwoRingsAtOnceEachGetTheirOwnAnswer) {
    auto bob = agent("bob", kAnswering);
    auto carol = agent("carol", kAnswering);
    // launch::async forces separate threads. With the default policy the library may defer each
    // call until get(), and the two rings would then run one after the other. Both use the same
    // sender, so only the random part of the reply id keeps their perches apart.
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
    // Has to be finished before the ring starts, so that a ring reading alice's inbox by mistake
    // would find "old news" at once and return it as the answer.
    ASSERT_EQ(mirl({"send", "--from", "bob", "alice", "old news"}).status, 0);
    const auto run = mirl({"ring", "--from", "alice", "bob", "fresh question"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "answer from bob to: fresh question\n");
    // The answer never went to alice's inbox, and what was there stays for alice to read.
    const auto inbox = mirl({"inbox", "--json", "alice"});
    // regex_match covers the whole output, so a second line, such as bob's answer landing here
    // too, fails the check as well.
    EXPECT_TRUE(std::regex_match(inbox.out, std::regex("\\{\"from\":\"bob\",\"text\":\"old news\",\"file\":\"[^\"]*\"\\}\n")))
        << inbox.out;
    expect_only({"alice", "bob"});
}

TEST_F(RingTest, AnAnswerThatFellBackToTheSpoolCounts) {
    auto bob = agent("bob", kSilent);
    // Run in this process to look at the outcome itself. If an ASSERT ends the test early, the
    // future's destructor still waits for the ring, which the 20 seconds keep short.
    auto ring = std::async(std::launch::async, [] { return mirl::ring_result("bob", "alice", "spool me", 20s); });
    std::string reply_perch;
    // The reply perch must be announced before anything is put in its spool, and its id is known
    // only from the directory name, as the random part is made by the ring.
    ASSERT_TRUE(eventually([&] {
        for (const std::string& name : reply_perches())
            if (fs::exists(perch(name) / "ready")) reply_perch = name;
        return !reply_perch.empty();
    }));
    // As a sender whose connection failed would leave it.
    ASSERT_TRUE(common::spool::enqueue(reply_perch, "bob", "from the spool", mirlery(), common::PerchRule::Existing));
    const auto outcome = ring.get();
    ASSERT_TRUE(outcome) << outcome.error();
    // The ring must look at its spool as well as its inbox: nothing connects to it here, so a ring
    // that read only delivered messages would end as Sent.
    EXPECT_EQ(outcome->status, common::RingStatus::SentAndReplied);
    EXPECT_EQ(outcome->reply, "from the spool");
    expect_only({"bob"});
}

TEST_F(RingTest, TheReplyPerchIsNeverListedAndNoStopKillsTheRing) {
    auto bob = agent("bob", kSilent);
    // Ten minutes outlast every step below, so the ring cannot end by its own time-out while it is
    // looked at.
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
    // The pid is text and not a number, and the ring's real process is named as parent_pid. The
    // check for stale perches relies on that: it asks whether the parent is still alive.
    EXPECT_EQ(info["state"], "working");
    EXPECT_TRUE(info["pid"].is_string());
    EXPECT_EQ(info["parent_pid"], ring.pid());
    const auto listed = mirl::list_result(false, false, false);
    ASSERT_TRUE(listed);
    // The reply perch exists on disk at this moment, yet bob is the one entry, online or offline.
    ASSERT_EQ(listed->online.size(), 1u);
    EXPECT_EQ(listed->online[0].id, "bob");
    EXPECT_TRUE(listed->offline.empty());

    // stop --all ends bob and takes the reply perch away; the ring ends on its own, unanswered.
    EXPECT_EQ(mirl({"stop", "--all"}).status, 0);
    // Status 5 is the ordinary end without an answer; death by a signal would show as 128 plus its
    // number. Ending within 30 s of a 600 s time-out shows that the ring noticed its perch was
    // gone.
    EXPECT_EQ(ring.wait_exit(30s), 5) << read_file(home().parent_path() / "ring.log");
    EXPECT_TRUE(reply_perches().empty());
}

TEST_F(RingTest, AKilledRingsPerchIsRemovedByTheNextRingAndByDoctorFix) {
    auto bob = agent("bob", kSilent);
    // Waits for the announcement before killing, so that a complete perch is left behind, and
    // waits for the exit so that the process is dead when the caller looks. SIGKILL cannot be
    // caught, so the ring has no chance to tidy up. The returned id names the perch it left.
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
    EXPECT_TRUE(inbox::is_stale_reply_perch(perch(first)));
    // The report without repairs comes first and must leave the perch in place, or the repairing
    // run after it would find nothing to remove.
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
    // This ring clears away the perch of the killed one and then its own, so both kinds of
    // leftover are covered by the check that follows.
    EXPECT_EQ(mirl({"ring", "--timeout", "0", "bob", "hello"}).status, 5);
    expect_only({"bob"});
}

// The compact JSON of a stored message from `from` that went to the asker as an answer to `reply`.
std::string redirected(const std::string& from, const std::string& reply, const std::string& text) {
    // The text ends before the closing brace, since a file field with a varying name follows;
    // callers search for it as a part of the output. The doubled backslash yields the two
    // characters \n, as JSON writes a line feed.
    return "{\"from\":\"" + from + "\",\"text\":\"[answer to " + reply + "]\\n" + text + "\"";
}

std::string send_json(const std::string& target, const std::string& status) {
    // The queued flag follows from the status: true for "queued", false for "sent" and "no_perch".
    return "{\"target\":\"" + target + "\",\"status\":\"" + status + "\",\"queued\":" +
           (status == "queued" ? "true" : "false") + "}\n";
}

TEST_F(RingTest, AKilledRingsAnswersReachTheAsker) {
    auto alice = agent("alice", kSilent);
    auto carol = agent("carol", kSilent);
    struct Case {
        const char* name;
        int signal;
        std::vector<std::string> sweep;
    };
    // Each way of dying is paired with each way of sweeping. The sweeping ring goes from zed to
    // carol, so its own message cannot turn up in alice's inbox among the redirected answers.
    const Case cases[] = {
        {"Ctrl-C, then the next ring", SIGINT, {"ring", "--timeout", "0", "--from", "zed", "carol", "next"}},
        {"Ctrl-C, then doctor --fix", SIGINT, {"doctor", "--fix"}},
        {"SIGKILL, then the next ring", SIGKILL, {"ring", "--timeout", "0", "--from", "zed", "carol", "next"}},
        {"SIGKILL, then doctor --fix", SIGKILL, {"doctor", "--fix"}},
    };
    for (const Case& c : cases) {
        SpawnedProcess ring({kMirl, "ring", "--timeout", "600", "--from", "alice", "carol", "q"});
        const std::string id = announced_reply_perch();
        ring.signal(c.signal);
        // 130 for Ctrl-C, as SIGINT is 2, and 137 for SIGKILL. An interrupted ring thus still
        // reports death by the signal.
        EXPECT_EQ(ring.wait_exit(), 128 + c.signal) << c.name;
        // As an answer sent a moment before the ring died would have been queued.
        ASSERT_TRUE(common::spool::enqueue(id, "carol", "raced", mirlery(), common::PerchRule::Existing)) << c.name;
        // Sent to the dead ring's id while its perch is still there. The answer must go on to
        // alice right away, as "sent" shows, whereas "raced" waits in the spool until the sweep
        // moves it.
        const auto answer = mirl({"send", "--json", "--from", "carol", id, "answer"});
        EXPECT_EQ(answer.status, 0) << c.name << answer.err;
        EXPECT_EQ(answer.out, send_json(id, "sent")) << c.name;
        mirl(c.sweep);
        // Reading also empties the inbox, so the next case cannot pass on the answers of this one.
        // The two answers may come in either order.
        const std::string inbox = mirl({"inbox", "--json", "alice"}).out;
        EXPECT_NE(inbox.find(redirected("carol", id, "answer")), std::string::npos) << c.name << inbox;
        EXPECT_NE(inbox.find(redirected("carol", id, "raced")), std::string::npos) << c.name << inbox;
        EXPECT_TRUE(reply_perches().empty()) << c.name;
    }
    expect_only({"alice", "carol"});
}

TEST_F(RingTest, LateAndQueuedAnswersGoToTheAsker) {
    auto alice = agent("alice", kSilent);
    auto bob = agent("bob", kSilent);
    make_perch("dora");
    write_file(perch("dora") / "info.json", info_json("\"gone\"", "listener"));
    struct Case {
        const char* name;
        std::string from;
        std::string status;  // of the late answer
    };
    // The status of the late answer depends on the asker alone: alice runs, dora has a perch but
    // no process, erin has no perch, and the last ring names nobody to answer.
    const Case cases[] = {
        {"the asker runs", "alice", "sent"},
        {"the asker is offline", "dora", "queued"},
        {"the asker has no perch", "erin", "no_perch"},
        {"the ring had no sender", "", "no_perch"},
    };
    for (const Case& c : cases) {
        // With a zero time-out the ring is over, reply perch included, before bob answers, which
        // is what makes the answer late.
        const auto rung = mirl::ring_result("bob", c.from, "question", 0s);
        ASSERT_TRUE(rung) << c.name << rung.error();
        EXPECT_EQ(rung->status, common::RingStatus::Sent) << c.name;
        // Emptying bob's inbox here means that the first message found in the next round is that
        // round's question.
        const std::string id = reply_id_in_inbox("bob");
        const auto late = mirl({"send", "--json", "--from", "bob", id, "late"});
        // Delivered and queued both exit with 0; the JSON tells them apart.
        EXPECT_EQ(late.status, c.status == "no_perch" ? 3 : 0) << c.name << late.err;
        EXPECT_EQ(late.out, send_json(id, c.status)) << c.name;
        if (c.from == "alice") {
            const std::string inbox = mirl({"inbox", "--json", "alice"}).out;
            EXPECT_NE(inbox.find(redirected("bob", id, "late")), std::string::npos) << inbox;
        }
    }
    const auto rows = testing_support::read_spool_rows(spool_file("dora"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].first, "bob");
    // The answer keeps bob as its sender, and a first line naming the ring tells dora which
    // question it belongs to.
    EXPECT_TRUE(std::regex_match((*rows)[0].second, std::regex(R"(\[answer to dora\.ring-[0-9a-f]{8}\]\nlate)")))
        << (*rows)[0].second;
    // Answering an asker without a perch must not create one.
    EXPECT_FALSE(fs::exists(perch("erin")));

    // A question queued for an agent that is offline is answered once it runs, long after the ring.
    make_perch("carol");
    write_file(perch("carol") / "info.json", info_json("\"gone\"", "listener"));
    // The minute is never waited out: the ring sees that carol is offline and returns Queued at
    // once.
    const auto queued = mirl::ring_result("carol", "alice", "are you there", 60s);
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(queued->status, common::RingStatus::Queued);
    const auto question = testing_support::read_spool_rows(spool_file("carol"));
    ASSERT_TRUE(question && question->size() == 1u);
    // Carol has no process to read the message, so the reply id is taken from the spool instead of
    // through an inbox command.
    const std::string id = (*question)[0].first;
    const auto answer = mirl({"send", "--json", "--from", "carol", id, "yes"});
    EXPECT_EQ(answer.out, send_json(id, "sent")) << answer.err;
    const std::string inbox = mirl({"inbox", "--json", "alice"}).out;
    EXPECT_NE(inbox.find(redirected("carol", id, "yes")), std::string::npos) << inbox;
    EXPECT_TRUE(reply_perches().empty());
}

TEST_F(RingTest, OnlyReplyPerchesWhoseRingIsGoneAreStale) {
    testing_support::ChildProcess alive;
    const std::string dead = std::to_string(testing_support::dead_pid());
    // The pid and the parent are inserted as raw JSON, so the caller chooses between a number and
    // a quoted string; the state and the mode get their quotes here.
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
    // The first case is stale, and each later one differs from it in a single point that must be
    // enough to keep the perch. The directory is called "x", which is no reply id, so the content
    // of info.json decides alone.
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
        // The check and the sweep have to agree: the sweep reports and removes the directory
        // exactly when the check calls it stale.
        EXPECT_EQ(inbox::is_stale_reply_perch(dir), c.stale) << c.name;
        const auto swept = inbox::remove_stale_reply_perches(mirlery());
        EXPECT_EQ(swept.size(), c.stale ? 1u : 0u) << c.name;
        if (!swept.empty()) {
            EXPECT_EQ(swept[0].id, "x") << c.name;
            EXPECT_TRUE(swept[0].removed) << c.name;
        }
        EXPECT_EQ(fs::exists(dir), !c.stale) << c.name;
        fs::remove_all(dir);
    }
}

// What a ring killed in its first instant leaves: a directory of its id holding at most an
// inbox and a temporary info.json, or a perch it was taking away.
TEST_F(RingTest, LitterOfARingKilledInItsFirstInstantIsTidiedAndItsMessagesMoved) {
    make_perch("alice");  // offline: what reaches it waits in its spool
    // The stored form of a message: a first line with the sender, then the text. When moved, it
    // becomes the row "carol" and "stored", without the final line feed.
    const std::string message = "__REPLY_TO__:carol\nstored\n";
    struct Case {
        const char* name;
        std::string dir;
        std::vector<std::pair<std::string, std::string>> files;  // path in the directory, content
        bool stale;
        bool moved = false;          // its message reached alice
        bool asker_broken = false;   // alice's spool cannot be written: the perch keeps its message
    };
    // Here the directory's name decides, as a complete info.json is not there yet.
    // "alice.ring-0123" has four digits instead of eight and is left alone, and so is a directory
    // with a proper id whose info.json belongs to an agent that is not a ring.
    const Case cases[] = {
        {"only an inbox", "alice.ring-0123abcd", {{"inbox/", ""}}, true},
        {"only a temporary info.json", "alice.ring-0123abcd", {{".info.json.tmp", "{\"mirl"}}, true},
        {"both", "ring-0123abcd", {{"inbox/", ""}, {".info.json.tmp", ""}}, true},
        {"a message in it", "alice.ring-0123abcd", {{"inbox/00000000000000000001-x.msg", message}}, true, true},
        {"left while going", ".gone-alice.ring-0123abcd", {{"inbox/00000000000000000001-x.msg", message}}, true, true},
        {"a message the asker cannot take", "alice.ring-0123abcd", {{"inbox/00000000000000000001-x.msg", message}},
         true, false, true},
        {"not a reply id", "alice.ring-0123", {{"inbox/", ""}}, false},
        {"another's info.json", "alice.ring-0123abcd", {{"info.json", info_json("\"gone\"", "listener")}}, false},
    };
    for (const Case& c : cases) {
        const fs::path dir = make_perch(c.dir);
        for (const auto& [path, content] : c.files) {
            // A trailing slash asks for a directory; anything else is a file with the given
            // content.
            if (path.ends_with('/')) fs::create_directories(dir / path);
            else write_file(dir / path, content);
        }
        // A directory in the place of the spool file cannot be opened as a database, so moving the
        // message fails.
        if (c.asker_broken) fs::create_directories(spool_file("alice"));
        EXPECT_EQ(inbox::is_stale_reply_perch(dir), c.stale) << c.name;
        const auto seen = mirl::doctor_result(false);
        // Counts instead of asking for any match, so a perch reported twice fails too.
        EXPECT_EQ(std::ranges::count_if(seen.checks, [&](const common::DoctorCheck& check) {
                      return check.name == "perch:" + c.dir && check.detail == "stale reply perch";
                  }),
                  c.stale ? 1 : 0)
            << c.name;
        const auto swept = inbox::remove_stale_reply_perches(mirlery());
        ASSERT_EQ(swept.size(), c.stale ? 1u : 0u) << c.name;
        if (!swept.empty()) {
            // A perch that could not be emptied is still reported by the sweep, but with removed
            // false.
            EXPECT_EQ(swept[0].removed, !c.asker_broken) << c.name;
        }
        // Holds for the broken asker too: its perch is no longer under the reply id but under the
        // ".gone-" name.
        EXPECT_EQ(fs::exists(dir), !c.stale) << c.name;
        if (c.asker_broken) {
            // Kept out of its id, message and all, for a later sweep.
            const fs::path kept = mirlery() / ".gone-alice.ring-0123abcd";
            EXPECT_EQ(read_file(kept / "inbox" / "00000000000000000001-x.msg"), message) << c.name;
            fs::remove_all(kept);
            fs::remove_all(spool_file("alice"));
        }
        // Without a spool file there is nothing to read, and that counts as zero rows.
        const auto rows = testing_support::read_spool_rows(spool_file("alice"));
        EXPECT_EQ(rows ? rows->size() : 0u, c.moved ? 1u : 0u) << c.name;
        if (c.moved && rows && !rows->empty()) {
            // For the directory that was already named ".gone-" the header must still show the
            // plain reply id, without that prefix.
            EXPECT_EQ((*rows)[0], (testing_support::SpoolRow{"carol", "[answer to alice.ring-0123abcd]\nstored"}))
                << c.name;
        }
        // Each case must start with no leftover perch and an empty spool. The -wal and -shm files
        // go with the database: SQLite keeps recent writes there, and an old log must not meet the
        // next case's new file. Removing a file that does not exist is no error.
        fs::remove_all(dir);
        fs::remove(spool_file("alice"));
        fs::remove(mirlery() / "alice" / "spool.db-wal");
        fs::remove(mirlery() / "alice" / "spool.db-shm");
    }

    // One whose ring holds the lock, as a ring does from just after it made the directory, is its own.
    const fs::path dir = make_perch("alice.ring-0123abcd");
    // flock locks belong to the open file, not to the process. The check opens the directory anew
    // and so finds it locked, even from this same process. The handle must stay open to the end,
    // as closing it gives up the lock.
    platform::Handle held{::open(dir.c_str(), O_RDONLY | O_DIRECTORY)};
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(inbox::is_stale_reply_perch(dir));
    EXPECT_TRUE(inbox::remove_stale_reply_perches(mirlery()).empty());
    EXPECT_TRUE(fs::exists(dir));
}

TEST_F(RingTest, RingsKilledAtAnyMomentLeaveNothingTheNextSweepKeeps) {
    auto bob = agent("bob", kSilent);
    // Rounds 0 and 2 are swept by the doctor, round 1 by another ring.
    constexpr int kRounds = 3;
    constexpr int kRings = 30;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<SpawnedProcess>> rings;
        for (int i = 0; i < kRings; ++i) {
            // All thirty are started before the first is killed, so that they also meet each
            // other's half-made perches.
            rings.push_back(std::make_unique<SpawnedProcess>(
                std::vector<std::string>{kMirl, "ring", "--timeout", "600", "--from", "alice", "bob", "q"}));
        }
        // Killed at staggered moments of their start, many before their perch is announced.
        for (int i = 0; i < kRings; ++i) {
            // The pauses run from 0 to 1800 µs and then start over, 9 ms for every ten rings. The
            // last ring is thus killed at least 27 ms after the first kill began, which spreads
            // the deaths over different points of the start.
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 10)));
            rings[i]->signal(SIGKILL);
        }
        // Every ring has to be dead before the sweep, since the perch of one still alive is
        // rightly kept and would fail the check below.
        for (auto& ring : rings) EXPECT_TRUE(ring->wait_exit().has_value());
        if (round % 2 == 0) {
            mirl({"doctor", "--fix"});
        } else {
            EXPECT_EQ(mirl({"ring", "--timeout", "0", "bob", "next"}).status, 5);
        }
        EXPECT_TRUE(reply_perches().empty()) << "round " << round;
    }
    expect_only({"bob"});
}

TEST_F(RingTest, RefusalsMakeNoReplyPerch) {
    // Carol has a perch, so the refusals for messages to her come from the text or the sender and
    // not from a missing target.
    make_perch("carol");
    struct Case {
        const char* name;
        std::string target;
        std::string from;
        std::string body;
        std::optional<common::RingStatus> status;  // nullopt: an error
    };
    // A target that cannot name a perch is treated like one that does not exist, whereas a
    // malformed text or sender is an error. The length is passed for "a\0b" because the string
    // would otherwise end at the NUL and be a plain "a".
    const Case cases[] = {
        {"no perch", "nobody", "alice", "hi", common::RingStatus::NoPerch},
        {"an id that names no perch", "a/b", "alice", "hi", common::RingStatus::NoPerch},
        {"white space only", "carol", "alice", " \n\t ", common::RingStatus::EmptyMessage},
        {"a NUL byte", "carol", "alice", std::string("a\0b", 3), std::nullopt},
        {"ill-formed UTF-8", "carol", "alice", "\xff", std::nullopt},
        {"a line feed in the sender", "carol", "ali\nce", "hi", std::nullopt},
    };
    for (const Case& c : cases) {
        // The zero time-out keeps a wrongly accepted message from making the test wait.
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
    // The exit status tells the refusals apart: 3 for no perch, 4 for an empty message, 2 for bad
    // arguments. An empty expected text means that the message is not compared.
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
    // 14 is the length of what is added to a sender: six characters for ".ring-" and eight digits.
    // A sender of this length gives an id of exactly the longest allowed size.
    const std::size_t room = common::kLongestAgentId - 14;
    struct Case {
        const char* name;
        std::string from;
        std::string id;
        std::optional<std::string> asker;  // what reply_asker reads back
    };
    // Only the last suffix is taken off when reading back, so a ring sent by another ring's reply
    // id names that id as its asker. With one character too many the sender is dropped entirely,
    // and late answers then have nobody to go to.
    const Case cases[] = {
        {"a sender", "alice", "alice.ring-0123abcd", "alice"},
        {"no sender", "", "ring-0123abcd", ""},
        {"a sender that is a reply id", "a.ring-00000000", "a.ring-00000000.ring-0123abcd", "a.ring-00000000"},
        {"the longest sender kept whole", std::string(room, 'a'), std::string(room, 'a') + ".ring-0123abcd",
         std::string(room, 'a')},
        // Cut, it would name another agent as the one to take late answers.
        {"a sender too long to keep", std::string(room + 1, 'a'), "ring-0123abcd", ""},
    };
    for (const Case& c : cases) {
        const std::string id = inbox::reply_id(c.from, "0123abcd");
        EXPECT_EQ(id, c.id) << c.name;
        EXPECT_TRUE(common::is_agent_id(id)) << c.name;
        // Three results are possible: nothing if the id is not a reply id, an empty string for a
        // reply id without an asker, and otherwise the asker.
        EXPECT_EQ(inbox::reply_asker(id), c.asker) << c.name;
    }
    // Upper-case digits, seven digits and nine digits each make the id something other than a
    // reply id. With the leading space the suffix is right but " a" is not taken as an asker, so
    // the result is empty instead of nothing.
    const std::pair<const char*, std::optional<std::string>> others[] = {
        {"alice", std::nullopt},
        {"alice.ring-0123ABCD", std::nullopt},
        {"alice.ring-0123abc", std::nullopt},
        {"ring-0123abcde", std::nullopt},
        {" a.ring-0123abcd", ""},
    };
    for (const auto& [id, asker] : others) EXPECT_EQ(inbox::reply_asker(id), asker) << id;
}

// Compares the entire text, so the order of the keys and the absence of spaces are fixed as well.
TEST(RingOutcome, SentIsWrittenWithANullReply) {
    const auto json = common::to_json(common::RingOutcome{"bob", common::RingStatus::Sent, std::nullopt});
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, "{\"target\":\"bob\",\"status\":\"sent\",\"reply\":null}");
}

}  // namespace
