#pragma once
// A fresh temporary VESK_HOME per test, removed afterwards; LOCALAPPDATA, USERPROFILE,
// XDG_DATA_HOME and HOME are cleared (and restored afterwards) so nothing can fall back to a
// real home.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class TempHome : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path mirlery() const { return home_ / "mirlery"; }
    // Creates mirlery/<id> and returns it.
    std::filesystem::path make_perch(const std::string& id) const;
    // Creates the directory `name` in the home and makes it HOME, the user's home a client's
    // settings live in, until the test ends.
    std::filesystem::path make_user_home(const std::string& name) const;
    // mirlery/<id>/spool.db; creates nothing.
    std::filesystem::path spool_file(const std::string& id) const {
        return mirlery() / id / "spool.db";
    }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes a whole file, creating its parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// An info.json text with the given pid (a JSON value: 123, "\"abc\"") and state word, and an
// optional parent_pid JSON value ("" leaves it out).
std::string info_json(const std::string& pid_json, const std::string& state,
                      const std::string& parent_pid_json = "");

// Writes a registry row the way an agent registers itself (replacing any row of that id),
// creating the mirlery and the registry when missing.
void register_agent(const std::filesystem::path& mirlery, const std::string& id,
                    const std::string& address, std::uint32_t pid);

// One spool row: (from_id, body), "?" for a value that is not text.
using SpoolRow = std::pair<std::string, std::string>;
// Every row of a spool file, oldest first, read behind the spool module's back; nullopt when
// the file cannot be read whole or is not a regular file (opening that would create one).
std::optional<std::vector<SpoolRow>> read_spool_rows(const std::filesystem::path& spool);

}  // namespace testing_support
