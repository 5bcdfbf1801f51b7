/*
 * Exercises message claiming against real files in a temporary home. A reader opens a claim on an
 * id and takes the oldest message, which moves it under its own name into a `.claim-` directory
 * inside the inbox. It then reads the text and either acknowledges the message, which removes it,
 * or lets it go back by releasing it or ending the claim. The file system is the state shared
 * between readers, so the tests deliver by writing files and judge outcomes mostly by listing
 * directories. Taking nests two answers: the outer one says whether the call worked, the inner one
 * whether there was a message.
 */
#include "inbox/inbox_claim.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using inbox::InboxClaim;
using testing_support::read_file;
using testing_support::write_file;

// Both numbers are zero-padded to a fixed width, so sorting names as text gives delivery order.
// The first field is also what the arrival time is checked against: n = 0 gives 1000, read as
// nanoseconds. A name is 46 characters for the small n used here, well within the buffer.
std::string name_of(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "%020d-0000000001-%010d.msg", 1000 + n, n);
    return text;
}

// Directory iteration has no defined order; the set sorts the names so that results can be
// compared directly.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> claim_dirs(const fs::path& inbox) {
    std::set<std::string> names;
    for (const std::string& name : entries(inbox))
        if (name.starts_with(".claim-")) names.insert(name);
    return names;
}

// A helper that returns a value cannot use ASSERT macros, so a failed open throws, which ends the
// calling test with the error text.
InboxClaim open_claim(const std::string& id) {
    auto claim = InboxClaim::open(id);
    if (!claim) throw std::runtime_error(claim.error());
    return std::move(*claim);
}

// Joins the pieces that read_text hands over while checking that none exceeds piece_bytes and that
// each is valid UTF-8 by itself, so no character may be split across two pieces. The checks are
// EXPECTs because the function returns a value; after a failed read it returns whatever had
// arrived.
std::string text_of(const InboxClaim& claim, const inbox::ClaimedMessage& message,
                    std::uint64_t limit = UINT64_MAX, std::size_t piece_bytes = 64 * 1024) {
    std::string text;
    auto read = claim.read_text(message, limit, [&](std::string_view piece) {
        EXPECT_LE(piece.size(), piece_bytes);
        EXPECT_TRUE(common::is_valid_utf8(piece));
        text.append(piece);
        return true;
    }, piece_bytes);
    EXPECT_TRUE(read) << read.error();
    return text;
}

// A child that claims `count` messages, tells the parent through `ready`, and then sleeps.
testing_support::Forked holder(const std::string& id, int count, int ready_write) {
    // The byte is written only after all `count` claims succeeded, so a parent that has read it
    // can rely on the messages being held. The child then pauses forever and has to be killed,
    // which leaves its claims in place because no destructor runs.
    return testing_support::Forked([id, count, ready_write] {
        auto claim = InboxClaim::open(id);
        if (!claim) return 1;
        for (int i = 0; i < count; ++i) {
            auto taken = claim->take_next();
            if (!taken || !*taken) return 2;
        }
        const char byte = 'x';
        if (::write(ready_write, &byte, 1) != 1) return 3;
        for (;;) ::pause();
    });
}

class InboxClaimTest : public testing_support::TempHome {
protected:
    fs::path inbox() const { return mirlery() / "alice" / "inbox"; }

    // Several tests call this while there is no inbox directory, and so count on write_file to
    // create it.
    void deliver(int n, const std::string& from, const std::string& text) const {
        write_file(inbox() / name_of(n), common::frame_message(from, text));
    }
};

TEST_F(InboxClaimTest, TwoReadersInTwoProcessesShowEachMessageOnce) {
    make_perch("alice");
    for (int n = 0; n < 200; ++n) deliver(n, "bob", "message " + std::to_string(n));
    const fs::path out = home() / "shown";
    fs::create_directories(out);
    // The readers run apart from the test's own process, so they report through their return value
    // and through one output file per reader rather than through test macros.
    const int failures = testing_support::failures_when_run_at_once(2, [&](int reader) {
        auto claim = InboxClaim::open("alice");
        if (!claim) return false;
        std::ofstream shown(out / std::to_string(reader));
        for (;;) {
            auto taken = claim->take_next();
            if (!taken) return false;
            // An empty inner value means nothing is left to take and is the loop's only successful
            // way out.
            if (!*taken) return true;
            std::string text;
            if (!claim->read_text(**taken, UINT64_MAX, [&](std::string_view p) { text.append(p); return true; }))
                return false;
            // Flushed before the acknowledgement, so the line is already in the output file when
            // the message disappears from the inbox.
            shown << (*taken)->name << ' ' << text << '\n' << std::flush;
            if (!claim->acknowledge(**taken)) return false;
        }
    });
    ASSERT_EQ(failures, 0);

    // A multiset keeps duplicates: a message shown by both readers would appear twice and break
    // the comparison, just as a lost one would.
    std::multiset<std::string> lines;
    for (const char* reader : {"0", "1"}) {
        std::ifstream in(out / reader);
        for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    std::multiset<std::string> expected;
    for (int n = 0; n < 200; ++n) expected.insert(name_of(n) + " message " + std::to_string(n));
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(entries(inbox()).empty()) << "claims and messages are all gone";
}

TEST_F(InboxClaimTest, ClaimsOfALiveReaderStayAndThoseOfAKilledOneComeBack) {
    make_perch("alice");
    for (int n = 0; n < 5; ++n) deliver(n, "bob", "m" + std::to_string(n));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    platform::Handle ready_read(ends[0]), ready_write(ends[1]);
    auto child = holder("alice", 3, ready_write.get());
    // The child has its own copy of the write end. Closing this one lets the read below return 0
    // if the child dies early, instead of blocking for good.
    ready_write.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready_read.get(), &byte, 1), 1) << "the holder claimed its messages";

    {
        // The holder lives: its claims are neither returned nor taken by another reader.
        InboxClaim other = open_claim("alice");
        auto waiting = other.waiting();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(*waiting, (std::vector<std::string>{name_of(3), name_of(4)}));
        auto taken = other.take_next();
        ASSERT_TRUE(taken && *taken);
        EXPECT_EQ((*taken)->name, name_of(3));
        // One directory belongs to the child and one to `other`, whose first take created it.
        ASSERT_EQ(claim_dirs(inbox()).size(), 2u);
    }  // the other reader ends without acknowledging: its message returns at once
    ASSERT_EQ(claim_dirs(inbox()).size(), 1u);
    const fs::path held = inbox() / *claim_dirs(inbox()).begin();
    EXPECT_EQ(entries(held), (std::set<std::string>{name_of(0), name_of(1), name_of(2)}));

    // Killing gives the child no chance to put anything back, so the three messages must be
    // recovered by a later reader.
    child.end();  // SIGKILL while holding
    InboxClaim after = open_claim("alice");
    auto waiting = after.waiting();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->size(), 5u) << "every message is back under its own name";
    // Holds although `after` is still open: a claim that has taken nothing has no directory yet.
    EXPECT_TRUE(claim_dirs(inbox()).empty());
    auto first = after.take_next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->name, name_of(0));
    EXPECT_EQ(text_of(after, **first), "m0");
}

TEST_F(InboxClaimTest, LinksFifosAndDirectoriesAreNeverReadOrMoved) {
    make_perch("alice");
    const fs::path outside = home() / "secret";
    write_file(outside, "__REPLY_TO__:eve\nsecret\n");
    fs::create_directories(inbox());
    // The three entries that are not regular files get names older than the real message, so a
    // reader that failed to skip them would reach them first. Opening the FIFO for reading could
    // also block, as it has no writer.
    fs::create_symlink(outside, inbox() / name_of(0));
    ASSERT_EQ(::mkfifo((inbox() / name_of(1)).c_str(), 0600), 0);
    fs::create_directories(inbox() / name_of(2));
    deliver(3, "bob", "real");
    // A link posing as an abandoned claim: its target is never emptied into the inbox.
    const fs::path elsewhere = home() / "elsewhere";
    write_file(elsewhere / name_of(4), "x\n");
    fs::create_directory_symlink(elsewhere, inbox() / ".claim-1-linked");

    InboxClaim claim = open_claim("alice");
    auto waiting = claim.waiting();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, std::vector<std::string>{name_of(3)});
    auto taken = claim.take_next();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->name, name_of(3));
    EXPECT_EQ(text_of(claim, **taken), "real");
    ASSERT_TRUE(claim.acknowledge(**taken));
    auto none = claim.take_next();
    ASSERT_TRUE(none);
    // The call succeeds and reports no message; the leftover entries count neither as messages nor
    // as an error.
    EXPECT_FALSE(*none);
    EXPECT_TRUE(fs::is_symlink(inbox() / name_of(0)));
    EXPECT_TRUE(fs::is_fifo(inbox() / name_of(1)));
    EXPECT_EQ(read_file(outside), "__REPLY_TO__:eve\nsecret\n");
    EXPECT_TRUE(fs::exists(elsewhere / name_of(4)));
    EXPECT_FALSE(fs::exists(inbox() / name_of(4)));
}

TEST_F(InboxClaimTest, RefusesWhatIsNoInbox) {
    make_perch("alice");
    {
        InboxClaim claim = open_claim("alice");  // no inbox yet: nothing waits
        auto waiting = claim.waiting();
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(waiting->empty());
        deliver(0, "bob", "late");  // the inbox appears while the claim is open
        auto taken = claim.take_next();
        ASSERT_TRUE(taken && *taken);
        EXPECT_EQ(text_of(claim, **taken), "late");
    }
    // A missing inbox is accepted, as shown above, but an id without a perch is refused.
    EXPECT_FALSE(InboxClaim::open("nobody"));
    fs::remove_all(inbox());
    // The link leads to a genuine directory, so the refusal below shows that the inbox entry
    // itself is examined and not its target.
    fs::create_directory_symlink(home(), inbox());
    auto linked = InboxClaim::open("alice");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("not a directory"), std::string::npos) << linked.error();
}

TEST_F(InboxClaimTest, DescribesTheRecordAndReadsItsTextInWholeCharacters) {
    make_perch("alice");
    // Three-byte characters, a four-byte one and ill-formed bytes straddle every piece size.
    const std::string text = "a\xE2\x82\xAC\xE2\x82\xAC b\xF0\x9F\x98\x80\xC3\n\xFF\xE2\x82 end\n";
    const std::string whole = common::lossy_utf8(text);
    write_file(inbox() / name_of(0), common::frame_message("bob", text));
    write_file(inbox() / name_of(1), "no sender, no line feed");
    write_file(inbox() / name_of(2), "__REPLY_TO__:carol");

    InboxClaim claim = open_claim("alice");
    auto first = claim.take_next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->from, "bob");
    // The size counts the raw stored bytes, 23 here, before ill-formed sequences are replaced, so
    // it can differ from the length of the text that is read out.
    EXPECT_EQ((*first)->text_bytes, text.size());
    EXPECT_EQ((*first)->arrived.time_since_epoch(), std::chrono::nanoseconds(1000));
    // Four bytes is the smallest piece that can hold any UTF-8 character. Reading the same message
    // repeatedly also shows that each read starts again from the beginning.
    for (std::size_t piece : {4u, 5u, 6u, 7u, 64u * 1024u}) {
        EXPECT_EQ(text_of(claim, **first, UINT64_MAX, piece), whole) << piece;
        // A limit inside a character leaves the character out rather than garbling it.
        EXPECT_EQ(text_of(claim, **first, 3, piece), "a") << piece;
        // "a" takes one byte and the next character three, so a limit of 4 admits both, while 3
        // would end inside the second.
        EXPECT_EQ(text_of(claim, **first, 4, piece), "a\xE2\x82\xAC") << piece;
    }

    struct Case {
        std::string from;
        std::string text;
    };
    // Without a sender line the whole file is text and the sender is empty; a sender line with no
    // line feed after it leaves empty text.
    const Case rest[] = {{"", "no sender, no line feed"}, {"carol", ""}};
    for (const Case& c : rest) {
        auto next = claim.take_next();
        ASSERT_TRUE(next && *next);
        EXPECT_EQ((*next)->from, c.from);
        EXPECT_EQ((*next)->text_bytes, c.text.size());
        EXPECT_EQ(text_of(claim, **next), c.text);
    }
}

TEST_F(InboxClaimTest, ABatchTakesWhatFitsInOrderAndCutsOnlyALoneFirst) {
    make_perch("alice");
    struct Case {
        std::vector<std::string> texts;
        std::size_t budget;
        std::vector<std::string> shown;  // texts as the batch holds them
        bool first_cut;
        std::size_t more_waiting;
    };
    // The budget covers text plus overhead. With 16, the overhead leaves 6 bytes, hence "a long".
    // With 14 it leaves 4, enough for one three-byte character but not two. A first message is
    // taken even when the budget is below the overhead, so a batch from a non-empty inbox is never
    // empty.
    const Case cases[] = {
        // overhead 10 each: 3 + 10, then 4 + 10 fill 27; the rest waits, in order.
        {{"one", "four", "fifth", "6"}, 27, {"one", "four"}, false, 2},
        {{"one", "four"}, 1000, {"one", "four"}, false, 0},
        {{"a long first one", "b"}, 16, {"a long"}, true, 1},
        {{"\xE2\x82\xAC\xE2\x82\xAC", "b"}, 14, {"\xE2\x82\xAC"}, true, 1},  // cut between characters
        {{"x"}, 5, {""}, true, 0},                                         // no room at all: shown empty, cut
    };
    for (const Case& c : cases) {
        // The previous case's claim has already ended, so anything it put back is cleared here
        // too.
        fs::remove_all(inbox());
        for (std::size_t n = 0; n < c.texts.size(); ++n) deliver(static_cast<int>(n), "bob", c.texts[n]);
        InboxClaim claim = open_claim("alice");
        auto batch = claim.take_batch(c.budget, 10);
        ASSERT_TRUE(batch) << batch.error();
        std::vector<std::string> shown;
        for (const auto& message : batch->messages) shown.push_back(message.text);
        EXPECT_EQ(shown, c.shown) << c.budget;
        EXPECT_EQ(batch->messages.front().cut, c.first_cut) << c.budget;
        EXPECT_EQ(batch->more_waiting, c.more_waiting) << c.budget;
        auto left = claim.waiting();
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), c.more_waiting);
        if (!left->empty()) {
            // Messages are numbered from 0, so the oldest one left has the number of messages
            // shown: after "one" and "four" it is name_of(2).
            EXPECT_EQ(left->front(), name_of(static_cast<int>(shown.size()))) << "the rest stays in order";
        }
        for (const auto& message : batch->messages) {
            if (message.cut) {
                // Keeping writes the full text to the `read` directory but does not give up the
                // claim; the message still has to be acknowledged, and that works once.
                auto kept = claim.keep_whole(message.claimed);
                ASSERT_TRUE(kept) << kept.error();
                ASSERT_TRUE(claim.acknowledge(message.claimed)) << "still claimed once kept";
                EXPECT_EQ(*kept, mirlery() / "alice" / "read" / message.claimed.name);
                // The whole text alone: the sender line is the wire's, not the message's.
                EXPECT_EQ(read_file(*kept), c.texts[0]) << "kept whole";
                // The mask drops bits such as setgid, leaving the plain permissions: 0700 for the
                // directory and 0600 for the file.
                EXPECT_EQ(fs::status(kept->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
                EXPECT_EQ(fs::status(*kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
                EXPECT_FALSE(claim.acknowledge(message.claimed)) << "no longer claimed";
            } else {
                ASSERT_TRUE(claim.acknowledge(message.claimed));
            }
        }
    }
}

TEST_F(InboxClaimTest, WhatIsNotAcknowledgedReturnsWhenTheHoldEnds) {
    make_perch("alice");
    for (int n = 0; n < 3; ++n) deliver(n, "bob", "m" + std::to_string(n));
    {
        InboxClaim claim = open_claim("alice");
        auto a = claim.take_next();
        auto b = claim.take_next();
        ASSERT_TRUE(a && *a && b && *b);
        ASSERT_TRUE(claim.acknowledge(**a));
        EXPECT_FALSE(claim.acknowledge(**a)) << "acknowledged once only";
        ASSERT_TRUE(claim.release(**b));
        auto again = claim.take_next();
        ASSERT_TRUE(again && *again);
        EXPECT_EQ((*again)->name, name_of(1)) << "a released message is the oldest again";
        // Moving hands the hold to `moved`, which is destroyed first; the emptied `claim` must
        // then do nothing. Message 1 goes back at that point, while message 2 was never taken.
        InboxClaim moved = std::move(claim);
    }
    // An exact match also proves that no `.claim-` directory is left behind.
    EXPECT_EQ(entries(inbox()), (std::set<std::string>{name_of(1), name_of(2)}));
}

TEST_F(InboxClaimTest, TheShowingLockIsOneHolderAtATime) {
    make_perch("alice");
    InboxClaim first = open_claim("alice");
    // Both claims live in one process, so the lock must exclude a second claim and not merely a
    // second process.
    InboxClaim second = open_claim("alice");
    ASSERT_TRUE(first.lock_showing());
    auto tried = second.try_lock_showing();
    ASSERT_TRUE(tried);
    EXPECT_FALSE(*tried);
    auto waited = second.lock_showing_within(50ms);
    ASSERT_TRUE(waited);
    // Running out of time is a successful call that answers false, not an error.
    EXPECT_FALSE(*waited);
    first.unlock_showing();
    tried = second.try_lock_showing();
    ASSERT_TRUE(tried);
    EXPECT_TRUE(*tried);
    struct stat status {};
    // The lock file sits beside the inbox rather than in it, and still exists after an unlock.
    // lstat looks at the entry itself, so a link would not pass for its target.
    ASSERT_EQ(::lstat((mirlery() / "alice" / ".inbox-showing.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
