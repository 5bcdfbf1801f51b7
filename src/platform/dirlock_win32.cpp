#include "platform/detail_win32_dirlock.hpp"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

namespace platform::detail {
namespace {

// Directory handle -> the mutex it holds. Few at once: a wrapper's perch, a hook's claim.
std::mutex table_mutex;
std::map<void*, HANDLE>& held_locks() {
    static std::map<void*, HANDLE> locks;
    return locks;
}

}  // namespace

bool is_directory_handle(const Handle& held) {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(held.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<bool> lock_directory(const Handle& held, unsigned long wait_ms) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(held.get(), &info)) return std::unexpected(last_error("cannot lock"));
    {
        std::lock_guard<std::mutex> guard(table_mutex);
        if (held_locks().contains(held.get())) return true;
    }
    const std::wstring name = L"Local\\mirl-dir-" + std::to_wstring(info.dwVolumeSerialNumber) + L"-" +
                              std::to_wstring(info.nFileIndexHigh) + L"-" + std::to_wstring(info.nFileIndexLow);
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return std::unexpected(last_error("cannot lock"));
    const DWORD waited = ::WaitForSingleObject(mutex, wait_ms);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        ::CloseHandle(mutex);
        if (waited == WAIT_TIMEOUT) return false;
        return std::unexpected(last_error("cannot lock"));
    }
    // A mutex is ours again when this thread holds it already (through another handle): a lock
    // on a descriptor would refuse that; so does this.
    {
        std::lock_guard<std::mutex> guard(table_mutex);
        for (const auto& [other, taken] : held_locks()) {
            BY_HANDLE_FILE_INFORMATION other_info{};
            if (::GetFileInformationByHandle(other, &other_info) &&
                other_info.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
                other_info.nFileIndexHigh == info.nFileIndexHigh && other_info.nFileIndexLow == info.nFileIndexLow) {
                ::ReleaseMutex(mutex);
                ::CloseHandle(mutex);
                return false;
            }
        }
        held_locks()[held.get()] = mutex;
    }
    return true;
}

void unlock_directory(void* handle) {
    HANDLE mutex = nullptr;
    {
        std::lock_guard<std::mutex> guard(table_mutex);
        const auto found = held_locks().find(handle);
        if (found == held_locks().end()) return;
        mutex = found->second;
        held_locks().erase(found);
    }
    // From another thread than the taker's this fails, and the mutex is let go when that
    // thread ends (abandoned); closing our handle of it is all that is left to do.
    (void)::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

}  // namespace platform::detail
