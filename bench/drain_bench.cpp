/*
 * Times how long it takes to turn 64 spool rows into inbox files, once through inbox::drain_spool
 * and once through hand-written SQLite and POSIX calls. Both run in the same loop, which receives
 * the drain as a callable and gives each its own home. Refill and drain share only the perch's
 * spool.db and inbox directory, and the refill relies on the drain before it having deleted its
 * rows. A drain that fails or reports another count ends its benchmark with an error.
 */
#include "drain_bench.hpp"

// Each iteration queues the messages and empties the inbox with the timer paused, then drains.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "baselines.hpp"
#include "bench_home.hpp"
#include "platform/handle.hpp"
#include "common/protocol.hpp"
#include "harness.hpp"
#include "inbox/drain.hpp"

namespace bench {
namespace {

using benchmark::State;

constexpr char kPerch[] = "bench-drain";
// The LIMIT in drain_raw and the benchmark names spell out the same 64, so all of them have to
// change together.
constexpr int kMessages = 64;

// Queues the messages in one commit and removes what the last iteration left in the inbox.
bool refill(const fs::path& perch) {
    std::error_code ignored;
    // The error can be ignored because a directory that survives makes the mkdir below fail.
    fs::remove_all(perch / "inbox", ignored);
    if (::mkdir((perch / "inbox").c_str(), 0700) != 0) return false;
    // Creates the database and its table on the first iteration, and reopens them on later ones.
    const raw::Db db = raw::open_spool((perch / "spool.db").c_str());
    if (!db || sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < kMessages; ++i) {
        // Returning early closes the connection, which rolls back the rows inserted so far.
        if (!raw::insert_message(db.get(), "bench-sender", "queued message " + std::to_string(i), now)) return false;
    }
    return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The callable gets the mirlery path and returns true only when it moved all the messages.
template <class Drain>
void drain_each_iteration(State& state, const char* home, Drain&& drain) {
    fs::path mirlery;
    const bool ready = set_up(state, [&] {
        mirlery = root().use_home(home);
        fs::create_directories(mirlery / kPerch);
        return "";
    });
    if (!ready) return;
    for (auto _ : state) {
        state.PauseTiming();
        const bool filled = refill(mirlery / kPerch);
        state.ResumeTiming();
        // A failed refill skips the drain. SkipWithError does not leave the loop by itself, hence
        // the break.
        if (!filled || !drain(mirlery)) {
            state.SkipWithError("drain failed");
            break;
        }
    }
}

void drain_mirl(State& state) {
    drain_each_iteration(state, "drain", [](const fs::path& mirlery) {
        const auto moved = inbox::drain_spool(kPerch, mirlery);
        // An empty result and a partial drain both count as failure.
        return moved && *moved == kMessages;
    });
}

// Select, then for each row a file written, flushed and renamed; one flush of the inbox; one
// commit that deletes the rows.
bool drain_raw(const fs::path& mirlery) {
    const fs::path perch = mirlery / kPerch;
    // Opening the spool and the inbox falls inside the timed part, so it counts towards the
    // baseline.
    const raw::Db db = raw::open_spool((perch / "spool.db").c_str());
    if (!db) return false;
    const platform::Handle inbox{::open((perch / "inbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!inbox.valid()) return false;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT id, from_id, body FROM messages ORDER BY id LIMIT 64", -1, &select,
                           nullptr) != SQLITE_OK) {
        return false;
    }
    std::vector<std::int64_t> ids;
    bool ok = true;
    // An error from the step ends the loop just as the last row does; the count check at the end
    // tells them apart.
    while (ok && sqlite3_step(select) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(select, 0);
        const auto* from = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
        // SQLite's text pointers last only until the next step, so the message is framed into its
        // own string; NULL columns become empty text.
        const std::string framed = common::frame_message(from ? from : "", body ? body : "");
        const std::string name = std::to_string(id);
        const platform::Handle file{::openat(inbox.get(), (name + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        // The order matters: row 7 is written to 7.tmp and flushed before it becomes 7.msg, so the
        // final name never stands for a half-written file.
        ok = file.valid() && ::write(file.get(), framed.data(), framed.size()) == static_cast<ssize_t>(framed.size()) &&
             ::fsync(file.get()) == 0 &&
             ::renameat(inbox.get(), (name + ".tmp").c_str(), inbox.get(), (name + ".msg").c_str()) == 0;
        ids.push_back(id);
    }
    // Ends the read before the write transaction below begins.
    sqlite3_finalize(select);
    // Flushing the directory makes the renames durable before any row is deleted. A crash in
    // between leaves a message in both places instead of in neither.
    if (!ok || ::fsync(inbox.get()) != 0) return false;
    // IMMEDIATE takes the write lock here, so any wait for another writer happens before the first
    // delete.
    if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    for (const std::int64_t id : ids) {
        const std::string sql = "DELETE FROM messages WHERE id = " + std::to_string(id);
        if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    // The commit comes before the count check, so a short batch is still deleted but reported as a
    // failure.
    return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ids.size() == kMessages;
}

void drain_baseline(State& state) { drain_each_iteration(state, "drain-baseline", drain_raw); }

}  // namespace

// Real time is measured because a drain spends much of its time waiting for disk flushes, which
// CPU time would leave out.
void register_drain_benchmarks() {
    benchmark::RegisterBenchmark("drain/mirl/64", drain_mirl)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("drain/baseline/64", drain_baseline)->UseRealTime()->Unit(benchmark::kMillisecond);
}

std::vector<Comparison> drain_comparisons() {
    // The second and third strings repeat the names registered above and have to stay in step with
    // them.
    return {{"drain, 64 queued messages", "drain/mirl/64", "drain/baseline/64", kMessages, "message", {}}};
}

}  // namespace bench
