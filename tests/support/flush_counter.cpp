#include "support/flush_counter.hpp"

#include <errno.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace {

std::atomic<std::uint64_t> g_flushes{0};

// Set only while a FailingFlushes or a FlushedPaths is alive, so that every other flush goes
// straight on to the kernel.
std::atomic<bool> g_watching{false};
std::mutex g_mutex;
testing_support::FailingFlushes::Match g_fails;  // under g_mutex, as are the three below
int g_fails_left = 0;                            // -1: no bound
int g_failed = 0;
std::optional<std::vector<std::filesystem::path>> g_flushed;

void update_watching() { g_watching = static_cast<bool>(g_fails) || g_flushed.has_value(); }

std::filesystem::path path_of(int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    return size < 0 ? std::filesystem::path() : std::filesystem::path(std::string(target, static_cast<std::size_t>(size)));
}

// True when the flush of `fd` is to fail.
bool watched_flush(int fd) {
    if (!g_watching) return false;
    const std::lock_guard lock(g_mutex);
    const std::filesystem::path path = path_of(fd);
    if (g_flushed.has_value()) g_flushed->push_back(path);
    if (!g_fails || g_fails_left == 0 || !g_fails(path)) return false;
    if (g_fails_left > 0) --g_fails_left;
    ++g_failed;
    return true;
}

int flush(long call, int fd) {
    g_flushes.fetch_add(1);
    if (watched_flush(fd)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(call, fd));
}

}  // namespace

namespace testing_support {

std::uint64_t flushes_so_far() { return g_flushes.load(); }

FailingFlushes::FailingFlushes(Match fails, int times) {
    const std::lock_guard lock(g_mutex);
    g_fails = std::move(fails);
    g_fails_left = times;
    g_failed = 0;
    update_watching();
}

FailingFlushes::~FailingFlushes() {
    const std::lock_guard lock(g_mutex);
    g_fails = nullptr;
    update_watching();
}

int FailingFlushes::failed() const {
    const std::lock_guard lock(g_mutex);
    return g_failed;
}

FlushedPaths::FlushedPaths() {
    const std::lock_guard lock(g_mutex);
    g_flushed.emplace();
    update_watching();
}

FlushedPaths::~FlushedPaths() {
    const std::lock_guard lock(g_mutex);
    g_flushed.reset();
    update_watching();
}

std::vector<std::filesystem::path> FlushedPaths::paths() const {
    const std::lock_guard lock(g_mutex);
    return *g_flushed;
}

}  // namespace testing_support

// The C library's own wrappers are bypassed: a system call is what reaches the disk.
extern "C" int fsync(int fd) { return flush(SYS_fsync, fd); }

extern "C" int fdatasync(int fd) { return flush(SYS_fdatasync, fd); }
