#include "agent/inbox_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "agent/private_files.hpp"
#include "common/fd.hpp"

namespace agent {
namespace {

using common::Fd;

std::string zero_padded(std::uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llu", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string failure(std::string_view what, std::string_view name, int error) {
    return std::string(what) + " " + std::string(name) + ": " + std::generic_category().message(error);
}

// Creates `temp` locked; a leftover of a writer that is gone is replaced, one still locked
// by its writer is not.
std::expected<Fd, std::string> create_locked(int dir, const std::string& temp) {
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd file{::openat(dir, temp.c_str(), flags, 0600)};
    if (!file.valid() && errno == EEXIST) {
        Fd old{::openat(dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (old.valid() && ::flock(old.get(), LOCK_EX | LOCK_NB) != 0) {
            return std::unexpected(failure("cannot create", temp, EBUSY));
        }
        (void)::unlinkat(dir, temp.c_str(), 0);  // a link or a dead writer's file; the retry reports
        file.reset(::openat(dir, temp.c_str(), flags, 0600));
    }
    if (!file.valid()) return std::unexpected(failure("cannot create", temp, errno));
    if (::flock(file.get(), LOCK_EX) != 0) return std::unexpected(failure("cannot lock", temp, errno));
    if (::fchmod(file.get(), 0600) != 0) return std::unexpected(failure("cannot set the mode of", temp, errno));
    return file;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, std::string_view name) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(failure("cannot write", name, errno));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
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

std::uint64_t unix_now_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::expected<void, std::string> store_message(const std::filesystem::path& perch,
                                               std::string_view name, std::string_view framed) {
    auto perch_dir = open_directory(perch);
    if (!perch_dir) return std::unexpected(perch_dir.error());
    auto inbox = open_private_directory(perch_dir->get(), "inbox");
    if (!inbox) return std::unexpected(inbox.error());
    // The temporary name starts with a dot and does not end in ".msg", so no reader takes it
    // for a message.
    const std::string temp = "." + std::string(name) + ".tmp";
    const std::string final_name = std::string(name) + ".msg";
    const int dir = inbox->get();
    auto file = create_locked(dir, temp);
    if (!file) return std::unexpected(file.error());
    auto written = [&]() -> std::expected<void, std::string> {
        if (auto ok = write_all(file->get(), framed, temp); !ok) return ok;
        if (::fsync(file->get()) != 0) return std::unexpected(failure("cannot flush", temp, errno));
        if (::renameat(dir, temp.c_str(), dir, final_name.c_str()) != 0) {
            return std::unexpected(failure("cannot rename to", final_name, errno));
        }
        return {};
    }();
    if (!written) {
        (void)::unlinkat(dir, temp.c_str(), 0);  // still locked by us: a leftover would only be replaced
        return written;
    }
    // The rename is durable only once the directory itself is on disk.
    if (::fsync(dir) != 0) return std::unexpected(failure("cannot flush the directory of", final_name, errno));
    return {};
}

std::expected<std::size_t, std::string> remove_abandoned_temporaries(const std::filesystem::path& perch,
                                                                     std::chrono::seconds older_than,
                                                                     bool remove) {
    auto perch_dir = open_directory(perch);
    if (!perch_dir) return std::unexpected(perch_dir.error());
    Fd inbox{::openat(perch_dir->get(), "inbox", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!inbox.valid()) {
        if (errno == ENOENT) return 0;
        return std::unexpected(failure("cannot open directory", (perch / "inbox").string(), errno));
    }
    std::vector<std::string> names;
    {
        // fdopendir takes its descriptor over; a second one keeps ours for the removals.
        Fd for_listing{::openat(inbox.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        DIR* listing = for_listing.valid() ? ::fdopendir(for_listing.get()) : nullptr;
        if (listing == nullptr) return std::unexpected(failure("cannot read", (perch / "inbox").string(), errno));
        (void)for_listing.release();  // closedir closes it now
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view entry_name = entry->d_name;
            if (entry_name.size() > 5 && entry_name.starts_with('.') && entry_name.ends_with(".tmp")) {
                names.emplace_back(entry_name);
            }
        }
        (void)::closedir(listing);  // only read from
    }
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    for (const std::string& name : names) {
        Fd file{::openat(inbox.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat status {};
        if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
        if (now - modified < older_than) continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is at work
        // Still the file we locked: a writer may have replaced the name meanwhile.
        struct stat named {};
        if (::fstatat(inbox.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_ino != status.st_ino || named.st_dev != status.st_dev) {
            continue;
        }
        if (!remove || ::unlinkat(inbox.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace agent
