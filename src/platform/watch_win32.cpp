#include "platform/watch.hpp"

#include <windows.h>

#include <array>
#include <cwctype>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/detail_win32.hpp"
#include "platform/files.hpp"
#include "platform/utf16.hpp"

// Each watched directory has a read of ReadDirectoryChangesW outstanding at all times; a small
// thread of the watch's own waits on their completions, turns them into this library's
// events and queues them, and the watch's readable handle (a manual-reset event) is set while
// the queue holds any. The queue is bounded: past its bound, events give way to one Lost.
//
// Windows tells an entry renamed in from another directory as added, and one renamed out as
// removed: each action is told as every change it may be, of those asked for, so a waiter
// asking for one is never left asleep. A change of content is told when it happens, not when
// the writer closes the file: Written and Appended alike.
//
// A directory's own removal or move is not among its changes: where Gone is asked for, its
// parent is watched for its name as well, and a removal or rename there that leaves the name
// without the directory held tells Gone. A removed directory's watch ends with it.

namespace platform {
namespace {

// The buffer of one read: room for hundreds of events; more between two reads is an overflow.
constexpr DWORD kReadBytes = 64 * 1024;
// How many events wait for the reader, and how many one read hands over.
constexpr std::size_t kMostQueued = 4096;
constexpr std::size_t kMostPerRead = 1024;
// Two of the objects the thread waits on are its own; the rest are reads.
constexpr std::size_t kMostReads = MAXIMUM_WAIT_OBJECTS - 2;
// How often the thread looks for a watched directory removed without its read being ended.
constexpr DWORD kLookAgainMs = 500;

DWORD filter_of(Changes changes) {
    DWORD filter = 0;
    if (changes.any_of(Change::Created | Change::MovedIn | Change::MovedOut | Change::Removed)) {
        filter |= FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    }
    if (changes.any_of(Change::Written | Change::Appended)) filter |= FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    // A read must ask for something: the fewest there are.
    return filter != 0 ? filter : FILE_NOTIFY_CHANGE_DIR_NAME;
}

Changes changes_of(DWORD action) {
    switch (action) {
        case FILE_ACTION_ADDED: return Change::Created | Change::MovedIn;
        case FILE_ACTION_REMOVED: return Change::Removed | Change::MovedOut;
        case FILE_ACTION_MODIFIED: return Change::Written | Change::Appended;
        case FILE_ACTION_RENAMED_OLD_NAME: return Change::MovedOut;
        case FILE_ACTION_RENAMED_NEW_NAME: return Change::MovedIn;
        default: return {};
    }
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

struct DirWatch::State {
    // One directory read: a watched directory, or the parent of one whose Gone is asked for.
    struct Read {
        WatchId id = kNoWatch;
        Changes asked;
        Handle dir;   // opened for overlapped reads
        Handle done;  // the read's event
        OVERLAPPED overlapped{};
        std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(kReadBytes / sizeof(DWORD));
        bool ended = false;
        // For a parent's read: the watched directory's read and its name here.
        Read* child = nullptr;
        std::wstring child_name;
        Read* parent = nullptr;
    };
    struct Queued {
        WatchId watch;
        Changes changes;
        std::string name;
    };

    HANDLE readable = nullptr;  // the DirWatch's queue_
    Handle stop;
    Handle changed;  // set when a read is added
    std::mutex mutex;
    std::vector<std::unique_ptr<Read>> reads;
    std::deque<Queued> queue;
    bool lost_queued = false;
    WatchId next_id = 1;
    std::thread thread;

    ~State() {
        if (thread.joinable()) {
            (void)::SetEvent(stop.get());
            thread.join();
        }
        for (auto& read : reads) end(*read);
    }

    // Starts the next read; false when the directory can be read no more.
    bool start(Read& read) {
        const DWORD filter = read.child != nullptr ? FILE_NOTIFY_CHANGE_DIR_NAME : filter_of(read.asked);
        read.overlapped = OVERLAPPED{};
        read.overlapped.hEvent = read.done.get();
        return ::ReadDirectoryChangesW(read.dir.get(), read.buffer.get(), kReadBytes, FALSE, filter, nullptr,
                                       &read.overlapped, nullptr);
    }

    // Cancels the read outstanding and waits for its end, which a cancel makes prompt.
    // Once ended, a read's place may be taken by a new one at any moment: the last touch.
    void end(Read& read) {
        if (read.dir.valid()) {
            DWORD ignored = 0;
            if (::CancelIoEx(read.dir.get(), &read.overlapped) || ::GetLastError() != ERROR_NOT_FOUND) {
                (void)::GetOverlappedResult(read.dir.get(), &read.overlapped, &ignored, TRUE);
            }
        }
        read.dir.reset();
        read.done.reset();
        std::lock_guard lock(mutex);
        read.ended = true;
    }

    // Queues an event; the caller holds the mutex. One just like the last one queued adds
    // nothing: a reader looks again either way.
    void push(WatchId watch, Changes changes, std::string name) {
        if (!queue.empty() && queue.back().watch == watch && queue.back().changes.bits() == changes.bits() &&
            queue.back().name == name) {
            return;
        }
        if (queue.size() >= kMostQueued) {
            if (!lost_queued) queue.push_back(Queued{kNoWatch, Change::Lost, {}});
            lost_queued = true;
        } else {
            queue.push_back(Queued{watch, changes, std::move(name)});
        }
        (void)::SetEvent(readable);
    }

    // The watched directory is no longer at the name its parent had for it.
    // Called on the parent's read, which is alive meanwhile.
    bool left_its_name(Read& watched, Read& parent) {
        if (!watched.dir.valid()) return true;
        auto parent_name = detail::name_of(parent.dir);
        if (!parent_name) return true;
        const std::wstring path = *parent_name + L"\\" + parent.child_name;
        auto now = detail::open_entry(path, FILE_READ_ATTRIBUTES, false, "");
        if (!now) return true;
        const auto then = info_of(watched.dir);
        const auto there = info_of(*now);
        return !then || !there || !then->same_file(*there);
    }

    static bool delete_pending(const Read& watched) {
        FILE_STANDARD_INFO standard{};
        return ::GetFileInformationByHandleEx(watched.dir.get(), FileStandardInfo, &standard, sizeof standard) &&
               standard.DeletePending;
    }

    // Ends a watched directory's watch, its parent's too, and tells so.
    void gone(Read& watched) {
        {
            std::lock_guard lock(mutex);
            push(watched.id, Change::Gone, {});
        }
        Read* parent = nullptr;
        {
            std::lock_guard lock(mutex);
            parent = std::exchange(watched.parent, nullptr);
        }
        end(watched);
        if (parent != nullptr) end(*parent);
    }

    void completed(Read& read) {
        DWORD bytes = 0;
        const bool ok = ::GetOverlappedResult(read.dir.get(), &read.overlapped, &bytes, FALSE);
        const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
        Read& watched = read.child != nullptr ? *read.child : read;
        if (!ok && code != ERROR_NOTIFY_ENUM_DIR && code != ERROR_OPERATION_ABORTED) {
            // The directory went away under its read (removed, or its volume with it).
            gone(watched);
            return;
        }
        bool moved = false;
        {
            std::lock_guard lock(mutex);
            if (!ok || bytes == 0) {
                // More happened than the buffer held, or the read was cut off (the thread
                // that started it ended): whatever was missed, the reader must look.
                if (read.child == nullptr) push(kNoWatch, Change::Lost, {});
            } else {
                for (std::size_t at = 0;;) {
                    const auto* info =
                        reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(reinterpret_cast<const char*>(read.buffer.get()) + at);
                    const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
                    if (read.child != nullptr) {
                        if ((info->Action == FILE_ACTION_REMOVED || info->Action == FILE_ACTION_RENAMED_OLD_NAME) &&
                            same_name(name, read.child_name)) {
                            moved = true;
                        }
                    } else if (const Changes told = Changes::from_bits(changes_of(info->Action).bits() & read.asked.bits());
                               !told.empty()) {
                        auto text = utf8_of(name);
                        if (text) {
                            push(read.id, told, std::move(*text));
                        } else {
                            push(kNoWatch, Change::Lost, {});
                        }
                    }
                    if (info->NextEntryOffset == 0) break;
                    at += info->NextEntryOffset;
                }
            }
        }
        if (moved && !watched.ended && left_its_name(watched, read)) {
            if (delete_pending(watched)) {
                gone(watched);
                return;
            }
            // Moved, it is still watched where it went; its new parent is not.
            {
                std::lock_guard lock(mutex);
                push(watched.id, Change::Gone, {});
                watched.parent = nullptr;
            }
            end(read);
            return;
        }
        if (!start(read)) {
            if (read.child != nullptr) {
                {
                    std::lock_guard lock(mutex);
                    read.child->parent = nullptr;
                }
                end(read);
            } else {
                gone(read);
            }
        }
    }

    void run() {
        for (;;) {
            std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> objects{};
            std::array<Read*, MAXIMUM_WAIT_OBJECTS> of{};
            DWORD count = 0;
            objects[count++] = stop.get();
            objects[count++] = changed.get();
            {
                std::lock_guard lock(mutex);
                for (auto& read : reads) {
                    if (read->ended) continue;
                    of[count] = read.get();
                    objects[count++] = read->done.get();
                }
            }
            const DWORD woken = ::WaitForMultipleObjects(count, objects.data(), FALSE, kLookAgainMs);
            if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) return;
            if (woken == WAIT_TIMEOUT) {
                // A directory removed while held waits for its handles to close, and its read
                // need not end meanwhile: looked at now and then.
                for (DWORD k = 2; k < count; ++k) {
                    if (of[k]->child == nullptr && delete_pending(*of[k])) gone(*of[k]);
                }
                continue;
            }
            if (woken == WAIT_OBJECT_0 + 1) {
                (void)::ResetEvent(changed.get());
                continue;
            }
            if (woken >= WAIT_OBJECT_0 + 2 && woken < WAIT_OBJECT_0 + count) completed(*of[woken - WAIT_OBJECT_0]);
        }
    }

    // A new read of `dir`, started on the calling thread so that no change after the call is
    // missed; the thread takes it from there.
    // A parent's read is given the read of its watched directory and that one's name there.
    Result<Read*> add(Handle dir, Changes asked, WatchId id, Read* child = nullptr, std::wstring child_name = {}) {
        std::lock_guard lock(mutex);
        // A directory whose watch ended already has no name left to look after.
        if (child != nullptr && child->ended) return std::unexpected(error_of("cannot watch", ERROR_FILE_NOT_FOUND));
        std::size_t live = 0;
        for (const auto& read : reads) live += read->ended ? 0 : 1;
        if (live >= kMostReads) return std::unexpected(error_of("cannot watch", ERROR_TOO_MANY_OPEN_FILES));
        auto read = std::make_unique<Read>();
        read->id = id;
        read->asked = asked;
        read->dir = std::move(dir);
        read->child = child;
        read->child_name = std::move(child_name);
        read->done = Handle{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        if (!read->done.valid()) return std::unexpected(last_error("cannot watch"));
        if (!start(*read)) return std::unexpected(last_error("cannot watch"));
        if (child != nullptr) child->parent = read.get();
        // An ended read's place is taken again: watches come and go for as long as the watch lives.
        Read* made = read.get();
        bool placed = false;
        for (auto& slot : reads) {
            if (slot->ended) {
                slot = std::move(read);
                placed = true;
                break;
            }
        }
        if (!placed) reads.push_back(std::move(read));
        (void)::SetEvent(changed.get());
        return made;
    }

    // Watches the directory `dir` holds (reopened for overlapped reads), and its parent for its
    // name when Gone is asked for.
    Result<WatchId> watch(const Handle& dir, Changes asked) {
        Handle reopened = detail::handle_of(::ReOpenFile(dir.get(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                                         detail::kShareAll,
                                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED));
        if (!reopened.valid()) {
            // ReOpenFile may be missing its way; the directory's current name leads to it too.
            auto name = detail::name_of(dir);
            if (!name) return std::unexpected(name.error());
            reopened = detail::handle_of(::CreateFileW(name->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                                       detail::kShareAll, nullptr, OPEN_EXISTING,
                                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                                           FILE_FLAG_OVERLAPPED,
                                                       nullptr));
            if (!reopened.valid()) return std::unexpected(last_error("cannot watch"));
        }
        std::wstring parent_path;
        std::wstring name;
        if (asked.any_of(Change::Gone)) {
            auto full = detail::name_of(reopened);
            if (!full) return std::unexpected(full.error());
            const std::size_t slash = full->find_last_of(L'\\');
            if (slash != std::wstring::npos && slash + 1 < full->size()) {
                parent_path = full->substr(0, slash);
                name = full->substr(slash + 1);
                // A drive's root has a separator of its own: "\\?\C:\".
                if (!parent_path.empty() && parent_path.back() == L':') parent_path += L'\\';
            }
        }
        const WatchId id = next_id++;
        auto watched = add(std::move(reopened), asked, id);
        if (!watched) return std::unexpected(watched.error());
        if (!parent_path.empty()) {
            Handle parent = detail::handle_of(::CreateFileW(parent_path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                                            detail::kShareAll, nullptr, OPEN_EXISTING,
                                                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
            // Without its parent's read, the directory is watched all the same; only a move
            // of it goes untold.
            if (parent.valid()) (void)add(std::move(parent), {}, kNoWatch, *watched, name);
        }
        return id;
    }
};

Result<DirWatch> DirWatch::create() {
    DirWatch made;
    made.queue_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!made.queue_.valid()) return std::unexpected(last_error("cannot create a watch"));
    auto state = std::make_shared<State>();
    state->readable = made.queue_.get();
    state->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    state->changed.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->stop.valid() || !state->changed.valid()) return std::unexpected(last_error("cannot create a watch"));
    try {
        state->thread = std::thread([raw = state.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return std::unexpected(Error{Fail::Other, std::string("cannot create a watch: ") + error.what(), 0});
    }
    made.state_ = std::move(state);
    return made;
}

namespace {

// A directory to watch at `path`: a reparse point there is not followed but refused, as any
// other kind of file is (NotDirectory).
Result<Handle> open_watched(const std::wstring& path) {
    auto held = detail::open_entry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, false, "cannot watch");
    if (!held) return held;
    auto info = info_of(*held);
    if (!info) return std::unexpected(info.error());
    if (info->kind != Kind::Directory) return std::unexpected(error_of("cannot watch", ERROR_DIRECTORY));
    return held;
}

}  // namespace

Result<WatchId> DirWatch::watch(const Handle& dir, Changes changes) const {
    if (!state_) return std::unexpected(error_of("cannot watch", ERROR_INVALID_HANDLE));
    return state_->watch(dir, changes);
}

Result<WatchId> DirWatch::watch(const Handle& dir, std::string_view name, Changes changes) const {
    if (!state_) return std::unexpected(error_of("cannot watch", ERROR_INVALID_HANDLE));
    auto path = detail::path_in(dir, name);
    if (!path) return std::unexpected(path.error());
    auto held = open_watched(*path);
    if (!held) return std::unexpected(held.error());
    return state_->watch(*held, changes);
}

Result<WatchId> DirWatch::watch(const std::filesystem::path& path, Changes changes) const {
    if (!state_) return std::unexpected(error_of("cannot watch", ERROR_INVALID_HANDLE));
    auto wide = detail::wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    auto held = open_watched(*wide);
    if (!held) return std::unexpected(held.error());
    return state_->watch(*held, changes);
}

void DirWatch::read(const std::function<void(const WatchEvent&)>& on_event) const {
    if (!state_) return;  // moved from: nothing is watched
    std::vector<State::Queued> taken;
    {
        std::lock_guard lock(state_->mutex);
        while (!state_->queue.empty() && taken.size() < kMostPerRead) {
            taken.push_back(std::move(state_->queue.front()));
            state_->queue.pop_front();
        }
        if (state_->queue.empty()) {
            state_->lost_queued = false;
            (void)::ResetEvent(queue_.get());
        }
    }
    for (const State::Queued& event : taken) on_event(WatchEvent{event.watch, event.changes, event.name});
}

void DirWatch::drain() const {
    read([](const WatchEvent&) {});
}

}  // namespace platform
