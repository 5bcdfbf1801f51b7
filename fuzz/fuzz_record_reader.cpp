// The listener's record decoder takes whatever any local process writes to its port, cut into
// pieces wherever the kernel likes. The input is read as a bound on the record's length (two
// bytes, big-endian) and then pieces, each a count byte and up to that many bytes after it.
//
// Whatever the bytes and the cuts: the reader hands back each piece's tail unchanged, never more
// than the record announced, and stays refused once it refused; a record it completes holds no
// NUL, is valid UTF-8, names a valid agent after a reply-to line and has text besides it. Its
// verdict on a finished record does not depend on the cuts: the same bytes in one piece are
// judged alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/mirlery.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

struct Outcome {
    bool refused = false;
    bool complete = false;
    std::string accepted;
};

// Feeds one piece and checks what a single take may do; false once the reader refused.
bool feed(common::RecordReader& reader, std::string_view piece, Outcome& outcome) {
    const bool was_complete = reader.complete();
    const auto taken = reader.take(piece);
    if (!taken) {
        outcome.refused = true;
        // Only bytes past a finished record are refused after it; a refused record never
        // counts as complete.
        FUZZ_REQUIRE(reader.complete() == was_complete);
        return false;
    }
    // The framed text's part of a piece is its tail, handed back in place.
    FUZZ_REQUIRE(taken->size() <= piece.size());
    FUZZ_REQUIRE(taken->empty() || taken->data() == piece.data() + piece.size() - taken->size());
    outcome.accepted.append(*taken);
    if (!outcome.accepted.empty()) FUZZ_REQUIRE(reader.length().has_value());
    if (const auto length = reader.length()) FUZZ_REQUIRE(outcome.accepted.size() <= *length);
    FUZZ_REQUIRE(outcome.accepted.find('\0') == std::string::npos);
    outcome.complete = reader.complete();
    return true;
}

// What a completed record must be, read independently of the reader.
void require_well_formed(const common::RecordReader& reader, std::uint32_t largest,
                         std::string_view stream, std::string_view framed) {
    const auto length = reader.length();
    FUZZ_REQUIRE(length.has_value() && *length <= largest && framed.size() == *length);
    FUZZ_REQUIRE(stream.size() == 4 + framed.size());
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(
                                               static_cast<unsigned char>(stream[i])); };
    FUZZ_REQUIRE((byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3)) == *length);
    FUZZ_REQUIRE(framed.find('\0') == std::string_view::npos);
    FUZZ_REQUIRE(common::is_valid_utf8(framed));
    std::string_view text = framed;
    if (text.starts_with(kReplyTo)) {
        const std::size_t end = text.find('\n');
        FUZZ_REQUIRE(end != std::string_view::npos);
        FUZZ_REQUIRE(common::is_agent_id(text.substr(kReplyTo.size(), end - kReplyTo.size())));
        text.remove_prefix(end + 1);
    }
    if (text.ends_with('\n')) text.remove_suffix(1);
    FUZZ_REQUIRE(!text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() < 2) return 0;
    const std::uint32_t largest =
        static_cast<std::uint32_t>(static_cast<unsigned char>(input[0])) << 8 |
        static_cast<unsigned char>(input[1]);
    input.remove_prefix(2);

    common::RecordReader reader(largest);
    Outcome cut;
    std::string stream;  // every byte fed, in order
    std::size_t record_end = 0;  // the bytes of stream that made the complete record
    while (!input.empty()) {
        const std::size_t count = static_cast<unsigned char>(input.front());
        input.remove_prefix(1);
        const std::string_view piece = input.substr(0, count);
        input.remove_prefix(piece.size());
        stream.append(piece);
        const bool taken = feed(reader, piece, cut);
        if (taken && cut.complete && record_end == 0) record_end = stream.size();
        if (!taken) break;
    }
    if (cut.refused) {
        // Nothing more is taken after a refusal.
        FUZZ_REQUIRE(!reader.take("x").has_value() && !reader.take("").has_value());
    }
    if (cut.complete) {
        require_well_formed(reader, largest, std::string_view(stream).substr(0, record_end),
                            cut.accepted);
    }

    common::RecordReader whole_reader(largest);
    Outcome whole;
    feed(whole_reader, stream, whole);
    // Cuts never make a record refused that is fine in one piece. The other way round they may
    // delay a refusal, never past the record's end: a UTF-8 sequence split between pieces is
    // judged once its last byte is in.
    if (cut.refused) FUZZ_REQUIRE(whole.refused);
    if (!cut.refused && whole.refused) FUZZ_REQUIRE(!cut.complete);
    if (!cut.refused && !whole.refused) {
        FUZZ_REQUIRE(whole.complete == cut.complete);
        FUZZ_REQUIRE(whole.accepted == cut.accepted);
    }
    return 0;
}
