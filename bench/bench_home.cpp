/*
 * Builds the temporary directory tree that benchmarks work in and fills it with perches:
 * directories with an info.json, a ready file and, on request, a spool of queued rows. A BenchRoot
 * owns the tree, and set_root has to publish it before anything calls root(). use_home then
 * switches the whole process to one home through the environment, so a scenario calls it before
 * the work that depends on that home. Failures in set-up are thrown.
 */
#include "bench_home.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/private_files.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/temp_home.hpp"

namespace bench {
namespace {

// Borrowed, not owned: the BenchRoot has to outlive its use here. There is no lock, so it is to be
// set before other threads read it.
const BenchRoot* current_root = nullptr;

// Spools made here only need to exist with their rows: durability is of no use to a tree
// that is removed at the end, and skipping the syncs keeps the set-up of 1000 perches short.
void fill_spool(const fs::path& mirlery, const std::string& id, int queued) {
    auto db = common::spool::open(id, mirlery);
    if (!db) throw std::runtime_error("cannot open spool of " + id + ": " + db.error());
    // This setting belongs to the connection, not the file, so later openers of the same spool are
    // unaffected.
    if (!common::exec(db->get(), "PRAGMA synchronous=OFF")) {
        throw std::runtime_error("cannot relax syncs on spool of " + id);
    }
    // No transaction is opened here, so each row is a commit of its own.
    for (int i = 0; i < queued; ++i) {
        auto stmt = common::prepare(db->get(),
                                    "INSERT INTO messages (from_id, body, created_at) "
                                    "VALUES ('bench-sender', 'queued during set-up', 0)");
        if (!stmt || !stmt->step()) throw std::runtime_error("cannot queue into " + id);
    }
}

}  // namespace

// Reads errno on entry, so call it straight after the step that failed, before another call can
// overwrite it.
void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

BenchRoot::BenchRoot() {
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset and falls back to /tmp.
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) +
                          "/mirl-bench-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw_errno("mkdtemp " + pattern);
    path_ = buffer.data();
}

BenchRoot::~BenchRoot() {
    // The error_code form is used because an exception leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
}

fs::path BenchRoot::use_home(std::string_view name) const {
    const fs::path home = path_ / name;
    // Replaces the home of the previous scenario. Changing the environment is not thread-safe, so
    // no other thread may be reading it meanwhile.
    if (::setenv("VESK_HOME", home.c_str(), 1) != 0) throw_errno("setenv VESK_HOME");
    const fs::path mirlery = home / "mirlery";
    // An existing directory is no error, so a home can be selected again and keeps its contents.
    fs::create_directories(mirlery);
    return mirlery;
}

const BenchRoot& root() {
    if (current_root == nullptr) throw std::logic_error("no benchmark root");
    return *current_root;
}

void set_root(const BenchRoot* root) { current_root = root; }

// Does not create the perch, which has to exist already; apart from id, pid and state, the fields
// are fixed.
void write_info(const fs::path& perch, std::string_view id, common::PidValue pid, common::PerchState state) {
    const common::InfoJson info{.mirl_id = std::string(id),
                                .started = "2024-01-01T00:00:00Z",
                                .mode = "bench",
                                .pid = std::move(pid),
                                .session_id = "bench-session",
                                .state = state,
                                .parent_pid = std::nullopt,
                                .parent_id = std::nullopt,
                                .agent_id = std::nullopt,
                                .cwd = "/tmp"};
    auto dir = platform::open_directory(perch);
    if (!dir) throw std::runtime_error("cannot open " + perch.string() + ": " + dir.error());
    if (auto written = common::write_info(*dir, info); !written) {
        throw std::runtime_error("cannot write info.json in " + perch.string() + ": " + written.error());
    }
}

std::string perch_name(int index) {
    char name[32];
    // Four digits keep the order for 0 to 9999; "perch-10000" would sort before "perch-9999".
    std::snprintf(name, sizeof name, "perch-%04d", index);
    return name;
}

fs::path make_online_perch(const fs::path& mirlery, const std::string& id, int queued, pid_t pid) {
    const fs::path perch = mirlery / id;
    fs::create_directories(perch);
    write_info(perch, id, static_cast<std::uint32_t>(pid), common::PerchState::Live);
    // Written after info.json, so whoever finds the marker also finds the info.
    testing_support::write_file(perch / "ready", "");
    // With nothing to queue, no spool is created here.
    if (queued > 0) fill_spool(mirlery, id, queued);
    return perch;
}

}  // namespace bench
