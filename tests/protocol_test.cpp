/*
 * Follows a message from framing to receipt: an optional reply-to line, the text and a final line
 * feed are joined, preceded by a four-byte length, written to a socket, and checked by a reader
 * that may get the bytes in pieces of any size. Address parsing, connecting and the wait for the
 * receiver to close are tested beside it. The socket tests use real loopback connections or local
 * socket pairs, so the error texts come partly from the kernel. Peers that vanish, stall or never
 * accept are set up on purpose, with short time limits to keep those tests quick.
 */
#include "common/loopback.hpp"
#include "common/protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mirlery.hpp"
#include "support/loopback_listener.hpp"
#include "support/sockets.hpp"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using testing_support::connect_to;
using testing_support::LoopbackListener;
using testing_support::record_of;

// A socket listening on 127.0.0.1 that never accepts; its "127.0.0.1:<port>" goes to
// `address`. The socket's descriptor is -1 when it could not be set up.
platform::Handle never_accepting_listener(int backlog, std::string& address) {
    // The port in the bound address stays zero, so the kernel picks a free one, and getsockname
    // then reads back which it was. The address must be loopback, as the text handed to the caller
    // names 127.0.0.1.
    platform::Handle listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    // The order matters and the chain stops at the first failure: bind fixes the port, listen
    // opens the queue, and getsockname overwrites the address with the real port. On failure the
    // caller's address string is left as it was.
    if (!listening.valid() ||
        ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(listening.get(), backlog) != 0 ||
        ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return platform::Handle();
    }
    address = testing_support::loopback_address(ntohs(bound.sin_port));
    return listening;
}

// Two connected local stream sockets: one to write on, one to look at what arrived.
std::pair<platform::Handle, platform::Handle> socket_pair() {
    // A failed socketpair is only an EXPECT, since ASSERT cannot be used in a function that
    // returns a value.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {platform::Handle(fds[0]), platform::Handle(fds[1])};
}

TEST(ProtocolFraming, FramedTextIsCopiedUnchanged) {
    struct Case {
        std::string from;
        std::string text;
        std::string framed;
    };
    // Nothing is escaped or trimmed: a line feed in the sender, a NUL byte and a text that already
    // ends in a line feed all pass through, and one more line feed is added. An empty sender
    // leaves out the whole reply-to line, not just the name.
    const std::vector<Case> cases = {
        {"a", "hi", "__REPLY_TO__:a\nhi\n"},
        {"", "hi", "hi\n"},
        {"test-from", "hello", "__REPLY_TO__:test-from\nhello\n"},
        {"", "", "\n"},
        {"a", "", "__REPLY_TO__:a\n\n"},
        {"x\ny", "one\ntwo\n", "__REPLY_TO__:x\ny\none\ntwo\n\n"},
        {"a"s + '\0' + "b", "caf\xc3\xa9"s + '\0',
         "__REPLY_TO__:a"s + '\0' + "b\ncaf\xc3\xa9" + '\0' + "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::frame_message(c.from, c.text), c.framed) << "from=" << c.from;
    }
    // The 29 bytes are 13 for the marker with its colon, 9 for the sender, 1 line feed, 5 for the
    // text and 1 final line feed. The write test below expects the same number as 0x1D in its
    // prefix.
    EXPECT_EQ(common::frame_message("test-from", "hello").size(), 29u);
}

// Reading back what framing wrote gives the sender and text again; a stored file that is not
// quite a framed text still splits without losing bytes of the text.
TEST(ProtocolFraming, SplitGivesBackSenderAndText) {
    struct Case {
        std::string framed;
        std::string from;
        std::string text;
    };
    // Splitting takes off at most one final line feed, the one framing added. A marker that is one
    // underscore short is not a sender line, so it stays in the text and the sender is empty.
    const std::vector<Case> cases = {
        {common::frame_message("a", "hi"), "a", "hi"},
        {common::frame_message("", "one\ntwo"), "", "one\ntwo"},
        {common::frame_message("a", ""), "a", ""},
        {"__REPLY_TO__:a", "a", ""},
        {"__REPLY_TO__:a\nno final line feed", "a", "no final line feed"},
        {"__REPLY_TO_:a\nhi\n", "", "__REPLY_TO_:a\nhi"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const common::FramedParts parts = common::split_framed(c.framed);
        EXPECT_EQ(parts.from, c.from) << "framed=" << c.framed;
        EXPECT_EQ(parts.text, c.text) << "framed=" << c.framed;
    }
}

TEST(ProtocolFraming, LengthPrefixIsBigEndianUpToThirtyTwoBits) {
    using Prefix = std::array<unsigned char, 4>;
    EXPECT_EQ(common::length_prefix(0), (Prefix{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(common::length_prefix(0x12), (Prefix{0x00, 0x00, 0x00, 0x12}));
    EXPECT_EQ(common::length_prefix(0x01020304), (Prefix{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(common::length_prefix(0xFFFFFFFF), (Prefix{0xFF, 0xFF, 0xFF, 0xFF}));

    // 2^32 is the first size that four bytes cannot hold, one above the 0xFFFFFFFF accepted just
    // before.
    const auto too_large = common::length_prefix(std::size_t{1} << 32);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(),
              "message too large: 4294967296 bytes framed, the length prefix holds at most "
              "4294967295");
    // The low 32 bits of SIZE_MAX are all ones, which is a valid length, so a check made after
    // narrowing the size would wrongly let this through.
    EXPECT_FALSE(common::length_prefix(SIZE_MAX));
}

// Feeds a record to a reader in the given pieces; the framed bytes it handed back, or its
// refusal. `complete` tells whether it ended with the whole record in.
struct Verdict {
    std::string framed;
    std::string error;
    bool complete = false;
};
// The cuts are ascending offsets into the bytes, and the last piece runs from the final cut to the
// end. With 7 bytes and the single cut 3 the reader gets bytes 0 to 2, then 3 to 6; with no cuts
// it gets everything at once. Equal neighbouring cuts give an empty piece, which the reader must
// accept. The first refusal ends the run, leaving complete false and framed holding what earlier
// pieces gave.
Verdict read_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts,
                       std::uint32_t largest) {
    common::RecordReader reader(largest);
    Verdict verdict;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        const auto taken = reader.take(std::string_view(bytes).substr(from, to - from));
        if (!taken) {
            verdict.error = taken.error();
            return verdict;
        }
        verdict.framed.append(*taken);
        from = to;
    }
    verdict.complete = reader.complete();
    return verdict;
}

TEST(ProtocolRecordReader, TakesWhatSendWritesAndRefusesWhatItNeverCould) {
    // An id of exactly this length is accepted below, and one letter more is refused.
    const std::string longest_id(common::kLongestAgentId, 'a');
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // "" for a record taken whole
    };
    // The table pairs each refusal with a near neighbour that is accepted. An id one letter too
    // long is reported as a line that does not end, although a line feed follows, because the
    // limit is passed before that line feed is reached. A sequence cut short is refused whether a
    // line feed or the end of the record comes next. The 1025-byte case exceeds the limit of 1024
    // given to the reader.
    const std::vector<Case> cases = {
        {"no sender", record_of("hi\n"), ""},
        {"a sender", record_of("__REPLY_TO__:alice\nhello\nworld\n"), ""},
        {"longest sender id", record_of("__REPLY_TO__:" + longest_id + "\nhi\n"), ""},
        {"multi-byte text", record_of("caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\n"), ""},
        {"text like the start of a reply-to line", record_of("__REPLY\n"), ""},
        {"short text like it, no line feed", record_of("__RE"), ""},
        {"no final line feed", record_of("hi"), ""},

        {"no length", record_of(""), "the record holds no text"},
        {"a line feed alone", record_of("\n"), "the record holds no text"},
        {"reply-to line alone", record_of("__REPLY_TO__:alice\n"), "the record holds no text"},
        {"reply-to line and a line feed", record_of("__REPLY_TO__:alice\n\n"), "the record holds no text"},
        {"white space only", record_of(" \t\r\n\n"), "the text is only white space"},
        {"wide white space after a sender", record_of("__REPLY_TO__:alice\n\xC2\xA0\xE3\x80\x80 \n"), "the text is only white space"},
        {"white space then a wide character", record_of("__REPLY_TO__:alice\n \xE3\x80\x80\xE2\x9C\x93\n"), ""},
        {"NUL byte", record_of("a"s + '\0' + "b\n"), "the text holds a NUL byte"},
        {"NUL in the sender id", record_of("__REPLY_TO__:a"s + '\0' + "\nhi\n"), "the text holds a NUL byte"},
        {"stray byte", record_of("\xFF\n"), "the text is not valid UTF-8"},
        {"sequence cut by the line feed", record_of("caf\xC3\n"), "the text is not valid UTF-8"},
        {"sequence cut by the end", record_of("caf\xC3"), "the text is not valid UTF-8"},
        {"surrogate", record_of("\xED\xA0\x80\n"), "the text is not valid UTF-8"},
        {"overlong", record_of("\xC0\xAF\n"), "the text is not valid UTF-8"},
        {"empty sender id", record_of("__REPLY_TO__:\nhi\n"), "the reply-to line names no valid agent id"},
        {"sender id with a tab", record_of("__REPLY_TO__:a\tb\nhi\n"), "the reply-to line names no valid agent id"},
        {"sender id ending in a space", record_of("__REPLY_TO__:alice \nhi\n"), "the reply-to line names no valid agent id"},
        {"sender id with a slash", record_of("__REPLY_TO__:../x\nhi\n"), "the reply-to line names no valid agent id"},
        {"reply-to line with no end", record_of("__REPLY_TO__:alice"), "the reply-to line does not end"},
        {"sender id too long", record_of("__REPLY_TO__:" + longest_id + "a\nhi\n"), "the reply-to line does not end"},
        {"bytes after the record", record_of("a\n") + "X", "bytes after the record"},
        {"length above the largest", record_of(std::string(1025, 'a')), "record of 1025 bytes, more than the 1024 taken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every way of cutting the record in two, and byte by byte, must give one verdict.
        std::vector<std::vector<std::size_t>> cuttings = {{}};
        std::vector<std::size_t> every_byte;
        // The offsets include 0 and the full size, so empty first and last pieces are tried too. A
        // record of 7 bytes gives 8 ways of cutting in two, plus the uncut run and the
        // byte-by-byte run, 10 in all. Multi-byte characters, the marker and the prefix are
        // thereby split at each possible place.
        for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
            cuttings.push_back({at});
            every_byte.push_back(at);
        }
        cuttings.push_back(every_byte);
        for (const auto& cuts : cuttings) {
            const Verdict verdict = read_in_pieces(c.bytes, cuts, 1024);
            ASSERT_EQ(verdict.error, c.error) << cuts.size() << " cuts, the first at " << cuts.front();
            if (c.error.empty()) {
                EXPECT_TRUE(verdict.complete);
                // The reader hands back only framed bytes, so the joined pieces must equal the
                // input without its four prefix bytes.
                EXPECT_TRUE(verdict.framed == c.bytes.substr(4));
            }
        }
    }
}

TEST(ProtocolRecordReader, LengthIsKnownOncePrefixIsInAndNothingIsTakenAfterARefusal) {
    common::RecordReader reader(1024);
    // The record is 10 bytes: 4 of prefix and 6 of text. The first piece holds 3 prefix bytes, so
    // the length is still unknown; the second brings the last prefix byte and "he"; the third
    // brings the remaining four bytes.
    const std::string bytes = record_of("hello\n");
    ASSERT_TRUE(reader.take(bytes.substr(0, 3)));
    EXPECT_EQ(reader.length(), std::nullopt);
    ASSERT_EQ(reader.take(bytes.substr(3, 3)), "he");
    EXPECT_EQ(reader.length(), 6u);
    EXPECT_FALSE(reader.complete());
    ASSERT_EQ(reader.take(bytes.substr(6)), "llo\n");
    EXPECT_TRUE(reader.complete());
    // Taking nothing after the end is still a success. The fallback word tells an empty result
    // from a refusal, which would otherwise look alike.
    EXPECT_EQ(reader.take("").value_or("refused"), "");

    common::RecordReader refused(1024);
    EXPECT_FALSE(refused.take(record_of("\xFF")));
    EXPECT_FALSE(refused.take("")) << "a refused record stays refused";
    // The announced 6 bytes exceed the limit of 4. A refused length is not reported, so a caller
    // cannot size a buffer by it.
    common::RecordReader too_long(4);
    EXPECT_FALSE(too_long.take(record_of("hello\n")));
    EXPECT_EQ(too_long.length(), std::nullopt);
}

TEST(ProtocolAddress, OnlyNumericAddressesWithAPortParse) {
    struct Case {
        std::string text;
        int family;  // AF_UNSPEC: refused
        std::string host = "";
        std::uint16_t port = 0;
    };
    // The accepted rows show the limits of what is numeric: port 0 and port 65535 pass, and
    // leading zeros are allowed in a port but not in an IPv4 part, where some parsers would read
    // them as octal. IPv6 needs square brackets, since its own colons would make the port
    // ambiguous, and the brackets take nothing but IPv6. Names are refused, not looked up, and so
    // are zone suffixes, signs, spaces and the short or hexadecimal IPv4 forms.
    const std::vector<Case> cases = {
        {"127.0.0.1:5000", AF_INET, "127.0.0.1", 5000},
        {"0.0.0.0:0", AF_INET, "0.0.0.0", 0},
        {"255.255.255.255:65535", AF_INET, "255.255.255.255", 65535},
        {"127.0.0.1:05000", AF_INET, "127.0.0.1", 5000},
        {"[::1]:5000", AF_INET6, "::1", 5000},
        {"[::ffff:127.0.0.1]:80", AF_INET6, "::ffff:127.0.0.1", 80},
        {"[2001:db8::8:800:200c:417a]:443", AF_INET6, "2001:db8::8:800:200c:417a", 443},

        {"", AF_UNSPEC},
        {"localhost:5000", AF_UNSPEC},
        {"example.com:80", AF_UNSPEC},
        {"127.0.0.1", AF_UNSPEC},
        {"127.0.0.1:", AF_UNSPEC},
        {":5000", AF_UNSPEC},
        {"127.0.0.1:65536", AF_UNSPEC},
        {"127.0.0.1:99999999999999999999", AF_UNSPEC},
        {"127.0.0.1:-1", AF_UNSPEC},
        {"127.0.0.1:+80", AF_UNSPEC},
        {"127.0.0.1:0x50", AF_UNSPEC},
        {"127.0.0.1:80x", AF_UNSPEC},
        {"127.0.0.1:80:80", AF_UNSPEC},
        {" 127.0.0.1:80", AF_UNSPEC},
        {"127.0.0.1:80 ", AF_UNSPEC},
        {"127.0.0.1 :80", AF_UNSPEC},
        {"127.0.0.1: 80", AF_UNSPEC},
        {"127.1:80", AF_UNSPEC},
        {"0x7f.0.0.1:80", AF_UNSPEC},
        {"01.2.3.4:80", AF_UNSPEC},
        {"256.0.0.1:80", AF_UNSPEC},
        {"1.2.3.4.5:80", AF_UNSPEC},
        {"::1:5000", AF_UNSPEC},
        {"[::1]", AF_UNSPEC},
        {"[::1]:", AF_UNSPEC},
        {"[::1]5000", AF_UNSPEC},
        {"[::1:5000", AF_UNSPEC},
        {"[]:80", AF_UNSPEC},
        {"[127.0.0.1]:80", AF_UNSPEC},
        {"[fe80::1%lo]:80", AF_UNSPEC},
        {"[localhost]:80", AF_UNSPEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("address text \"" + c.text + "\"");
        const auto parsed = common::parse_socket_address(c.text);
        // A refused text has no parsed value to look at, so the row ends here.
        if (c.family == AF_UNSPEC) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        ASSERT_EQ(parsed->family == platform::IpFamily::V4 ? AF_INET : AF_INET6, c.family);
        // Sized for the longest IPv6 text, which leaves room for IPv4 as well. Turning the bytes
        // back into text checks their order without spelling out each array in the table.
        char host[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(c.family, parsed->bytes.data(), host, sizeof host);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
}

TEST(ProtocolAddress, OnlyLoopbackAddressesAreLocal) {
    const struct {
        const char* text;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:1", true},          {"127.255.255.254:1", true},
        {"127.0.0.0:1", true},          {"[::1]:1", true},
        {"[::ffff:127.0.0.5]:1", true}, {"[::ffff:127.1.2.3]:1", true},
        {"128.0.0.1:1", false},         {"126.255.255.255:1", false},
        {"10.255.255.1:9", false},      {"8.8.8.8:53", false},
        {"0.0.0.0:1", false},           {"[::]:1", false},
        {"[::2]:1", false},             {"[::127.0.0.1]:1", false},
        {"[::ffff:10.0.0.1]:1", false}, {"[::ffff:0.0.0.0]:1", false},
        {"[2001:db8::1]:1", false},     {"[fe80::1]:1", false},
    };
    for (const auto& c : cases) {
        const auto address = common::parse_socket_address(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(common::is_loopback(*address), c.loopback) << c.text;
    }
}

TEST(ProtocolWrite, EachRecordArrivesExactlyOnItsOwnConnection) {
    struct Case {
        std::string from;
        std::string text;
        std::string record;
    };
    // The s suffix keeps the zero bytes, as a plain literal turned into a string would stop at the
    // first one. The prefix 0x12 is 18: 13 for the marker, 1 for the sender, 2 for the text and 2
    // line feeds.
    const std::vector<Case> cases = {
        {"a", "hi", "\x00\x00\x00\x12"s + "__REPLY_TO__:a\nhi\n"},
        {"", "hi", "\x00\x00\x00\x03"s + "hi\n"},
        {"test-from", "hello", "\x00\x00\x00\x1D"s + "__REPLY_TO__:test-from\nhello\n"},
    };
    LoopbackListener listener;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("from=" + cases[i].from);
        {
            // The inner block closes the connection at its end; without that the wait below would
            // not see it finish.
            const platform::Handle connection = connect_to(listener.address());
            const auto written =
                common::write_framed_message(connection, cases[i].from, cases[i].text);
            ASSERT_TRUE(written) << written.error();
        }
        // The listener only reports a connection once the peer has closed it.
        ASSERT_TRUE(listener.wait_for_connections(i + 1));
        // Connections are made one after another and each is waited for before the next, so entry
        // i belongs to case i.
        EXPECT_EQ(listener.received().at(i), cases[i].record);
    }
    EXPECT_EQ(listener.received().size(), cases.size());
}

TEST(ProtocolWrite, LargeRecordArrivesWhole) {
    // A framed length whose four bytes all differ shows the byte order of the prefix.
    const std::size_t framed_length = 0x00030201;
    // The final line feed counts towards the framed length, so the text is one byte shorter:
    // 197120 of 197121. The empty sender adds nothing.
    std::string text(framed_length - 1, '\0');
    // A running alphabet lets lost or misplaced stretches show up, which a single repeated letter
    // would hide.
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    LoopbackListener listener;
    {
        const platform::Handle connection = connect_to(listener.address());
        const auto written = common::write_framed_message(connection, "", text);
        ASSERT_TRUE(written) << written.error();
    }
    ASSERT_TRUE(listener.wait_for_connections(1));
    const std::string received = listener.received().at(0);
    ASSERT_EQ(received.size(), 4 + framed_length);
    EXPECT_EQ(received.substr(0, 4), "\x00\x03\x02\x01"s);
    EXPECT_TRUE(received.substr(4) == text + "\n");
}

TEST(ProtocolWrite, PeerThatHasGoneIsAnErrorNotASignal) {
    auto [writer, reader] = socket_pair();
    // Replacing the handle closes the reading end, so the write that follows meets a peer that is
    // already gone.
    reader = platform::Handle();
    // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test executable.
    const auto written = common::write_framed_message(writer, "a", "hi");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "cannot write message: Broken pipe");
}

TEST(ProtocolWrite, GivesUpOnAPeerThatTakesNothing) {
    // Far more than any socket buffer holds, so the write can only end by the stall limit.
    const std::string text(8 << 20, 'x');
    // The reader stays open but is never read from. Were it closed, the write would end with a
    // broken pipe instead of the stall limit.
    auto [writer, reader] = socket_pair();
    const auto written = common::write_framed_message(writer, "a", text, milliseconds(100));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "cannot write message: the receiver took nothing for 100 ms");
}

TEST(ProtocolWrite, TextTooLongForThePrefixIsRefusedBeforeAnyByteIsWritten) {
    // Reserve 4 GiB of address space without backing it: the refusal must come from the size
    // alone, before a single page is touched.
    const std::size_t text_size = (std::size_t{1} << 32) - 1;  // framed: 2^32 bytes
    void* area =
        ::mmap(nullptr, text_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A system that refuses so large a reservation says nothing about the code under test, so the
    // test is skipped, not failed.
    if (area == MAP_FAILED) {
        GTEST_SKIP() << "cannot reserve 4 GiB of address space here";
    }
    const std::string_view text(static_cast<const char*>(area), text_size);
    auto [writer, reader] = socket_pair();

    const auto written = common::write_framed_message(writer, "", text);
    ::munmap(area, text_size);

    // The mapping is already released at this point, so an assertion that leaves the test early
    // does not leak it.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              "message too large: 4294967296 bytes framed, the length prefix holds at most "
              "4294967295");
    char byte = 0;
    // With the writer still open, an empty socket gives -1 and EAGAIN. A result of 1 would mean
    // that part of the record had gone out before the refusal.
    EXPECT_EQ(::recv(reader.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN) << "nothing may have been written";
}

TEST(ProtocolConnect, PortWithNothingListeningIsRefused) {
    const auto address = common::parse_socket_address(
        testing_support::loopback_address(testing_support::unused_loopback_port()));
    ASSERT_TRUE(address);
    // Loopback answers a closed port at once, so the error must be the refusal itself and not the
    // two-second limit.
    const auto connection = platform::connect_with_timeout(*address, milliseconds(2000));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text, "cannot connect: Connection refused");
}

TEST(ProtocolConnect, ConnectedSocketIsBlockingAndNotInherited) {
    LoopbackListener listener;
    const platform::Handle connection = connect_to(listener.address());
    ASSERT_GE(connection.get(), 0);
    // A socket left non-blocking would make a large write fail with EAGAIN.
    EXPECT_EQ(::fcntl(connection.get(), F_GETFL) & O_NONBLOCK, 0);
    // A descriptor inherited by a started program would keep the connection open after this
    // process closed it, and the receiver would wait on for the end.
    EXPECT_NE(::fcntl(connection.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ProtocolConnect, GivesUpWhenNoAnswerComesInTime) {
    // A listener that never accepts and has a backlog of zero: once its queue holds a
    // connection the kernel drops further handshakes silently, so the next attempt can only
    // end by the time-out.
    std::string silent_address;
    const platform::Handle silent = never_accepting_listener(0, silent_address);
    ASSERT_GE(silent.get(), 0);
    const auto address = common::parse_socket_address(silent_address);
    ASSERT_TRUE(address);

    // The connections that got through are held, so none is closed while the queue fills up.
    std::vector<platform::Handle> queued;
    std::optional<std::string> last_error;
    // How many connections fit in the queue is up to the kernel, so the loop runs until the first
    // failure instead of assuming a number. Eight attempts bound the test if none fails.
    for (int attempt = 0; attempt < 8 && !last_error; ++attempt) {
        auto connection = platform::connect_with_timeout(*address, milliseconds(100));
        if (connection) {
            queued.push_back(std::move(*connection));
        } else {
            last_error = connection.error().text;
        }
    }
    ASSERT_TRUE(last_error) << "every attempt connected; the backlog never filled";
    EXPECT_EQ(*last_error, "cannot connect: Connection timed out");
}

TEST(ProtocolReceipt, TellsARecordTakenFromOneHungUpUnread) {
    const std::string record = "\x00\x00\x00\x03"s + "hi\n";
    {
        LoopbackListener reader;
        const platform::Handle connection = connect_to(reader.address());
        ASSERT_TRUE(common::write_framed_message(connection, "", "hi"));
        const auto receipt = platform::await_receipt(connection, milliseconds(2000));
        EXPECT_TRUE(receipt) << receipt.error().text;
        // The connection is still in scope here, unlike in the write tests, so the listener's
        // report does not depend on the handle being destroyed.
        ASSERT_TRUE(reader.wait_for_connections(1));
        EXPECT_EQ(reader.received().at(0), record);
    }
    {
        // The write itself can succeed here, because the kernel takes the bytes whether or not the
        // peer reads them. Only the wait for the receipt can tell this case from the one above.
        LoopbackListener hang_up(LoopbackListener::Mode::CloseAtOnce);
        const platform::Handle connection = connect_to(hang_up.address());
        ASSERT_TRUE(common::write_framed_message(connection, "", "hi"));
        const auto receipt = platform::await_receipt(connection, milliseconds(2000));
        ASSERT_FALSE(receipt);
        EXPECT_TRUE(receipt.error().text.starts_with("message not received")) << receipt.error().text;
    }
}

TEST(ProtocolReceipt, PeerHoldingTheConnectionOpenHasNotTakenTheRecord) {
    // Never accepted, as by a frozen agent, or accepted and never read: either way the kernel
    // acknowledges what arrives, and nothing says the agent will ever read it.
    std::string backlog_address;
    // The backlog of 4 lets the kernel complete the handshake with nobody accepting, so connecting
    // and writing both work and only the receipt fails.
    const platform::Handle backlog = never_accepting_listener(4, backlog_address);
    ASSERT_GE(backlog.get(), 0);
    LoopbackListener holder(LoopbackListener::Mode::Hold);
    for (const std::string& address : {backlog_address, holder.address()}) {
        SCOPED_TRACE(address == backlog_address ? "never accepted" : "accepted, never read");
        const platform::Handle connection = connect_to(address);
        ASSERT_TRUE(common::write_framed_message(connection, "a", "hi"));
        // Both peers outlast this limit, so silence must be reported as a failure and not taken
        // for success.
        const auto receipt = platform::await_receipt(connection, milliseconds(100));
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error().text,
                  "message not received: the receiver did not close the connection in time");
    }
}

}  // namespace
