// The least work `mirl list --json` needs, as a program of its own for the whole-process
// comparison: for each directory of the mirlery (argument 1), read its info.json, take the pid
// from it, test the ready marker and the process, and count the pending messages of its spool.
// The spool is opened as the library opens it for reading, without the pragmas and schema
// statements that a file the library made does not need. One line per perch on stdout.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Constants only: this program links SQLite and nothing of mirl's own.
#include "common/spool.hpp"
#include "common/sqlite.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fd);
    return text;
}

long pid_in(const std::string& info) {
    const std::size_t key = info.find("\"pid\":");
    return key == std::string::npos ? -1 : std::strtol(info.c_str() + key + 6, nullptr, 10);
}

long long pending(const std::string& spool, long long now) {
    sqlite3* db = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(spool.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, common::kBusyTimeoutMs);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_stmt* stmt = nullptr;
        const std::string sql =
            "SELECT COUNT(*) FROM messages" + std::string(common::kPendingWhere);
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(stmt, 1, now);
            if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: list_baseline MIRLERY\n", stderr);
        return 2;
    }
    const std::string mirlery = argv[1];
    DIR* dir = ::opendir(mirlery.c_str());
    if (dir == nullptr) return 1;
    const long long now = static_cast<long long>(std::time(nullptr));
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || entry->d_type != DT_DIR) continue;
        const std::string perch = mirlery + "/" + entry->d_name;
        const long pid = pid_in(read_file(perch + "/info.json"));
        struct stat meta;
        const bool online = ::stat((perch + "/ready").c_str(), &meta) == 0 && pid > 0 &&
                            (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        std::printf("%s %d %lld\n", entry->d_name, online ? 1 : 0, pending(perch + "/spool.db", now));
    }
    ::closedir(dir);
    return 0;
}
