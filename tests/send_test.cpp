/*
 * Drives mirl::send_result, the lower-level common::deliver_direct and common::deliver, and the
 * command-line send against a temporary home. A send ends at a loopback listener, in a perch's
 * SQLite spool or in a refusal, and the tests tell these apart by reading back the frames
 * received, the spool rows, the registry row and the files left on disk. What decides the outcome
 * is set up beforehand: whether the perch exists, whether it holds a ready marker, and which
 * address and pid the registry has for the id. An id needs a perch before send_result will take
 * it, while deliver_direct works from the registry row alone.
 */
#include "mirl/send.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/delivery.hpp"
#include "common/mirlery.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/flush_counter.hpp"
#include "support/loopback_listener.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;
using common::SendStatus;
using testing_support::ChildProcess;
using testing_support::LoopbackListener;
using testing_support::loopback_address;
using testing_support::unused_loopback_port;
using Row = testing_support::SpoolRow;

// Fixture on top of TempHome, so registry, perches and spools belong to a temporary home. The
// helpers read state back through the registry and the spool file instead of trusting the result
// of the send under test.
class SendTest : public testing_support::TempHome {
protected:
    // The pid matters as much as the address: after a refused connection the row of a dead process
    // is dropped, that of a live one kept. Tests therefore pass a pid known to be running or one
    // from dead_pid().
    void register_agent(const std::string& id, const std::string& address, std::uint32_t pid) {
        testing_support::register_agent(mirlery(), id, address, pid);
    }

    // Gives nullopt once the row is gone, which is how a test sees that a send dropped a
    // registration.
    std::optional<std::string> registered_address(const std::string& id) const {
        return common::registry::address_of(id, mirlery());
    }

    // A perch with a ready marker and no info.json: online, with no pid to test.
    fs::path make_online_perch(const std::string& id) const {
        const fs::path perch = make_perch(id);
        testing_support::write_file(perch / "ready", "");
        return perch;
    }

    // Every spool row, oldest first; none when the spool was never created.
    std::vector<Row> spool_rows(const std::string& id) const {
        // Reading is skipped for an absent file, so a send that never created a spool compares
        // equal to an empty list instead of failing the read check below.
        if (!fs::exists(spool_file(id))) return {};
        auto rows = testing_support::read_spool_rows(spool_file(id));
        // EXPECT and not ASSERT: a fatal assertion returns void and cannot be used in a function
        // with a result. An unreadable spool marks the test failed and then yields no rows.
        EXPECT_TRUE(rows) << id << ": spool cannot be read";
        return rows.value_or(std::vector<Row>{});
    }
};

TEST_F(SendTest, ListenerReceivesExactlyOneRecordPerDelivery) {
    LoopbackListener listener;
    register_agent("agent", listener.address(), static_cast<std::uint32_t>(::getpid()));

    EXPECT_TRUE(common::deliver_direct("agent", "a", "hi", mirlery()));
    EXPECT_TRUE(common::deliver_direct("agent", "", "hi", mirlery()));
    // The two direct deliveries above needed no perch. send_result does, and the ready marker is
    // what makes its status Sent and not Queued.
    make_online_perch("agent");
    auto sent = mirl::send_result("agent", "test-from", "  hello\n");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, SendStatus::Sent);
    EXPECT_FALSE(sent->queued);

    ASSERT_TRUE(listener.wait_for_connections(3));
    // A frame is a four-byte big-endian length, then the text. With a sender, the text starts with
    // a reply-to line: 13 characters of prefix, "a", a newline and "hi\n" make 18, or 0x12. An
    // empty sender leaves that line out, so just the 3 bytes of "hi\n" remain. The third body
    // arrives trimmed, with one newline added: 13 + 9 + 1 + 6 = 29, or 0x1D. The s suffix keeps
    // the leading NUL bytes, at which a plain C string would end.
    const std::vector<std::string> expected = {
        "\x00\x00\x00\x12"s + "__REPLY_TO__:a\nhi\n",
        "\x00\x00\x00\x03"s + "hi\n",
        "\x00\x00\x00\x1D"s + "__REPLY_TO__:test-from\nhello\n",
    };
    EXPECT_EQ(listener.received(), expected);
    EXPECT_FALSE(fs::exists(spool_file("agent")));
    EXPECT_EQ(registered_address("agent"), listener.address());
}

// The body ends in U+3000, an ideographic space, so trimming has to know Unicode white space and
// not just ASCII. The .has-messages flag appears together with the stored row.
TEST_F(SendTest, UnregisteredTargetGoesToItsSpoolTrimmed) {
    const fs::path perch = make_perch("quiet");

    auto sent = mirl::send_result("quiet", "test-from", " \t hello\n\u3000");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, SendStatus::Queued);
    EXPECT_TRUE(sent->queued);
    EXPECT_EQ(spool_rows("quiet"), (std::vector<Row>{{"test-from", "hello"}}));
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
}

TEST_F(SendTest, AddressThatIsNotALoopbackIpAddressIsNeverConnectedToAndItsRowStays) {
    LoopbackListener listener;
    const std::string port = std::to_string(listener.port());
    const struct {
        const char* id;
        std::string address;
    } cases[] = {
        {"named", "localhost:" + port},
        // Not a loopback address, yet a connection to it reaches this machine's listener.
        {"unspecified", "0.0.0.0:" + port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A dead pid makes the later check strict: the row survives although its process is gone,
        // because no connection was tried and so none was refused.
        register_agent(c.id, c.address, testing_support::dead_pid());
        make_perch(c.id);

        EXPECT_FALSE(common::deliver_direct(c.id, "test-from", "hi", mirlery()));
        auto sent = mirl::send_result(c.id, "test-from", "hello");
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->status, SendStatus::Queued);
        EXPECT_EQ(registered_address(c.id), c.address);
        EXPECT_EQ(spool_rows(c.id), (std::vector<Row>{{"test-from", "hello"}}));
    }
    // A connection would have been opened and closed before the calls returned.
    EXPECT_FALSE(listener.wait_for_connections(1, std::chrono::milliseconds(300)));
}

TEST_F(SendTest, RefusedConnectionDropsTheRowOnlyOfADeadProcess) {
    // Lives until the end of the test, so its pid stays that of a running process while the cases
    // run.
    ChildProcess live;
    const struct {
        const char* id;
        std::uint32_t pid;
        bool row_stays;
    } cases[] = {
        {"dead", testing_support::dead_pid(), false},
        {"live", live.pid(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Nothing listens on this port, so the connection is refused at once; the two cases differ
        // in the pid alone.
        const std::string address = loopback_address(unused_loopback_port());
        register_agent(c.id, address, c.pid);
        make_perch(c.id);

        auto sent = mirl::send_result(c.id, "test-from", "hello");
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->status, SendStatus::Queued);
        EXPECT_EQ(registered_address(c.id), c.row_stays ? std::optional(address) : std::nullopt);
        EXPECT_EQ(spool_rows(c.id), (std::vector<Row>{{"test-from", "hello"}}));
    }
}

// `sent` says the agent has the message: one that ended in the spool is `queued`, however
// online its target looked.
TEST_F(SendTest, OnlineTargetWhoseListenerDoesNotTakeTheMessageIsQueued) {
    // A live pid in all three cases, so nothing here can be put down to a dead process. An
    // accepted connection is not enough either: one listener closes without reading and another
    // never closes, and both messages must still end in the spool.
    ChildProcess agent;
    LoopbackListener hangs_up(LoopbackListener::Mode::CloseAtOnce);
    LoopbackListener holds(LoopbackListener::Mode::Hold);
    const struct {
        const char* id;
        std::string address;
    } cases[] = {
        {"unreachable", loopback_address(unused_loopback_port())},
        {"hangs-up-unread", hangs_up.address()},
        {"never-closes", holds.address()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        register_agent(c.id, c.address, agent.pid());
        make_online_perch(c.id);

        auto sent = mirl::send_result(c.id, "", "hello");
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->status, SendStatus::Queued);
        EXPECT_TRUE(sent->queued);
        // An empty sender is stored as an empty string; the row is kept all the same.
        EXPECT_EQ(spool_rows(c.id), (std::vector<Row>{{"", "hello"}}));
    }
}

// Without a ready marker the status is Queued even though the listener got the frame. Here Queued
// does not mean stored: no spool is created, so the agent will not meet the message a second time.
TEST_F(SendTest, OfflinePerchIsQueuedEvenWhenDeliveredDirectly) {
    LoopbackListener listener;
    register_agent("napping", listener.address(), static_cast<std::uint32_t>(::getpid()));
    make_perch("napping");

    auto sent = mirl::send_result("napping", "test-from", "hello");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, SendStatus::Queued);
    EXPECT_TRUE(sent->queued);
    ASSERT_TRUE(listener.wait_for_connections(1));
    EXPECT_EQ(listener.received(),
              std::vector{"\x00\x00\x00\x1D"s + "__REPLY_TO__:test-from\nhello\n"});
    EXPECT_FALSE(fs::exists(spool_file("napping")));
}

// A queued message costs one flush (the log's) once the spool's log holds frames. A log that
// is new or was emptied has its directory flushed first, so that the name reaching the frames
// is on disk as well, and SQLite flushes a new log's header before its first frames. The
// registry's log, emptied after each commit, is only read by a send: it costs no flush.
TEST_F(SendTest, QueuedSendFlushesTheDirectoryOnlyForANewOrEmptiedLog) {
    const fs::path wal = mirlery() / "napper" / "spool.db-wal";
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. They return void
        // so that ASSERT can be used in them; a failure there leaves the lambda, not the test.
        void (*prepare)(const fs::path& spool);
        bool log_there;
        std::uint64_t flushes;
    } cases[] = {
        {"log holding frames", [](const fs::path&) {}, true, 1},
        {"log emptied by a checkpoint",
         [](const fs::path& spool) {
             // Truncating leaves the log in place with zero length, and closing this shared
             // connection does not remove it, hence log_there is true. The three flushes are the
             // directory, the new log header and the frames.
             auto db = common::open_shared(spool);
             ASSERT_TRUE(db) << db.error();
             ASSERT_TRUE(common::exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)"));
         },
         true, 3},
        // The last plain connection to close checkpoints and removes the log.
        {"log removed", [](const fs::path& spool) { ASSERT_TRUE(common::open_plain(spool)); }, false, 3},
    };
    make_perch("napper");
    // Creating the spool costs flushes of its own, so it happens before anything is counted. This
    // send also leaves the frames that the first case relies on; the cases share one spool and run
    // in order.
    ASSERT_TRUE(mirl::send_result("napper", "test-from", "first"));  // the spool and registry exist
    std::size_t rows = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(spool_file("napper"));
        ASSERT_EQ(fs::exists(wal), c.log_there);
        // The counter is read right around the send, so flushes made by prepare or by reading the
        // rows back stay out of the difference.
        const std::uint64_t before = testing_support::flushes_so_far();
        auto sent = mirl::send_result("napper", "test-from", c.name);
        const std::uint64_t flushes = testing_support::flushes_so_far() - before;
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->status, SendStatus::Queued);
        EXPECT_EQ(flushes, c.flushes);
        // The send leaves its frames in the log instead of checkpointing them away, which is what
        // keeps the next send at one flush. The row count then goes 2, 3, 4 across the cases.
        EXPECT_GT(fs::file_size(wal), 0u);
        EXPECT_EQ(spool_rows("napper").size(), ++rows);
    }
}

// Neither id is registered, and online and offline perches answer alike. The last body mixes
// U+00A0, U+2028, U+3000 and U+0085, so a trim limited to ASCII would store it as a message.
TEST_F(SendTest, WhiteSpaceOnlyBodiesAreEmptyMessages) {
    make_online_perch("up");
    make_perch("down");
    const std::string bodies[] = {
        "", "   ", "\t\n\v\f\r", "\u3000", " \u00A0\u2028\u3000\u0085 ",
    };
    for (const char* id : {"up", "down"}) {
        for (const std::string& body : bodies) {
            SCOPED_TRACE(std::string(id) + " body=" + body);
            auto sent = mirl::send_result(id, "test-from", body);
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_EQ(sent->status, SendStatus::EmptyMessage);
            EXPECT_FALSE(sent->queued);
        }
        EXPECT_FALSE(fs::exists(spool_file(id)));
    }
}

// A text the spool could not give back as it was given is refused before anything is looked
// up, stored or sent.
TEST_F(SendTest, TextThatCannotBeStoredFaithfullyIsRefused) {
    LoopbackListener listener;
    register_agent("agent", listener.address(), static_cast<std::uint32_t>(::getpid()));
    make_online_perch("agent");
    const struct {
        // std::string and not const char*, so that the cases with an embedded NUL keep their full
        // length.
        std::string from;
        std::string body;
        std::string error;
    } cases[] = {
        {"test-from", "caf\xC3", "the message is not valid UTF-8"},
        {"test-from", "\xFF hello", "the message is not valid UTF-8"},
        {"test-from", "\xED\xA0\x80", "the message is not valid UTF-8"},  // a surrogate
        {"test-from", "sixteen\0 bytes!"s, "the message holds a NUL byte"},
        {"test-from", "\0\0"s, "the message holds a NUL byte"},
        {"\xC0\xAF", "hello", "the sender id is not valid UTF-8"},
        {"a\0b"s, "hello", "the sender id holds a NUL byte"},
        // Ids no agent could run under; the first would forge the line after the reply-to line.
        {"alice\n__REPLY_TO__:bob", "hello", "the sender id is not a valid agent id"},
        {"tab\there", "hello", "the sender id is not a valid agent id"},
        {" alice", "hello", "the sender id is not a valid agent id"},
        {"a/b", "hello", "the sender id is not a valid agent id"},
        {"..", "hello", "the sender id is not a valid agent id"},
        {std::string(common::kLongestAgentId + 1, 'a'), "hello", "the sender id is not a valid agent id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " from=" + c.from);
        auto sent = mirl::send_result("agent", c.from, c.body);
        // The streamed text is evaluated on failure alone, when the result does hold a status to
        // read.
        ASSERT_FALSE(sent) << "reported status " << static_cast<int>(sent->status);
        EXPECT_EQ(sent.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(spool_file("agent")));
    EXPECT_FALSE(listener.wait_for_connections(1, std::chrono::milliseconds(300)));
}

TEST_F(SendTest, CommandRefusesASenderIdNoAgentCouldRunUnder) {
    LoopbackListener listener;
    register_agent("agent", listener.address(), static_cast<std::uint32_t>(::getpid()));
    make_online_perch("agent");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {{MIRL_CLI_PATH, "send", "--from", "alice\nforged", "agent", "hello"}, {}},
        {{MIRL_CLI_PATH, "send", "agent", "hello"}, {"MIRL=alice "}},
    };
    for (const auto& c : cases) {
        // The first case has six arguments and its sender at index 3; the second has four and
        // takes its sender from the environment. The count also names the output file, send-6.out
        // or send-4.out, so a further case needs a different count to keep its own file.
        SCOPED_TRACE(c.args.size() > 4 ? c.args[3] : c.env[0]);
        const fs::path output = home().parent_path() / ("send-" + std::to_string(c.args.size()) + ".out");
        testing_support::SpawnedProcess send(c.args, c.env, output);
        EXPECT_EQ(send.wait_exit(), 2);
        EXPECT_EQ(testing_support::read_file(output), "mirl: the sender id is not a valid agent id\n");
    }
    EXPECT_FALSE(fs::exists(spool_file("agent")));
    EXPECT_FALSE(listener.wait_for_connections(1, std::chrono::milliseconds(300)));
    // The counterpart with a valid id, which differs from the refused "alice " by the trailing
    // space alone. It shows that the silence of the listener above came from the refusal and not
    // from the setup.
    ASSERT_EQ(testing_support::SpawnedProcess({MIRL_CLI_PATH, "send", "agent", "hello"}, {"MIRL=alice"}).wait_exit(), 0);
    EXPECT_TRUE(listener.wait_for_connections(1));
}

// Lists everything under the temporary root, as paths relative to the home.
std::set<std::string> tree(const fs::path& home) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(home.parent_path())) {
        // The home itself becomes ".", and something created next to it would show as "../name",
        // so a target that climbs out of the home is noticed too.
        entries.insert(fs::relative(entry.path(), home).generic_string());
    }
    return entries;
}

TEST_F(SendTest, MissingOrRefusedPerchIsNoPerchAndCreatesNothing) {
    // Existence alone cannot decide: joined to the mirlery directory, "" and "." lead to that
    // directory and ".." to the home, which are all there. "../escape" would land beside the
    // mirlery.
    const std::string targets[] = {
        "nonexistent-test-perch-xyz", "..", ".", "", "a/b", "a\\b", "C:", "C:x", "../escape",
    };
    for (const std::string& target : targets) {
        // The blank body shows the order: a missing perch is reported before an empty message is.
        for (const char* body : {"hello", "   "}) {
            SCOPED_TRACE("target=" + target + " body=" + body);
            auto sent = mirl::send_result(target, "test-from", body);
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_EQ(sent->target, target);
            EXPECT_EQ(sent->status, SendStatus::NoPerch);
            EXPECT_FALSE(sent->queued);
        }
        if (target != "nonexistent-test-perch-xyz") {
            // deliver has to turn these names down by itself, since a direct caller does not pass
            // through the perch check of send_result.
            EXPECT_FALSE(common::deliver(target, "test-from", "hello")) << target;
        }
        EXPECT_EQ(tree(home()), (std::set<std::string>{".", "mirlery"})) << target;
    }
}

// Neither road is open: the send must fail rather than report a message that went nowhere.
TEST_F(SendTest, UnwritableSpoolIsAnErrorNotASend) {
    const struct {
        const char* id;
        bool online;
        void (*spoil)(const fs::path& perch);
        const char* cause;  // SQLite's own message
    } cases[] = {
        {"spool-is-a-directory", false,
         [](const fs::path& perch) { fs::create_directories(perch / "spool.db"); },
         "unable to open database file"},
        {"spool-is-garbage", true,
         [](const fs::path& perch) {
             // The file must not be empty, because SQLite accepts an empty file as a new database.
             testing_support::write_file(perch / "spool.db", std::string(4096, 'x'));
         },
         "file is not a database"},
        {"perch-is-a-file", false,
         [](const fs::path& perch) {
             // fs::remove takes a directory only when it is empty, so this case has to stay
             // offline: a ready marker would make it throw. The expected error comes from opening
             // the spool, so a plain file at this path does get past the perch check.
             fs::remove(perch);
             testing_support::write_file(perch, "not a directory");
         },
         "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path perch = c.online ? make_online_perch(c.id) : make_perch(c.id);
        c.spoil(perch);
        // Closes the direct road: nothing listens on the port, which leaves the spoiled spool as
        // the last place for the message.
        register_agent(c.id, loopback_address(unused_loopback_port()), testing_support::dead_pid());

        auto sent = mirl::send_result(c.id, "test-from", "hello");
        ASSERT_FALSE(sent) << "reported status " << static_cast<int>(sent->status);
        EXPECT_EQ(sent.error(), std::string("Failed to queue message: ") + c.cause);
        // The flag must not announce a message that was never stored. Where the perch is a file,
        // the path below it simply counts as not existing.
        EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    }
}

}  // namespace
