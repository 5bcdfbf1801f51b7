// `mirl hook --client gemini EVENT` run as Gemini CLI runs it: the event on standard input,
// Gemini's output on standard output.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inbox/inbox_store.hpp"
#include "support/spawned_process.hpp"
#include "support/hook_home.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::SpawnedProcess;
using testing_support::write_file;

using testing_support::HookRun;

// Fixes the client words, so a test states just the event, its input, the environment and a
// redirection. The perch, the message store and the inbox count come from HookHome.
class GeminiHookTest : public testing_support::HookHome {
protected:
    // The default environment makes the run agent alice; a case that passes an empty list runs
    // with no MIRL at all.
    HookRun hook(const std::string& event, const std::string& input, const std::vector<std::string>& env = {"MIRL=alice"},
                 const std::string& redirect = "") {
        return run_hook("--client gemini", event, input, env, redirect);
    }
};

// The text an output shows the model: additional context or the block reason.
std::string shown_text(const json& output) {
    // A block carries its text in the reason, so that key is tried first. An empty object falls
    // through to "", where a later search finds nothing instead of throwing on a missing key.
    if (output.contains("reason")) return output["reason"];
    if (output.contains("hookSpecificOutput")) return output["hookSpecificOutput"]["additionalContext"];
    return "";
}

TEST_F(GeminiHookTest, EachEventShowsWaitingMessagesOnceInItsOwnForm) {
    struct Case {
        const char* name;
        const char* event;
        const char* input;
        std::vector<std::string> env;
        const char* form;  // "context EVENT", "block" or "" for an empty object
        bool intro;
    };
    const Case cases[] = {
        {"session start", "session-start", R"({"session_id":"s","source":"startup"})", {"MIRL=alice"},
         "context SessionStart", true},
        {"before agent", "prompt", R"({"prompt":"hi"})", {"MIRL=alice"}, "context BeforeAgent", false},
        {"after agent", "stop", R"({"stop_hook_active":false})", {"MIRL=alice"}, "block", false},
        // A continuation that finds more messages goes on again; Gemini bounds its turns.
        {"after agent, continuing", "stop", R"({"stop_hook_active":true})", {"MIRL=alice"}, "block", false},
        {"session end", "session-end", "{}", {"MIRL=alice"}, "", false},
        {"no MIRL", "session-start", "{}", {}, "", false},
        {"MIRL of no perch", "prompt", "{}", {"MIRL=nobody"}, "", false},
        {"MIRL not an id", "stop", "{}", {"MIRL=../alice"}, "", false},
        {"an event that is not JSON", "prompt", "not json", {"MIRL=alice"}, "context BeforeAgent", false},
    };
    // The cases share one home, and those with an empty form leave their two messages behind.
    // Without emptying the inbox, the next case would count four.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(perch_ / "inbox");
        // One body has markup and the other a line break, so the checks below can tell that bodies
        // reach the model unaltered.
        store("bob", "first <b>message</b>");
        store("carol", "second\nwith two lines");

        const HookRun run = hook(c.event, c.input, c.env);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const json output = json::parse(run.out);
        const std::string form = c.form;
        // Messages that were shown are taken from the inbox, and messages that were not shown must
        // both still be there.
        EXPECT_EQ(inbox_count(), form.empty() ? 2u : 0u);
        if (form.empty()) {
            EXPECT_EQ(output, json::object());
            // An empty object has none of the keys that the checks below read.
            continue;
        }
        if (form == "block") {
            EXPECT_EQ(output["decision"], "block");
        } else {
            // The event name in the output is Gemini's, not the word on the command line: "prompt"
            // must give "context BeforeAgent".
            EXPECT_EQ("context " + output["hookSpecificOutput"]["hookEventName"].get<std::string>(), form);
        }
        EXPECT_EQ(output["systemMessage"], "mirl: 2 messages for alice, from bob and carol");
        const std::string text = shown_text(output);
        // Comparing the two truth values checks both directions: the introduction is there at
        // session start and absent from the other forms.
        EXPECT_EQ(text.find("You are the mirl agent \"alice\"") != std::string::npos, c.intro) << text;
        EXPECT_NE(text.find("2 messages for alice"), std::string::npos) << text;
        EXPECT_NE(text.find("from bob, arrived 2023-11-14 22:13:20 UTC:\nfirst <b>message</b>\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("second\nwith two lines\n"), std::string::npos);
        // Gemini escapes '<' and '>' in additional context: the frame holds neither.
        const std::size_t open = text.find("] message 1 of 2");
        // The cut below starts from this position, so a missing header has to end the test here.
        ASSERT_NE(open, std::string::npos);
        // Cuts out the bracketed part just before the header. With "[ab] message 1 of 2", open is
        // 3 and the nearest '[' before it is 0, so substr(0, 4) gives "[ab]"; the + 1 keeps the
        // closing bracket.
        const std::string boundary = text.substr(text.rfind('[', open), open - text.rfind('[', open) + 1);
        EXPECT_EQ(boundary.find_first_of("<>&"), std::string::npos) << boundary;
    }
}

TEST_F(GeminiHookTest, NothingWaitingGivesTheIntroductionOrAnEmptyObject) {
    make_perch("bob");
    // The output is compared as text, so the newline after the empty object counts too.
    for (const char* event : {"prompt", "stop"}) {
        const HookRun run = hook(event, R"({"stop_hook_active":false})");
        EXPECT_EQ(run.status, 0) << event;
        EXPECT_EQ(run.out, "{}\n") << event;
        EXPECT_EQ(run.err, "") << event;
    }
    const HookRun start = hook("session-start", "{}");
    const json output = json::parse(start.out);
    // With no messages there is nothing to announce to the user, though the model still gets its
    // introduction.
    EXPECT_FALSE(output.contains("systemMessage"));
    const std::string intro = output["hookSpecificOutput"]["additionalContext"];
    EXPECT_NE(intro.find("mirl send NAME 'MESSAGE'"), std::string::npos) << intro;
    EXPECT_EQ(intro.find("messages for alice"), std::string::npos);
    // Placeholders in the introduction are written in capitals, such as NAME, because angle
    // brackets would be escaped in additional context.
    EXPECT_EQ(intro.find_first_of("<>"), std::string::npos);
}

// A failure leaves the messages waiting and never leaves standard output empty beside the
// error line, which Gemini would show the user; the session start still introduces the agent.
TEST_F(GeminiHookTest, FailureLeavesStandardOutputAnObject) {
    // An inbox that is not a directory cannot be read.
    fs::remove_all(perch_ / "inbox");
    // A plain file where the directory belongs makes reading fail even for root, which permission
    // bits would not.
    write_file(perch_ / "inbox", "");
    const HookRun start = hook("session-start", "{}");
    const HookRun stop = hook("stop", "{}");
    EXPECT_EQ(start.status, 0);
    EXPECT_NE(start.err.find("mirl hook:"), std::string::npos);
    EXPECT_NE(json::parse(start.out)["hookSpecificOutput"]["additionalContext"].get<std::string>().find(
                  "You are the mirl agent"),
              std::string::npos);
    // Without an introduction to give, a failed stop falls back to the empty object.
    EXPECT_EQ(stop.out, "{}\n");
    EXPECT_NE(stop.err.find("mirl hook:"), std::string::npos);
}

TEST_F(GeminiHookTest, OutputThatCannotBeWrittenKeepsTheMessages) {
    store("bob", "kept");
    // Writes to /dev/full fail for lack of space. Just standard output is redirected, so the error
    // line can still be read.
    const HookRun run = hook("prompt", "{}", {"MIRL=alice"}, " > /dev/full");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("mirl hook:"), std::string::npos);
    // The message may leave the inbox only after the output was written; taking it earlier would
    // lose it here.
    EXPECT_EQ(inbox_count(), 1u);
}

}  // namespace
