#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/registry.hpp"
#include "common/sqlite.hpp"

namespace fs = std::filesystem;

namespace testing_support {

void TempHome::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "mirl-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    ::setenv("VESK_HOME", home_.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("USERPROFILE");
    saved_.clear();
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
    }
}

void TempHome::TearDown() {
    ::unsetenv("VESK_HOME");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("USERPROFILE");
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::error_code ignored;  // a failed clean-up of a temp dir must not fail the test
    fs::remove_all(root_, ignored);
}

fs::path TempHome::make_perch(const std::string& id) const {
    fs::path perch = mirlery() / id;
    fs::create_directories(perch);
    return perch;
}

fs::path TempHome::make_user_home(const std::string& name) const {
    fs::path user = home_ / name;
    fs::create_directories(user);
    ::setenv("HOME", user.c_str(), 1);  // TearDown puts back the HOME that SetUp saved
    return user;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string info_json(const std::string& pid_json, const std::string& state,
                      const std::string& parent_pid_json) {
    std::string text = R"({"mirl_id":"m","started":"2026-01-01T00:00:00Z","mode":"auto","pid":)" +
                       pid_json + R"(,"session_id":"s","state":")" + state + "\"";
    if (!parent_pid_json.empty()) text += R"(,"parent_pid":)" + parent_pid_json;
    return text + "}";
}

void register_agent(const fs::path& mirlery, const std::string& id, const std::string& address,
                    std::uint32_t pid) {
    fs::create_directories(mirlery);
    auto db = common::registry::open(mirlery);
    ASSERT_TRUE(db) << db.error();
    auto stmt = common::prepare(db->get(),
                                "INSERT OR REPLACE INTO agents (id, address, pid, started) "
                                "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z')");
    ASSERT_TRUE(stmt) << stmt.error();
    ASSERT_TRUE(stmt->bind_text(1, id));
    ASSERT_TRUE(stmt->bind_text(2, address));
    ASSERT_TRUE(stmt->bind_int(3, pid));
    auto done = stmt->step();
    ASSERT_TRUE(done) << done.error();
}

std::optional<std::vector<SpoolRow>> read_spool_rows(const fs::path& spool) {
    if (!fs::is_regular_file(spool)) return std::nullopt;
    auto db = common::open_plain(spool);
    if (!db) return std::nullopt;
    auto stmt = common::prepare(db->get(), "SELECT from_id, body FROM messages ORDER BY id");
    if (!stmt) return std::nullopt;
    std::vector<SpoolRow> rows;
    auto row = stmt->step();
    for (; row && *row; row = stmt->step()) {
        rows.emplace_back(stmt->column_text(0).value_or("?"), stmt->column_text(1).value_or("?"));
    }
    if (!row) return std::nullopt;
    return rows;
}

}  // namespace testing_support
