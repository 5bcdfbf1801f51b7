// What the whole-process comparison (whole_process.sh) needs besides mirl and its baselines:
//
//   whole_process_fixture perches MIRLERY COUNT PID  COUNT perches online through PID, each
//                                                    with one queued message
//   whole_process_fixture agent MIRLERY ID           a stand-in for `mirl run ID`: sits on the
//                                                    perch, registers a loopback address and
//                                                    takes every record sent to it, until killed
//   whole_process_fixture spool-sql FROM BODY        the statements a send into a spool runs, one
//                                                    per line, for the sqlite3 shell
//
// Everything it writes goes below the MIRLERY it is given.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench_home.hpp"
#include "common/fd.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"

namespace {

namespace fs = std::filesystem;

// The online test reads the pid from info.json, so the perch names a process that lives as long
// as the comparison does.
void write_perch(const fs::path& mirlery, const std::string& id, std::string_view pid) {
    const fs::path perch = mirlery / id;
    fs::create_directories(perch);
    bench::write_file(perch / "info.json", bench::info_json(id, pid, "live"));
    bench::write_file(perch / "ready", "");
}

void make_perches(const fs::path& mirlery, int count, std::string_view pid) {
    for (int i = 0; i < count; ++i) {
        const std::string id = bench::perch_name(i);
        write_perch(mirlery, id, pid);
        auto db = common::spool::open(id, mirlery);
        if (!db) throw std::runtime_error("cannot open the spool of " + id + ": " + db.error());
        // A tree that is thrown away after the run has no use for syncs.
        if (!common::exec(db->get(), "PRAGMA synchronous=OFF")) throw std::runtime_error("pragma");
        auto stmt = common::prepare(db->get(),
                                    "INSERT INTO messages (from_id, body, created_at) "
                                    "VALUES ('bench-sender', 'queued during set-up', 0)");
        if (!stmt || !stmt->step()) throw std::runtime_error("cannot queue into " + id);
    }
}

void register_address(const fs::path& mirlery, const std::string& id, const std::string& address) {
    auto db = common::registry::open(mirlery);
    if (!db) throw std::runtime_error("cannot open the registry: " + db.error());
    auto row = common::prepare(db->get(),
                               "INSERT OR REPLACE INTO agents (id, address, pid, started) "
                               "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z')");
    if (!row || !row->bind_text(1, id) || !row->bind_text(2, address) ||
        !row->bind_int(3, ::getpid()) || !row->step()) {
        throw std::runtime_error("cannot register " + id);
    }
}

// Accepts one connection at a time, reads it to its end and closes it: a sender waits for
// exactly that before it counts the record as taken.
[[noreturn]] void serve(const fs::path& mirlery, const std::string& id) {
    const auto listening = common::listen_on_loopback(/*nonblocking=*/false);
    if (!listening) throw std::runtime_error("cannot listen on loopback: " + listening.error());
    write_perch(mirlery, id, std::to_string(::getpid()));
    register_address(mirlery, id, "127.0.0.1:" + std::to_string(listening->port));

    for (;;) {
        const common::Fd connection(
            ::accept4(listening->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        // A sender that never ends its side must not stall the next one.
        const timeval limit{2, 0};
        static_cast<void>(
            ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
        char buffer[4096];
        while (::read(connection.get(), buffer, sizeof buffer) > 0) {
        }
    }
}

void print_spool_sql(std::string_view from, std::string_view body) {
    // The shell stops at the first failing statement, so the two column upgrades, which fail
    // on every current spool, are left out: the shell does slightly less than a send.
    std::printf("PRAGMA busy_timeout=5000\nPRAGMA journal_mode=WAL\nPRAGMA synchronous=FULL\n%s\n",
                common::kSpoolSchema);
    std::printf("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
                "('%.*s', '%.*s', CAST(strftime('%%s', 'now') AS INTEGER), 0, 0)\n",
                static_cast<int>(from.size()), from.data(), static_cast<int>(body.size()),
                body.data());
}

int usage() {
    std::fputs("usage: whole_process_fixture perches MIRLERY COUNT PID | agent MIRLERY ID | "
               "spool-sql FROM BODY\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    try {
        if (command == "perches" && argc == 5) {
            make_perches(argv[2], std::atoi(argv[3]), argv[4]);
        } else if (command == "agent" && argc == 4) {
            serve(argv[2], argv[3]);
        } else if (command == "spool-sql" && argc == 4) {
            print_spool_sql(argv[2], argv[3]);
        } else {
            return usage();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "whole_process_fixture: %s\n", error.what());
        return 1;
    }
    return 0;
}
