#pragma once
// The shared table of agents that listen on loopback TCP: mirlery/.registry.
// Every operation opens and closes its own connection; ids are only ever bound parameters.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "common/sqlite.hpp"

namespace common {

// A process id as the floor names it.
using platform::Pid;

// The on-disk format of the agents table.
inline constexpr const char* kRegistrySchema =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

// One readable row of the agents table.
struct RegisteredAgent {
    std::string id;
    std::string address;
    Pid pid;
};

namespace registry {

// dir/.registry, the registry file of a mirlery.
std::filesystem::path file(const std::filesystem::path& dir);
// Opens dir/.registry with the shared settings and creates the agents table.
std::expected<Db, std::string> open(const std::filesystem::path& dir);
// nullopt for a missing row, an unreadable value or any failure.
std::optional<std::string> address_of(std::string_view id, const std::filesystem::path& dir);
// nullopt for a missing row, a pid outside 0..4294967295 or any failure.
std::optional<Pid> pid_of(std::string_view id, const std::filesystem::path& dir);
std::expected<void, std::string> remove(std::string_view id, const std::filesystem::path& dir);
// Writes the row for id, replacing any row the id had before.
std::expected<void, std::string> upsert(std::string_view id, std::string_view address, Pid pid,
                                        std::string_view started, const std::filesystem::path& dir);
// Deletes the row for id only while it still names pid, so that an agent that ended never
// takes away the row of a newer agent under the same id.
std::expected<void, std::string> remove_if_pid(std::string_view id, Pid pid,
                                               const std::filesystem::path& dir);
// Deletes every readable row whose pid is not alive; unreadable rows stay.
std::expected<void, std::string> prune_dead(const std::filesystem::path& dir);
// Every readable row of dir/.registry, for looking without changing anything: the file is
// opened without the shared settings and no table is created, so nullopt means there is no
// agents table. Rows that do not read as (text, text, 0..4294967295) are skipped, and a
// failing step ends the rows. REQUIRES: the file exists (opening would create it).
std::expected<std::optional<std::vector<RegisteredAgent>>, std::string> read_all(
    const std::filesystem::path& dir);

}  // namespace registry

}  // namespace common
