/*
 * Turns names and held directory handles into the wide paths Win32 calls take, opens existing
 * entries, and builds access lists that grant only the current user. A held directory is asked for
 * its name on each use, so path_in follows a directory renamed since it was opened. The user's SID
 * is looked up once per process; OwnerOnly::make writes it into a security descriptor, and
 * make_owner_only puts that descriptor's list on an object already open. Failures come back as
 * Result errors.
 */
#include "platform/detail_win32.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/utf16.hpp"
#include "platform/utf8.hpp"

namespace platform::detail {

// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null; mapping it to null leaves one
// empty value to test.
Handle handle_of(HANDLE opened) { return Handle{opened == INVALID_HANDLE_VALUE ? nullptr : opened}; }

Error not_a_name(std::string_view name) {
    return Error{Fail::Other, "not a name Windows takes: " + lossy_utf8(name), 0};
}

Result<std::wstring> name_of(const Handle& held) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        // On success the length leaves out the NUL, so it is below the buffer's size; a short
        // buffer yields the size needed, NUL included. A 300-character name returns 301 for the
        // first 260, then 300 once the buffer is 302. Looping also covers a name that grows
        // between calls.
        const DWORD length = ::GetFinalPathNameByHandleW(held.get(), name.data(), static_cast<DWORD>(name.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::unexpected(last_error("cannot name a held directory"));
        if (length < name.size()) {
            name.resize(length);
            return name;
        }
        name.resize(length + 1);
    }
}

Result<std::wstring> path_in(const Handle& dir, std::string_view name) {
    auto wide_name = utf16_of(name);
    if (!wide_name || wide_name->empty()) return std::unexpected(not_a_name(name));
    // The directory's name is a \\?\ one, which takes no forward slash for a separator.
    std::replace(wide_name->begin(), wide_name->end(), L'/', L'\\');
    auto dir_name = name_of(dir);
    if (!dir_name) return std::unexpected(dir_name.error());
    // A drive's root already ends in a backslash (\\?\C:\), other directories do not.
    if (!dir_name->empty() && dir_name->back() != L'\\') *dir_name += L'\\';
    return *dir_name + *wide_name;
}

std::string shown_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

Result<std::wstring> wide_path(const std::filesystem::path& path) {
    std::wstring wide = path.wstring();
    if (wide.empty()) return std::unexpected(not_a_name(""));
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

DWORD desired_access(Access access) {
    switch (access) {
        case Access::Read: return GENERIC_READ;
        case Access::Write: return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
        case Access::ReadWrite: return GENERIC_READ | GENERIC_WRITE;
        // Without FILE_WRITE_DATA, which GENERIC_WRITE would bring in, the system puts each write
        // at the file's end.
        case Access::Append: return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        case Access::ReadAppend: return GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE;
    }
    return GENERIC_READ;
}

Result<Handle> open_entry(const std::wstring& path, DWORD access, bool follow_links, std::string_view what) {
    // Backup semantics let CreateFileW open directories too; the reparse flag opens a link itself
    // instead of its target.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle held = handle_of(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!held.valid()) return std::unexpected(last_error(what));
    return held;
}

Result<std::wstring> current_user_sid() {
    static std::once_flag once;
    static Result<std::wstring> sid = std::unexpected(Error{});
    // Runs once even when it fails: the error is kept and returned to later callers as well.
    std::call_once(once, [] {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            sid = std::unexpected(last_error("cannot read the current user"));
            return;
        }
        const Handle held{token};
        DWORD size = 0;
        (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size == 0 ? 1 : size);
        if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            sid = std::unexpected(last_error("cannot read the current user"));
            return;
        }
        wchar_t* text = nullptr;
        // The SID pointer leads into buffer, so it is turned into text while buffer lives.
        if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            sid = std::unexpected(last_error("cannot read the current user"));
            return;
        }
        sid = std::wstring(text);
        ::LocalFree(text);
    });
    return sid;
}

Result<OwnerOnly> OwnerOnly::make(For what) {
    auto user = current_user_sid();
    if (!user) return std::unexpected(user.error());
    // P: protected, nothing inherited; FA: full access; OICI: files and directories made
    // inside a directory inherit the entry.
    const std::wstring text =
        L"D:P(A;" + std::wstring(what == For::Directory ? L"OICI" : L"") + L";FA;;;" + *user + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return std::unexpected(last_error("cannot make an owner-only access list"));
    }
    OwnerOnly made;
    made.attributes_.lpSecurityDescriptor = descriptor;
    return made;
}

OwnerOnly::OwnerOnly(OwnerOnly&& other) noexcept : attributes_(other.attributes_) {
    // Emptied so that only the new owner frees the descriptor.
    other.attributes_.lpSecurityDescriptor = nullptr;
}

OwnerOnly::~OwnerOnly() {
    if (attributes_.lpSecurityDescriptor != nullptr) ::LocalFree(attributes_.lpSecurityDescriptor);
}

Result<void> make_owner_only(const Handle& held, std::string_view what) {
    auto owner_only = OwnerOnly::make(OwnerOnly::For::File);
    if (!owner_only) return std::unexpected(owner_only.error());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(owner_only->attributes()->lpSecurityDescriptor, &present, &dacl, &defaulted)) {
        return std::unexpected(last_error(what));
    }
    // dacl points into owner_only's descriptor, which must outlive this call. SetSecurityInfo
    // returns its error code directly, hence error_of below rather than last_error.
    const DWORD code = ::SetSecurityInfo(held.get(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
    if (code != ERROR_SUCCESS) return std::unexpected(error_of(what, static_cast<int>(code)));
    return {};
}

}  // namespace platform::detail
