/*
 * Opens, inspects, lists, reads, writes, renames and removes files through the Win32 API. Names
 * given relative to a directory handle are first turned into full paths by path_in, and filesystem
 * paths go through wide_path; both routes then meet in shared helpers such as open_regular_path,
 * info_at_path and remove_path. What an entry is gets decided in info_of from an open handle,
 * which the openers and the identity checks rely on. Failures travel back as values, with the
 * system's error code picked up right after the failing call. The reading and writing calls share
 * the handle's file position, except read_into, which restores it, and truncate, which leaves it
 * alone.
 */
#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <cstdlib>

#include "platform/detail_win32.hpp"
#include "platform/utf16.hpp"
#include "platform/utf8.hpp"

namespace platform {
namespace {

using detail::desired_access;
using detail::name_of;
using detail::open_entry;
using detail::path_in;
using detail::shown_of;
using detail::wide_path;

std::chrono::system_clock::time_point time_of(std::uint64_t ticks) {
    // FILETIME counts 100 ns ticks from 1601; the system clock counts from 1970.
    constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
    // The subtraction is done signed, so a time before 1970 comes out negative instead of
    // wrapping. For example, 116444736010000000 ticks leave 10,000,000, which is one second after
    // the 1970 epoch.
    const auto since = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
        static_cast<std::int64_t>(ticks) - kTicksTo1970);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::uint64_t ticks_of(const FILETIME& time) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Opens first and judges afterwards from the handle, so the kind that is checked belongs to the
// very object the caller receives. On a refusal the handle is closed as `held` goes out of scope.
Result<Handle> open_regular_path(const std::wstring& path, Access access, std::string_view shown,
                                 Links links = Links::Refused) {
    auto held = open_entry(path, desired_access(access), links == Links::Followed, "cannot open " + lossy_utf8(shown));
    if (!held) {
        // A directory opened for writing is refused as access denied: it is not a regular file.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        // The open's own error is already stored in `held`, so the attribute query cannot
        // overwrite it. Any other failure, or a path whose attributes cannot be read, keeps the
        // original error.
        if (held.error().code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return std::unexpected(Error{Fail::NotRegular, lossy_utf8(shown) + " is not a regular file", 0});
        }
        return held;
    }
    auto info = info_of(*held);
    if (!info) return std::unexpected(info.error());
    // Any reparse point counts as a link: nothing is opened through one.
    if (info->kind == Kind::Link) {
        return std::unexpected(Error{Fail::IsLink, lossy_utf8(shown) + " is a link", 0});
    }
    if (info->kind != Kind::Regular) {
        return std::unexpected(Error{Fail::NotRegular, lossy_utf8(shown) + " is not a regular file", 0});
    }
    return held;
}

// Asks for attribute access only, as nothing is read from the file itself. The handle lives just
// long enough for info_of to fill its answer.
Result<FileInfo> info_at_path(const std::wstring& path, bool follow_links, std::string_view shown) {
    auto held = open_entry(path, FILE_READ_ATTRIBUTES, follow_links, "cannot look at " + lossy_utf8(shown));
    if (!held) return std::unexpected(held.error());
    return info_of(*held);
}

// Removes one entry, with `directory` saying which sort the caller expects; a mismatch is refused
// before anything is deleted. GetFileAttributesW describes a link itself and not its target, so a
// link is recognised here even when its target is gone.
Result<void> remove_path(const std::wstring& path, bool directory, std::string_view shown) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error("cannot remove " + lossy_utf8(shown)));
    const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const bool is_directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // A link to a directory carries both attributes, so it is refused here although is_directory
    // is true. The same link passes the next test and can be removed as a file.
    if (directory && (link || !is_directory)) {
        return std::unexpected(Error{Fail::NotDirectory, "cannot remove " + lossy_utf8(shown) + ": not a directory", 0});
    }
    if (!directory && is_directory && !link) {
        return std::unexpected(Error{Fail::NotRegular, "cannot remove " + lossy_utf8(shown) + ": a directory", 0});
    }
    // A link to a directory is removed as a directory, which takes the link and not its target.
    const BOOL done = is_directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!done) return std::unexpected(last_error("cannot remove " + lossy_utf8(shown)));
    return {};
}

}  // namespace

// Passes no Links argument, so a name looked up in a directory handle is opened with links
// refused.
Result<Handle> open_regular(const Handle& dir, std::string_view name, Access access) {
    auto path = path_in(dir, name);
    if (!path) return std::unexpected(path.error());
    return open_regular_path(*path, access, name);
}

Result<Handle> open_regular(const std::filesystem::path& path, Access access, Links links) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    return open_regular_path(*wide, access, shown_of(path), links);
}

// Windows has no mode bits or numeric owner: owner-only is an access list there, so mode and
// owner are 0. The identity is the volume's serial number and the file's index.
Result<FileInfo> info_of(const Handle& held) {
    BY_HANDLE_FILE_INFORMATION about{};
    if (!::GetFileInformationByHandle(held.get(), &about)) return std::unexpected(last_error("cannot look at a held file"));
    FILE_BASIC_INFO basic{};
    // This second query is optional: it supplies only the change time, and its failure does not
    // fail the call.
    const bool have_basic = ::GetFileInformationByHandleEx(held.get(), FileBasicInfo, &basic, sizeof basic);
    FileInfo info;
    // The reparse test has to come first, because a link to a directory has the directory
    // attribute too and would otherwise be reported as a plain directory. When none of the three
    // tests holds, kind keeps FileInfo's default.
    if (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        info.kind = Kind::Link;
    } else if (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        info.kind = Kind::Directory;
    } else if (::GetFileType(held.get()) == FILE_TYPE_DISK) {
        info.kind = Kind::Regular;
    }
    // Joins two 32-bit halves: a high part of 1 and a low part of 0 make 4294967296 bytes.
    info.size = (static_cast<std::uint64_t>(about.nFileSizeHigh) << 32) | about.nFileSizeLow;
    info.modified = time_of(ticks_of(about.ftLastWriteTime));
    // Without the basic information, the last write time stands in for the change time.
    info.changed = have_basic ? time_of(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart)) : info.modified;
    info.device = about.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
    info.links = about.nNumberOfLinks;
    return info;
}

// Describes the entry itself: a link is reported as a link and not followed.
Result<FileInfo> info_at(const Handle& dir, std::string_view name) {
    auto path = path_in(dir, name);
    if (!path) return std::unexpected(path.error());
    return info_at_path(*path, false, name);
}

Result<FileInfo> info_at(const std::filesystem::path& path, bool follow_links) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    return info_at_path(*wide, follow_links, shown_of(path));
}

namespace {

// A file removed while others hold it open waits for them to close it, its name still shown
// but no longer its own: no open can reach it.
bool removal_pending(const Handle& held) {
    // A failed query counts as not pending, which leaves the decision to the identity comparison
    // in still_at.
    FILE_STANDARD_INFO standard{};
    return ::GetFileInformationByHandleEx(held.get(), FileStandardInfo, &standard, sizeof standard) &&
           standard.DeletePending;
}

}  // namespace

// Tells whether `name` still leads to the file held open, by comparing the identity found through
// the name with that of the handle. A lookup that fails on either side answers false. The answer
// describes the moment of the call only, since the name can be changed right after it.
bool still_at(const Handle& held, const Handle& dir, std::string_view name) {
    if (removal_pending(held)) return false;
    const auto now = info_at(dir, name);
    const auto then = info_of(held);
    return now && then && now->same_file(*then);
}

// Links are not followed, so a path that has become a link to the held file compares the link
// itself with it.
bool still_at(const Handle& held, const std::filesystem::path& path) {
    if (removal_pending(held)) return false;
    const auto now = info_at(path, false);
    const auto then = info_of(held);
    return now && then && now->same_file(*then);
}

// Without Replace::Yes an existing target makes the call fail. Copying is not allowed by the flags
// either, so a move of a file to another volume fails instead of becoming a copy followed by a
// delete.
Result<void> rename_at(const Handle& from_dir, std::string_view from, const Handle& to_dir, std::string_view to,
                       Replace replace) {
    auto source = path_in(from_dir, from);
    if (!source) return std::unexpected(source.error());
    auto target = path_in(to_dir, to);
    if (!target) return std::unexpected(target.error());
    // Written through: the rename is on disk when the call returns, which is what a flush of
    // the directory gives on Linux.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace == Replace::Yes ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(source->c_str(), target->c_str(), flags)) {
        return std::unexpected(last_error("cannot rename " + lossy_utf8(from)));
    }
    return {};
}

Result<void> remove_file_at(const Handle& dir, std::string_view name) {
    auto path = path_in(dir, name);
    if (!path) return std::unexpected(path.error());
    return remove_path(*path, false, name);
}

Result<void> remove_dir_at(const Handle& dir, std::string_view name) {
    auto path = path_in(dir, name);
    if (!path) return std::unexpected(path.error());
    return remove_path(*path, true, name);
}

Result<void> sync(const Handle& held) {
    // A directory's entries need no flush of their own: renames are written through.
    BY_HANDLE_FILE_INFORMATION about{};
    // When this query fails, control goes on to the flush, whose own error is then reported. The
    // flush needs a handle opened for writing.
    if (::GetFileInformationByHandle(held.get(), &about) && (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return {};
    }
    if (!::FlushFileBuffers(held.get())) return std::unexpected(last_error("cannot flush"));
    return {};
}

// Writes from the handle's current position and moves it along. Pieces written before a failure
// stay in the file.
Result<void> write_all(const Handle& held, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so the size is capped before the cast: 5 GiB cast
        // directly would become 1 GiB. With the cap, 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(held.get(), bytes.data(), piece, &wrote, nullptr)) return std::unexpected(last_error("cannot write"));
        // Advances by what was written and not by what was asked, so a short write resumes at the
        // right byte.
        bytes.remove_prefix(wrote);
    }
    return {};
}

Result<std::string> read_at(const Handle& held, std::uint64_t offset, std::size_t size) {
    // The whole size is allocated before reading, so it should be bounded by the caller. Asking
    // for 100 bytes where 60 remain gives a string of 60.
    std::string bytes(size, '\0');
    auto got = read_into(held, offset, bytes);
    if (!got) return std::unexpected(got.error());
    bytes.resize(*got);
    return bytes;
}

// Fills `into` from `offset` until it is full or the file ends, and returns the count, which may
// be short or zero. The handle's position is moved while this runs, so another thread must not use
// that position meanwhile.
Result<std::size_t> read_into(const Handle& held, std::uint64_t offset, std::span<char> into) {
    // A read at an offset moves a synchronous handle's position on Windows: it is put back.
    LARGE_INTEGER position{};
    // A move by zero from the current place changes nothing and only reports the position. If it
    // fails, nothing is read, as the position could not be restored.
    if (!::SetFilePointerEx(held.get(), LARGE_INTEGER{}, &position, FILE_CURRENT)) {
        return std::unexpected(last_error("cannot read"));
    }
    std::size_t got = 0;
    // Starts out holding a value and is used only to carry an error out of the loop. Returning
    // from inside the loop would skip putting the position back.
    Result<std::size_t> result;
    while (got < into.size()) {
        OVERLAPPED at{};
        const std::uint64_t from = offset + got;
        // The 64-bit offset is split over two fields: 0x100000005 gives Offset 5 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD n = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(into.size() - got, 1u << 30));
        if (!::ReadFile(held.get(), into.data() + got, piece, &n, &at)) {
            // With an explicit offset, a read at or beyond the end can fail with this code instead
            // of succeeding with zero bytes. It ends the loop normally, and the bytes already read
            // are returned.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            result = std::unexpected(last_error("cannot read"));
            break;
        }
        if (n == 0) break;
        got += n;
    }
    (void)::SetFilePointerEx(held.get(), position, nullptr, FILE_BEGIN);
    if (!result) return result;
    return got;
}

// Sets the end of the file directly, without using or moving the handle's position. A size beyond
// the present end extends the file.
Result<void> truncate(const Handle& held, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(held.get(), FileEndOfFileInfo, &end, sizeof end)) {
        return std::unexpected(last_error("cannot truncate"));
    }
    return {};
}

// Makes a single WriteFile call of at most 1 GiB, so the returned count can be smaller than
// bytes.size() and the caller has to deal with the rest.
Result<std::size_t> write_once(const Handle& held, std::string_view bytes) {
    DWORD wrote = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(held.get(), bytes.data(), piece, &wrote, nullptr)) return std::unexpected(last_error("cannot write"));
    return static_cast<std::size_t>(wrote);
}

// Reads from the current position, not from the start, and puts no limit on the amount collected.
// On a real error the part already read is dropped.
Result<std::string> read_to_end(const Handle& held) {
    std::string content;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(held.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            // A pipe whose writer closed its end has ended, as a file at its end has.
            const DWORD code = ::GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return content;
            return std::unexpected(error_of("cannot read", static_cast<int>(code)));
        }
        if (got == 0) return content;
        content.append(chunk.data(), got);
    }
}

namespace {

// The names in the directory at `path` that `keep` accepts, sorted, "." and ".." left out; the
// code of a listing that failed. A name Windows holds that is not text (a lone surrogate) is
// left out: no call above could name it.
std::expected<std::vector<std::string>, DWORD> names_in(const std::wstring& path,
                                                        const std::function<bool(std::string_view)>& keep) {
    std::wstring pattern = path;
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return names;  // nothing at all, not even "."
        return std::unexpected(code);
    }
    DWORD code = ERROR_SUCCESS;
    do {
        const std::wstring_view wide(found.cFileName);
        // In a do-while loop, continue jumps to the condition, so the search still moves on to the
        // next entry.
        if (wide == L"." || wide == L"..") continue;
        auto name = utf8_of(wide);
        // `keep` sees the UTF-8 name, in the order the system lists entries; sorting comes only
        // after the search is closed.
        if (name && keep(*name)) names.push_back(std::move(*name));
    } while (::FindNextFileW(search, &found) || (code = ::GetLastError()) != ERROR_NO_MORE_FILES);
    (void)::FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return std::unexpected(code);
    std::ranges::sort(names);
    return names;
}

// Compares without regard to case, by upper-casing both the extension and the list.
bool has_runnable_extension(const std::filesystem::path& path) {
    std::wstring extension = path.extension().wstring();
    if (extension.empty()) return false;
    const wchar_t* listed = _wgetenv(L"PATHEXT");
    std::wstring extensions = listed != nullptr && *listed != L'\0' ? listed : L".COM;.EXE;.BAT;.CMD";
    // Semicolons around both sides make the search match whole entries only. For tool.exe,
    // ";.EXE;" is found in ";.COM;.EXE;.BAT;.CMD;", while ".EX" would not match.
    extensions = L";" + extensions + L";";
    std::ranges::transform(extension, extension.begin(), [](wchar_t c) { return static_cast<wchar_t>(::towupper(c)); });
    std::ranges::transform(extensions, extensions.begin(), [](wchar_t c) { return static_cast<wchar_t>(::towupper(c)); });
    return extensions.find(L";" + extension + L";") != std::wstring::npos;
}

}  // namespace

std::expected<std::vector<std::string>, int> list_names(const std::filesystem::path& path,
                                                        const std::function<bool(std::string_view)>& keep) {
    auto wide = wide_path(path);
    // The callers of this overload get a bare system code and not an Error, so a path that cannot
    // be converted is reported as an invalid name.
    if (!wide) return std::unexpected(static_cast<int>(ERROR_INVALID_NAME));
    auto names = names_in(*wide, keep);
    if (!names) return std::unexpected(static_cast<int>(names.error()));
    return std::move(*names);
}

Result<std::vector<std::string>> list_names_at(const Handle& dir, const std::function<bool(std::string_view)>& keep) {
    // The search works on a path, so the directory's name is looked up from its handle at the time
    // of the call.
    auto path = name_of(dir);
    if (!path) return std::unexpected(path.error());
    auto names = names_in(*path, keep);
    if (!names) return std::unexpected(error_of("cannot list a directory", static_cast<int>(names.error())));
    return std::move(*names);
}

bool entry_exists(const std::filesystem::path& path) {
    auto wide = wide_path(path);
    // Links are followed, so the target has to be openable as well. Any failure, a refused access
    // included, answers false; the message is empty because the error is dropped.
    return wide && open_entry(*wide, FILE_READ_ATTRIBUTES, true, "").has_value();
}

RemoveResult remove_file(const std::filesystem::path& path) {
    auto wide = wide_path(path);
    if (!wide) return RemoveResult::Failed;
    auto removed = remove_path(*wide, false, shown_of(path));
    if (removed) return RemoveResult::Removed;
    // Absent lets a caller tell a file that was already gone from one that could not be removed.
    return removed.error().kind == Fail::NotFound ? RemoveResult::Absent : RemoveResult::Failed;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, bool follow_links) {
    // Tested on the open handle, so the file cannot be swapped between test and read.
    const auto file = open_regular(path, Access::Read, follow_links ? Links::Followed : Links::Refused);
    // Each failure gives nullopt, whereas an empty file gives an empty string.
    if (!file) return std::nullopt;
    auto content = read_to_end(*file);
    if (!content) return std::nullopt;
    return std::move(*content);
}

bool rewrite_regular_file(const std::filesystem::path& path, std::string_view content) {
    const auto file = open_regular(path, Access::Write);
    // The order matters: the new handle stands at the start and truncating does not move it, so
    // the content begins at byte 0. If the write then fails, the old content is already lost.
    return file && truncate(*file, 0) && write_all(*file, content);
}

Result<void> make_directory(const std::filesystem::path& path) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    auto owner_only = detail::OwnerOnly::make(detail::OwnerOnly::For::Directory);
    if (!owner_only) return std::unexpected(owner_only.error());
    // The access list goes in with the creating call, so the directory does not exist for a moment
    // with inherited access. An existing directory is an error here.
    if (!::CreateDirectoryW(wide->c_str(), owner_only->attributes())) {
        return std::unexpected(last_error("cannot create " + shown_of(path)));
    }
    return {};
}

Result<void> remove_directory(const std::filesystem::path& path) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    // Calls the system directly, without remove_path's test for links, so a link to a directory is
    // removed here where remove_dir_at refuses it. A real directory must be empty.
    if (!::RemoveDirectoryW(wide->c_str())) return std::unexpected(last_error("cannot remove " + shown_of(path)));
    return {};
}

Result<void> remove_file_at(const std::filesystem::path& path) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    return remove_path(*wide, false, shown_of(path));
}

// Windows runs a file by its extension: one PATHEXT names.
bool is_executable(const std::filesystem::path& path) {
    const auto info = info_at(path, true);
    // The kind is that of a link's target, but the extension is taken from the path as given: a
    // link named run that points to tool.exe does not count.
    return info && info->kind == Kind::Regular && has_runnable_extension(path);
}

Result<void> make_private(const std::filesystem::path& path) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    const std::string what = "cannot make " + shown_of(path) + " private";
    // WRITE_DAC is the right to change the access list, and reading attributes is what info_of
    // needs. Links are not followed, so a link shows up as one and is refused by the kind test
    // instead of having its target changed. The test and the change use the same handle, hence the
    // same file.
    auto held = open_entry(*wide, WRITE_DAC | FILE_READ_ATTRIBUTES, false, what);
    if (!held) return std::unexpected(held.error());
    auto info = info_of(*held);
    if (!info) return std::unexpected(info.error());
    if (info->kind != Kind::Regular) return std::unexpected(Error{Fail::NotRegular, what + ": not a regular file", 0});
    return detail::make_owner_only(*held, what);
}

}  // namespace platform
