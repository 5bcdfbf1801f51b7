/*
 * Creates, replaces, empties and removes files through directory descriptors, so that a path is
 * resolved once and later steps work on the directory already opened. A caller opens a starting
 * directory by path, steps down into subdirectories by name, and passes the resulting descriptor
 * to the functions that write or remove entries. Descriptors travel as owning objects when
 * returned and as plain ints when borrowed, so the caller keeps the directory open during each
 * call. Failures come back as text naming the entry and the system error, except in removal, which
 * answers only true or false.
 */
#include "agent/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace agent {
namespace {

// The one place an errno becomes error text in this module.
std::string failure(std::string_view what, std::string_view name, int error) {
    return std::string(what) + " " + std::string(name) + ": " +
           std::generic_category().message(error);
}

// A write may take fewer bytes than offered, so the view shrinks by what was taken: of 10 bytes
// with 4 accepted, the next round offers the last 6. Empty input succeeds without a write.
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

std::expected<common::Fd, std::string> open_directory(const std::filesystem::path& path) {
    common::Fd dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir.valid()) return std::unexpected(failure("cannot open directory", path.string(), errno));
    return dir;
}

std::expected<common::Fd, std::string> open_private_directory(int parent, std::string_view name) {
    // A string_view need not end in a null byte, which the system calls require.
    const std::string entry(name);
    // An existing entry is no error yet: the open below decides whether it is a directory.
    // Remembering who made it keeps the later mode change off directories that were already there.
    const bool made = ::mkdirat(parent, entry.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(failure("cannot create directory", name, errno));
    common::Fd dir{::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir.valid()) return std::unexpected(failure("cannot open directory", name, errno));
    // mkdir's mode passes through the umask, which may take bits from the owner too.
    if (made && ::fchmod(dir.get(), 0700) != 0) {
        return std::unexpected(failure("cannot set the mode of", name, errno));
    }
    return dir;
}

// An error from the final directory flush comes after the rename, so the new content may already
// be visible under `final_name`.
std::expected<void, std::string> write_durably(int dir, std::string_view temp_name,
                                               std::string_view final_name,
                                               std::string_view content) {
    const std::string temp(temp_name);
    const std::string target(final_name);
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    common::Fd file{::openat(dir, temp.c_str(), flags, 0600)};
    if (!file.valid() && errno == EEXIST) {
        // Only a writer that died between create and rename leaves this name behind.
        (void)::unlinkat(dir, temp.c_str(), 0);  // the retry below reports what went wrong
        file.reset(::openat(dir, temp.c_str(), flags, 0600));
    }
    if (!file.valid()) return std::unexpected(failure("cannot create", temp_name, errno));
    // Gathering these steps in one lambda gives every failure up to the rename the same clean-up
    // below.
    auto written = [&]() -> std::expected<void, std::string> {
        if (::fchmod(file.get(), 0600) != 0) return std::unexpected(failure("cannot set the mode of", temp_name, errno));
        if (auto ok = write_all(file.get(), content, temp_name); !ok) return ok;
        // Flushed before the rename, or a crash could leave the final name on a file whose content
        // never reached the disk.
        if (::fsync(file.get()) != 0) return std::unexpected(failure("cannot flush", temp_name, errno));
        if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) {
            return std::unexpected(failure("cannot rename to", final_name, errno));
        }
        return {};
    }();
    if (!written) {
        (void)::unlinkat(dir, temp.c_str(), 0);  // a leftover would only be replaced next time
        return written;
    }
    // The rename is durable only once the directory itself is on disk.
    if (::fsync(dir) != 0) return std::unexpected(failure("cannot flush the directory of", final_name, errno));
    return {};
}

std::expected<void, std::string> write_empty_private_file(int dir, std::string_view name) {
    const std::string entry(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    common::Fd file{::openat(dir, entry.c_str(), flags | O_CREAT | O_EXCL, 0600)};
    const bool made = file.valid();
    if (!made && errno == EEXIST) file.reset(::openat(dir, entry.c_str(), flags));
    if (!file.valid()) return std::unexpected(failure("cannot create", name, errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::unexpected(failure("cannot write", name, EINVAL));
    }
    if (made && ::fchmod(file.get(), 0600) != 0) return std::unexpected(failure("cannot set the mode of", name, errno));
    // Emptied only after the type check, which O_TRUNC at open would have preceded.
    if (::ftruncate(file.get(), 0) != 0) return std::unexpected(failure("cannot write", name, errno));
    return {};
}

bool remove_regular_file(int dir, std::string_view name) {
    const std::string entry(name);
    struct stat status {};
    if (::fstatat(dir, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISREG(status.st_mode)) return false;
    // An entry that vanished since the check counts as removed.
    return ::unlinkat(dir, entry.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace agent
