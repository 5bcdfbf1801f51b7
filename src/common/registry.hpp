#pragma once
// The shared table of agents that listen on loopback TCP: mirlery/.registry.
// Every operation opens and closes its own connection; ids are only ever bound parameters.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.hpp"
#include "common/sqlite.hpp"

namespace common {

// The on-disk format of the agents table.
inline constexpr const char* kRegistrySchema =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

struct Registry {
    // Opens dir/.registry with the shared settings and creates the agents table.
    static std::expected<Db, std::string> open(const std::filesystem::path& dir);
    // nullopt for a missing row, an unreadable value or any failure.
    static std::optional<std::string> address_of(std::string_view id,
                                                 const std::filesystem::path& dir);
    // nullopt for a missing row, a pid outside 0..4294967295 or any failure.
    static std::optional<Pid> pid_of(std::string_view id, const std::filesystem::path& dir);
    static std::expected<void, std::string> remove(std::string_view id,
                                                   const std::filesystem::path& dir);
    // Deletes every readable row whose pid is not alive; unreadable rows stay.
    static std::expected<void, std::string> prune_dead(const std::filesystem::path& dir);
};

}  // namespace common
