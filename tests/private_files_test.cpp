/*
 * Exercises files and directories made and opened relative to a directory descriptor, against the
 * real file system of a temporary home. A durable file is built under a temporary name, locked
 * while its writer lives, and takes its final name at commit; the cases check what a directory
 * listing, a second open and a rival writer see at each stage. The others check modes under a
 * hostile umask and that links, pipes and other wrong kinds of entry are refused. Each case starts
 * from an empty inbox directory with its descriptor already open.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class PrivateFilesTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(dir_path());
        auto opened = platform::open_directory(dir_path());
        ASSERT_TRUE(opened) << opened.error();
        dir = std::move(*opened);
    }
    fs::path dir_path() const { return home() / "inbox"; }
    // Lists names beginning with a dot too, so a leftover temporary cannot go unnoticed.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_path())) names.insert(entry.path().filename().string());
        return names;
    }
    // True when another open of the file can take its lock, as a tidier would try.
    bool lockable(const std::string& name) const {
        // flock belongs to the open file description, so this fresh open conflicts with a lock
        // held elsewhere in the same process. A lock it does win goes when the handle closes on
        // return.
        platform::Handle file{::open((dir_path() / name).c_str(), O_RDONLY | O_CLOEXEC)};
        EXPECT_TRUE(file.valid()) << name;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
        EXPECT_EQ(errno, EWOULDBLOCK);
        return false;
    }

    platform::Handle dir;
};

TEST_F(PrivateFilesTest, TemporaryIsHeldWhileWrittenAndCountsOnlyOnceCommitted) {
    {
        auto file = platform::DurableFile::create(dir.get(), ".a.tmp");
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->append("dropped"));
        EXPECT_FALSE(lockable(".a.tmp")) << "a live writer's temporary is held";
    }
    // The block above ended the file's life without a commit, which must take its temporary away.
    EXPECT_TRUE(entries().empty()) << "dropped before the commit, it leaves nothing";

    // Under this umask a plain create with 0600 would end as 0400 (0600 & ~0277), so the 0600
    // found after the commit shows that the mode does not depend on the umask. The umask is
    // process-wide, hence put back right after the call.
    const mode_t old_umask = ::umask(0277);
    auto file = platform::DurableFile::create(dir.get(), ".a.tmp");
    ::umask(old_umask);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->append("one "));
    ASSERT_TRUE(file->append(""));
    ASSERT_TRUE(file->append("two\n"));
    ASSERT_TRUE(file->sync());
    EXPECT_TRUE(entries() == std::set<std::string>{".a.tmp"});
    dir.reset();  // the file keeps a directory descriptor of its own
    const auto committed = file->commit("a.msg");
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_TRUE(entries() == std::set<std::string>{"a.msg"});
    EXPECT_EQ(read_file(dir_path() / "a.msg"), "one two\n");
    struct stat status {};
    ASSERT_EQ(::lstat((dir_path() / "a.msg").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(PrivateFilesTest, LeftoverOfADeadWriterIsReplacedOneStillHeldIsNot) {
    // The name is taken but nobody holds a lock on the file, which is how a dead writer's
    // temporary differs from the held one below.
    write_file(dir_path() / ".left.tmp", "a writer that died");
    auto replacing = platform::DurableFile::create(dir.get(), ".left.tmp");
    ASSERT_TRUE(replacing) << replacing.error();
    ASSERT_TRUE(replacing->append("new\n"));
    ASSERT_TRUE(replacing->commit("left.msg"));
    EXPECT_EQ(read_file(dir_path() / "left.msg"), "new\n");

    auto holder = platform::DurableFile::create(dir.get(), ".held.tmp");
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_TRUE(holder->append("mine\n"));
    const auto intruder = platform::DurableFile::create(dir.get(), ".held.tmp");
    ASSERT_FALSE(intruder);
    EXPECT_EQ(intruder.error(), "cannot create .held.tmp: Device or resource busy");
    // The refused create must have left the holder's temporary alone: it still commits, with its
    // own text.
    ASSERT_TRUE(holder->commit("held.msg"));
    EXPECT_EQ(read_file(dir_path() / "held.msg"), "mine\n");
    EXPECT_TRUE(entries() == (std::set<std::string>{"held.msg", "left.msg"}));
}

TEST_F(PrivateFilesTest, PrivateFileIsCreatedOwnerOnlyAndNothingElseAtTheNameIsOpened) {
    write_file(home() / "target", "outside\n");
    ASSERT_EQ(::symlink((home() / "target").c_str(), (dir_path() / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_path() / "directory");
    // Opening a FIFO for writing normally blocks until a reader comes, and none does here, so the
    // refusal must also come without waiting.
    for (const char* name : {"link", "fifo", "directory"}) {
        const auto opened = platform::open_private_file(dir.get(), name, O_WRONLY | O_APPEND);
        EXPECT_FALSE(opened) << name;
        EXPECT_FALSE(platform::write_empty_private_file(dir.get(), name)) << name;
    }
    // Neither call may have reached through the link to append to its target or empty it.
    EXPECT_EQ(read_file(home() / "target"), "outside\n");

    const mode_t old_umask = ::umask(0277);
    // The flags carry no O_CREAT, yet the missing file is made.
    auto created = platform::open_private_file(dir.get(), "new", O_WRONLY | O_APPEND);
    ::umask(old_umask);
    ASSERT_TRUE(created) << created.error();
    struct stat status {};
    ASSERT_EQ(::fstat(created->get(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    write_file(dir_path() / "kept", "old\n");
    fs::permissions(dir_path() / "kept", fs::perms(0640));
    auto kept = platform::open_private_file(dir.get(), "kept", O_WRONLY | O_APPEND);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(::write(kept->get(), "new\n", 4), 4);
    EXPECT_EQ(read_file(dir_path() / "kept"), "old\nnew\n");
    EXPECT_EQ(fs::status(dir_path() / "kept").permissions(), fs::perms(0640)) << "an existing file keeps its mode";
}

TEST_F(PrivateFilesTest, MadeDirectoryIsOwnedOnlyWhenThisCallMadeIt) {
    // This umask masks every permission bit: a plain mkdir with 0700 would leave mode 0, which the
    // 0700 expected below rules out.
    const mode_t old_umask = ::umask(0777);
    auto made = platform::make_private_directory(dir.get(), "claim");
    ::umask(old_umask);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(fs::status(dir_path() / "claim").permissions(), fs::perms(0700));
    // EEXIST, even for a directory just like the one wanted, lets a caller tell its own claim from
    // another's.
    const auto again = platform::make_private_directory(dir.get(), "claim");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), EEXIST);
    auto opened = platform::open_private_directory(dir.get(), "claim");
    EXPECT_TRUE(opened) << opened.error();
    // The relative target resolves beside the link, to a directory that was just opened by name,
    // so only the link itself can be the reason for refusal.
    ASSERT_EQ(::symlink("claim", (dir_path() / "linked").c_str()), 0);
    EXPECT_FALSE(platform::open_private_directory(dir.get(), "linked"));
}

// Only a directory itself is opened: a link to one is refused like anything else at the name.
TEST_F(PrivateFilesTest, OpenDirectoryAtNeverFollowsALink) {
    fs::create_directory(dir_path() / "sub");
    fs::create_directory_symlink("sub", dir_path() / "linked");
    write_file(dir_path() / "file", "");
    const struct {
        const char* name;
        int error;  // 0: opened
    } cases[] = {{"sub", 0}, {"linked", ENOTDIR}, {"file", ENOTDIR}, {"missing", ENOENT}};
    for (const auto& c : cases) {
        const auto opened = platform::open_directory_at(dir.get(), c.name);
        EXPECT_EQ(opened ? 0 : opened.error(), c.error) << c.name;
    }
    // The same refusal must hold for a full path with no directory held, when its last component
    // is the link.
    const auto by_path = platform::open_directory_at(AT_FDCWD, (dir_path() / "linked").c_str());
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error(), ENOTDIR);
}

}  // namespace
