#include "wrapper/perch_claim.hpp"

#include <array>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <string_view>
#include <system_error>

#include "inbox/inbox_store.hpp"
#include "common/clock.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/lock.hpp"
#include "platform/files.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/random.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace wrapper {

using inbox::remove_abandoned_temporaries;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a new run waits for an ending wrapper of the same id to let go of the perch: more
// than the grace time that wrapper gives its command.
constexpr auto kLetGoLimit = std::chrono::seconds(10);
constexpr auto kLetGoPoll = std::chrono::milliseconds(50);
// The pid an ended agent's info.json keeps: text, which names no process.
constexpr const char* kEndedPid = "ended";

bool entry_at(const platform::Handle& dir, std::string_view name) { return platform::info_at(dir, name).has_value(); }

// A random (version 4) UUID.
std::expected<std::string, std::string> random_session_id() {
    auto bytes = platform::random_bytes(16);
    if (!bytes) return std::unexpected(platform::errno_text("cannot make a session id", bytes.error()));
    (*bytes)[6] = static_cast<char>((static_cast<unsigned char>((*bytes)[6]) & 0x0F) | 0x40);
    (*bytes)[8] = static_cast<char>((static_cast<unsigned char>((*bytes)[8]) & 0x3F) | 0x80);
    const std::string hex = platform::hex_of(*bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace

// Offline already (no `ready`), a perch may still be held by a wrapper that is ending; it lets go
// once it has tidied up. A directory that wrapper removed meanwhile (it had made it and failed
// to start) is not ours to use: the one now at the name is taken instead.
std::expected<std::unique_ptr<PerchClaim>, std::string> PerchClaim::take(const std::string& id) {
    std::unique_ptr<PerchClaim> claim(new PerchClaim());
    claim->id_ = id;
    auto mirlery = common::open_mirlery();
    if (!mirlery) return std::unexpected(mirlery.error());
    claim->mirlery_dir_ = std::move(mirlery->dir);
    claim->mirlery_ = std::move(mirlery->path);
    claim->perch_ = claim->mirlery_ / common::utf8_path(id);
    if (common::perch_path_online(claim->perch_)) return std::unexpected("perch " + id + " is online already");

    const auto deadline = Clock::now() + kLetGoLimit;
    for (;;) {
        const bool existed = entry_at(claim->mirlery_dir_, id);
        auto perch_dir = platform::open_private_directory(claim->mirlery_dir_, id);
        if (!perch_dir) return std::unexpected(perch_dir.error());
        claim->perch_dir_ = std::move(*perch_dir);
        const auto locked = platform::lock_until(claim->perch_dir_, platform::LockKind::Exclusive, deadline, kLetGoPoll);
        if (!locked || !*locked) {
            // Not ours yet: nothing is to be taken away.
            claim->perch_dir_.reset();
            if (!locked) return std::unexpected(platform::error_of("cannot lock the perch", locked.error().code).text);
            return std::unexpected("perch " + id + " is online already");
        }
        if (!claim->replaced()) {
            claim->made_perch_ = !existed;
            break;
        }
        claim->perch_dir_.reset();
    }

    // A `poison` left by a stop that was cut short belongs to an earlier agent; kept, it would
    // forbid every restart of this one.
    (void)platform::remove_regular_file(claim->perch_dir_, "poison");  // if it stays, restarts are only forgone
    claim->made_inbox_ = !entry_at(claim->perch_dir_, "inbox");
    if (auto inbox = platform::open_private_directory(claim->perch_dir_, "inbox"); !inbox) return std::unexpected(inbox.error());
    (void)remove_abandoned_temporaries(claim->perch_);  // best effort: a leftover only takes room
    // A spool copied here with its log is on disk by name from now on, as its commits take it
    // to be. Best effort: a disk that fails this flush fails the commits' own, which say so.
    (void)common::spool::flush_by_name(claim->perch_dir_);
    auto status_dir = platform::open_private_directory(mirlery->home, "status");
    if (!status_dir) return std::unexpected(status_dir.error());
    claim->status_dir_ = std::move(*status_dir);
    claim->started_ = common::utc_now_iso8601();
    return claim;
}

// A start that failed takes away what it made. Removals of directories succeed only when they
// are empty: a message that a sender stored meanwhile keeps its inbox and perch.
PerchClaim::~PerchClaim() {
    if (kept_ || !perch_dir_.valid() || replaced()) return;
    if (made_perch_) (void)platform::remove_regular_file(perch_dir_, "info.json");  // best effort, as below
    if (made_inbox_) (void)platform::remove_dir_at(perch_dir_, "inbox");
    if (made_perch_) (void)platform::remove_dir_at(mirlery_dir_, id_);
}

bool PerchClaim::replaced() const {
    const auto held = platform::info_of(perch_dir_);
    if (!held || held->links == 0) return true;
    const auto now = platform::info_at(perch_);
    if (!now) return true;
    return !held->same_file(*now);
}

bool PerchClaim::stop_marked() const {
    return entry_at(perch_dir_, "poison") || !entry_at(perch_dir_, "ready") || replaced();
}

std::expected<PidFile, std::string> PidFile::write(const PerchClaim& claim, std::int32_t wrapper) {
    const std::string name = common::wrapper_pid_file_name(claim.id());
    if (auto written = platform::write_durably(claim.status_dir(), name + ".tmp", name, std::to_string(wrapper) + "\n");
        !written) {
        return std::unexpected(written.error());
    }
    return PidFile(claim, wrapper);
}

PidFile::PidFile(PidFile&& other) noexcept : claim_(other.claim_), wrapper_(other.wrapper_) {
    other.claim_ = nullptr;
}

PidFile::~PidFile() {
    if (claim_ == nullptr) return;
    const std::string name = common::wrapper_pid_file_name(claim_->id());
    const auto file = platform::open_regular(claim_->status_dir(), name);
    const auto text = file ? platform::read_to_end(*file) : platform::Result<std::string>(std::unexpected(file.error()));
    // Only our own: a pid file that names another wrapper is that wrapper's.
    if (text && common::trim_white_space(*text) == std::to_string(wrapper_)) {
        (void)platform::remove_regular_file(claim_->status_dir(), name);  // best effort: the doctor clears a dead one
    }
}

std::string client_of(const std::vector<std::string>& command) {
    if (command.empty()) return "";
    return fs::path(command.front()).filename().string();
}

std::expected<std::unique_ptr<InfoRecord>, std::string> InfoRecord::make(const PerchClaim& claim,
                                                                         common::PerchState state, std::int32_t wrapper,
                                                                         std::string client) {
    auto session = random_session_id();
    if (!session) return std::unexpected(session.error());
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    common::InfoJson info{.mirl_id = claim.id(),
                          .started = claim.started(),
                          .mode = "run",
                          .pid = std::string(kEndedPid),  // each write sets it
                          .session_id = *session,
                          .state = state,
                          .parent_pid = static_cast<std::uint32_t>(wrapper),
                          .parent_id = std::nullopt,
                          .agent_id = std::nullopt,
                          .cwd = ec ? std::nullopt : std::optional<std::string>(cwd.string()),
                          .client = client.empty() ? std::nullopt : std::optional<std::string>(std::move(client))};
    return std::unique_ptr<InfoRecord>(new InfoRecord(claim, std::move(info)));
}

InfoRecord::~InfoRecord() {
    // Not into a perch that a stop removed, which must stay gone.
    if (written_ && !claim_.replaced()) {
        (void)write_pid(std::string(kEndedPid));  // best effort: stop still proves a pid before signalling it
    }
}

std::expected<void, std::string> InfoRecord::write(std::int32_t command) {
    auto written = write_pid(static_cast<std::uint32_t>(command));
    if (written) written_ = true;
    return written;
}

std::expected<void, std::string> InfoRecord::write_pid(common::PidValue pid) {
    info_.pid = std::move(pid);
    return common::write_info(claim_.perch_dir(), info_);
}

}  // namespace wrapper
