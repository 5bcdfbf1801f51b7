/*
 * Does the floor's file work on POSIX descriptors. Both open_regular overloads end in
 * open_regular_at, where a path is simply a name relative to AT_FDCWD, and the whole-file read and
 * rewrite build on them. Helpers that take a bare descriptor hand back a plain errno or a bool,
 * and the public functions of the same name wrap them, turning an errno into an Error. Checks are
 * made on the open descriptor where there is one, since a name may come to mean another file
 * between two calls.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/handle.hpp"
#include "platform/utf8.hpp"
#include "platform/private_files.hpp"

namespace platform {

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload does not throw. A status that could not be read counts as not
    // existing, so a link whose target is gone gives false.
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

namespace {

// True when the two stats are of the same file (device and inode).
bool same_entry(const struct stat& a, const struct stat& b) {
    // Inode numbers are unique only within one device, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` in `dir` (AT_FDCWD and a path will do), a link not followed, is still the
// file open at `fd`; false too when either cannot be looked at.
bool still_at(int fd, int dir, const char* name) {
    struct stat held {};
    struct stat now {};
    // The order matters: the entries are compared only once both stats have been filled in. If
    // another file was renamed over the name, its inode differs from the held one and the answer
    // is false.
    return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(held, now);
}

}  // namespace

RemoveResult remove_file(const std::filesystem::path& path) {
    // unlink, not std::filesystem::remove: that one would also take an empty directory.
    if (::unlink(path.c_str()) == 0) return RemoveResult::Removed;
    // Only ENOENT means absent. A directory at the path makes unlink fail with another errno, so
    // it is reported as Failed and stays.
    return errno == ENOENT ? RemoveResult::Absent : RemoveResult::Failed;
}

namespace {

// Everything left to read from the descriptor, going on after signals; the errno of a read
// that failed.
std::expected<std::string, int> read_to_end(int fd) {
    std::string content;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        // A short read is no sign of the end; only a read of 0 is. A regular file of 150000 bytes
        // typically comes as 65536, 65536 and 18928, then 0. An error other than EINTR drops what
        // was gathered so far.
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) return content;
        content.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             bool follow_links) {
    // Tested on the open handle, so the file cannot be swapped between test and read.
    const auto file = open_regular(path, Access::Read, follow_links ? Links::Followed : Links::Refused);
    if (!file) return std::nullopt;
    auto content = read_to_end(file->get());
    if (!content) return std::nullopt;
    return std::move(*content);
}

bool rewrite_regular_file(const std::filesystem::path& path, std::string_view content) {
    // Opened without O_TRUNC, so nothing is cut until open_regular has found a regular file.
    // Cutting comes before writing, or 10 new bytes over 100 old ones would leave 90 old ones
    // behind. The fresh handle stands at offset 0, where the write must start.
    const auto file = open_regular(path, Access::Write);
    return file && truncate(*file, 0) && write_all(*file, content);
}

namespace {

// The names in the directory open at `dir` that `keep` accepts, sorted, "." and ".." left
// out; the errno of a listing that failed. Read through a descriptor of its own, so `dir`
// stays as it was, and no entry is followed or opened.
std::expected<std::vector<std::string>, int> list_names_at(
    int dir, const std::function<bool(std::string_view)>& keep) {
    // fdopendir takes its descriptor over; a second one keeps the caller's.
    auto for_listing = open_directory_at(dir, ".");
    if (!for_listing) return std::unexpected(for_listing.error());
    DIR* listing = ::fdopendir(for_listing->get());
    // On this return `for_listing` still owns the descriptor; ownership passes to the DIR only
    // once fdopendir has succeeded.
    if (listing == nullptr) return std::unexpected(errno);
    (void)for_listing->release();  // closedir closes it now
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because `keep` may have left a value in it.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        // This view points into storage the next readdir may overwrite, so an accepted name is
        // stored as its own string.
        const std::string_view name(entry->d_name);
        if (name != "." && name != ".." && keep(name)) names.emplace_back(name);
    }
    (void)::closedir(listing);  // only read from
    if (error != 0) return std::unexpected(error);
    std::ranges::sort(names);
    return names;
}

}  // namespace

std::expected<std::vector<std::string>, int> list_names(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& keep) {
    // O_DIRECTORY makes anything but a directory fail with ENOTDIR. Without O_NOFOLLOW, a link to
    // a directory at `path` itself is followed.
    const Handle dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(errno);
    return list_names_at(dir.get(), keep);
}


namespace {

int open_flags(Access access) {
    switch (access) {
        case Access::Read: return O_RDONLY;
        case Access::Write: return O_WRONLY;
        case Access::ReadWrite: return O_RDWR;
        // The kernel moves to the end and writes as one step, which is what write_once relies on
        // when several writers append.
        case Access::Append: return O_WRONLY | O_APPEND;
        case Access::ReadAppend: return O_RDWR | O_APPEND;
    }
    return O_RDONLY;
}

Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return Kind::Regular;
    if (S_ISDIR(mode)) return Kind::Directory;
    // Seen only when the stat did not follow the link, as in info_at by default.
    if (S_ISLNK(mode)) return Kind::Link;
    return Kind::Other;
}

std::chrono::system_clock::time_point time_of(const timespec& time) {
    // The cast is explicit because a clock coarser than nanoseconds accepts no implicit
    // conversion; the excess digits are cut off.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(time.tv_sec) +
                                                                          std::chrono::nanoseconds(time.tv_nsec)));
}

FileInfo info_from(const struct stat& status) {
    // The values are matched to FileInfo's fields by position, so the order here must follow the
    // struct: owner and group have the same type, and swapping them would still compile. The mask
    // drops the file type from the mode: 0100644 becomes 0644.
    return FileInfo{kind_of(status.st_mode), static_cast<std::uint64_t>(status.st_size), time_of(status.st_mtim),
                    time_of(status.st_ctim), static_cast<std::uint64_t>(status.st_dev),
                    static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint32_t>(status.st_uid),
                    static_cast<std::uint32_t>(status.st_gid), static_cast<std::uint32_t>(status.st_mode & 07777),
                    static_cast<std::uint64_t>(status.st_nlink)};
}

Result<Handle> open_regular_at(int dir, const std::string& name, Access access, Links links = Links::Refused) {
    const int follow = links == Links::Followed ? 0 : O_NOFOLLOW;
    // O_NONBLOCK keeps a FIFO from holding up the open until a peer arrives. O_NOFOLLOW guards
    // only the last step of a path; links in the directories before it are still followed.
    Handle file{::openat(dir, name.c_str(), open_flags(access) | follow | O_NONBLOCK | O_CLOEXEC)};
    if (!file.valid()) return std::unexpected(last_error("cannot open " + lossy_utf8(name)));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(last_error("cannot look at " + lossy_utf8(name)));
    if (!S_ISREG(status.st_mode)) {
        // No system call failed here, so the code is 0 and the kind is set by hand.
        return std::unexpected(Error{Fail::NotRegular, lossy_utf8(name) + " is not a regular file", 0});
    }
    return file;
}

}  // namespace

Result<Handle> open_regular(const Handle& dir, std::string_view name, Access access) {
    return open_regular_at(dir.get(), std::string(name), access);
}

Result<Handle> open_regular(const std::filesystem::path& path, Access access, Links links) {
    return open_regular_at(AT_FDCWD, path.string(), access, links);
}

Result<FileInfo> info_of(const Handle& held) {
    struct stat status {};
    if (::fstat(held.get(), &status) != 0) return std::unexpected(last_error("cannot look at a held file"));
    return info_from(status);
}

Result<FileInfo> info_at(const Handle& dir, std::string_view name) {
    // A string_view need not end in a null byte, which the system call requires, hence the copy.
    const std::string entry(name);
    struct stat status {};
    if (::fstatat(dir.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error("cannot look at " + lossy_utf8(entry)));
    }
    return info_from(status);
}

Result<FileInfo> info_at(const std::filesystem::path& path, bool follow_links) {
    struct stat status {};
    if ((follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
        return std::unexpected(last_error("cannot look at " + lossy_utf8(path.string())));
    }
    return info_from(status);
}

bool still_at(const Handle& held, const Handle& dir, std::string_view name) {
    return still_at(held.get(), dir.get(), std::string(name).c_str());
}

bool still_at(const Handle& held, const std::filesystem::path& path) {
    return still_at(held.get(), AT_FDCWD, path.c_str());
}

Result<void> rename_at(const Handle& from_dir, std::string_view from, const Handle& to_dir, std::string_view to,
                       Replace replace) {
    const std::string source(from), target(to);
    // RENAME_NOREPLACE lets the kernel check and rename in one step, so no entry can appear in
    // between; a taken name gives EEXIST, which becomes Exists.
    const int done = replace == Replace::Yes
                         ? ::renameat(from_dir.get(), source.c_str(), to_dir.get(), target.c_str())
                         : ::renameat2(from_dir.get(), source.c_str(), to_dir.get(), target.c_str(), RENAME_NOREPLACE);
    if (done != 0) return std::unexpected(last_error("cannot rename " + lossy_utf8(source)));
    return {};
}

Result<void> remove_file_at(const Handle& dir, std::string_view name) {
    const std::string entry(name);
    if (::unlinkat(dir.get(), entry.c_str(), 0) != 0) return std::unexpected(last_error("cannot remove " + lossy_utf8(entry)));
    return {};
}

Result<void> remove_dir_at(const Handle& dir, std::string_view name) {
    const std::string entry(name);
    // Without AT_REMOVEDIR, unlinkat would refuse a directory; with it, anything but an empty
    // directory is refused.
    if (::unlinkat(dir.get(), entry.c_str(), AT_REMOVEDIR) != 0) {
        return std::unexpected(last_error("cannot remove " + lossy_utf8(entry)));
    }
    return {};
}

Result<void> sync(const Handle& held) {
    if (::fsync(held.get()) != 0) return std::unexpected(last_error("cannot flush"));
    return {};
}

Result<void> write_all(const Handle& held, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(held.get(), bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error("cannot write"));
        }
        // If 4 of 10 bytes were taken, the next turn writes the other 6. After a failure, the
        // bytes already written stay in the file.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

Result<std::string> read_at(const Handle& held, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        // Asking for 100 bytes at offset 950 of a 1000-byte file gets 50, then 0 at offset 1000,
        // and the string is cut to 50.
        const ssize_t n = ::pread(held.get(), bytes.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error("cannot read"));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

Result<void> truncate(const Handle& held, std::uint64_t size) {
    // The handle's position does not move, so a write after a cut lands at the old position unless
    // the file was opened for appending.
    if (::ftruncate(held.get(), static_cast<off_t>(size)) != 0) return std::unexpected(last_error("cannot truncate"));
    return {};
}

// -- from floor-inbox --
Result<std::size_t> read_into(const Handle& held, std::uint64_t offset, std::span<char> into) {
    std::size_t got = 0;
    // An empty span returns 0 without a read. After an error the span may already be partly
    // filled.
    while (got < into.size()) {
        const ssize_t n = ::pread(held.get(), into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error("cannot read"));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<std::size_t> write_once(const Handle& held, std::string_view bytes) {
    // No loop here, not even for EINTR: a second write could land after another writer's bytes and
    // split the record.
    const ssize_t wrote = ::write(held.get(), bytes.data(), bytes.size());
    if (wrote < 0) return std::unexpected(last_error("cannot write"));
    return static_cast<std::size_t>(wrote);
}

Result<std::string> read_to_end(const Handle& held) {
    auto content = read_to_end(held.get());
    // The errno travels as a value, so it goes to error_of; by now last_error might read a newer
    // one.
    if (!content) return std::unexpected(error_of("cannot read", content.error()));
    return std::move(*content);
}

Result<std::vector<std::string>> list_names_at(const Handle& dir, const std::function<bool(std::string_view)>& keep) {
    auto names = list_names_at(dir.get(), keep);
    if (!names) return std::unexpected(error_of("cannot list a directory", names.error()));
    return std::move(*names);
}

Result<void> make_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(last_error("cannot create " + lossy_utf8(path.string())));
    return {};
}

Result<void> remove_directory(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error("cannot remove " + lossy_utf8(path.string())));
    return {};
}

Result<void> remove_file_at(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error("cannot remove " + lossy_utf8(path.string())));
    return {};
}

// access() judges by the real user id, not the effective one.
bool is_executable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

Result<void> make_private(const std::filesystem::path& path) {
    // The whole mode is replaced, not just narrowed: 0755 becomes 0600, losing the owner's execute
    // bit too.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error("cannot make " + lossy_utf8(path.string()) + " private"));
    }
    return {};
}

}  // namespace platform
