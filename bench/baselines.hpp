#pragma once
// The baselines: the least work each measured job needs, written straight against the SQLite
// C API and POSIX. They open, set up and shape a spool with the same flags, pragmas and
// statements as the library, so that a ratio above 1 shows only what our layers add.

#include <netinet/in.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bench::raw {

struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// sqlite3_open_v2 read-write, create, URI names, no mutex; the library's busy time-out,
// journal_mode=WAL, synchronous=FULL, no checkpoint at close and its log-emptying commit hook;
// CREATE TABLE IF NOT EXISTS messages; the two ALTERs, failure ignored.
// Null on any other failure.
Db open_spool(const char* file);
// The spool's INSERT with no expiry. False on failure.
bool insert_message(sqlite3* db, std::string_view from, std::string_view body, std::int64_t now);
// The spool's pending COUNT; -1 on failure.
std::int64_t pending_count(sqlite3* db, std::int64_t now);
// COUNT(*) and COALESCE(SUM(LENGTH(body)), 0); false on failure.
bool totals(sqlite3* db, std::int64_t& count, std::int64_t& length);

// The registry's open: the same flags and pragmas, CREATE TABLE IF NOT EXISTS agents. Null on
// failure.
Db open_registry(const char* file);
// SELECT address FROM agents WHERE id = ?1; empty when there is no row.
std::string address_of(sqlite3* db, std::string_view id);
// "a.b.c.d:port" into an IPv4 socket address; false when it does not parse.
bool parse_ipv4(std::string_view text, sockaddr_in& address);

// The wire record: 4-byte big-endian length, then "__REPLY_TO__:<from>\n<text>\n".
std::string wire_record(std::string_view from, std::string_view text);
// socket, blocking connect, one write of the record, close.
bool send_record(const sockaddr_in& address, std::string_view record);

// open, read to the end, close; false when the file cannot be opened or read.
bool read_file(const char* path, std::string& into);
// open with O_CREAT|O_TRUNC, write, close.
bool write_file(const char* path, std::string_view text);

}  // namespace bench::raw
