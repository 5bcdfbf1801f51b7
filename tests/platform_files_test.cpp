// The floor's files and links, through its interface alone: what stands at a name decides
// what each call does with it, and no call reaches through a link.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/handle.hpp"
#include "platform/private_files.hpp"
#include "support/temp_home.hpp"
#ifdef _WIN32
#include "support/win32/floor_support.hpp"
#endif

namespace fs = std::filesystem;
using platform::Fail;
using platform::Kind;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class PlatformFilesTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(root());
        write_file(root() / "target", "target's bytes");
        fs::create_directories(root() / "target-dir");
        auto opened = platform::open_directory(root());
        ASSERT_TRUE(opened) << opened.error();
        dir = std::move(*opened);
    }
    // The held directory is let go first: Windows removes no directory still open.
    void TearDown() override {
        dir.reset();
        TempHome::TearDown();
    }
    fs::path root() const { return home() / "floor"; }

    platform::Handle dir;
};

// What a call gave: done, or the kind it failed with.
std::optional<Fail> outcome_of(const auto& result) {
    if (result) return std::nullopt;
    return result.error().kind;
}

TEST_F(PlatformFilesTest, EachKindOfEntryIsOpenedLookedAtAndRemovedAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<Fail> open;           // open_regular in the directory, no link followed
        std::optional<Fail> open_followed;  // open_regular at the path, a link followed
        std::optional<Kind> kind;           // info_at, no link followed; nullopt: NotFound
        std::optional<Fail> remove_file;
        std::optional<Fail> remove_dir;
    };
    const auto file = [](const fs::path& p) { write_file(p, "entry"); };
    const auto link_to = [this](const char* what) {
        return [this, what](const fs::path& p) {
            std::error_code ec;
            fs::create_symlink(root() / what, p, ec);
        };
    };
    const Case cases[] = {
        {"regular file", file, std::nullopt, std::nullopt, Kind::Regular, std::nullopt, Fail::NotDirectory},
        {"missing", [](const fs::path&) {}, Fail::NotFound, Fail::NotFound, std::nullopt, Fail::NotFound,
         Fail::NotFound},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, Fail::NotRegular, Fail::NotRegular,
         Kind::Directory, Fail::Other, std::nullopt},
        {"link to a file", link_to("target"), Fail::IsLink, std::nullopt, Kind::Link, std::nullopt,
         Fail::NotDirectory},
        {"link to a directory", link_to("target-dir"), Fail::IsLink, Fail::NotRegular, Kind::Link, std::nullopt,
         Fail::NotDirectory},
        {"dangling link", link_to("nothing"), Fail::IsLink, Fail::NotFound, Kind::Link, std::nullopt,
         Fail::NotDirectory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = root() / "entry";
        c.make(at);
#ifdef _WIN32
        // Wine reports a symbolic link made without making one, and Windows makes none for a
        // user without the privilege: a row about a link runs only where one was made.
        if (c.kind == Kind::Link && !fs::is_symlink(at)) {
            std::error_code ec;
            fs::remove_all(at, ec);
            continue;
        }
#endif
        const std::optional<Fail> open = outcome_of(platform::open_regular(dir, "entry"));
        EXPECT_EQ(open, c.open);
        EXPECT_EQ(outcome_of(platform::open_regular(at, platform::Access::Read, platform::Links::Followed)),
                  c.open_followed);
        const auto info = platform::info_at(dir, "entry");
        EXPECT_EQ(info ? std::optional<Kind>(info->kind) : std::nullopt, c.kind);
        if (!info) {
            EXPECT_EQ(info.error().kind, Fail::NotFound);
        }
        const auto by_path = platform::info_at(at);
        EXPECT_EQ(by_path.has_value(), info.has_value());
        if (by_path && info) {
            EXPECT_TRUE(by_path->same_file(*info));
        }

        // Both removals are asked of each kind in turn, and neither reaches what a link names.
        // A directory refuses removal as a file in the system's own words (Other).
        const auto removed_dir = platform::remove_dir_at(dir, "entry");
        EXPECT_EQ(outcome_of(removed_dir), c.remove_dir);
        if (removed_dir) c.make(at);
        const auto removed_file = platform::remove_file_at(dir, "entry");
        if (c.remove_file == Fail::Other) {
            EXPECT_FALSE(removed_file);
        } else {
            EXPECT_EQ(outcome_of(removed_file), c.remove_file);
        }
        EXPECT_EQ(read_file(root() / "target"), "target's bytes");
        EXPECT_TRUE(fs::is_directory(root() / "target-dir"));
        std::error_code ec;
        fs::remove_all(at, ec);
    }
}

TEST_F(PlatformFilesTest, AHeldFileIsStillAtItsNameOnlyUntilTheNameShowsAnotherEntry) {
    struct Case {
        const char* name;
        std::function<bool()> change;  // false: it could not be made here
        bool still_at;
    };
    const Case cases[] = {
        {"left alone", [] { return true; }, true},
        {"written to", [this] { return write_file(root() / "held", "more"), true; }, true},
        {"renamed away", [this] { return fs::rename(root() / "held", root() / "away"), true; }, false},
        {"removed",
         [this] {
             const bool removed = fs::remove(root() / "held");
#ifdef _WIN32
             // Wine leaves a removed file that is still open at its name, to be opened as ever,
             // until it is closed; Windows lets no open reach it meanwhile.
             if (testing_support::under_wine()) return false;
#endif
             return removed;
         },
         false},
        {"replaced by another file",
         [this] {
             write_file(root() / "other", "other");
             std::error_code ec;
             fs::rename(root() / "other", root() / "held", ec);
#ifdef _WIN32
             // Windows renames over a file held open for deletion too; Wine refuses.
             if (ec && testing_support::under_wine()) return false;
#endif
             EXPECT_FALSE(ec) << ec.message();
             return true;
         },
         false},
        {"replaced by a link to it",
         [this] {
             fs::rename(root() / "held", root() / "away");
             std::error_code ec;
             fs::create_symlink(root() / "away", root() / "held", ec);
             // Where no link can be made (Wine makes none), the row would only repeat "renamed away".
             return fs::is_symlink(root() / "held");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root() / "held", "held");
        auto held = platform::open_regular(dir, "held");
        ASSERT_TRUE(held) << held.error().text;
        if (c.change()) {
            EXPECT_EQ(platform::still_at(*held, dir, "held"), c.still_at);
            EXPECT_EQ(platform::still_at(*held, root() / "held"), c.still_at);
        }
        held->reset();
        std::error_code ec;
        fs::remove(root() / "held", ec);
        fs::remove(root() / "away", ec);
        fs::remove(root() / "other", ec);
    }
}

TEST_F(PlatformFilesTest, ARenameReplacesOnlyWhenAllowed) {
    struct Case {
        const char* name;
        bool target_exists;
        platform::Replace replace;
        std::optional<Fail> outcome;
        std::string at_target;
    };
    const Case cases[] = {
        {"onto a free name", false, platform::Replace::No, std::nullopt, "new"},
        {"over an entry, allowed", true, platform::Replace::Yes, std::nullopt, "new"},
        {"over an entry, refused", true, platform::Replace::No, Fail::Exists, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root() / "from", "new");
        if (c.target_exists) write_file(root() / "to", "old");
        EXPECT_EQ(outcome_of(platform::rename_at(dir, "from", dir, "to", c.replace)), c.outcome);
        EXPECT_EQ(read_file(root() / "to"), c.at_target);
        EXPECT_EQ(fs::exists(root() / "from"), c.outcome.has_value()) << "a refused rename leaves its source";
        fs::remove(root() / "from");
        fs::remove(root() / "to");
    }
}

TEST_F(PlatformFilesTest, ReadsAndWritesThroughAHandleKeepTheirPlaces) {
    auto file = platform::open_private_file(dir, "data", platform::Access::ReadWrite);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(platform::write_all(*file, "0123456789"));
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::string bytes;
    };
    for (const Case& c : {Case{0, 4, "0123"}, Case{6, 10, "6789"}, Case{10, 3, ""}, Case{42, 1, ""}}) {
        SCOPED_TRACE(c.offset);
        const auto read = platform::read_at(*file, c.offset, c.size);
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(*read, c.bytes);
    }
    ASSERT_TRUE(platform::truncate(*file, 3));
    const auto info = platform::info_of(*file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, Kind::Regular);
    EXPECT_EQ(info->size, 3u);
#ifdef _WIN32
    EXPECT_EQ(info->mode, 0u) << "Windows has no mode: its access list says who may use a file";
    EXPECT_EQ(testing_support::owner_only_fault(root() / "data"), "") << "a file we create is owner-only";
#else
    EXPECT_EQ(info->mode, 0600u) << "a file we create is owner-only";
#endif
    auto again = platform::open_regular(dir, "data");
    ASSERT_TRUE(again);
    const auto rest = platform::read_to_end(*again);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "012");
    EXPECT_EQ(platform::list_names_at(dir, [](std::string_view name) { return name != "target"; }).value(),
              (std::vector<std::string>{"data", "target-dir"}));
}

// Whatever makes a file or a directory makes it owner-only: 0700 and 0600 on Linux whatever the
// umask, on Windows a protected access list granting the current user alone.
TEST_F(PlatformFilesTest, WhatWeCreateIsOwnerOnly) {
    struct Case {
        const char* name;
        std::function<bool()> make;  // true when made
        std::vector<const char*> made;
        bool directory;
    };
    const Case cases[] = {
        {"directories made with their parents",
         [this] { return platform::create_private_dirs(root() / "new" / "deeper").has_value(); },
         {"new", "new/deeper"}, true},
        {"a directory made in a held one",
         [this] { return platform::make_private_directory(dir, "made").has_value(); }, {"made"}, true},
        {"a directory opened or made",
         [this] { return platform::open_private_directory(dir, "opened").has_value(); }, {"opened"}, true},
        {"a directory made at a path", [this] { return platform::make_directory(root() / "plain").has_value(); },
         {"plain"}, true},
        {"a file opened or made",
         [this] { return platform::open_private_file(dir, "file", platform::Access::Append).has_value(); },
         {"file"}, false},
        {"a file opened or made at a path",
         [this] { return platform::open_private_file(root() / "by-path", platform::Access::Write).has_value(); },
         {"by-path"}, false},
        {"an empty file", [this] { return platform::write_empty_file(root() / "empty"); }, {"empty"}, false},
        {"a file put in place", [this] { return platform::write_durably(dir, ".d.tmp", "durable", "x").has_value(); },
         {"durable"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make());
        for (const char* made : c.made) {
            const fs::path path = root() / fs::path(made);
            EXPECT_EQ(fs::is_directory(path), c.directory) << made;
#ifdef _WIN32
            EXPECT_EQ(testing_support::owner_only_fault(path), "") << made;
#else
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                      c.directory ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write)
                << made;
#endif
        }
    }
}

// A file where a directory is to be made stops the making at that step, and says so.
TEST_F(PlatformFilesTest, MakingDirectoriesThroughAFileNamesTheStepInTheWay) {
    write_file(root() / "plain", "x");
    for (const fs::path& asked : {root() / "plain", root() / "plain" / "below"}) {
        SCOPED_TRACE(asked.string());
        const auto made = platform::create_private_dirs(asked);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().path, root() / "plain");
        EXPECT_EQ(made.error().message(), made.error().path.string() + " exists and is not a directory");
    }
    EXPECT_EQ(read_file(root() / "plain"), "x");
}

}  // namespace
