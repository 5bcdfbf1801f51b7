#include "support/flush_counter.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<std::uint64_t> g_flushes{0};
}  // namespace

namespace testing_support {
std::uint64_t flushes_so_far() { return g_flushes.load(); }
}  // namespace testing_support

// The C library's own wrappers are bypassed: a system call is what reaches the disk.
extern "C" int fsync(int fd) {
    g_flushes.fetch_add(1);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    g_flushes.fetch_add(1);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
