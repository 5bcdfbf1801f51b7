#include "inbox/reply_perch.hpp"

// How a ring receives its answer. The reply perch is made the way `mirl run` makes an agent's
// (created owner-only and locked for the ring's whole life, written through its
// descriptor, announced by info.json, a registry row and `ready`), with the same listener, so
// an answer is stored durably and only from the same user before its sender hears it
// arrived. Its info.json says state `working`, which list never shows and stop removes whole,
// and names no process that stop would kill: `pid` is a string and the ring is only the
// `parent_pid`, which keeps the perch online and tells the doctor it is not stale.
//
// Taking the perch away must leave a late answer one road only, to the asker: the registry
// row goes first (no new connection), then the perch is renamed out of its id (a send that
// finds no perch goes to the asker), then the listener shuts down (a record not yet stored is
// reset, and its sender finds no perch either). What was stored up to then is looked at once
// more, and all but the answer goes to the asker, before the renamed tree is removed.
//
// A ring killed before it tidied leaves its perch behind: the perch's lock is free and its
// recorded processes are dead, or, killed before its info.json was in place, its name has a
// reply id's form. That is how the next ring and `doctor --fix` recognise it; they too rename
// it out of its id and pass its messages to the asker before removing it.


#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include "common/clock.hpp"
#include "common/delivery.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/wait.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "common/info.hpp"
#include "common/loopback.hpp"
#include "common/message_log.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "inbox/drain.hpp"
#include "inbox/inbox_message.hpp"

namespace inbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Fd = platform::Handle;

constexpr std::string_view kNeutralName = "ring";
constexpr std::string_view kMode = "ring";
constexpr std::string_view kSuffixMark = ".ring-";
constexpr std::string_view kGonePrefix = ".gone-";
// Random suffixes of 32 bits collide about never; a few tries make "about" certain enough.
constexpr int kIdAttempts = 8;
// A drain that failed (a spool busy beyond its time-out) is tried again this soon.
constexpr std::chrono::milliseconds kDrainRetry{100};

std::expected<std::string, std::string> random_suffix() {
    auto hex = platform::random_hex(4);
    if (!hex) return std::unexpected(platform::errno_text("cannot make a reply id", hex.error()));
    return std::move(*hex);
}

// True when `path` (a link not followed) is the directory `held` holds.
bool same_directory(const Fd& held, const fs::path& path) { return platform::still_at(held, path); }

// The finished messages of the perch's inbox, oldest name first.
std::vector<std::string> message_files(const Fd& inbox) {
    return platform::list_names_at(inbox, [](std::string_view name) {
                                     return !name.starts_with('.') && name.ends_with(".msg");
                                 })
        .value_or(std::vector<std::string>{});
}

std::optional<InboxMessage> read_message(const Fd& inbox, const std::string& name) {
    const auto file = platform::open_regular(inbox, name);
    if (!file) return std::nullopt;
    auto content = platform::read_to_end(*file);
    if (!content) return std::nullopt;
    auto message = parse_message(*content);
    message.file = name;
    return message;
}

// The first finished message in the perch's inbox.
std::optional<InboxMessage> first_answer(const Fd& perch_dir) {
    const auto inbox = platform::open_directory_at(perch_dir, "inbox");
    if (!inbox) return std::nullopt;
    const auto names = message_files(*inbox);
    if (names.empty()) return std::nullopt;
    return read_message(*inbox, names.front());
}

bool is_hex8(std::string_view text) {
    return text.size() == 8 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Hands one answer to the asker: its listener, else its spool. An asker without a perch gets
// one, offline, holding the answer: its sender heard it was stored, so it must reach the asker.
// An answer whose spool commit may have been made counts as handed over: it is stored once or
// not at all, never twice.
bool deliver_to_asker(const std::string& asker, std::string_view from, std::string_view text,
                      const fs::path& mirlery) {
    const auto went = common::deliver(asker, from, text);
    if (!went) return false;
    if (*went != common::Delivery::NoPerch) return true;
    if (auto queued = common::spool::enqueue(asker, from, text, mirlery, common::PerchRule::Create); !queued) {
        return queued.error().maybe_stored;
    }
    common::log_message(common::LogEvent::Queued, from, asker, text, text.size());
    return true;
}

// A stale reply perch, locked by us, and its info.json when it has one.
struct StalePerch {
    Fd dir;
    std::optional<common::InfoJson> info;
};

// The locked perch of a reply perch whose ring is gone, or nothing.
std::optional<StalePerch> claim_stale(const fs::path& perch) {
    std::optional<common::InfoJson> info;
    if (auto read = common::read_info(perch)) {
        if (read->mode != kMode || read->state != common::PerchState::Working) return std::nullopt;
        if (const auto* pid = std::get_if<std::uint32_t>(&read->pid); pid && platform::pid_alive(*pid)) return std::nullopt;
        if (read->parent_pid && platform::pid_alive(*read->parent_pid)) return std::nullopt;
        info = std::move(*read);
    } else {
        // A ring killed before its info.json was in place left nothing but its name (an inbox,
        // a temporary): the name's form, which no one else takes, and the free lock tell it.
        std::string name = perch.filename().string();
        if (name.starts_with(kGonePrefix)) name.erase(0, kGonePrefix.size());
        if (platform::entry_exists(perch / "info.json") || !reply_asker(name)) return std::nullopt;
    }
    // A ring holds the lock from just after it makes the directory until its perch is gone,
    // whatever became of its pid since: a lock to be had proves the ring ended. (A ring that
    // made its directory and has not locked it yet finds it gone or locked, and takes another id.)
    auto dir = platform::open_directory_in(perch);
    if (!dir) return std::nullopt;
    if (const auto locked = platform::try_lock(*dir, platform::LockKind::Exclusive); !locked || !*locked) {
        return std::nullopt;
    }
    return StalePerch{std::move(*dir), std::move(info)};
}

}  // namespace

std::expected<std::unique_ptr<ReplyPerch>, std::string> ReplyPerch::open(std::string_view from) {
    std::unique_ptr<ReplyPerch> perch(new ReplyPerch());
    if (auto made = perch->make(from); !made) return std::unexpected(made.error());
    if (auto announced = perch->announce(); !announced) return std::unexpected(announced.error());
    return perch;
}

std::expected<void, std::string> ReplyPerch::make(std::string_view from) {
    auto mirlery = common::open_mirlery();
    if (!mirlery) return std::unexpected(mirlery.error());
    mirlery_dir_ = std::move(mirlery->dir);
    mirlery_ = std::move(mirlery->path);
    // The only moment a ring looks at others' leftovers: before it adds one of its own.
    (void)remove_stale_reply_perches(mirlery_);

    std::optional<platform::Error> vanished;  // the last attempt's NotFound, if it had one
    for (int attempt = 0; attempt < kIdAttempts && !perch_dir_.valid(); ++attempt) {
        auto suffix = random_suffix();
        if (!suffix) return std::unexpected(suffix.error());
        const std::string id = reply_id(from, *suffix);
        // Made here, not found: an id that exists belongs to someone else.
        auto made = platform::make_private_directory(mirlery_dir_, id);
        vanished.reset();
        if (!made && made.error().kind == platform::Fail::NotFound) vanished = made.error();
        // Another ring's sweep may take the new directory before it is even opened; a mirlery
        // that is gone fails every attempt alike.
        if (!made && (made.error().kind == platform::Fail::Exists || vanished)) continue;
        if (!made) return std::unexpected(platform::errno_text("cannot create the reply perch", made.error().code));
        // Until it is locked, a sweep may take the new directory for a killed ring's: it is
        // ours only once locked where it was made, and otherwise left to the sweep.
        const auto locked = platform::try_lock(*made, platform::LockKind::Exclusive);
        if (!locked || !*locked || !same_directory(*made, mirlery_ / common::utf8_path(id))) continue;
        id_ = id;
        perch_dir_ = std::move(*made);
    }
    if (!perch_dir_.valid() && vanished) {
        return std::unexpected(platform::errno_text("cannot create the reply perch", vanished->code));
    }
    if (!perch_dir_.valid()) return std::unexpected("cannot find an unused reply id");
    return {};
}

std::expected<void, std::string> ReplyPerch::announce() {
    if (auto inbox = platform::open_private_directory(perch_dir_, "inbox"); !inbox) {
        return std::unexpected(inbox.error());
    }
    const std::string started = common::utc_now_iso8601();
    const common::InfoJson info{.mirl_id = id_,
                                .started = started,
                                .mode = std::string(kMode),
                                .pid = std::string(kMode),  // a string: no process for a stop to kill
                                .session_id = "",
                                .state = common::PerchState::Working,
                                .parent_pid = pid_,
                                .parent_id = std::nullopt,
                                .agent_id = std::nullopt,
                                .cwd = std::nullopt};
    if (auto written = common::write_info(perch_dir_, info); !written) return std::unexpected(written.error());

    // Watched before anything can arrive, so that no arrival goes unnoticed.
    const auto failed = [](const platform::Error& error) {
        return std::unexpected(platform::errno_text("cannot watch the reply perch", error.code));
    };
    auto watch = PerchWatch::create();
    if (!watch) return failed(watch.error());
    if (auto watched = watch->watch_perch(perch_dir_, mirlery_ / id_, Waiter::Holder); !watched) {
        return failed(watched.error());
    }
    if (auto watched = watch->watch_inbox(perch_dir_); !watched) return failed(watched.error());
    // The perch's own removal shows only in the mirlery: the removal of its last entry may
    // come before the directory itself goes.
    if (auto watched = watch->watch_parent(mirlery_dir_); !watched) return failed(watched.error());
    watch_.emplace(std::move(*watch));

    auto listener = Listener::open(mirlery_ / id_, pid_);
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    const std::string address = common::loopback_address(listener_->port());
    auto row = RegistryRow::add(id_, address, pid_, started, mirlery_);
    if (!row) return std::unexpected("cannot register the reply perch: " + row.error());
    registry_row_.emplace(std::move(*row));
    auto ready = ReadyMark::write(perch_dir_);
    if (!ready) return std::unexpected(ready.error());
    ready_.emplace(std::move(*ready));
    return {};
}

bool ReplyPerch::read_events(bool& has_messages) {
    const PerchEvents seen = watch_->read();
    if (seen.lost || seen.has_messages) has_messages = true;  // lost events: drain to be sure
    const bool gone = seen.gone;
    // The directory we hold open reports its own removal only once we let go of it, so a
    // stop is recognised by what it does: it writes `poison` and removes the perch.
    return !gone && same_directory(perch_dir_, mirlery_ / id_) && !platform::info_at(perch_dir_, "poison");
}

std::optional<std::string> ReplyPerch::wait(Clock::time_point deadline) {
    bool drain = true;  // rows may have been spooled before the first event
    for (;;) {
        bool drain_failed = false;
        if (drain) drain_failed = !drain_spool(id_, mirlery_).has_value();
        if (auto answer = first_answer(perch_dir_)) {
            taken_ = answer->file;
            return std::move(answer->text);
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (drain_failed) left = std::min(left, kDrainRetry);
        const auto ready = platform::wait_ready({&listener_->handle(), &watch_->readable()}, Clock::now() + left);
        if (!ready) return std::nullopt;
        if ((*ready)[0]) listener_->accept_pending();
        drain = drain_failed;
        if ((*ready)[1] && !read_events(drain)) return std::nullopt;
    }
}

std::optional<std::string> ReplyPerch::close() {
    registry_row_.reset();
    ready_.reset();  // the tree goes below anyway
    if (!perch_dir_.valid()) return std::nullopt;
    std::string name = id_;
    const std::string gone = std::string(kGonePrefix) + id_;
    if (platform::rename_at(mirlery_dir_, id_, mirlery_dir_, gone, platform::Replace::No)) name = gone;
    if (listener_) listener_->shut_down();
    std::optional<std::string> answer;
    if (same_directory(perch_dir_, mirlery_ / common::utf8_path(name))) {
        if (!taken_) {
            // Best effort: a drain that fails leaves its rows to hand_to_asker.
            (void)drain_spool(name, mirlery_);
            if (auto first = first_answer(perch_dir_)) {
                taken_ = first->file;
                answer = std::move(first->text);
            }
        }
        // A perch that keeps a message, or will not go, is a stale reply perch once we have
        // exited, which the next ring or doctor --fix takes away.
        if (hand_to_asker(mirlery_, name, id_, taken_.value_or(""))) {
            std::error_code ec;
            (void)fs::remove_all(mirlery_ / common::utf8_path(name), ec);
        }
    }
    // Let go of the lock: what is left is a stale reply perch once we have exited, and a
    // later call finds nothing to take away.
    perch_dir_.reset();
    return answer;
}

std::string reply_id(std::string_view from, std::string_view suffix) {
    const std::size_t room = common::kLongestAgentId - kSuffixMark.size() - suffix.size();
    if (from.empty() || from.size() > room) return std::string(kNeutralName) + "-" + std::string(suffix);
    return std::string(from) + std::string(kSuffixMark) + std::string(suffix);
}

std::optional<std::string> reply_asker(std::string_view id) {
    const std::string neutral = std::string(kNeutralName) + "-";
    if (id.starts_with(neutral) && is_hex8(id.substr(neutral.size()))) return std::string();
    const auto mark = id.rfind(kSuffixMark);
    if (mark == std::string_view::npos || !is_hex8(id.substr(mark + kSuffixMark.size()))) return std::nullopt;
    const std::string_view asker = id.substr(0, mark);
    return common::is_agent_id(asker) ? std::string(asker) : std::string();
}

std::string answer_to_asker(std::string_view reply, std::string_view text) {
    return "[answer to " + std::string(reply) + "]\n" + std::string(text);
}

bool hand_to_asker(const fs::path& mirlery, const std::string& name, std::string_view reply, std::string_view keep) {
    const auto asker = reply_asker(reply);
    if (!asker || asker->empty()) return true;
    // Spool rows first, each removed only once it went: a row handed over twice (cut short
    // between the two) is an answer shown twice, never one lost.
    if (platform::entry_exists(mirlery / common::utf8_path(name) / "spool.db")) {
        auto rows = common::spool::pending(name, mirlery);
        if (!rows) return false;
        for (const common::SpoolRow& row : *rows) {
            if (!deliver_to_asker(*asker, row.from_id, answer_to_asker(reply, row.body), mirlery)) return false;
            if (!common::spool::remove_drained(name, {row.id}, mirlery)) return false;
        }
    }
    auto perch = platform::open_directory(mirlery / common::utf8_path(name));
    if (!perch) return false;
    auto opened = platform::open_directory_at(*perch, "inbox");
    if (!opened) return opened.error().kind == platform::Fail::NotFound;
    const Fd inbox = std::move(*opened);
    for (const std::string& file : message_files(inbox)) {
        if (file == keep) continue;
        const auto message = read_message(inbox, file);
        if (!message) return false;
        if (!deliver_to_asker(*asker, message->from, answer_to_asker(reply, message->text), mirlery)) return false;
        if (!platform::remove_file_at(inbox, file)) return false;
    }
    return true;
}

bool is_stale_reply_perch(const fs::path& perch) { return claim_stale(perch).has_value(); }

std::vector<SweptPerch> remove_stale_reply_perches(const fs::path& mirlery) {
    std::vector<SweptPerch> swept;
    std::optional<Fd> mirlery_dir;  // opened for the first stale perch
    for (const common::PerchEntry& entry : common::perch_entries(mirlery).value_or(std::vector<common::PerchEntry>{})) {
        auto stale = claim_stale(entry.path);
        if (!stale) continue;
        std::string name = entry.raw_name;
        const std::string id = name.starts_with(kGonePrefix) ? name.substr(kGonePrefix.size()) : name;
        // Only a registry that exists is opened: opening would make one.
        if (stale->info && stale->info->parent_pid && platform::entry_exists(common::registry::file(mirlery))) {
            (void)common::registry::remove_if_pid(id, *stale->info->parent_pid, mirlery);  // best effort: send and the doctor prune dead rows
        }
        // Out of its id before its messages move, so that a late answer goes to the asker and
        // none is stored behind the move.
        if (name == id) {
            const std::string gone = std::string(kGonePrefix) + id;
            if (!mirlery_dir) {
                auto opened = platform::open_directory_in(mirlery);
                if (!opened) continue;  // tried again next time
                mirlery_dir.emplace(std::move(*opened));
            }
            if (!platform::rename_at(*mirlery_dir, name, *mirlery_dir, gone, platform::Replace::No)) {
                continue;  // tried again next time
            }
            name = gone;
        }
        if (!same_directory(stale->dir, mirlery / common::utf8_path(name))) continue;
        const bool moved = hand_to_asker(mirlery, name, id);
        std::error_code ec;
        if (moved) fs::remove_all(mirlery / common::utf8_path(name), ec);  // best effort: what stays is found again next time
        swept.push_back({entry.shown_id, moved && !ec});
    }
    return swept;
}

}  // namespace inbox
