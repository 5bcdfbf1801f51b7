/*
 * Replaces, creates or removes a group of files as one optimistic edit: edit_shared_files takes
 * the locks, then repeats a cycle of read_file, merge, stage and identity_now until a cycle finds
 * the files it would change just as it read them. An Identity recorded at reading travels with the
 * bytes; it later decides whether the new content may go in and supplies the owner and mode for
 * it. Locks are held across all cycles and released on return, whereas staged files belong to a
 * single cycle. Failures travel back as message text that says whether anything on disk was
 * altered.
 */
#include "common/shared_file.hpp"

#include <thread>
#include <utility>

#include "common/clock.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"

namespace common {
namespace {

namespace fs = std::filesystem;

constexpr auto kLockStale = std::chrono::seconds(10);  // proper-lockfile's default

// What tells one version of a file from the next without reading it again.
struct Identity {
    bool exists = false;
    platform::FileInfo info{.mode = 0600};
};

Identity identity_of(const platform::FileInfo& info) { return {.exists = true, .info = info}; }

// Two absent files count as the same, so creating a file goes through as long as nobody else
// created it. If it was absent when read and exists now, the exists flags differ and the edit
// starts over. Size and both times are compared besides the file itself because a writer may
// rewrite a file in place.
bool same(const Identity& a, const Identity& b) {
    if (a.exists != b.exists) return false;
    return !a.exists || (a.info.same_file(b.info) && a.info.size == b.info.size &&
                         a.info.modified == b.info.modified && a.info.changed == b.info.changed);
}

// Added once per message: read_file and take_lock add it themselves, while stage and identity_now
// return plain text that edit_shared_files wraps. It may only be used before the first replacement
// or removal has succeeded.
std::string unchanged(std::string message) { return message + " (nothing changed)"; }

struct ReadFile {
    Identity identity;
    FileBytes bytes;
};

std::expected<ReadFile, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    const auto cannot_read = [&path](const platform::Error& error) {
        return unchanged(platform::error_of("cannot read " + path.string(), error.code).text);
    };
    auto file = platform::open_regular(path);
    if (!file) {
        switch (file.error().kind) {
            // A missing file is not an error: the default ReadFile has exists false and no bytes,
            // which the merge sees as nullopt.
            case platform::Fail::NotFound: return ReadFile{};
            case platform::Fail::IsLink:
                return std::unexpected(unchanged(path.string() + " is a link; refusing to write through it"));
            case platform::Fail::NotRegular: return std::unexpected(unchanged(path.string() + " is not a regular file"));
            default: return std::unexpected(cannot_read(file.error()));
        }
    }
    // Asked of the open handle and not of the path, so identity and bytes describe the same file
    // even when another program renames a new one into place in between.
    const auto info = platform::info_of(*file);
    if (!info) return std::unexpected(cannot_read(info.error()));
    const std::string too_large = unchanged(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    if (info->size > max_bytes) return std::unexpected(too_large);
    auto bytes = platform::read_to_end(*file);
    if (!bytes) return std::unexpected(cannot_read(bytes.error()));
    // Checked again because the file may have grown between the size query and the end of the
    // read.
    if (bytes->size() > max_bytes) return std::unexpected(too_large);
    // The identity from before the read: a write during it shows in the check before the rename.
    return ReadFile{.identity = identity_of(*info), .bytes = std::move(*bytes)};
}

std::expected<Identity, std::string> identity_now(const fs::path& path) {
    const auto info = platform::info_at(path);
    if (!info) {
        if (info.error().kind == platform::Fail::NotFound) return Identity{};
        return std::unexpected(platform::error_of("cannot read " + path.string(), info.error().code).text);
    }
    return identity_of(*info);
}

// A lock directory of ours, removed when dropped.
class HeldLock {
  public:
    explicit HeldLock(fs::path path) : path_(std::move(path)) {}
    // Emptying the source's path leaves one owner per directory; otherwise the moved-from object
    // would remove the lock while it is still needed, for example when it is moved into the vector
    // of locks.
    HeldLock(HeldLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    HeldLock& operator=(HeldLock&&) = delete;
    ~HeldLock() {
        if (!path_.empty()) (void)platform::remove_directory(path_);
    }

  private:
    fs::path path_;
};

// Three results: a held lock, an empty optional when the lock's parent directory does not exist
// and the edit goes on without one, or an error. Creating the directory is both the test and the
// taking, so of several writers only one succeeds.
std::expected<std::optional<HeldLock>, std::string> take_lock(const fs::path& lock, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    while (true) {
        const auto made = platform::make_directory(lock);
        if (made) return std::optional<HeldLock>(HeldLock(lock));
        // No directory for the lock: no file there either, and nobody else writing it.
        if (made.error().kind == platform::Fail::NotFound) return std::optional<HeldLock>();
        if (made.error().kind != platform::Fail::Exists) {
            return std::unexpected(unchanged(platform::error_of("cannot take the lock " + lock.string(), made.error().code).text));
        }
        const auto info = platform::info_at(lock);
        if (info) {
            // A holder refreshes its lock every five seconds; one this old was left by a writer
            // that died, and every writer of the file takes it over alike.
            if (info->kind == platform::Kind::Directory && std::chrono::system_clock::now() - info->modified > kLockStale) {
                (void)platform::remove_directory(lock);
                continue;
            }
        } else if (info.error().kind == platform::Fail::NotFound) {
            continue;  // freed meanwhile
        }
        // Looked at only after a failed try, so a wait of zero still takes a free lock.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(unchanged("another program holds " + lock.string() + "; try again"));
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 5, 10, 20, 40, 80, 160 and then 200 ms, since doubling 160 would pass the
        // cap.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

// The new content of one file, written beside it and not yet renamed.
std::expected<platform::DurableFile, std::string> stage(const fs::path& path, const Identity& identity, const std::string& bytes) {
    // A bare file name has an empty parent path, which stands for the current directory.
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (auto made = platform::create_private_dirs(parent); !made) return std::unexpected(made.error().message());
    auto dir = platform::open_directory(parent);
    if (!dir) return std::unexpected(dir.error());
    // Lies in the target's own directory so that the later rename stays within one file system.
    // For settings.json and process 4242 the name is .settings.json.mirl-4242.tmp; the process id
    // keeps two programs from staging into the same file.
    const std::string temp = "." + path.filename().string() + ".mirl-" + std::to_string(platform::self_pid()) + ".tmp";
    auto file = platform::DurableFile::create(*dir, temp);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->append(bytes); !written) return std::unexpected(written.error());
    if (identity.exists) {
        if (auto kept = file->take_owner_and_mode(identity.info.owner, identity.info.group, identity.info.mode); !kept) {
            return std::unexpected(kept.error());
        }
    }
    // Flushed before the caller renames it, so the final name does not come to stand for content
    // that is not on disk yet.
    if (auto synced = file->sync(); !synced) return std::unexpected(synced.error());
    return std::move(*file);
}

}  // namespace

std::expected<std::vector<SharedOutcome>, std::string> edit_shared_files(const std::vector<SharedFile>& files,
                                                                        const SharedMerge& merge,
                                                                        const SharedEditOptions& options) {
    // Destroyed on every way out, which frees the locks taken so far even when a later one fails.
    // Each lock gets the full lock_wait, so two contended files can wait about twice that long.
    std::vector<HeldLock> locks;
    if (!options.dry_run) {
        for (const SharedFile& file : files) {
            if (file.lock.empty()) continue;
            auto lock = take_lock(file.lock, options.lock_wait);
            if (!lock) return std::unexpected(lock.error());
            if (*lock) locks.push_back(std::move(**lock));
        }
    }
    // The path of the file that spoiled the latest attempt, kept outside the loop for the final
    // message.
    std::string moved;
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        std::vector<Identity> read;
        std::vector<FileBytes> before;
        for (const SharedFile& file : files) {
            auto got = read_file(file.path, options.max_bytes);
            if (!got) return std::unexpected(got.error());
            read.push_back(got->identity);
            before.push_back(std::move(got->bytes));
        }
        auto after = merge(before);
        if (!after) return std::unexpected(after.error());
        // The loops below index the merge's result by file position, so a shorter list would be
        // read past its end.
        if (after->size() != files.size()) return std::unexpected(unchanged("a merge gave the wrong number of files"));
        std::vector<SharedOutcome> outcomes;
        for (std::size_t i = 0; i < files.size(); ++i)
            outcomes.push_back({.path = files[i].path, .before = before[i], .after = (*after)[i]});
        // A dry run has taken no locks and stops here, before directories or temporaries are
        // created.
        if (options.dry_run) return outcomes;

        std::vector<std::optional<platform::DurableFile>> staged(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            // A slot left empty for a changed file means removal, which the replacing loop relies
            // on. Absent and empty content differ, so a merge that turns nullopt into an empty
            // string creates an empty file.
            if (!outcomes[i].changed() || !outcomes[i].after) continue;
            auto temp = stage(files[i].path, read[i], *outcomes[i].after);
            if (!temp) return std::unexpected(unchanged(temp.error()));
            staged[i].emplace(std::move(*temp));
        }
        // Just before the renames, every file must still be the one merged into.
        moved.clear();
        for (std::size_t i = 0; i < files.size() && moved.empty(); ++i) {
            // A file the merge left alone is not looked at again, so another program rewriting it
            // does not restart the edit.
            if (!outcomes[i].changed()) continue;
            auto now = identity_now(files[i].path);
            if (!now) return std::unexpected(unchanged(now.error()));
            if (!same(*now, read[i])) moved = files[i].path.string();
        }
        if (!moved.empty()) {
            staged.clear();  // the temporaries go
            // Grows from 1 ms by 3 ms per attempt, reaching 22 ms on the eighth, to let the other
            // writer finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt * 3));
            continue;
        }
        // Files are replaced one at a time, so a failure at the second leaves the first with its
        // new content; this flag selects the message that says so.
        bool replaced_any = false;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!outcomes[i].changed()) continue;
            std::expected<void, std::string> done;
            if (staged[i]) {
                done = staged[i]->commit(files[i].path.filename().string());
            } else if (auto removed = platform::remove_file_at(files[i].path);
                       !removed && removed.error().kind != platform::Fail::NotFound) {
                done = std::unexpected(platform::error_of("cannot remove " + files[i].path.string(), removed.error().code).text);
            }
            if (!done) {
                return std::unexpected(replaced_any ? done.error() + " (the files before it were replaced)"
                                                    : unchanged(done.error()));
            }
            replaced_any = true;
        }
        return outcomes;
    }
    return std::unexpected(unchanged(moved + " kept changing while it was merged; try again"));
}

}  // namespace common
