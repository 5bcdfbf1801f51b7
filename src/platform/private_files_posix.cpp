/*
 * Creates and opens owner-only files and directories relative to a directory descriptor, and
 * replaces files whole by writing a temporary and renaming it. The overloads that take a Handle or
 * a path end in the ones that take a raw descriptor, where the system calls and checks are.
 * Creation is tried first and exclusively, so the code knows whether an entry is its own: a new
 * one gets its exact mode, an existing one keeps what it has. DurableFile runs create, append,
 * optionally take_owner_and_mode, then commit, and its flock on the temporary tells other writers
 * that it is in use.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/utf8.hpp"

namespace platform {
namespace {

std::string failure(std::string_view what, std::string_view name, int error) {
    return errno_text(std::string(what) + " " + std::string(name), error);
}

// A write may take fewer bytes than it was given, so the view shrinks by what went in and the loop
// goes on: of 10 bytes with 4 taken, the next call offers the last 6. A signal before any byte was
// written just repeats the call. After an error, the part already written stays in the file.
std::expected<void, std::string> write_all(int fd, std::string_view bytes, std::string_view name) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(failure("cannot write", name, errno));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

// A writer that died part way leaves its temporary unheld: that one is ours to replace. One a
// live writer holds is not, nor is anything else at the name ours to write through.
std::expected<void, std::string> clear_leftover(int dir, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging on a FIFO left at the name. Reading rights are
    // enough, since flock does not ask for write access.
    Handle left{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    // When the lock is free, this takes it and keeps it until the function returns, so the
    // leftover is held while it is being unlinked.
    if (left.valid() && ::flock(left.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return std::unexpected(failure("cannot create", name, EBUSY));
    }
    // A link or a file we cannot open is removed as it is; the create that follows reports
    // whatever is still in the way.
    (void)::unlinkat(dir, name.c_str(), 0);
    return {};
}

}  // namespace

// --- directories ---

std::expected<Handle, std::string> open_directory(const std::filesystem::path& path) {
    // O_NOFOLLOW in the call below guards the last component only; links earlier in the path are
    // followed. A relative path starts at the working directory.
    auto dir = open_directory_at(AT_FDCWD, path.c_str());
    if (!dir) return std::unexpected(failure("cannot open directory", path.string(), dir.error()));
    return std::move(*dir);
}

std::expected<Handle, std::string> open_directory_through_links(const std::filesystem::path& path) {
    Handle dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir.valid()) return std::unexpected(failure("cannot open directory", path.string(), errno));
    return dir;
}

Result<Handle> open_directory_at(const Handle& parent, std::string_view name) {
    // A string_view need not end in a null byte, which the system call requires, hence the copy
    // here and in the other functions that take a name as a view.
    const std::string entry(name);
    auto dir = open_directory_at(parent.get(), entry.c_str());
    if (!dir) return std::unexpected(error_of("cannot open directory " + lossy_utf8(entry), dir.error()));
    return std::move(*dir);
}

std::expected<Handle, int> open_directory_at(int parent, const char* name) {
    Handle dir{::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir.valid()) return std::unexpected(errno);
    return dir;
}

// mkdirat creates or fails in one step, so success proves that the directory was not there before,
// and EEXIST goes back to the caller to judge. If the open or the mode change fails afterwards,
// the new directory stays behind.
std::expected<Handle, int> make_private_directory(int parent, std::string_view name) {
    const std::string entry(name);
    if (::mkdirat(parent, entry.c_str(), 0700) != 0) return std::unexpected(errno);
    auto dir = open_directory_at(parent, entry.c_str());
    if (!dir) return dir;
    // mkdir's mode passes through the umask, which may take bits from the owner too.
    if (::fchmod(dir->get(), 0700) != 0) return std::unexpected(errno);
    return dir;
}

// Creating first and opening only on EEXIST leaves no gap between a check and the creation. The
// second path never touches the mode, and its open refuses a link or a plain file at the name.
std::expected<Handle, std::string> open_private_directory(int parent, std::string_view name) {
    auto made = make_private_directory(parent, name);
    if (made) return std::move(*made);
    if (made.error() != EEXIST) return std::unexpected(failure("cannot create directory", name, made.error()));
    const std::string entry(name);
    auto dir = open_directory_at(parent, entry.c_str());
    if (!dir) return std::unexpected(failure("cannot open directory", name, dir.error()));
    return std::move(*dir);
}

std::expected<Handle, std::string> open_private_directory(const Handle& parent, std::string_view name) {
    return open_private_directory(parent.get(), name);
}

std::string DirFailure::message() const {
    if (error == ENOTDIR) return lossy_utf8(path.string()) + " exists and is not a directory";
    return errno_text("cannot create " + lossy_utf8(path.string()), error);
}

// Walks down from the first component, trying to create every step: /a/b/c tries /, /a, /a/b and
// /a/b/c. Steps already made stay when a later one fails, and the failure names the step that
// stopped the walk.
std::expected<void, DirFailure> create_private_dirs(const std::filesystem::path& path) {
    std::filesystem::path step;
    for (const std::filesystem::path& part : path) {
        step /= part;
        if (part.empty()) continue;  // a trailing separator adds nothing
        auto made = make_private_directory(AT_FDCWD, step.string());
        if (made) continue;
        if (made.error() != EEXIST) return std::unexpected(DirFailure{step, made.error()});
        // mkdir reports EEXIST for anything at the name, a link included. stat follows the link,
        // so one that leads to a directory passes, while a dangling one fails here with ENOENT.
        struct stat status {};
        if (::stat(step.c_str(), &status) != 0) return std::unexpected(DirFailure{step, errno});
        if (!S_ISDIR(status.st_mode)) return std::unexpected(DirFailure{step, ENOTDIR});
    }
    return {};
}

// --- files ---

std::expected<Handle, std::string> open_private_file(int dir, std::string_view name, int flags) {
    const std::string entry(name);
    flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_EXCL makes success mean that the file is new, which decides below whether its mode may be
    // set. Only EEXIST leads to the second open, which has no O_CREAT: a file removed between the
    // two calls is reported as missing.
    Handle file{::openat(dir, entry.c_str(), flags | O_CREAT | O_EXCL, 0600)};
    const bool made = file.valid();
    if (!made && errno == EEXIST) file.reset(::openat(dir, entry.c_str(), flags));
    if (!file.valid()) return std::unexpected(failure("cannot open", name, errno));
    struct stat status {};
    // The check is made on the open descriptor, not on the name, so it holds for the very file
    // that is returned. O_NONBLOCK lets the open get this far on a FIFO without waiting for its
    // other end.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::unexpected(lossy_utf8(entry) + " is not a regular file");
    }
    // The create's mode passed through the umask, which may take bits from the owner too.
    if (made && ::fchmod(file.get(), 0600) != 0) return std::unexpected(failure("cannot set the mode of", name, errno));
    return file;
}

namespace {

// Only the access mode is chosen here. open_private_file adds O_CREAT whatever the mode, so even
// Access::Read creates a missing file.
int access_flags(Access access) {
    switch (access) {
        case Access::Read: return O_RDONLY;
        case Access::Write: return O_WRONLY;
        case Access::ReadWrite: return O_RDWR;
        case Access::Append: return O_WRONLY | O_APPEND;
        case Access::ReadAppend: return O_RDWR | O_APPEND;
    }
    return O_RDONLY;
}

}  // namespace

std::expected<Handle, std::string> open_private_file(const Handle& dir, std::string_view name, Access access) {
    return open_private_file(dir.get(), name, access_flags(access));
}

std::expected<Handle, std::string> open_private_file(const std::filesystem::path& path, Access access) {
    return open_private_file(AT_FDCWD, path.native(), access_flags(access));
}

std::expected<void, std::string> write_empty_private_file(int dir, std::string_view name) {
    auto file = open_private_file(dir, name, O_WRONLY);
    if (!file) return std::unexpected(file.error());
    // Emptied only after the open has proved it a regular file; O_TRUNC would have acted before
    // that check.
    if (::ftruncate(file->get(), 0) != 0) return std::unexpected(failure("cannot write", name, errno));
    return {};
}

bool write_empty_file(const std::filesystem::path& path) {
    return write_empty_private_file(AT_FDCWD, path.string()).has_value();
}

// The look does not follow links, so a link is judged as itself and left in place. ENOENT counts
// as success at both steps, since another process may remove the file between them.
bool remove_regular_file(int dir, std::string_view name) {
    const std::string entry(name);
    struct stat status {};
    if (::fstatat(dir, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISREG(status.st_mode)) return false;
    return ::unlinkat(dir, entry.c_str(), 0) == 0 || errno == ENOENT;
}

std::expected<void, std::string> write_empty_private_file(const Handle& dir, std::string_view name) {
    return write_empty_private_file(dir.get(), name);
}

bool remove_regular_file(const Handle& dir, std::string_view name) { return remove_regular_file(dir.get(), name); }

// --- files put in place by a rename ---

std::expected<DurableFile, std::string> DurableFile::create(const Handle& dir, std::string temp_name) {
    return create(dir.get(), std::move(temp_name));
}

std::expected<DurableFile, std::string> DurableFile::create(int dir, std::string temp_name) {
    // The duplicate lets the caller close its own descriptor while this file lives. It needs a
    // real descriptor: AT_FDCWD cannot be duplicated and fails here.
    Handle own_dir{::fcntl(dir, F_DUPFD_CLOEXEC, 0)};
    if (!own_dir.valid()) return std::unexpected(failure("cannot create", temp_name, errno));
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Handle file{::openat(dir, temp_name.c_str(), flags, 0600)};
    if (!file.valid() && errno == EEXIST) {
        if (auto cleared = clear_leftover(dir, temp_name); !cleared) return std::unexpected(cleared.error());
        // One retry only: if another writer takes the name after the clearing, O_EXCL fails again
        // and the create is reported as failed.
        file.reset(::openat(dir, temp_name.c_str(), flags, 0600));
    }
    if (!file.valid()) return std::unexpected(failure("cannot create", temp_name, errno));
    // From here on the object owns the name, so each early return below removes the temporary
    // through the destructor.
    DurableFile created(std::move(own_dir), std::move(file), std::move(temp_name));
    // Between the create and the lock, a tidier may take the file for a leftover and remove
    // it; the rename then fails and nothing counts as stored.
    if (::flock(created.file_.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(failure("cannot lock", created.temp_name_, errno));
    }
    // The create's mode passed through the umask, which may take bits from the owner too.
    if (::fchmod(created.file_.get(), 0600) != 0) {
        return std::unexpected(failure("cannot set the mode of", created.temp_name_, errno));
    }
    return created;
}

DurableFile::DurableFile(Handle dir, Handle file, std::string temp_name)
    : dir_(std::move(dir)), file_(std::move(file)), temp_name_(std::move(temp_name)) {}

// After a commit or a move, file_ is no longer valid and the name is left alone, as another writer
// may be using it by then.
DurableFile::~DurableFile() {
    // Removed while still held, so no tidier can mistake it for a leftover meanwhile; a
    // temporary that stays is a dead writer's, which the next tidy or create removes.
    if (file_.valid()) (void)::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

std::expected<void, std::string> DurableFile::append(std::string_view bytes) {
    return write_all(file_.get(), bytes, temp_name_);
}

std::expected<void, std::string> DurableFile::sync() {
    if (::fsync(file_.get()) != 0) return std::unexpected(failure("cannot flush", temp_name_, errno));
    return {};
}

std::expected<void, std::string> DurableFile::take_owner_and_mode(std::uint32_t owner, std::uint32_t group,
                                                                  std::uint32_t mode) {
    // Ownership first: a change of owner clears the set-id bits of the mode.
    if ((owner != ::geteuid() || group != ::getegid()) &&
        ::fchown(file_.get(), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
        return std::unexpected(failure("cannot give the owner of the file it replaces to", temp_name_, errno));
    }
    // The mask drops the file type, so a whole st_mode may be passed: 0100640 becomes 0640.
    if (::fchmod(file_.get(), static_cast<mode_t>(mode & 07777)) != 0) {
        return std::unexpected(failure("cannot set the mode of", temp_name_, errno));
    }
    return {};
}

// The content is flushed before the rename, or a crash could leave the final name on a file whose
// bytes never reached the disk. Both names are in dir_, so the rename replaces the old file in one
// step. A failure up to the rename leaves the old file as it was, and the temporary goes with the
// object.
std::expected<void, std::string> DurableFile::commit(std::string_view final_name, Flush flush) {
    if (flush == Flush::ToDisk) {
        if (auto synced = sync(); !synced) return synced;
    }
    const std::string target(final_name);
    if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), target.c_str()) != 0) {
        return std::unexpected(failure("cannot rename to", final_name, errno));
    }
    // Closing the file lets its lock go and tells the destructor that nothing is left to remove.
    // It comes before the directory flush, because an error there is returned with the new content
    // already under the final name.
    file_.reset();
    // The rename is durable only once the directory itself is on disk.
    if (flush == Flush::ToDisk && ::fsync(dir_.get()) != 0) {
        return std::unexpected(failure("cannot flush the directory of", final_name, errno));
    }
    return {};
}

// Any return before the rename drops the DurableFile, which removes the temporary and leaves
// final_name untouched.
std::expected<void, std::string> write_durably(int dir, std::string_view temp_name,
                                               std::string_view final_name,
                                               std::string_view content, Flush flush) {
    auto file = DurableFile::create(dir, std::string(temp_name));
    if (!file) return std::unexpected(file.error());
    if (auto written = file->append(content); !written) return written;
    return file->commit(final_name, flush);
}

// -- from floor-inbox --
Result<Handle> open_directory_in(const std::filesystem::path& path) {
    auto opened = open_directory_at(AT_FDCWD, path.c_str());
    if (!opened) return std::unexpected(error_of("cannot open " + lossy_utf8(path.string()), opened.error()));
    return std::move(*opened);
}

Result<Handle> make_private_directory(const Handle& parent, std::string_view name) {
    // Passing the raw descriptor picks the int overload, which does the work; this one only turns
    // its errno into an error with a message.
    auto made = make_private_directory(parent.get(), name);
    if (!made) return std::unexpected(error_of("cannot create " + lossy_utf8(name), made.error()));
    return std::move(*made);
}

std::expected<void, std::string> write_durably(const Handle& dir, std::string_view temp_name,
                                               std::string_view final_name, std::string_view content, Flush flush) {
    return write_durably(dir.get(), temp_name, final_name, content, flush);
}

}  // namespace platform
