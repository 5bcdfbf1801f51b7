#pragma once
// The agent's inbox: one file `<NAME>.msg` per message in `<perch>/inbox/`, holding the framed
// text exactly as it travelled (`__REPLY_TO__:<from>\n<text>\n`, or `<text>\n`). Names sort in
// arrival order by plain byte comparison; a message counts as stored only once its file has
// been renamed into place and the directory flushed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent {

// `<unix ns, 20 digits>-<wrapper pid, 10 digits>-<sequence, 10 digits>` for a record taken
// from a connection. The sequence is taken modulo 10^10.
std::string connection_message_name(std::uint64_t unix_ns, std::uint32_t wrapper_pid,
                                    std::uint64_t sequence);
// `<created_at * 1e9, 20 digits>-spool-<row id, 20 digits>` for a drained spool row: the same
// row always gets the same name, so a drain repeated after a crash replaces its own file.
// A negative time counts as 0 and a time too large for the field as the largest one.
std::string spool_message_name(std::int64_t created_at, std::int64_t row_id);

// Writes one message durably into perch/inbox under `name` (without `.msg`), creating the
// inbox 0700 when missing. Neither the perch, the inbox nor the file is reached through a link.
std::expected<void, std::string> store_message(const std::filesystem::path& perch,
                                               std::string_view name, std::string_view framed);

}  // namespace agent
