#include "inbox/inbox_store.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "common/clock.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "platform/private_files.hpp"

namespace inbox {
namespace {

using Fd = platform::Handle;

std::string zero_padded(std::uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llu", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string failure(std::string_view what, std::string_view name, int error) {
    return platform::errno_text(std::string(what) + " " + std::string(name), error);
}

}  // namespace

std::string connection_message_name(std::uint64_t unix_ns, std::uint32_t wrapper_pid,
                                    std::uint64_t sequence) {
    return zero_padded(unix_ns, 20) + "-" + zero_padded(wrapper_pid, 10) + "-" +
           zero_padded(sequence % 10'000'000'000ULL, 10);
}

std::string spool_message_name(std::uint64_t unix_ns, std::int64_t row_id) {
    // Row ids are positive; a negative one, which only a hand-made row could hold, still
    // gets a name of its own.
    return zero_padded(unix_ns, 20) + "-spool-" + zero_padded(static_cast<std::uint64_t>(row_id), 20);
}

std::expected<Fd, std::string> open_inbox(const std::filesystem::path& perch) {
    auto perch_dir = platform::open_directory(perch);
    if (!perch_dir) return std::unexpected(perch_dir.error());
    return platform::open_private_directory(*perch_dir, "inbox");
}

namespace {

std::expected<void, std::string> write_message(const Fd& inbox, std::string_view name, std::string_view framed,
                                               platform::Flush flush) {
    // The temporary name starts with a dot and does not end in ".msg", so no reader takes it
    // for a message.
    const std::string temp = "." + std::string(name) + ".tmp";
    const std::string final_name = std::string(name) + ".msg";
    // Written locked, so a tidier never takes it for a dead writer's leftover.
    auto file = platform::DurableFile::create(inbox, temp);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->append(framed); !written) return written;
    if (flush == platform::Flush::No) {
        // The content must be on disk before its name is: a rename that outlives a crash
        // without its content would be an empty message.
        if (auto synced = file->sync(); !synced) return synced;
    }
    return file->commit(final_name, flush);
}

}  // namespace

std::expected<void, std::string> store_message(const std::filesystem::path& perch,
                                               std::string_view name, std::string_view framed) {
    auto inbox = open_inbox(perch);
    if (!inbox) return std::unexpected(inbox.error());
    return write_message(*inbox, name, framed, platform::Flush::ToDisk);
}

std::expected<void, std::string> place_message(const Fd& inbox, std::string_view name, std::string_view framed) {
    return write_message(inbox, name, framed, platform::Flush::No);
}

bool sync_directory(const Fd& dir) { return platform::sync(dir).has_value(); }

bool GroupFlush::flush(const Fd& dir) {
    // Two handles of one directory share its flush; told apart by what they name.
    const auto status = platform::info_of(dir);
    if (!status) return false;
    Waiter me{&dir, status->device, status->inode};
    std::unique_lock lock(mutex_);
    pending_.push_back(&me);
    // Whoever finds no flush under way leads the next, for every waiter up to the cap: the first
    // record after a quiet spell is flushed at once, and those that come during its flush form
    // the next group. A waiter left behind by the cap leads or joins the group after.
    while (!me.done) {
        if (leading_) {
            ended_.wait(lock);
        } else {
            lead(lock);
        }
    }
    return me.flushed;
}

std::size_t GroupFlush::waiting() const {
    const std::lock_guard lock(mutex_);
    return pending_.size();
}

void GroupFlush::lead(std::unique_lock<std::mutex>& lock) {
    leading_ = true;
    std::array<Waiter*, kMaxGroup> group{};
    const std::size_t size = std::min(pending_.size(), kMaxGroup);
    std::copy_n(pending_.begin(), size, group.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
    lock.unlock();
    // Nearly always one inbox; a directory replaced meanwhile gets a flush of its own.
    std::array<std::optional<bool>, kMaxGroup> flushed{};
    for (std::size_t i = 0; i < size; ++i) {
        if (flushed[i]) continue;
        const bool ok = sync_(*group[i]->dir);
        for (std::size_t j = i; j < size; ++j) {
            if (group[j]->device == group[i]->device && group[j]->inode == group[i]->inode) flushed[j] = ok;
        }
    }
    lock.lock();
    for (std::size_t i = 0; i < size; ++i) {
        group[i]->flushed = *flushed[i];
        group[i]->done = true;
    }
    leading_ = false;
    ended_.notify_all();
}

namespace {

enum class Abandoned { Count, Remove };

std::expected<std::size_t, std::string> abandoned_temporaries(const std::filesystem::path& perch,
                                                              std::chrono::seconds older_than, Abandoned what) {
    auto perch_dir = platform::open_directory(perch);
    if (!perch_dir) return std::unexpected(perch_dir.error());
    auto opened = platform::open_directory_at(*perch_dir, "inbox");
    if (!opened) {
        if (opened.error().kind == platform::Fail::NotFound) return 0;
        return std::unexpected(failure("cannot open directory", (perch / "inbox").string(), opened.error().code));
    }
    const Fd inbox = std::move(*opened);
    const auto names = platform::list_names_at(inbox, [](std::string_view entry_name) {
        return entry_name.size() > 5 && entry_name.starts_with('.') && entry_name.ends_with(".tmp");
    });
    if (!names) return std::unexpected(failure("cannot read", (perch / "inbox").string(), names.error().code));
    const auto now = common::wall_now();
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        const auto file = platform::open_regular(inbox, name);
        if (!file) continue;
        const auto status = platform::info_of(*file);
        if (!status || now - status->modified < older_than) continue;
        const auto locked = platform::try_lock(*file, platform::LockKind::Exclusive);
        if (!locked || !*locked) continue;  // its writer is at work
        // Still the file we locked: a writer may have replaced the name meanwhile.
        if (!platform::still_at(*file, inbox, name)) continue;
        if (what == Abandoned::Count || platform::remove_file_at(inbox, name)) ++removed;
    }
    return removed;
}

}  // namespace

std::expected<std::size_t, std::string> remove_abandoned_temporaries(const std::filesystem::path& perch,
                                                                     std::chrono::seconds older_than) {
    return abandoned_temporaries(perch, older_than, Abandoned::Remove);
}

std::expected<std::size_t, std::string> count_abandoned_temporaries(const std::filesystem::path& perch,
                                                                    std::chrono::seconds older_than) {
    return abandoned_temporaries(perch, older_than, Abandoned::Count);
}

}  // namespace inbox
