// What the whole-process comparison (whole_process.sh) needs besides mirl and its baselines:
//
//   whole_process_fixture perches MIRLERY COUNT PID  COUNT perches online through PID, each
//                                                    with one queued message
//   whole_process_fixture spool-sql FROM BODY        the statements a send into a spool runs, one
//                                                    per line, for the sqlite3 shell
//
// Everything it writes goes below the MIRLERY it is given.

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "bench_home.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"

namespace {

// The online test reads the pid from info.json, so each perch names a process that lives as
// long as the comparison does.
void make_perches(const std::filesystem::path& mirlery, int count, pid_t pid) {
    for (int i = 0; i < count; ++i) bench::make_online_perch(mirlery, bench::perch_name(i), 1, pid);
}

void print_spool_sql(std::string_view from, std::string_view body) {
    // A send runs the column upgrades only on a spool that lacks their columns, so on a current
    // spool it runs just these statements too.
    std::printf("PRAGMA busy_timeout=%d\nPRAGMA journal_mode=WAL\nPRAGMA synchronous=FULL\n%s\n",
                common::kBusyTimeoutMs, common::kSpoolSchema);
    std::printf("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
                "('%.*s', '%.*s', CAST(strftime('%%s', 'now') AS INTEGER), 0, 0)\n",
                static_cast<int>(from.size()), from.data(), static_cast<int>(body.size()),
                body.data());
}

int usage() {
    std::fputs("usage: whole_process_fixture perches MIRLERY COUNT PID | spool-sql FROM BODY\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    try {
        if (command == "perches" && argc == 5) {
            make_perches(argv[2], std::atoi(argv[3]), static_cast<pid_t>(std::atol(argv[4])));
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
