#pragma once
// What several of the floor's Windows files share: names in a held directory, Windows' own
// spelling of a path, and the access list that makes what we create owner-only. Windows only.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/handle.hpp"

namespace platform::detail {

// Every other opener may read, write, rename and remove what we hold, as on Linux.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// INVALID_HANDLE_VALUE is never kept in a Handle: none is null.
Handle handle_of(HANDLE opened);

// A name Windows cannot take, refused before any call.
Error not_a_name(std::string_view name);

// The full name of what a handle holds, as it is now. Windows opens no name relative to a
// handle but through the native API, so a name in a held directory is reached through the
// directory's own current name, which follows it wherever it was moved.
Result<std::wstring> name_of(const Handle& held);
// The full name of `name` (one UTF-8 step) inside the directory `dir` holds.
Result<std::wstring> path_in(const Handle& dir, std::string_view name);
// A path as Windows' calls take it, with backslashes.
Result<std::wstring> wide_path(const std::filesystem::path& path);
// A path as a message shows it, in UTF-8.
std::string shown_of(const std::filesystem::path& path);

// The rights an Access asks for. Append asks for FILE_APPEND_DATA alone, so that every write
// lands at the end.
DWORD desired_access(Access access);

// Opens whatever stands at the name, a link itself unless asked to follow, a directory too,
// never inherited. An open that fails names `what`.
Result<Handle> open_entry(const std::wstring& path, DWORD access, bool follow_links, std::string_view what);

// A security descriptor whose protected access list grants the current user alone full
// access: nothing is inherited from the directory it is made in, and, for a directory, what
// is made inside inherits the same. Freed with it. Any thread.
class OwnerOnly {
  public:
    enum class For { File, Directory };
    static Result<OwnerOnly> make(For what);
    OwnerOnly(OwnerOnly&& other) noexcept;
    OwnerOnly& operator=(OwnerOnly&&) = delete;
    ~OwnerOnly();
    // Not inherited by children: handles are passed on purpose only.
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

  private:
    OwnerOnly() = default;
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// Gives what `held` holds (opened with WRITE_DAC) the owner-only access list of a file. An
// error names `what`.
Result<void> make_owner_only(const Handle& held, std::string_view what);

// The current user's security id in text form ("S-1-5-21-..."), read once. Any thread.
Result<std::wstring> current_user_sid();

}  // namespace platform::detail
