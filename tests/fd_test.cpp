#include "common/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

struct PipeEnds {
    common::Fd read;
    common::Fd write;
};

PipeEnds make_pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {common::Fd(fds[0]), common::Fd(fds[1])};
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, MovingHandsOverTheDescriptorAndClosesTheOldOne) {
    auto [first, second] = make_pipe();
    const int first_fd = first.get();
    const int second_fd = second.get();

    common::Fd owner(std::move(first));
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
    write_end.reset(released);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(write_end.get(), released);
    write_end.reset(released);  // taking the descriptor it already holds must not close it
    EXPECT_TRUE(is_open(released));

    write_end.reset();
    EXPECT_FALSE(write_end.valid());
    EXPECT_FALSE(is_open(released));
}

}  // namespace
