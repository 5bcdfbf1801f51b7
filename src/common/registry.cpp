#include "common/registry.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace common {
namespace {

// The pid column is a signed 64-bit integer; only 0..4294967295 names a process id.
std::optional<Pid> pid_column(const Stmt& stmt, int col) {
    auto value = stmt.column_int(col);
    if (!value || *value < 0 || *value > std::numeric_limits<Pid>::max()) return std::nullopt;
    return static_cast<Pid>(*value);
}

// Every send looks its target up, so a look-up reads the table as it stands and pays for the
// full open (WAL switch, sync setting, schema statement) only when the table is missing. `read`
// takes the first row of `sql` (?1 = id); nullopt for no row or any failure.
template <typename Read>
auto look_up(const fs::path& dir, const char* sql, std::string_view id, Read&& read)
    -> decltype(read(std::declval<const Stmt&>())) {
    auto db = open_reader(registry::file(dir));
    if (!db) return std::nullopt;
    auto stmt = prepare(db->get(), sql, {id});
    if (!stmt) {
        db = registry::open(dir);
        if (!db) return std::nullopt;
        stmt = prepare(db->get(), sql, {id});
        if (!stmt) return std::nullopt;
    }
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return read(*stmt);
}

constexpr const char* kDeleteRow = "DELETE FROM agents WHERE id = ?1";

}  // namespace

namespace registry {

fs::path file(const fs::path& dir) {
    return dir / ".registry";
}

std::expected<Db, std::string> open(const fs::path& dir) {
    auto db = open_shared(file(dir), LogLength::OneCommit);
    if (!db) return db;
    if (auto ok = exec(db->get(), kRegistrySchema); !ok) return std::unexpected(ok.error());
    return db;
}

std::optional<std::string> address_of(std::string_view id, const fs::path& dir) {
    return look_up(dir, "SELECT address FROM agents WHERE id = ?1", id,
                   [](const Stmt& row) { return row.column_text(0); });
}

std::optional<Pid> pid_of(std::string_view id, const fs::path& dir) {
    return look_up(dir, "SELECT pid FROM agents WHERE id = ?1", id,
                   [](const Stmt& row) { return pid_column(row, 0); });
}

std::expected<void, std::string> remove(std::string_view id, const fs::path& dir) {
    auto db = open(dir);
    if (!db) return std::unexpected(db.error());
    return run(db->get(), kDeleteRow, {id});
}

std::expected<void, std::string> upsert(std::string_view id, std::string_view address, Pid pid,
                                        std::string_view started, const fs::path& dir) {
    auto db = open(dir);
    if (!db) return std::unexpected(db.error());
    return run(db->get(),
               "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
               {id, address, pid, started});
}

std::expected<void, std::string> remove_if_pid(std::string_view id, Pid pid, const fs::path& dir) {
    auto db = open(dir);
    if (!db) return std::unexpected(db.error());
    return run(db->get(), "DELETE FROM agents WHERE id = ?1 AND pid = ?2", {id, pid});
}

std::expected<void, std::string> prune_dead(const fs::path& dir) {
    auto db = open(dir);
    if (!db) return std::unexpected(db.error());
    auto stmt = prepare(db->get(), "SELECT id, pid FROM agents");
    if (!stmt) return std::unexpected(stmt.error());

    // The whole listing is taken before the first delete, so that deleting never runs
    // while the read is still open on the same table.
    std::vector<std::string> dead;
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    for (; row && *row; row = stmt->step()) {
        auto id = stmt->column_text(0);
        auto pid = pid_column(*stmt, 1);
        // An unreadable row is left alone: without a trustworthy pid nothing says it is dead.
        if (id && pid && !platform::pid_alive(*pid)) dead.push_back(std::move(*id));
    }
    // A failure while stepping ends the listing; the rows listed so far are still pruned.
    stmt = Stmt();

    auto remove = prepare(db->get(), kDeleteRow);
    if (!remove) return std::unexpected(remove.error());
    for (const auto& id : dead) {
        if (auto ok = remove->bind({id}); !ok) return ok;
        if (auto ok = remove->run(); !ok) return ok;
    }
    return {};
}

std::expected<std::optional<std::vector<RegisteredAgent>>, std::string> read_all(
    const fs::path& dir) {
    auto db = open_plain(file(dir));
    if (!db) return std::unexpected(db.error());
    auto stmt = prepare(db->get(), "SELECT id, address, pid FROM agents");
    if (!stmt) return std::optional<std::vector<RegisteredAgent>>();
    std::vector<RegisteredAgent> rows;
    for (auto more = stmt->step(); more && *more; more = stmt->step()) {
        auto id = stmt->column_text(0);
        auto address = stmt->column_text(1);
        auto pid = pid_column(*stmt, 2);
        if (!id || !address || !pid) continue;
        rows.push_back({std::move(*id), std::move(*address), *pid});
    }
    return std::optional(std::move(rows));
}

}  // namespace registry
}  // namespace common
