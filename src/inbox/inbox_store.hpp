#pragma once
// The agent's inbox: one file `<NAME>.msg` per message in `<perch>/inbox/`, holding the framed
// text exactly as it travelled (`__REPLY_TO__:<from>\n<text>\n`, or `<text>\n`). Names sort in
// arrival order by plain byte comparison; a message counts as stored only once its file has
// been renamed into place and the directory flushed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace inbox {

// `<unix ns, 20 digits>-<wrapper pid, 10 digits>-<sequence, 10 digits>` for a record taken
// from a connection. The sequence is taken modulo 10^10.
std::string connection_message_name(std::uint64_t unix_ns, std::uint32_t wrapper_pid,
                                    std::uint64_t sequence);
// `<unix ns, 20 digits>-spool-<row id, 20 digits>` for a drained spool row, the time being
// that of the row's first drain: the spool keeps the name, so a drain repeated after a crash
// replaces its own file, and the message sorts where it entered the inbox.
std::string spool_message_name(std::uint64_t unix_ns, std::int64_t row_id);

// Writes one message durably into perch/inbox under `name` (without `.msg`), creating the
// inbox 0700 when missing. Neither the perch, the inbox nor the file is reached through a link.
// Its temporary `.<name>.tmp` is locked while written, as every temporary in the inbox is.
std::expected<void, std::string> store_message(const std::filesystem::path& perch,
                                               std::string_view name, std::string_view framed);

// Every temporary file in an inbox is named `.<...>.tmp`, and its writer holds flock(LOCK_EX)
// on it from its creation until it is renamed or removed. A temporary is abandoned when its
// writer is gone: a regular file whose lock can be taken and that is older than `older_than`
// (a writer may not have locked its file yet in the instant after creating it). Links and
// anything else at such a name are left alone; a perch without an inbox has none.

// Removes the perch's abandoned temporaries; returns how many were removed.
std::expected<std::size_t, std::string> remove_abandoned_temporaries(
    const std::filesystem::path& perch, std::chrono::seconds older_than = std::chrono::seconds(5));
// How many abandoned temporaries the perch holds, removing nothing.
std::expected<std::size_t, std::string> count_abandoned_temporaries(
    const std::filesystem::path& perch, std::chrono::seconds older_than = std::chrono::seconds(5));

}  // namespace inbox
