// The floor's file, lock, error, random and text vocabulary on Windows, and its wait on a
// socket, run under Wine.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "platform/random.hpp"
#include "platform/utf16.hpp"
#include "platform/wait.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Access;
using platform::Fail;
using platform::Handle;

// A directory of the test's own, held open as the floor's calls take it.
class Win32Floor : public ::testing::Test {
  protected:
    // Creates the directory under a random name, so that runs side by side do not meet, and opens
    // the handle that the calls ending in _at resolve their names against.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("mirl-floor-" + *platform::random_hex(8));
        fs::create_directories(root_);
        // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Sharing all three
        // ways keeps this long-held handle from blocking other opens or the removal at the end.
        dir_ = Handle{::CreateFileW(root_.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
        ASSERT_NE(dir_.get(), INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // Closed first, because Windows keeps a directory in place until the last handle to it is
        // closed.
        dir_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // u8path reads the name as UTF-8, so names beyond ASCII reach the disk intact. The stream is a
    // temporary and closes at the end of the statement, so the content is written and the file
    // free before the next call.
    void put(const std::string& name, const std::string& content) {
        std::ofstream(root_ / fs::u8path(name), std::ios::binary) << content;
    }
    // Reads at most 65536 bytes through the floor's own open. A failed open comes back as its
    // error text in angle brackets, so that a comparison shows the reason.
    std::string content_of(const std::string& name) {
        auto held = platform::open_regular(dir_, name);
        if (!held) return "<" + held.error().text + ">";
        return *platform::read_at(*held, 0, 1 << 16);
    }

    fs::path root_;
    Handle dir_;
};

TEST(Win32Text, Utf16RoundTripsWellFormedAndRefusesTheRest) {
    // No wide value means the bytes must be refused. The pair D83D DC26 stands for 0x10000 + (0x3D
    // << 10) + 0x26 = 0x1F426, which is F0 9F 90 A6 in UTF-8. C0 AF would be a two-byte form of
    // "/" (0x2F), and ED A0 80 would decode to D800, half of a pair.
    const struct {
        std::string utf8;
        std::optional<std::wstring> utf16;
    } cases[] = {
        {"plain", L"plain"},
        {"zo\xC3\xAB and \xE2\x82\xAC", L"zo\u00EB and \u20AC"},
        {"\xF0\x9F\x90\xA6", L"\xD83D\xDC26"},  // a surrogate pair
        {"", L""},
        {"\xC3", std::nullopt},              // cut short
        {"\xC0\xAF", std::nullopt},          // overlong
        {"\xED\xA0\x80", std::nullopt},      // a surrogate written as UTF-8
    };
    for (const auto& c : cases) {
        const auto wide = platform::utf16_of(c.utf8);
        ASSERT_EQ(wide.has_value(), c.utf16.has_value()) << c.utf8;
        if (!wide) continue;
        EXPECT_EQ(*wide, *c.utf16);
        // Going back must give the very bytes it started from, so a conversion that loses or
        // replaces something shows up here.
        EXPECT_EQ(platform::utf8_of(*wide).value_or("<refused>"), c.utf8);
    }
    // The low half of a pair alone, then a high half followed by an ordinary letter: neither has a
    // UTF-8 form.
    EXPECT_FALSE(platform::utf8_of(std::wstring(1, wchar_t(0xDC26))).has_value());
    EXPECT_FALSE(platform::utf8_of(std::wstring(1, wchar_t(0xD83D)) + L"x").has_value());
}

TEST(Win32Errors, SystemCodesBecomeKindsAndNameTheirStep) {
    // Windows has separate codes for a missing file and a missing directory on the way, and two
    // for a name already taken; callers see one kind for each pair. A code with no kind of its own
    // falls to Other.
    const struct {
        DWORD code;
        Fail kind;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, Fail::NotFound}, {ERROR_PATH_NOT_FOUND, Fail::NotFound},
        {ERROR_ALREADY_EXISTS, Fail::Exists},   {ERROR_FILE_EXISTS, Fail::Exists},
        {ERROR_SHARING_VIOLATION, Fail::Busy},  {ERROR_DIR_NOT_EMPTY, Fail::NotEmpty},
        {ERROR_DISK_FULL, Fail::Full},          {ERROR_INVALID_PARAMETER, Fail::Other},
    };
    for (const auto& c : cases) {
        const auto error = platform::error_of("cannot open x", static_cast<int>(c.code));
        EXPECT_EQ(error.kind, c.kind) << c.code;
        // The system's number is kept beside the kind, so nothing is lost when several codes share
        // one.
        EXPECT_EQ(error.code, static_cast<int>(c.code));
        EXPECT_TRUE(error.text.starts_with("cannot open x: ")) << error.text;
        // Something must follow the step's name, yet without the line break that Windows puts at
        // the end of its message texts.
        EXPECT_GT(error.text.size(), std::string("cannot open x: ").size());
        EXPECT_FALSE(error.text.ends_with("\n")) << error.text;
    }
}

TEST(Win32Random, BytesDifferAndHexIsTwoDigitsAByte) {
    const auto a = platform::random_hex(16), b = platform::random_hex(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two runs of 128 random bits do not meet by chance in practice, so equal values mean that the
    // source repeats itself.
    EXPECT_NE(*a, *b);
}

TEST_F(Win32Floor, OpenRegularRefusesWhatIsNotARegularFile) {
    put("file", "x");
    put("zo\xC3\xAB file", "y");
    fs::create_directory(root_ / "dir");
    // An empty refused means the open must succeed. A directory is refused for reading and for
    // writing alike, and a missing directory on the way counts as NotFound just like a missing
    // file.
    const struct {
        std::string name;
        Access access;
        std::optional<Fail> refused;
    } cases[] = {
        {"file", Access::Read, std::nullopt},
        {"zo\xC3\xAB file", Access::ReadWrite, std::nullopt},
        {"dir", Access::Read, Fail::NotRegular},
        {"dir", Access::Write, Fail::NotRegular},
        {"missing", Access::Read, Fail::NotFound},
        {"missing-dir\\file", Access::Append, Fail::NotFound},
    };
    for (const auto& c : cases) {
        const auto held = platform::open_regular(dir_, c.name, c.access);
        ASSERT_EQ(held.has_value(), !c.refused.has_value()) << c.name;
        if (held) continue;
        EXPECT_EQ(held.error().kind, *c.refused) << c.name << ": " << held.error().text;
        // The message must name the entry, so that a failure can be traced to its file.
        EXPECT_TRUE(held.error().text.find(c.name) != std::string::npos) << held.error().text;
    }
    // The form that takes a whole path, without a directory handle, must cope with a name beyond
    // ASCII too.
    EXPECT_TRUE(platform::open_regular(root_ / fs::u8path("zo\xC3\xAB file")).has_value());
}

TEST_F(Win32Floor, ALinkAtTheNameIsRefusedNotFollowed) {
    put("target", "secret");
    const auto link = root_ / "link";
    // symlink_status looks at the link itself, not at its target, so it tells whether a link was
    // really made. Windows also refuses the creation to a user without the right to make links,
    // which ends in the same skip.
    if (!::CreateSymbolicLinkW(link.c_str(), (root_ / "target").c_str(), 0) || !fs::exists(fs::symlink_status(link))) {
        // Wine: creating a symbolic link reports success without making one, so there is no
        // link to refuse; Windows makes it and the open below must refuse it.
        GTEST_SKIP() << "no symbolic link could be made here (Wine makes none)";
    }
    const auto held = platform::open_regular(dir_, "link");
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().kind, Fail::IsLink);
    // Asking about the name must describe the link itself; following it would report the regular
    // file behind it.
    EXPECT_EQ(platform::info_at(dir_, "link")->kind, platform::Kind::Link);
}

TEST_F(Win32Floor, ReadsAtAnOffsetLeaveThePositionAndTruncateCuts) {
    put("file", "");
    auto held = platform::open_regular(dir_, "file", Access::ReadWrite);
    ASSERT_TRUE(held) << held.error().text;
    ASSERT_TRUE(platform::write_all(*held, "hello"));
    // Of the five bytes, offset 1 gives three; offset 3 has only two left, so a read may come back
    // short; offset 50 lies past the end and gives an empty string, not an error.
    EXPECT_EQ(*platform::read_at(*held, 1, 3), "ell");
    EXPECT_EQ(*platform::read_at(*held, 3, 100), "lo");
    EXPECT_EQ(*platform::read_at(*held, 50, 10), "");
    // This must land at byte 5, where the first write ended. Had one of the reads moved the
    // position, the text would overwrite "hello" or leave a gap.
    ASSERT_TRUE(platform::write_all(*held, " world"));
    ASSERT_TRUE(platform::sync(*held));
    EXPECT_EQ(content_of("file"), "hello world");
    // Cuts the eleven bytes to four while the handle stays open.
    ASSERT_TRUE(platform::truncate(*held, 4));
    EXPECT_EQ(platform::info_of(*held)->size, 4u);
    EXPECT_EQ(content_of("file"), "hell");
}

TEST_F(Win32Floor, AppendWritesLandAtTheEnd) {
    put("log", "one\n");
    auto writer = platform::open_regular(dir_, "log", Access::Append);
    ASSERT_TRUE(writer) << writer.error().text;
    // Rewrites the file behind the open writer, from four bytes to five. A writer that kept the
    // old end, offset 4, would overwrite the line break and leave "ONE!two"; only one that finds
    // the end at each write gives the expected text.
    put("log", "ONE!\n");
    ASSERT_TRUE(platform::write_all(*writer, "two\n"));
    EXPECT_EQ(content_of("log"), "ONE!\ntwo\n");
}

TEST_F(Win32Floor, InfoTellsKindsAndIdentities) {
    put("a", "12345");
    fs::create_directory(root_ / "d");
    const auto a = platform::info_at(dir_, "a");
    const auto d = platform::info_at(dir_, "d");
    ASSERT_TRUE(a && d);
    EXPECT_EQ(a->kind, platform::Kind::Regular);
    EXPECT_EQ(a->size, 5u);
    EXPECT_EQ(a->links, 1u);
    EXPECT_EQ(d->kind, platform::Kind::Directory);
    EXPECT_FALSE(a->same_file(*d));
    const auto age = std::chrono::system_clock::now() - a->modified;
    // An hour is wide enough for coarse file times, yet catches a wrong conversion: Windows counts
    // file times from 1601, the system clock from 1970.
    EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
    EXPECT_EQ(platform::info_at(dir_, "missing").error().kind, Fail::NotFound);
    EXPECT_TRUE(platform::info_at(root_ / "a").has_value());
}

TEST_F(Win32Floor, RenamesReplaceOnlyWhenAskedAndStillAtFollowsTheFile) {
    put("a", "A");
    put("b", "B");
    put("c", "C");
    // The rows run in order on the same files. The refused first row must leave both a and b as
    // they were, since the third moves a over b; in the end b holds "A" and new holds "C".
    const struct {
        std::string from, to;
        platform::Replace replace;
        std::optional<Fail> refused;
    } cases[] = {
        {"a", "b", platform::Replace::No, Fail::Exists},
        {"missing", "x", platform::Replace::Yes, Fail::NotFound},
        {"a", "b", platform::Replace::Yes, std::nullopt},
        {"c", "new", platform::Replace::No, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto done = platform::rename_at(dir_, c.from, dir_, c.to, c.replace);
        ASSERT_EQ(done.has_value(), !c.refused.has_value()) << c.from << " -> " << c.to;
        if (!done) {
            EXPECT_EQ(done.error().kind, *c.refused) << done.error().text;
        }
    }
    EXPECT_EQ(content_of("b"), "A");
    EXPECT_EQ(content_of("new"), "C");
    EXPECT_FALSE(fs::exists(root_ / "a"));

    auto held = platform::open_regular(dir_, "new");
    ASSERT_TRUE(held);
    // The handle was opened after the rename, so it matches new, by directory and name or by whole
    // path, but not b, which is another file.
    EXPECT_TRUE(platform::still_at(*held, dir_, "new"));
    EXPECT_FALSE(platform::still_at(*held, dir_, "b"));
    EXPECT_TRUE(platform::still_at(*held, root_ / "new"));
    held->reset();
    // Wine refuses a rename over a file that is open, even one shared for deletion; the name
    // is checked here once the file is closed.
    held = platform::open_regular(dir_, "b");
    ASSERT_TRUE(held);
    // The identity of the file now called b is noted before it is replaced, to compare with what
    // the name leads to afterwards.
    const auto b = platform::info_of(*held);
    held->reset();
    // No Replace is given though b exists, so this passes only if replacing is the default.
    ASSERT_TRUE(platform::rename_at(dir_, "new", dir_, "b"));
    EXPECT_NE(platform::info_at(dir_, "b")->inode, b->inode);
}

TEST_F(Win32Floor, RemovalsTakeOnlyTheirKind) {
    put("file", "x");
    fs::create_directories(root_ / "full" / "inner");
    fs::create_directory(root_ / "empty");
    // The refusals come first and must leave their entries alone: file and empty are each tried as
    // the wrong kind, then removed as the right one in the last two rows.
    const struct {
        std::string name;
        bool directory;
        std::optional<Fail> refused;
    } cases[] = {
        {"empty", false, Fail::NotRegular},
        {"file", true, Fail::NotDirectory},
        {"full", true, Fail::NotEmpty},
        {"missing", false, Fail::NotFound},
        {"missing", true, Fail::NotFound},
        {"file", false, std::nullopt},
        {"empty", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto done = c.directory ? platform::remove_dir_at(dir_, c.name) : platform::remove_file_at(dir_, c.name);
        ASSERT_EQ(done.has_value(), !c.refused.has_value()) << c.name << (c.directory ? " (dir)" : "");
        if (!done) {
            EXPECT_EQ(done.error().kind, *c.refused) << done.error().text;
        }
    }
    EXPECT_FALSE(fs::exists(root_ / "file"));
    EXPECT_FALSE(fs::exists(root_ / "empty"));
    // Removing a directory does not reach into it, so the refused full keeps its inner directory.
    EXPECT_TRUE(fs::exists(root_ / "full" / "inner"));
}

TEST_F(Win32Floor, LocksConflictBetweenHandlesButLeaveTheContentReadable) {
    put("lock", "content");
    auto one = platform::open_regular(dir_, "lock", Access::ReadWrite);
    auto two = platform::open_regular(dir_, "lock", Access::ReadWrite);
    ASSERT_TRUE(one && two);
    using platform::LockKind;
    // One handle's exclusive lock shuts out both kinds from the other. Once the first steps down
    // to shared, the second can join it, and then the first cannot go back to exclusive while the
    // second still shares.
    const struct {
        const Handle* who;
        LockKind kind;
        bool taken;
    } steps[] = {
        {&*one, LockKind::Exclusive, true},  {&*two, LockKind::Exclusive, false},
        {&*two, LockKind::Shared, false},    {&*one, LockKind::Shared, true},
        {&*two, LockKind::Shared, true},     {&*one, LockKind::Exclusive, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // A lock held elsewhere is an answer of false, not an error; value() throws if the call
        // itself failed, so the two cannot be confused.
        EXPECT_EQ(platform::try_lock(*steps[i].who, steps[i].kind).value(), steps[i].taken) << "step " << i;
    }
    EXPECT_EQ(*platform::read_at(*one, 0, 7), "content");
    // The second handle still shares the lock and the deadline is already reached, so the wait
    // must give up with false.
    EXPECT_FALSE(*platform::lock_until(*one, LockKind::Exclusive, std::chrono::steady_clock::now(),
                                       std::chrono::milliseconds(1)));
    platform::unlock(*two);
    EXPECT_TRUE(*platform::try_lock(*one, LockKind::Exclusive));
    // Windows enforces byte-range locks against reads through other handles. The first handle is
    // exclusive at this point, so the read works only if the locked range lies outside these
    // bytes.
    EXPECT_EQ(*platform::read_at(*two, 0, 7), "content");
    one->reset();  // a lock goes with its handle
    // This call waits for the lock, so it returns only if closing the other handle released it.
    EXPECT_TRUE(platform::lock_waiting(*two, LockKind::Exclusive).has_value());
}

// A socket is waited on through an event tied to it for the wait alone: ready when a connection
// waits, when bytes wait (some there before the wait began), when the peer hung up; and untied
// after, which is what lets it be made blocking again.
TEST(Win32Wait, ASocketIsReadyWhenItHasSomethingAndIsUntiedAfter) {
    // Winsock refuses socket calls until WSAStartup has run in the process.
    WSADATA started{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &started), 0);
    // Where nothing should be ready the wait runs its full 20 ms, so that bound is short. Where
    // something should be, the wait ends as soon as it is, and the ten seconds are spent only on a
    // failure. Both count from the moment they are called.
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
    const auto bound = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    // Windows refuses to make a socket blocking while an event is still tied to it, so success
    // proves the tie is gone. It also leaves the socket blocking for the accept and recv calls
    // that follow.
    const auto untied = [](SOCKET s) {
        u_long blocking = 0;
        return ::ioctlsocket(s, FIONBIO, &blocking) == 0;
    };

    const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listening, INVALID_SOCKET);
    const Handle listener = Handle::of_socket(reinterpret_cast<void*>(listening));
    // The port stays 0, so the system picks a free one; getsockname then writes it into address,
    // which the client connects to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto ready = platform::wait_ready({&listener}, soon());
    ASSERT_TRUE(ready) << ready.error().text;
    EXPECT_FALSE((*ready)[0]) << "no connection waits yet";

    const SOCKET client_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const Handle client = Handle::of_socket(reinterpret_cast<void*>(client_socket));
    // The connection completes in the listener's queue before accept is called, so one thread can
    // play both sides.
    ASSERT_EQ(::connect(client_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ready = platform::wait_ready({&listener}, bound());
    ASSERT_TRUE(ready) << ready.error().text;
    EXPECT_TRUE((*ready)[0]) << "a connection waits";
    EXPECT_TRUE(untied(listening));

    // An accepted socket takes over the listener's event tie and blocking mode, one more reason
    // for the listener to be untied by now.
    const SOCKET accepted = ::accept(listening, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    const Handle server = Handle::of_socket(reinterpret_cast<void*>(accepted));
    ready = platform::wait_ready({&server}, soon());
    ASSERT_TRUE(ready);
    EXPECT_FALSE((*ready)[0]) << "nothing sent yet";

    ASSERT_EQ(::send(client_socket, "x", 1, 0), 1);
    ready = platform::wait_ready({&server}, bound());
    ASSERT_TRUE(ready);
    EXPECT_TRUE((*ready)[0]) << "bytes wait";
    EXPECT_TRUE(untied(accepted));
    char byte = 0;
    // Takes the byte out, so that the next wait cannot be satisfied by it.
    ASSERT_EQ(::recv(accepted, &byte, 1, 0), 1);

    // Sent and arrived before the wait ties its event: still told.
    ASSERT_EQ(::send(client_socket, "y", 1, 0), 1);
    // Looks for up to a second (200 times 5 ms) until the byte has arrived, without taking it, so
    // that it is surely there before the wait begins.
    for (int looked = 0; looked < 200; ++looked) {
        u_long waiting = 0;
        if (::ioctlsocket(accepted, FIONREAD, &waiting) == 0 && waiting > 0) break;
        ::Sleep(5);
    }
    // The short bound is enough, as the byte is already there; a wait that noticed only new
    // arrivals would time out here.
    ready = platform::wait_ready({&server}, soon());
    ASSERT_TRUE(ready);
    EXPECT_TRUE((*ready)[0]) << "bytes that came before the wait";
    ASSERT_EQ(::recv(accepted, &byte, 1, 0), 1);

    ::shutdown(client_socket, SD_BOTH);
    // Both bytes have been read, so only the hang-up can make the socket ready now.
    ready = platform::wait_ready({&server}, bound());
    ASSERT_TRUE(ready);
    EXPECT_TRUE((*ready)[0]) << "the peer hung up";
    // Zero bytes is how recv reports that the peer closed in good order; a broken connection would
    // give an error instead.
    EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);
}

}  // namespace
