/*
 * Two guards that each do one step of taking a perch in a static function and undo it in the
 * destructor. The guard is built only after the step succeeded, so a failed step leaves nothing to
 * undo, and its error goes to the caller.
 */
#include "inbox/perch_steps.hpp"

#include <utility>

#include "platform/private_files.hpp"

namespace inbox {

std::expected<RegistryRow, std::string> RegistryRow::add(const std::string& id, const std::string& address,
                                                         platform::Pid pid, const std::string& started,
                                                         const std::filesystem::path& mirlery) {
    if (auto row = common::registry::upsert(id, address, pid, started, mirlery); !row) {
        return std::unexpected(row.error());
    }
    return RegistryRow(id, pid, mirlery);
}

// A plain move may leave a string with any contents, so the exchange is what guarantees the empty
// id by which the moved-from destructor knows to leave the row alone.
RegistryRow::RegistryRow(RegistryRow&& other) noexcept
    : id_(std::exchange(other.id_, std::string())), pid_(other.pid_), mirlery_(std::move(other.mirlery_)) {}

RegistryRow::~RegistryRow() {
    if (id_.empty()) return;
    // Best effort: a row left behind names a dead pid, which send and the doctor prune.
    (void)common::registry::remove_if_pid(id_, pid_, mirlery_);
}

std::expected<ReadyMark, std::string> ReadyMark::write(const platform::Handle& perch_dir) {
    if (auto ready = platform::write_empty_private_file(perch_dir, "ready"); !ready) {
        return std::unexpected(ready.error());
    }
    return ReadyMark(perch_dir);
}

// Nulling the source leaves one owner of the mark; otherwise destroying the moved-from object
// would remove `ready` while the perch is still in use.
ReadyMark::ReadyMark(ReadyMark&& other) noexcept : perch_dir_(std::exchange(other.perch_dir_, nullptr)) {}

ReadyMark::~ReadyMark() {
    if (perch_dir_ == nullptr) return;
    (void)platform::remove_regular_file(*perch_dir_, "ready");  // best effort: the doctor clears a stale one
}

}  // namespace inbox
