/*
 * Follows a turn mark from where it is made to where it is shown: the built tool's hook command
 * writes it into an agent's perch, the library reads it back, and the list command reports it. The
 * first test drives the real binary with each client's hook input and compares these views of the
 * same mark. The second leaves the tool out and writes the mark by hand, to pin which texts the
 * reader accepts.
 */
#include "inbox/turn_mark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_run.hpp"
#include "support/temp_home.hpp"

namespace {

using TurnMark = testing_support::TempHome;

// Each client's prompt hook marks its agent busy, its stop hook idle; a session of no agent
// marks nothing.
TEST_F(TurnMark, HooksMarkTheTurn) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        std::vector<std::string> env;
        // The trailing space belongs to the prefix, so the word must end there, while the time
        // after it stays open.
        const char* word;  // "" for no mark
    };
    const Case cases[] = {
        {"claude prompt", {"hook", "prompt"}, R"({"prompt":"hi"})", {"MIRL=alice"}, "busy "},
        {"claude stop", {"hook", "stop"}, R"({"stop_hook_active":false})", {"MIRL=alice"}, "idle "},
        {"gemini prompt", {"hook", "--client", "gemini", "prompt"}, R"({"prompt":"hi"})", {"MIRL=alice"}, "busy "},
        {"gemini stop", {"hook", "--client", "gemini", "stop"}, R"({"stop_hook_active":false})", {"MIRL=alice"}, "idle "},
        {"no agent", {"hook", "prompt"}, R"({"prompt":"hi"})", {}, ""},
    };
    for (const Case& c : cases) {
        const auto perch = make_perch("alice");
        testing_support::write_file(perch / "info.json", testing_support::info_json("1", "listener"));
        // The cases share one perch, so without this the mark of the gemini stop case would still
        // be there for the no-agent case.
        std::filesystem::remove(perch / "turn");
        std::vector<std::string> argv{MIRL_CLI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto done = testing_support::run_command(argv, c.env, std::chrono::seconds(30), c.input);
        EXPECT_EQ(done.status, 0) << c.name << done.err;
        const std::string mark = testing_support::read_file(perch / "turn");
        // Every string starts with "", so in the no-agent case the second half does the work and
        // demands an empty mark.
        EXPECT_TRUE(mark.starts_with(c.word) && (*c.word != '\0' || mark.empty())) << c.name << ": " << mark;
        const auto read = inbox::read_turn_mark(perch);
        EXPECT_EQ(read.has_value(), *c.word != '\0') << c.name;
        if (read) {
            EXPECT_EQ(read->busy, std::string(c.word) == "busy ") << c.name;
        }
        // list tells it too, in its JSON and beside the state word.
        const std::string word = std::string(c.word).substr(0, 4);
        const auto json = testing_support::run_command({MIRL_CLI_PATH, "list", "--json"});
        const auto text = testing_support::run_command({MIRL_CLI_PATH, "list"});
        if (word.empty()) {
            EXPECT_EQ(json.out.find("\"turn\""), std::string::npos) << c.name << json.out;
        } else {
            // The perch was written as a listener, hence is_live is false; the closing brace pins
            // turn as the last key.
            EXPECT_NE(json.out.find("\"is_live\":false,\"turn\":\"" + word + "\"}"), std::string::npos) << c.name << json.out;
            EXPECT_NE(text.out.find("alice  listener (" + word + ")  "), std::string::npos) << c.name << text.out;
        }
    }
}

TEST_F(TurnMark, ReadsOnlyAWellFormedMark) {
    const auto perch = make_perch("bob");
    const struct {
        const char* text;
        bool read;
    } cases[] = {{"busy 1000\n", true}, {"idle 0\n", true}, {"lazy 1000\n", false}, {"busy soon\n", false}, {"", false}};
    for (const auto& c : cases) {
        testing_support::write_file(perch / "turn", c.text);
        EXPECT_EQ(inbox::read_turn_mark(perch).has_value(), c.read) << c.text;
    }
    // 1500 is no whole number of seconds, so reading it as seconds, or rounding it to them, would
    // show.
    testing_support::write_file(perch / "turn", "busy 1500\n");
    EXPECT_EQ(inbox::read_turn_mark(perch)->since.time_since_epoch(), std::chrono::milliseconds(1500));
}

}  // namespace
