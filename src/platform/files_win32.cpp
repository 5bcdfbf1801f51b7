#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>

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
    const auto since = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
        static_cast<std::int64_t>(ticks) - kTicksTo1970);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::uint64_t ticks_of(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

Result<Handle> open_regular_path(const std::wstring& path, Access access, std::string_view shown,
                                 Links links = Links::Refused) {
    auto held = open_entry(path, desired_access(access), links == Links::Followed, "cannot open " + lossy_utf8(shown));
    if (!held) {
        // A directory opened for writing is refused as access denied: it is not a regular file.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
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

Result<FileInfo> info_at_path(const std::wstring& path, bool follow_links, std::string_view shown) {
    auto held = open_entry(path, FILE_READ_ATTRIBUTES, follow_links, "cannot look at " + lossy_utf8(shown));
    if (!held) return std::unexpected(held.error());
    return info_of(*held);
}

Result<void> remove_path(const std::wstring& path, bool directory, std::string_view shown) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error("cannot remove " + lossy_utf8(shown)));
    const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const bool is_directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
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
    const bool have_basic = ::GetFileInformationByHandleEx(held.get(), FileBasicInfo, &basic, sizeof basic);
    FileInfo info;
    if (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        info.kind = Kind::Link;
    } else if (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        info.kind = Kind::Directory;
    } else if (::GetFileType(held.get()) == FILE_TYPE_DISK) {
        info.kind = Kind::Regular;
    }
    info.size = (static_cast<std::uint64_t>(about.nFileSizeHigh) << 32) | about.nFileSizeLow;
    info.modified = time_of(ticks_of(about.ftLastWriteTime));
    info.changed = have_basic ? time_of(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart)) : info.modified;
    info.device = about.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
    info.links = about.nNumberOfLinks;
    return info;
}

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

bool still_at(const Handle& held, const Handle& dir, std::string_view name) {
    const auto now = info_at(dir, name);
    const auto then = info_of(held);
    return now && then && now->same_file(*then);
}

bool still_at(const Handle& held, const std::filesystem::path& path) {
    const auto now = info_at(path, false);
    const auto then = info_of(held);
    return now && then && now->same_file(*then);
}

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
    if (::GetFileInformationByHandle(held.get(), &about) && (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return {};
    }
    if (!::FlushFileBuffers(held.get())) return std::unexpected(last_error("cannot flush"));
    return {};
}

Result<void> write_all(const Handle& held, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(held.get(), bytes.data(), piece, &wrote, nullptr)) return std::unexpected(last_error("cannot write"));
        bytes.remove_prefix(wrote);
    }
    return {};
}

Result<std::string> read_at(const Handle& held, std::uint64_t offset, std::size_t size) {
    // A read at an offset moves a synchronous handle's position on Windows: it is put back.
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(held.get(), LARGE_INTEGER{}, &position, FILE_CURRENT)) {
        return std::unexpected(last_error("cannot read"));
    }
    std::string bytes(size, '\0');
    std::size_t got = 0;
    Result<std::string> result;
    while (got < size) {
        OVERLAPPED at{};
        const std::uint64_t from = offset + got;
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD n = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        if (!::ReadFile(held.get(), bytes.data() + got, piece, &n, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            result = std::unexpected(last_error("cannot read"));
            break;
        }
        if (n == 0) break;
        got += n;
    }
    (void)::SetFilePointerEx(held.get(), position, nullptr, FILE_BEGIN);
    if (!result) return result;
    bytes.resize(got);
    return bytes;
}

Result<void> truncate(const Handle& held, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(held.get(), FileEndOfFileInfo, &end, sizeof end)) {
        return std::unexpected(last_error("cannot truncate"));
    }
    return {};
}

}  // namespace platform
