#include "platform/private_files.hpp"

#include <windows.h>
#include <aclapi.h>

#include "platform/detail_win32.hpp"
#include "platform/lock.hpp"
#include "platform/utf8.hpp"

// Owner-only on Windows is an access list, not a mode: what we create gets a protected list
// granting the current user alone, given at creation (never a moment with the inherited one).
// Nothing is opened through a reparse point (a symbolic link or a junction): each open asks
// for the point itself, which is then refused.

namespace platform {
namespace {

using detail::OwnerOnly;
using detail::path_in;
using detail::wide_path;

constexpr DWORD kDirectoryRights = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

std::string failure(std::string_view what, std::string_view name, DWORD code) {
    return error_of(std::string(what) + " " + lossy_utf8(name), static_cast<int>(code)).text;
}

// The directory at `path`, a reparse point there refused (IsLink) unless followed, any other
// kind of file refused (NotDirectory).
Result<Handle> open_dir(const std::wstring& path, std::string_view shown, bool follow_links = false) {
    auto held = detail::open_entry(path, kDirectoryRights, follow_links, "cannot open directory " + lossy_utf8(shown));
    if (!held) return held;
    auto info = info_of(*held);
    if (!info) return std::unexpected(info.error());
    if (info->kind == Kind::Link) {
        return std::unexpected(Error{Fail::IsLink, "cannot open directory " + lossy_utf8(shown) + ": a link", 0});
    }
    if (info->kind != Kind::Directory) {
        return std::unexpected(error_of("cannot open directory " + lossy_utf8(shown), ERROR_DIRECTORY));
    }
    return held;
}

// Makes the directory owner-only: ERROR_SUCCESS, or the code of the refusal (ERROR_ALREADY_EXISTS
// when anything stands at the name).
DWORD make_dir(const std::wstring& path) {
    auto owner_only = OwnerOnly::make(OwnerOnly::For::Directory);
    if (!owner_only) return static_cast<DWORD>(owner_only.error().code ? owner_only.error().code : ERROR_ACCESS_DENIED);
    if (::CreateDirectoryW(path.c_str(), owner_only->attributes())) return ERROR_SUCCESS;
    return ::GetLastError();
}

// The regular file at `path`, made owner-only when missing; a reparse point, a directory or
// anything but a file on disk is refused.
std::expected<Handle, std::string> open_private(const std::wstring& path, std::string_view shown, DWORD rights) {
    auto owner_only = OwnerOnly::make(OwnerOnly::For::File);
    if (!owner_only) return std::unexpected(owner_only.error().text);
    Handle file = detail::handle_of(::CreateFileW(path.c_str(), rights, detail::kShareAll, owner_only->attributes(),
                                                  CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid() && ::GetLastError() == ERROR_FILE_EXISTS) {
        file = detail::handle_of(::CreateFileW(path.c_str(), rights, detail::kShareAll, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
    if (!file.valid()) {
        const DWORD code = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        // A directory is refused as access denied by an open without backup semantics.
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return std::unexpected(lossy_utf8(shown) + " is not a regular file");
        }
        return std::unexpected(failure("cannot open", shown, code));
    }
    auto info = info_of(file);
    if (!info || info->kind != Kind::Regular) return std::unexpected(lossy_utf8(shown) + " is not a regular file");
    return file;
}

// A writer that died part way leaves its temporary unheld: that one is ours to replace. One a
// live writer holds is not.
std::expected<void, std::string> clear_leftover(const std::wstring& path, std::string_view name) {
    {
        auto left = detail::open_entry(path, GENERIC_READ, false, "");
        if (left) {
            auto taken = try_lock(*left, LockKind::Exclusive);
            if (taken && !*taken) return std::unexpected(failure("cannot create", name, ERROR_BUSY));
        }
    }
    // A link or anything else in the way is removed as it is (a link itself, never what it
    // names); the create that follows reports whatever is still there.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        (void)::RemoveDirectoryW(path.c_str());
    } else {
        (void)::DeleteFileW(path.c_str());
    }
    return {};
}

// Gives `file` the access list of the file at `path`; nothing when none is there any more.
std::expected<void, std::string> copy_access(const std::wstring& path, const Handle& file, std::string_view name) {
    auto replaced = detail::open_entry(path, READ_CONTROL, false, "");
    if (!replaced) {
        if (replaced.error().kind == Fail::NotFound) return {};
        return std::unexpected(failure("cannot read the access list of", name, replaced.error().code));
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = ::GetSecurityInfo(replaced->get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return std::unexpected(failure("cannot read the access list of", name, code));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    (void)::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // A list that inherits from its directory goes on inheriting from the same one.
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    code = ::SetSecurityInfo(file.get(), SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    if (code != ERROR_SUCCESS) return std::unexpected(failure("cannot give the access list of the file it replaces to", name, code));
    return {};
}

}  // namespace

// --- directories ---

std::expected<Handle, std::string> open_directory(const std::filesystem::path& path) {
    auto dir = open_directory_in(path);
    if (!dir) return std::unexpected(dir.error().text);
    return std::move(*dir);
}

std::expected<Handle, std::string> open_directory_through_links(const std::filesystem::path& path) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error().text);
    auto dir = open_dir(*wide, detail::shown_of(path), true);
    if (!dir) return std::unexpected(dir.error().text);
    return std::move(*dir);
}

Result<Handle> open_directory_at(const Handle& parent, std::string_view name) {
    auto path = path_in(parent, name);
    if (!path) return std::unexpected(path.error());
    return open_dir(*path, name);
}

Result<Handle> open_directory_in(const std::filesystem::path& path) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    return open_dir(*wide, detail::shown_of(path));
}

Result<Handle> make_private_directory(const Handle& parent, std::string_view name) {
    auto path = path_in(parent, name);
    if (!path) return std::unexpected(path.error());
    if (const DWORD code = make_dir(*path); code != ERROR_SUCCESS) {
        return std::unexpected(error_of("cannot create " + lossy_utf8(name), static_cast<int>(code)));
    }
    return open_dir(*path, name);
}

std::expected<Handle, std::string> open_private_directory(const Handle& parent, std::string_view name) {
    auto path = path_in(parent, name);
    if (!path) return std::unexpected(path.error().text);
    if (const DWORD code = make_dir(*path); code != ERROR_SUCCESS && code != ERROR_ALREADY_EXISTS) {
        return std::unexpected(failure("cannot create directory", name, code));
    }
    auto dir = open_dir(*path, name);
    if (!dir) return std::unexpected(dir.error().text);
    return std::move(*dir);
}

std::string DirFailure::message() const {
    const std::string shown = detail::shown_of(path);
    if (error == ERROR_DIRECTORY) return shown + " exists and is not a directory";
    return error_of("cannot create " + shown, error).text;
}

std::expected<void, DirFailure> create_private_dirs(const std::filesystem::path& path) {
    // The root (a drive, a share) is never made; each step after it is, unless it is there.
    std::filesystem::path step = path.root_path();
    for (const std::filesystem::path& part : path.relative_path()) {
        step /= part;
        if (part.empty()) continue;  // a trailing separator adds nothing
        auto wide = wide_path(step);
        if (!wide) return std::unexpected(DirFailure{step, ERROR_INVALID_NAME});
        const DWORD code = make_dir(*wide);
        if (code == ERROR_SUCCESS) continue;
        // Whatever the refusal, a directory there (or a link to one) counts as made.
        const DWORD attributes = ::GetFileAttributesW(wide->c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
            return std::unexpected(DirFailure{step, ERROR_DIRECTORY});
        }
        return std::unexpected(DirFailure{step, static_cast<int>(code)});
    }
    return {};
}

// --- files ---

std::expected<Handle, std::string> open_private_file(const Handle& dir, std::string_view name, Access access) {
    auto path = path_in(dir, name);
    if (!path) return std::unexpected(path.error().text);
    return open_private(*path, name, detail::desired_access(access));
}

std::expected<Handle, std::string> open_private_file(const std::filesystem::path& path, Access access) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error().text);
    return open_private(*wide, detail::shown_of(path), detail::desired_access(access));
}

std::expected<void, std::string> write_empty_private_file(const Handle& dir, std::string_view name) {
    auto file = open_private_file(dir, name, Access::Write);
    if (!file) return std::unexpected(file.error());
    if (auto cut = truncate(*file, 0); !cut) return std::unexpected(failure("cannot write", name, cut.error().code));
    return {};
}

bool write_empty_file(const std::filesystem::path& path) {
    auto file = open_private_file(path, Access::Write);
    return file && truncate(*file, 0).has_value();
}

bool remove_regular_file(const Handle& dir, std::string_view name) {
    auto path = path_in(dir, name);
    if (!path) return false;
    // The entry looked at is the one removed: through the same handle.
    auto held = detail::open_entry(*path, FILE_READ_ATTRIBUTES | DELETE, false, "");
    if (!held) return held.error().kind == Fail::NotFound;
    auto info = info_of(*held);
    if (!info || info->kind != Kind::Regular) return false;
    FILE_DISPOSITION_INFO gone{TRUE};
    return ::SetFileInformationByHandle(held->get(), FileDispositionInfo, &gone, sizeof gone) ||
           ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

// --- files put in place by a rename ---

std::expected<DurableFile, std::string> DurableFile::create(const Handle& dir, std::string temp_name) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), dir.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(failure("cannot create", temp_name, ::GetLastError()));
    }
    Handle own_dir{copy};
    auto path = path_in(own_dir, temp_name);
    if (!path) return std::unexpected(path.error().text);
    auto owner_only = OwnerOnly::make(OwnerOnly::For::File);
    if (!owner_only) return std::unexpected(owner_only.error().text);
    // DELETE, so that a writer dropped before its commit removes the very file it made;
    // WRITE_DAC, for the access list of the file it replaces.
    constexpr DWORD kRights = GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC;
    const auto make = [&] {
        return detail::handle_of(::CreateFileW(path->c_str(), kRights, detail::kShareAll, owner_only->attributes(),
                                               CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    Handle file = make();
    if (!file.valid() && ::GetLastError() == ERROR_FILE_EXISTS) {
        if (auto cleared = clear_leftover(*path, temp_name); !cleared) return std::unexpected(cleared.error());
        file = make();
    }
    if (!file.valid()) return std::unexpected(failure("cannot create", temp_name, ::GetLastError()));
    DurableFile created(std::move(own_dir), std::move(file), std::move(temp_name));
    // Between the create and the lock, a tidier may take the file for a leftover and remove
    // it; the rename then fails and nothing counts as stored.
    auto locked = try_lock(created.file_, LockKind::Exclusive);
    if (!locked || !*locked) {
        return std::unexpected(failure("cannot lock", created.temp_name_,
                                       locked ? static_cast<DWORD>(ERROR_LOCK_VIOLATION) : locked.error().code));
    }
    return created;
}

DurableFile::DurableFile(Handle dir, Handle file, std::string temp_name)
    : dir_(std::move(dir)), file_(std::move(file)), temp_name_(std::move(temp_name)) {}

DurableFile::~DurableFile() {
    // Removed as it is closed, while still held, so no tidier can mistake it for a leftover
    // meanwhile; a temporary that stays is a dead writer's, which the next create removes.
    if (!file_.valid()) return;
    FILE_DISPOSITION_INFO gone{TRUE};
    (void)::SetFileInformationByHandle(file_.get(), FileDispositionInfo, &gone, sizeof gone);
}

std::expected<void, std::string> DurableFile::append(std::string_view bytes) {
    if (auto written = write_all(file_, bytes); !written) {
        return std::unexpected(failure("cannot write", temp_name_, written.error().code));
    }
    return {};
}

std::expected<void, std::string> DurableFile::sync() {
    if (!::FlushFileBuffers(file_.get())) return std::unexpected(failure("cannot flush", temp_name_, ::GetLastError()));
    return {};
}

std::expected<void, std::string> DurableFile::take_owner_and_mode(std::uint32_t, std::uint32_t, std::uint32_t) {
    // The file it replaces is named only at the commit, which copies its access list then.
    keep_replaced_access_ = true;
    return {};
}

std::expected<void, std::string> DurableFile::commit(std::string_view final_name, Flush flush) {
    auto source = path_in(dir_, temp_name_);
    if (!source) return std::unexpected(source.error().text);
    auto target = path_in(dir_, final_name);
    if (!target) return std::unexpected(target.error().text);
    if (keep_replaced_access_) {
        if (auto kept = copy_access(*target, file_, temp_name_); !kept) return kept;
    }
    if (flush == Flush::ToDisk) {
        if (auto synced = sync(); !synced) return synced;
    }
    // Written through, the rename is on disk when the call returns: no flush of the
    // directory follows, as none is needed.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (flush == Flush::ToDisk ? MOVEFILE_WRITE_THROUGH : 0);
    if (!::MoveFileExW(source->c_str(), target->c_str(), flags)) {
        return std::unexpected(failure("cannot rename to", final_name, ::GetLastError()));
    }
    file_.reset();
    return {};
}

std::expected<void, std::string> write_durably(const Handle& dir, std::string_view temp_name,
                                               std::string_view final_name, std::string_view content, Flush flush) {
    auto file = DurableFile::create(dir, std::string(temp_name));
    if (!file) return std::unexpected(file.error());
    if (auto written = file->append(content); !written) return written;
    return file->commit(final_name, flush);
}

}  // namespace platform
