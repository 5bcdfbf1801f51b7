#pragma once
// Every file and directory we create but the databases: owner-only whatever the umask (0700
// directories, 0600 files), reached through directory descriptors opened without following
// a link, and never opened in a way that blocks on a FIFO. A file whose reader must see the
// old content or the new, never half of it, is replaced by a rename (DurableFile).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/handle.hpp"

namespace platform {

// --- directories ---

// Opens a directory for *at() calls; a link in the last component is refused.
std::expected<Handle, std::string> open_directory(const std::filesystem::path& path);
// The same, a link in the last component followed: for a home, which may sit behind one.
std::expected<Handle, std::string> open_directory_through_links(const std::filesystem::path& path);
// Opens the directory `name` inside `parent` for calls relative to it; a link at the name is
// refused (IsLink), a missing one is NotFound.
Result<Handle> open_directory_at(const Handle& parent, std::string_view name);
#ifndef _WIN32
// Opens the directory `name` inside `parent` (AT_FDCWD and a path will do) for *at() calls;
// a link at the name is refused. The errno when it cannot be opened.
std::expected<Handle, int> open_directory_at(int parent, const char* name);
#endif
// Opens the directory `name` inside `parent`, creating it when missing; a link or any
// other kind of file at the name is refused. An existing directory keeps its mode.
#ifndef _WIN32
std::expected<Handle, std::string> open_private_directory(int parent, std::string_view name);
#endif
std::expected<Handle, std::string> open_private_directory(const Handle& parent, std::string_view name);
#ifndef _WIN32
// Creates the directory `name` inside `parent` and opens it; one already there, whoever
// made it, is an error (EEXIST), so the caller knows the directory is its own. The errno
// of the step that failed.
std::expected<Handle, int> make_private_directory(int parent, std::string_view name);
#endif

// The step of a path that could not be made, and why.
struct DirFailure {
    std::filesystem::path path;
    int error = 0;  // errno; on Windows, GetLastError's code
    // "<path> exists and is not a directory", or "cannot create <path>: <reason>".
    std::string message() const;
};
// Creates the directory and its missing parents, each new one owner-only; existing ones
// keep their modes, and one made by someone else meanwhile counts as made. Links on the
// way are followed, as a home may well sit behind one.
std::expected<void, DirFailure> create_private_dirs(const std::filesystem::path& path);

// --- files ---

// The regular file `name` in `dir` (AT_FDCWD and a path will do), opened with `flags`
// (O_WRONLY, O_RDWR, O_APPEND...) and created 0600 when missing; a link, a FIFO, a
// directory or anything else at the name is refused. An existing file keeps its mode.
#ifndef _WIN32
std::expected<Handle, std::string> open_private_file(int dir, std::string_view name, int flags);
#endif
std::expected<Handle, std::string> open_private_file(const Handle& dir, std::string_view name, Access access);
// The same for the file at `path` (a relative one from the working directory).
std::expected<Handle, std::string> open_private_file(const std::filesystem::path& path, Access access);
// Creates an empty file at `name`, or empties the regular file there.
#ifndef _WIN32
std::expected<void, std::string> write_empty_private_file(int dir, std::string_view name);
#endif
std::expected<void, std::string> write_empty_private_file(const Handle& dir, std::string_view name);
// The same for a path; false when nothing was written.
bool write_empty_file(const std::filesystem::path& path);
// Removes `name` only when it is a regular file (not a link, not a directory). True when
// it is gone afterwards for that reason or was never there.
#ifndef _WIN32
bool remove_regular_file(int dir, std::string_view name);
#endif
bool remove_regular_file(const Handle& dir, std::string_view name);

// Whether putting a file in place waits until it is on disk.
enum class Flush { ToDisk, No };

// A file written in pieces under a temporary name and put in place by a rename. Its writer
// holds flock(LOCK_EX) on the temporary from creation until it is renamed or removed, so a
// temporary that nobody holds is the leftover of a writer that died. Dropped before its
// commit, it removes its temporary. Move-only.
class DurableFile {
  public:
    // Creates `temp_name` in `dir` (0600, never through a link); the file keeps its own
    // descriptor of `dir`. A leftover at that name is replaced; a temporary a live writer
    // holds is refused.
#ifndef _WIN32
    static std::expected<DurableFile, std::string> create(int dir, std::string temp_name);
#endif
    static std::expected<DurableFile, std::string> create(const Handle& dir, std::string temp_name);
    DurableFile(DurableFile&&) noexcept = default;
    DurableFile& operator=(DurableFile&&) = delete;
    ~DurableFile();

    std::expected<void, std::string> append(std::string_view bytes);
    // Gives the temporary the owner, group and mode of the file it is to replace, so that
    // replacing another's file (root installing into a user's) changes neither. On Windows,
    // where neither is a number, the numbers are ignored and the commit gives the temporary the
    // access list of the file it replaces instead, read just before the rename.
    std::expected<void, std::string> take_owner_and_mode(std::uint32_t owner, std::uint32_t group, std::uint32_t mode);
    // Flushes what was written to disk. commit does it too; calling it first only moves that
    // wait to a moment of the caller's choosing.
    std::expected<void, std::string> sync();
    // Renames over `final_name`, with the file and then the directory flushed around the
    // rename unless told otherwise; only after success does the content count as stored.
    // Once renamed, the temporary is gone whatever follows.
    std::expected<void, std::string> commit(std::string_view final_name, Flush flush = Flush::ToDisk);

  private:
    DurableFile(Handle dir, Handle file, std::string temp_name);

    Handle dir_;
    Handle file_;  // -1 once renamed or moved from: nothing left to remove
    std::string temp_name_;
#ifdef _WIN32
    bool keep_replaced_access_ = false;
#endif
};

// A whole `content` through a DurableFile: written to `temp_name` and renamed over
// `final_name`. Flush::No suits a file whose loss in a crash costs nothing.
#ifndef _WIN32
std::expected<void, std::string> write_durably(int dir, std::string_view temp_name,
                                               std::string_view final_name,
                                               std::string_view content,
                                               Flush flush = Flush::ToDisk);
#endif
std::expected<void, std::string> write_durably(const Handle& dir, std::string_view temp_name,
                                               std::string_view final_name, std::string_view content,
                                               Flush flush = Flush::ToDisk);

// -- from floor-inbox --
// open_directory_at for the directory at `path`; a link at its last step is refused (IsLink,
// or NotDirectory as any other file). Any thread.
Result<Handle> open_directory_in(const std::filesystem::path& path);
// make_private_directory for a held directory.
Result<Handle> make_private_directory(const Handle& parent, std::string_view name);

}  // namespace platform
