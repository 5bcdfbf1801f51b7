/*
 * Checks who owns a descriptor as platform::Handle is moved, released and reset, and how
 * platform::lock_until waits for a flock. The ownership tests save raw descriptor numbers, then
 * ask the kernel through fcntl whether a number is still open, because a handle's own value cannot
 * show that a close took place. Such a probe holds only while nothing else opens a descriptor in
 * between, since the kernel reuses freed numbers.
 */
#include "platform/handle.hpp"
#include "platform/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace {

struct PipeEnds {
    platform::Handle read;
    platform::Handle write;
};

PipeEnds make_pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {platform::Handle(fds[0]), platform::Handle(fds[1])};
}

// F_GETFD only reads the descriptor flags, so probing changes nothing; it fails on a number that
// is not open.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, MovingHandsOverTheDescriptorAndClosesTheOldOne) {
    auto [first, second] = make_pipe();
    const int first_fd = first.get();
    const int second_fd = second.get();

    platform::Handle owner(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(owner.get(), first_fd);

    owner = std::move(second);
    EXPECT_EQ(owner.get(), second_fd);
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(::fcntl(first_fd, F_GETFD), -1) << "the replaced descriptor must be closed";
    EXPECT_NE(::fcntl(second_fd, F_GETFD), -1);
}

TEST(Fd, ReleaseKeepsTheDescriptorOpenAndResetClosesIt) {
    auto [read_end, write_end] = make_pipe();
    const int released = read_end.release();
    EXPECT_FALSE(read_end.valid());
    EXPECT_TRUE(is_open(released)) << "release hands the descriptor over, open";

    const int replaced = write_end.get();
    // Between release and this call nothing owns `released`. The reset closes the write end and
    // makes write_end the owner of the read end.
    write_end.reset(released);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(write_end.get(), released);
    write_end.reset(released);  // taking the descriptor it already holds must not close it
    EXPECT_TRUE(is_open(released));

    write_end.reset();
    EXPECT_FALSE(write_end.valid());
    EXPECT_FALSE(is_open(released));
}

// flock has no timed form: a lock another open file holds is tried again until the deadline,
// and taken as soon as it is let go.
TEST(Fd, LockUntilTakesALockOnceFreeAndGivesUpAtTheDeadline) {
    platform::Handle holder{::memfd_create("lock", MFD_CLOEXEC)};
    ASSERT_TRUE(holder.valid());
    // A second open of the same file: flock locks belong to the open, not to the process.
    const platform::Handle waiter{::open(("/proc/self/fd/" + std::to_string(holder.get())).c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(waiter.valid());
    using std::chrono::milliseconds;
    const auto soon = [] { return std::chrono::steady_clock::now() + milliseconds(30); };

    using platform::LockKind;
    EXPECT_EQ(platform::lock_until(holder, LockKind::Exclusive, soon(), milliseconds(1)), true);
    EXPECT_EQ(platform::lock_until(waiter, LockKind::Exclusive, soon(), milliseconds(1)), false);
    // The holder's exclusive lock shuts out shared requests too, so this also runs to its
    // deadline.
    EXPECT_EQ(platform::lock_until(waiter, LockKind::Shared, soon(), milliseconds(1)), false);

    std::thread let_go([&holder] {
        std::this_thread::sleep_for(milliseconds(20));
        // Closing the holder's descriptor drops its flock after about 20 ms, far inside the
        // waiter's 10 s deadline.
        holder.reset();
    });
    const auto taken = platform::lock_until(waiter, LockKind::Exclusive, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                          milliseconds(1));
    let_go.join();
    EXPECT_EQ(taken, true);

    const auto broken = platform::lock_until(platform::Handle{}, LockKind::Exclusive, soon(), milliseconds(1));
    // A passed deadline is a result holding false; an empty handle gives no result but an error.
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, EBADF);
}

}  // namespace
