// What agents leave behind and what goes wrong around the commands: damaged databases, files
// that cannot be written, perches and info.json files that change under a running command,
// listeners that hang up, and many processes at once. In every case nothing may be lost, no
// command may crash or hang, and an error is returned only where a message could not be kept.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/handle.hpp"
#include "common/mirlery.hpp"
#include "common/loopback.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "mirl/doctor.hpp"
#include "mirl/list.hpp"
#include "mirl/send.hpp"
#include "mirl/stop.hpp"
#include "support/child_process.hpp"
#include "support/flush_counter.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_home.hpp"
#include "wrapper/perch_claim.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using common::SendStatus;
using testing_support::Forked;
using testing_support::info_json;
using testing_support::LoopbackListener;
using testing_support::read_file;
using testing_support::write_file;
using Clock = std::chrono::steady_clock;

// An info.json whose pid is text: the perch counts as online with `ready`, and no stop ever
// terminates a process on its behalf (a numeric pid could name this very test runner).
const std::string kTextPidInfo = info_json("\"agent\"", "listener");

std::string show(const common::DoctorCheck& c) {
    return c.name + " | " + c.status + " | " + c.detail;
}

std::vector<std::string> shown(const common::DoctorOutcome& outcome) {
    std::vector<std::string> out;
    for (const auto& check : outcome.checks) out.push_back(show(check));
    return out;
}

// The perch's entry in a listing, with how many times it occurs across both lists.
struct Listed {
    std::optional<common::PerchInfo> info;
    int occurrences = 0;
};
Listed find_listed(const common::ListOutcome& outcome, const std::string& id) {
    Listed found;
    for (const auto* list : {&outcome.online, &outcome.offline}) {
        for (const auto& perch : *list) {
            if (perch.id != id) continue;
            found.info = perch;
            ++found.occurrences;
        }
    }
    return found;
}

class FaultTest : public testing_support::TempHome {
protected:
    // A perch that is online by its `ready` marker, with a readable info.json.
    fs::path make_online_perch(const std::string& id) const {
        const fs::path perch = make_perch(id);
        write_file(perch / "info.json", kTextPidInfo);
        write_file(perch / "ready", "");
        return perch;
    }

    // Moves everything in the spool's log into the database file and removes the log, as the
    // last connection with SQLite's defaults does at close; ours leave the log in place.
    void settle_spool(const std::string& id) const {
        auto db = common::open_plain(spool_file(id));
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(common::exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)"));
    }

    // Every body in the perch's spool, oldest first; none when there is no spool.
    std::vector<std::string> spool_bodies(const std::string& id) const {
        if (!fs::is_regular_file(spool_file(id))) return {};
        auto bodies = stored_bodies(id);
        EXPECT_TRUE(bodies) << id << ": spool cannot be read";
        return bodies.value_or(std::vector<std::string>{});
    }

    // The same for a spool that may be damaged: nullopt when it cannot be read, or is not a
    // file at all (opening it then would create it).
    std::optional<std::vector<std::string>> stored_bodies(const std::string& id) const {
        auto rows = testing_support::read_spool_rows(spool_file(id));
        if (!rows) return std::nullopt;
        std::vector<std::string> bodies;
        for (auto& [from, body] : *rows) bodies.push_back(std::move(body));
        return bodies;
    }

    void register_agent(const std::string& id, const std::string& address, std::uint32_t pid) {
        testing_support::register_agent(mirlery(), id, address, pid);
    }

    // Where forked children leave their error lines: beside the home, never inside it.
    fs::path child_log(int child) const {
        return home().parent_path() / ("child-" + std::to_string(child) + ".log");
    }
};

// Overwrites one 4096-byte page of a database file, leaving the rest intact.
void spoil_page(const fs::path& file, int page) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(page) * 4096);
    out << std::string(4096, '\xee');
}

TEST_F(FaultTest, GarbageSpoolIsListedEmptySkippedByDoctorAndRefusesOnlyUndeliverableMessages) {
    LoopbackListener listener;
    const struct {
        const char* id;
        std::function<void(const std::string& id)> spoil;
        const char* cause;
    } cases[] = {
        {"not-sqlite",
         [this](const std::string& id) { write_file(spool_file(id), std::string(8192, 'x')); },
         "file is not a database"},
        {"sqlite-header",
         [this](const std::string& id) {
             write_file(spool_file(id),
                        std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f'));
         },
         "file is not a database"},
        {"torn-table",
         [this](const std::string& id) {
             ASSERT_TRUE(common::spool::enqueue(id, "old", "kept", mirlery()));
             fs::remove(mirlery() / id / ".has-messages");
             settle_spool(id);  // else the log would still hold the good page
             spoil_page(spool_file(id), 1);  // the messages table; the schema still reads
         },
         "database disk image is malformed"},
    };
    make_online_perch("healthy");
    ASSERT_TRUE(common::spool::enqueue("healthy", "x", "waiting", mirlery()));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path perch = make_online_perch(c.id);
        c.spoil(c.id);
        const std::string bytes = read_file(spool_file(c.id));

        auto listed = mirl::list_result(false, false, false);
        ASSERT_TRUE(listed) << listed.error();
        const Listed garbled = find_listed(*listed, c.id);
        ASSERT_EQ(garbled.occurrences, 1);
        EXPECT_TRUE(garbled.info->online);
        EXPECT_EQ(garbled.info->pending, 0u);
        EXPECT_EQ(garbled.info->state, "listener");
        EXPECT_EQ(find_listed(*listed, "healthy").info->pending, 1u);

        const auto doctor = mirl::doctor_result(false);
        const auto lines = shown(doctor);
        EXPECT_EQ(doctor.pass_count + doctor.warn_count + doctor.fail_count, lines.size());
        EXPECT_EQ(std::ranges::count(lines, "spool capacity | pass | all spools within limits"), 1);
        EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& line) {
                      return line.starts_with(std::string("spool:") + c.id);
                  }),
                  0);

        // Nowhere to keep it: the sender has to hear so.
        auto refused = mirl::send_result(c.id, "test-from", "hello");
        ASSERT_FALSE(refused) << "reported " << common::to_string(refused->status);
        EXPECT_EQ(refused.error(), std::string("Failed to queue message: ") + c.cause);
        EXPECT_FALSE(fs::exists(perch / ".has-messages"));

        // Handed over directly, the message never needs the spool.
        register_agent(c.id, listener.address(), static_cast<std::uint32_t>(::getpid()));
        auto delivered = mirl::send_result(c.id, "test-from", "hello");
        ASSERT_TRUE(delivered) << delivered.error();
        EXPECT_EQ(delivered->status, SendStatus::Sent);
        // Unregistered again, so that later doctor runs do not probe the listener.
        ASSERT_TRUE(common::registry::remove(c.id, mirlery()));

        EXPECT_EQ(read_file(spool_file(c.id)), bytes) << "the damaged spool was rewritten";
    }
    ASSERT_TRUE(listener.wait_for_connections(std::size(cases)));
    EXPECT_EQ(listener.received().size(), std::size(cases));
    EXPECT_EQ(spool_bodies("healthy"), std::vector<std::string>{"waiting"});
}

TEST_F(FaultTest, DamagedRegistryFallsBackToTheSpoolAndDoctorNamesIt) {
    const fs::path registry = mirlery() / ".registry";
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* doctor;  // the check's line with fix false and true alike
    } cases[] = {
        {"garbage bytes", [&] { write_file(registry, std::string(8192, 'x')); },
         "registry | pass | empty registry (no agents table)"},
        {"torn agents table",
         [&] {
             // Enough rows for the table to outgrow its root page.
             register_agent("up", "127.0.0.1:1", testing_support::dead_pid());
             register_agent("down", "127.0.0.1:1", testing_support::dead_pid());
             {
                 auto db = common::open_plain(registry);
                 ASSERT_TRUE(db && common::exec(db->get(),
                                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                                "SELECT i + 1 FROM n WHERE i < 200) "
                                                "INSERT INTO agents SELECT 'agent-' || i, "
                                                "'127.0.0.1:1', 0, 'today' FROM n"));
             }
             spoil_page(registry, 1);  // the agents table; its index and the schema still read
         },
         "registry | pass | no entries"},
        {"a directory", [&] { fs::create_directories(registry); },
         "registry | fail | cannot open registry: unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mirlery());
        make_online_perch("up");
        make_perch("down");
        write_file(mirlery() / "down" / "info.json", kTextPidInfo);
        c.spoil();
        ASSERT_TRUE(fs::exists(registry));
        const bool is_file = fs::is_regular_file(registry);
        const std::string bytes = is_file ? read_file(registry) : "";

        // Spooled, the message is queued however online its target looked.
        for (const auto& [id, status] : {std::pair{"up", SendStatus::Queued},
                                         std::pair{"down", SendStatus::Queued}}) {
            auto sent = mirl::send_result(id, "test-from", std::string("hello ") + id);
            ASSERT_TRUE(sent) << id << ": " << sent.error();
            EXPECT_EQ(sent->status, status) << id;
            EXPECT_EQ(spool_bodies(id), std::vector{std::string("hello ") + id});
        }

        auto listed = mirl::list_result(false, false, false);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->online.size(), 1u);
        EXPECT_EQ(listed->online[0].id, "up");
        EXPECT_EQ(listed->online[0].pending, 1u);
        ASSERT_EQ(listed->offline.size(), 1u);
        EXPECT_EQ(listed->offline[0].id, "down");
        EXPECT_EQ(listed->offline[0].pending, 1u);

        for (bool fix : {false, true}) {
            const auto lines = shown(mirl::doctor_result(fix));
            const auto registry_line = std::ranges::find_if(
                lines, [](const std::string& line) { return line.starts_with("registry |"); });
            ASSERT_NE(registry_line, lines.end());
            EXPECT_EQ(*registry_line, c.doctor) << "fix " << fix;
        }
        EXPECT_EQ(fs::is_regular_file(registry), is_file);
        if (is_file) {
            EXPECT_EQ(read_file(registry), bytes) << "the damaged registry was rewritten";
        }
    }
}

TEST_F(FaultTest, UnwritableSpoolFailsOnlyTheSendThatNeedsIt) {
    const struct {
        const char* id;
        std::function<void(const fs::path& perch)> spoil;
        const char* cause;
        bool listed;  // a perch that is a file is no perch to list
    } cases[] = {
        {"spool-is-a-directory",
         [](const fs::path& perch) { fs::create_directories(perch / "spool.db" / "inner"); },
         "unable to open database file", true},
        {"log-is-a-directory",
         [](const fs::path& perch) { fs::create_directories(perch / "spool.db-wal"); },
         "disk I/O error", true},
        {"shared-memory-is-a-directory",
         [](const fs::path& perch) { fs::create_directories(perch / "spool.db-shm"); },
         "attempt to write a readonly database", true},
        {"spool-links-nowhere",
         [](const fs::path& perch) {
             fs::create_symlink(perch / "missing" / "spool.db", perch / "spool.db");
         },
         "unable to open database file", true},
        {"spool-of-another-make",
         [](const fs::path& perch) {
             auto db = common::open_plain(perch / "spool.db");
             ASSERT_TRUE(db && common::exec(db->get(),
                                            "CREATE TABLE messages (id INTEGER PRIMARY KEY, "
                                            "body TEXT); INSERT INTO messages (body) "
                                            "VALUES ('kept')"));
         },
         "table messages has no column named from_id", true},
        {"perch-is-a-file",
         [](const fs::path& perch) {
             fs::remove_all(perch);
             write_file(perch, "not a directory");
         },
         "unable to open database file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        fs::remove_all(mirlery());
        make_online_perch("neighbour");
        const fs::path perch = make_online_perch(c.id);
        c.spoil(perch);
        const auto before = stored_bodies(c.id);

        auto sent = mirl::send_result(c.id, "test-from", "hello");
        ASSERT_FALSE(sent) << "reported " << common::to_string(sent->status);
        EXPECT_EQ(sent.error(), std::string("Failed to queue message: ") + c.cause);
        EXPECT_FALSE(fs::exists(perch / ".has-messages"));

        auto next_door = mirl::send_result("neighbour", "test-from", "hello");
        ASSERT_TRUE(next_door) << next_door.error();
        EXPECT_EQ(spool_bodies("neighbour"), std::vector<std::string>{"hello"});

        auto listed = mirl::list_result(false, false, false);
        ASSERT_TRUE(listed) << listed.error();
        const Listed spoiled = find_listed(*listed, c.id);
        EXPECT_EQ(spoiled.occurrences, c.listed ? 1 : 0);
        if (spoiled.info) {
            EXPECT_EQ(spoiled.info->pending, 0u);
        }
        EXPECT_EQ(find_listed(*listed, "neighbour").info->pending, 1u);

        const auto doctor = mirl::doctor_result(true);
        EXPECT_EQ(doctor.pass_count + doctor.warn_count + doctor.fail_count, doctor.checks.size());

        auto stopped = mirl::stop_result(c.id, false);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stored_bodies(c.id), before) << "rows already queued were lost";
    }
}

// A disk that fills up between a commit frame's header and its page, the moment a send stores
// nothing yet has begun its commit record. A log frame is a 24-byte header, written alone, then
// its page; in a commit frame's header bytes 4 to 7 are not all zero. Made through SQLite's own
// hook for the system calls its files use, for `times` commits (-1: all).
class FullDiskAtCommitPages {
public:
    explicit FullDiskAtCommitPages(int times) {
        left_ = times;
        vfs_ = sqlite3_vfs_find(nullptr);
        for (const Hook& hook : hooks_) {
            *hook.original = vfs_->xGetSystemCall(vfs_, hook.name);
            if (*hook.original != nullptr) vfs_->xSetSystemCall(vfs_, hook.name, hook.replacement);
        }
    }
    ~FullDiskAtCommitPages() { vfs_->xSetSystemCall(vfs_, nullptr, nullptr); }  // every call back to SQLite's
    FullDiskAtCommitPages(const FullDiskAtCommitPages&) = delete;
    FullDiskAtCommitPages& operator=(const FullDiskAtCommitPages&) = delete;

private:
    static bool is_log(int fd) {
        char target[4096];
        const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        return size > 4 && std::string_view(target, static_cast<std::size_t>(size)).ends_with("-wal");
    }
    // True when the write of `bytes` to `fd` is to find the disk full.
    static bool refused(int fd, const void* data, std::size_t bytes) {
        if (left_ == 0 || !is_log(fd)) return false;
        if (bytes == 24) {
            const auto* header = static_cast<const unsigned char*>(data);
            after_commit_header_ = (header[4] | header[5] | header[6] | header[7]) != 0;
            return false;
        }
        const bool refuse = std::exchange(after_commit_header_, false);
        if (refuse && left_ > 0) --left_;
        return refuse;
    }
    static ssize_t write(int fd, const void* data, std::size_t bytes) {
        if (refused(fd, data, bytes)) return errno = ENOSPC, -1;
        return reinterpret_cast<ssize_t (*)(int, const void*, std::size_t)>(write_)(fd, data, bytes);
    }
    static ssize_t pwrite(int fd, const void* data, std::size_t bytes, off_t at) {
        if (refused(fd, data, bytes)) return errno = ENOSPC, -1;
        return reinterpret_cast<ssize_t (*)(int, const void*, std::size_t, off_t)>(pwrite_)(fd, data, bytes, at);
    }
    static ssize_t pwrite64(int fd, const void* data, std::size_t bytes, off_t at) {
        if (refused(fd, data, bytes)) return errno = ENOSPC, -1;
        return reinterpret_cast<ssize_t (*)(int, const void*, std::size_t, off_t)>(pwrite64_)(fd, data, bytes, at);
    }

    struct Hook {
        const char* name;
        sqlite3_syscall_ptr* original;
        sqlite3_syscall_ptr replacement;
    };
    static inline sqlite3_syscall_ptr write_ = nullptr;
    static inline sqlite3_syscall_ptr pwrite_ = nullptr;
    static inline sqlite3_syscall_ptr pwrite64_ = nullptr;
    static inline int left_ = 0;
    static inline bool after_commit_header_ = false;
    // SQLite uses one of these, as it was built.
    const Hook hooks_[3] = {
        {"write", &write_, reinterpret_cast<sqlite3_syscall_ptr>(&FullDiskAtCommitPages::write)},
        {"pwrite", &pwrite_, reinterpret_cast<sqlite3_syscall_ptr>(&FullDiskAtCommitPages::pwrite)},
        {"pwrite64", &pwrite64_, reinterpret_cast<sqlite3_syscall_ptr>(&FullDiskAtCommitPages::pwrite64)},
    };
    sqlite3_vfs* vfs_ = nullptr;
};

// A commit is its record in the spool's log, then the log's flush. Once the record is written,
// a failed flush may have stored the message all the same: the next opener of the spool finds
// the record. Such a send is neither queued nor failed and is never tried again, so the message
// is stored at most once. A failure before the record stores nothing: it is tried again, and
// reported as a failure only if it lasts.
TEST_F(FaultTest, AFailedStoreKeepsTheMessageAtMostOnceAndSaysWhatIsKnown) {
    using testing_support::FailingFlushes;
    enum class Told { Queued, MaybeQueued, Failed };
    const auto log = [](const fs::path& path) { return path.filename() == "spool.db-wal"; };
    const auto perch_dir = [](const fs::path& path) { return path.filename() == "flaky"; };
    const struct {
        const char* fault;
        std::function<std::shared_ptr<void>()> arm;
        bool empty_log;  // an emptied log has its directory flushed before its first write
        Told told;
        long stored;
    } cases[] = {
        {"every flush of the log fails", [&] { return std::make_shared<FailingFlushes>(log); }, false,
         Told::MaybeQueued, 1},
        {"the log's next flush fails", [&] { return std::make_shared<FailingFlushes>(log, 1); }, false,
         Told::MaybeQueued, 1},
        {"every flush of the log's directory fails", [&] { return std::make_shared<FailingFlushes>(perch_dir); },
         true, Told::Failed, 0},
        {"the log's directory's next flush fails", [&] { return std::make_shared<FailingFlushes>(perch_dir, 1); },
         true, Told::Queued, 1},
        {"the disk is full at every commit's page", [] { return std::make_shared<FullDiskAtCommitPages>(-1); },
         false, Told::Failed, 0},
        {"the disk is full at the next commit's page", [] { return std::make_shared<FullDiskAtCommitPages>(1); },
         false, Told::Queued, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(mirlery() / "flaky");
        make_perch("flaky");
        ASSERT_TRUE(common::spool::enqueue("flaky", "x", "before", mirlery()));
        if (c.empty_log) settle_spool("flaky");

        std::shared_ptr<void> fault = c.arm();
        auto sent = mirl::send_result("flaky", "test-from", "hello");
        fault.reset();
        switch (c.told) {
            case Told::Queued:
                ASSERT_TRUE(sent) << sent.error();
                EXPECT_EQ(sent->status, SendStatus::Queued);
                break;
            case Told::MaybeQueued:
                ASSERT_FALSE(sent) << "reported " << common::to_string(sent->status);
                EXPECT_EQ(sent.error(),
                          "cannot tell whether the message was queued for flaky: the spool's flush failed after the "
                          "message was written, so it may still arrive; sending it again may deliver it twice");
                break;
            case Told::Failed:
                ASSERT_FALSE(sent) << "reported " << common::to_string(sent->status);
                EXPECT_TRUE(sent.error().starts_with("Failed to queue message: ")) << sent.error();
                break;
        }
        // Whoever opens the spool next, and whatever is stored after, finds it this often.
        ASSERT_TRUE(mirl::send_result("flaky", "test-from", "after"));
        const auto bodies = spool_bodies("flaky");
        EXPECT_EQ(std::ranges::count(bodies, "hello"), c.stored);
        EXPECT_EQ(std::ranges::count(bodies, "before"), 1);
        EXPECT_EQ(std::ranges::count(bodies, "after"), 1);
    }
}

// A spool copied into place with its log holds frames no flush ever reached, under names no
// flush ever reached, while every commit takes such a log to be on disk by name. The first to
// open it in a wrapper's life, and the doctor's fix, flush its files and then the directories
// that name them.
TEST_F(FaultTest, ASpoolCopiedWithItsLogIsFlushedByNameWhenFirstOpened) {
    const struct {
        const char* opener;
        std::function<void()> open;
    } cases[] = {
        {"mirl run", [] {
             auto claim = wrapper::PerchClaim::take("copy");
             ASSERT_TRUE(claim) << claim.error();
         }},
        {"doctor --fix", [] { static_cast<void>(mirl::doctor_result(true)); }},
    };
    make_perch("source");
    ASSERT_TRUE(common::spool::enqueue("source", "x", "copied", mirlery()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opener);
        const fs::path copy = mirlery() / "copy";
        fs::remove_all(copy);
        fs::create_directories(copy);
        for (const char* name : {"spool.db", "spool.db-wal"}) fs::copy_file(mirlery() / "source" / name, copy / name);
        ASSERT_GT(fs::file_size(copy / "spool.db-wal"), 0u);

        std::vector<fs::path> flushed;
        {
            const testing_support::FlushedPaths recorder;
            c.open();
            flushed = recorder.paths();
        }
        const auto last = [&](const fs::path& path) {
            const auto at = std::ranges::find(flushed.rbegin(), flushed.rend(), fs::canonical(path));
            return at == flushed.rend() ? -1 : static_cast<int>(flushed.rend() - at) - 1;
        };
        const int log = last(copy / "spool.db-wal");
        EXPECT_GE(last(copy / "spool.db"), 0);
        EXPECT_GE(log, 0);
        EXPECT_GT(last(copy), log) << "the perch, after the files it names";
        EXPECT_GT(last(mirlery()), log) << "the directory naming the perch";
        EXPECT_EQ(spool_bodies("copy"), std::vector<std::string>{"copied"});
    }
}

// A list of ids in strictly ascending byte order, each accepted by `known`.
std::string check_ids(const std::vector<common::PerchInfo>& list, bool online,
                      const std::function<bool(const std::string&)>& known) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& perch = list[i];
        if (!known(perch.id)) return "unexpected id " + perch.id;
        if (i > 0 && !(list[i - 1].id < perch.id)) return "out of order at " + perch.id;
        if (perch.online != online) return "online flag of " + perch.id;
        if (perch.is_live != (perch.state == "live")) return "is_live of " + perch.id;
    }
    return "";
}

TEST_F(FaultTest, PerchesVanishingDuringListAndStopAreSkippedQuietly) {
    make_online_perch("anchor");
    ASSERT_TRUE(common::spool::enqueue("anchor", "x", "waiting", mirlery()));
    const std::vector<std::string> ghosts = {"ghost-0", "ghost-1", "ghost-2", "ghost-3"};

    // Agents coming and going as fast as the file system lets them.
    std::jthread churn([&](std::stop_token stop) {
        const auto deadline = Clock::now() + 10s;
        for (int round = 0; round < 100000 && !stop.stop_requested() && Clock::now() < deadline;
             ++round) {
            for (const auto& id : ghosts) {
                std::error_code ignored;
                fs::create_directories(mirlery() / id / "inbox", ignored);
                std::ofstream(mirlery() / id / "info.json") << kTextPidInfo;
                std::ofstream(mirlery() / id / "ready");
                std::ofstream(mirlery() / id / "inbox" / "a.msg") << "hi";
            }
            for (const auto& id : ghosts) {
                std::error_code ignored;
                fs::remove_all(mirlery() / id, ignored);
            }
        }
    });

    const auto known = [](const std::string& id) {
        return id == "anchor" || id.starts_with("ghost-");
    };
    const auto deadline = Clock::now() + 1500ms;
    int rounds = 0;
    for (; rounds < 400 && Clock::now() < deadline; ++rounds) {
        auto listed = mirl::list_result(rounds % 2 == 0, false, false);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(check_ids(listed->online, true, known), "");
        ASSERT_EQ(check_ids(listed->offline, false, known), "");
        const Listed anchor = find_listed(*listed, "anchor");
        ASSERT_EQ(anchor.occurrences, 1);
        ASSERT_EQ(anchor.info->pending, 1u);
        for (const auto* list : {&listed->online, &listed->offline}) {
            for (const auto& perch : *list) {
                if (perch.id != "anchor") {
                    ASSERT_EQ(perch.pending, 0u) << perch.id;
                }
            }
        }
        ASSERT_TRUE(common::to_json(*listed));

        const std::string& ghost = ghosts[rounds % ghosts.size()];
        auto stopped = mirl::stop_result(ghost, false);
        ASSERT_TRUE(stopped) << stopped.error();
        ASSERT_EQ(stopped->stopped, std::vector{ghost});
        ASSERT_EQ(stopped->mode, common::StopMode::Single);

        if (rounds % 25 == 0) {
            const auto doctor = mirl::doctor_result(false);
            ASSERT_EQ(doctor.pass_count + doctor.warn_count + doctor.fail_count,
                      doctor.checks.size());
        }
    }
    for (int i = 0; i < 2; ++i) {
        auto all = mirl::stop_result(std::nullopt, true);
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(all->mode, common::StopMode::All);
        EXPECT_EQ(std::ranges::count(all->stopped, "anchor"), 1);
        EXPECT_TRUE(std::ranges::all_of(all->stopped, known));
    }
    churn.request_stop();
    churn.join();

    // The one perch nobody removed kept its message through every stop.
    EXPECT_EQ(spool_bodies("anchor"), std::vector<std::string>{"waiting"});
    EXPECT_GT(rounds, 0);
}

TEST_F(FaultTest, InfoJsonRewrittenWhileReadNeverFailsACommand) {
    testing_support::ChildProcess agent;
    const fs::path perch = make_online_perch("shifty");
    const std::string pid = std::to_string(agent.pid());
    const std::vector<std::string> versions = {
        info_json(pid, "listener"),
        info_json(pid, "listener").substr(0, 40),
        info_json(pid, "live"),
        info_json(pid, "live").substr(0, 70),
    };

    // Written in place, as a careless agent does: readers see it empty, half and whole.
    Forked writer([&] {
        const auto deadline = Clock::now() + 10s;
        for (int i = 0; i < 1000000 && Clock::now() < deadline; ++i) {
            std::error_code ignored;
            fs::create_directories(perch, ignored);
            std::ofstream out(perch / "info.json", std::ios::binary | std::ios::trunc);
            out << versions[static_cast<std::size_t>(i) % versions.size()];
        }
        return 0;
    });
    ASSERT_TRUE(writer.started());

    std::vector<std::string> sent;
    auto deadline = Clock::now() + 1500ms;
    for (int i = 0; i < 300 && Clock::now() < deadline; ++i) {
        auto listed = mirl::list_result(false, false, false);
        ASSERT_TRUE(listed) << listed.error();
        const Listed shifty = find_listed(*listed, "shifty");
        ASSERT_EQ(shifty.occurrences, 1);
        // Half a file reads as no file: still online by its marker, state unknown.
        ASSERT_TRUE(shifty.info->online);
        ASSERT_TRUE(std::set<std::string>({"listener", "live", "unknown"})
                        .contains(shifty.info->state))
            << shifty.info->state;
        ASSERT_EQ(shifty.info->is_live, shifty.info->state == "live");

        const std::string body = "message " + std::to_string(i);
        auto result = mirl::send_result("shifty", "test-from", body);
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->status, SendStatus::Queued);
        sent.push_back(body);
    }
    EXPECT_EQ(spool_bodies("shifty"), sent);

    // Stop removes the perch whenever it catches half a file; the writer makes it again.
    deadline = Clock::now() + 1500ms;
    for (int i = 0; i < 100 && Clock::now() < deadline; ++i) {
        auto stopped = mirl::stop_result("shifty", false);
        ASSERT_TRUE(stopped) << stopped.error();
        auto listed = mirl::list_result(false, false, false);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_LE(find_listed(*listed, "shifty").occurrences, 1);
        auto result = mirl::send_result("shifty", "test-from", "late");
        ASSERT_TRUE(result) << result.error();
    }
    auto all = mirl::stop_result(std::nullopt, true);
    ASSERT_TRUE(all) << all.error();
    writer.end();
}

// A FIFO left where a file is read would block the reader until some writer came along.
TEST_F(FaultTest, InfoJsonThatIsAFifoBlocksNoCommand) {
    const fs::path perch = make_perch("piped");
    write_file(perch / "ready", "");
    ASSERT_EQ(::mkfifo((perch / "info.json").c_str(), 0600), 0);

    Forked commands([&] {
        auto listed = mirl::list_result(false, false, false);
        if (!listed) return 1;
        // Unreadable, so no information: online by its marker, state unknown.
        if (listed->online.size() != 1 || listed->online[0].state != "unknown") return 2;
        auto sent = mirl::send_result("piped", "test-from", "hello");
        if (!sent || sent->status != SendStatus::Queued) return 3;
        (void)mirl::doctor_result(true);
        auto stopped = mirl::stop_result("piped", false);
        if (!stopped) return 4;
        auto all = mirl::stop_result(std::nullopt, true);
        if (!all) return 5;
        return 0;
    });
    ASSERT_TRUE(commands.started());
    EXPECT_EQ(commands.finish(20s), std::optional(0)) << "nullopt: a command blocked on the FIFO";
}

// A FIFO named .session-cache must not hold a stop of one agent: only a regular file is read.
TEST_F(FaultTest, SessionCacheThatIsAFifoBlocksNoStop) {
    make_perch("agent");
    ASSERT_EQ(::mkfifo((mirlery() / ".session-cache").c_str(), 0600), 0);

    Forked stop([] { return mirl::stop_result("agent", false) ? 0 : 1; });
    ASSERT_TRUE(stop.started());
    EXPECT_EQ(stop.finish(20s), std::optional(0)) << "nullopt: the stop blocked on the FIFO";
}

// A listener that accepts and closes without reading must lose no message: the record fits
// the socket buffer, so the write alone succeeds; only the peer's reset tells that it was not
// taken, and the message then goes to the spool.
TEST_F(FaultTest, ListenerThatClosesAtOnceLosesNoMessage) {
    LoopbackListener listener(LoopbackListener::Mode::CloseAtOnce);
    register_agent("abrupt", listener.address(), static_cast<std::uint32_t>(::getpid()));
    make_online_perch("abrupt");

    std::vector<std::string> sent;
    std::vector<SendStatus> statuses;
    for (int i = 0; i < 10; ++i) {
        sent.push_back("message " + std::to_string(i));
        auto result = mirl::send_result("abrupt", "test-from", sent.back());
        ASSERT_TRUE(result) << result.error();
        statuses.push_back(result->status);
    }
    (void)listener.wait_for_connections(sent.size());

    std::string received;
    for (const auto& bytes : listener.received()) received += bytes;
    const auto queued = spool_bodies("abrupt");
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::string& body = sent[i];
        const bool on_the_wire = received.find("\n" + body + "\n") != std::string::npos;
        const auto in_spool = std::ranges::count(queued, body);
        EXPECT_EQ((on_the_wire ? 1 : 0) + in_spool, 1) << body << " was lost or doubled";
        EXPECT_EQ(statuses[i], in_spool > 0 ? SendStatus::Queued : SendStatus::Sent) << body;
    }
}

// A perch removed after send found it must stay removed: the spool does not make its directory
// again, and the message, kept nowhere, is answered no_perch as for a perch that never existed.
TEST_F(FaultTest, PerchRemovedDuringASendIsNotBroughtBack) {
    const fs::path perch = make_online_perch("leaving");
    // The agent removes its perch as it takes the connection, then hangs up unread: the
    // message falls back to the spool of a perch that is gone.
    LoopbackListener listener(LoopbackListener::Mode::CloseAtOnce, [&] { fs::remove_all(perch); });
    register_agent("leaving", listener.address(), static_cast<std::uint32_t>(::getpid()));

    auto sent = mirl::send_result("leaving", "test-from", "hello");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(common::to_string(sent->status), "no_perch");
    EXPECT_FALSE(fs::exists(perch));
}

// The same race left to chance: stop removes a perch while a send and a list are at work on
// it. Whoever wins, no directory of that perch may be left once all three are done.
TEST_F(FaultTest, StopRacingSendAndListLeavesNoGhostPerch) {
    const fs::path perch = mirlery() / "racer";
    const auto deadline = Clock::now() + 20s;
    int trials = 0;
    for (; trials < 40 && Clock::now() < deadline; ++trials) {
        // No info.json: listed online by its marker, and removed whole by stop.
        make_perch("racer");
        write_file(perch / "ready", "");
        ASSERT_TRUE(common::spool::enqueue("racer", "x", "old", mirlery()));

        std::latch start(3);
        std::optional<std::expected<common::SendOutcome, std::string>> sent;
        std::optional<std::expected<common::ListOutcome, std::string>> listed;
        {
            std::jthread sender([&] {
                start.arrive_and_wait();
                sent = mirl::send_result("racer", "test-from", "hello");
            });
            std::jthread lister([&] {
                start.arrive_and_wait();
                listed = mirl::list_result(false, false, false);
            });
            start.arrive_and_wait();
            ASSERT_TRUE(mirl::stop_result("racer", false));
        }
        ASSERT_TRUE(*sent) << sent->error();
        ASSERT_TRUE(*listed) << listed->error();
        ASSERT_FALSE(fs::exists(fs::symlink_status(perch)))
            << "trial " << trials << ": a ghost perch after send " << common::to_string((*sent)->status);
    }
    EXPECT_GT(trials, 0);
}

// Another local user must not read a message or the registry: whatever a command creates in a
// home is for its owner alone, even under a umask that takes nothing away, SQLite's companion
// files included. What already exists keeps its mode.
TEST_F(FaultTest, EverythingCreatedIsOwnerOnlyWhateverTheUmask) {
    // Neither the fixture's home nor this parent exists yet: both are made on the way.
    const fs::path nested = home() / "deeper" / "home";
    ::setenv("VESK_HOME", nested.c_str(), 1);
    const fs::path mirlery = nested / "mirlery";
    const fs::path existing = mirlery / "existing";

    std::set<std::string> names;
    std::vector<std::string> wrong;
    const auto check = [&](const fs::path& path) {
        names.insert(path.filename().string());
        const auto status = fs::symlink_status(path);
        const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
        if (path != existing && mode != (fs::is_directory(status) ? 0700u : 0600u)) {
            wrong.push_back(path.string() + " " + std::to_string(mode));
        }
    };
    {
        struct RestoreUmask {
            mode_t saved = ::umask(0);
            ~RestoreUmask() { ::umask(saved); }
        } open_umask;
        ASSERT_TRUE(common::mirlery_dir());
        fs::create_directory(existing);
        fs::permissions(existing, fs::perms(0755));

        ASSERT_TRUE(common::spool::enqueue("bob", "x", "hello", mirlery));  // makes the perch
        auto sent = mirl::send_result("bob", "test-from", "again");
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_TRUE(mirl::list_result(false, false, false));
        (void)mirl::doctor_result(false);
        // Held open, so that the log and shared-memory files exist while the tree is walked.
        auto spool = common::spool::open("bob", mirlery);
        ASSERT_TRUE(spool) << spool.error();
        auto registry = common::registry::open(mirlery);
        ASSERT_TRUE(registry) << registry.error();

        check(home());
        for (const auto& entry : fs::recursive_directory_iterator(home())) check(entry.path());
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    for (const char* name : {"home", "deeper", "mirlery", "status", "bob", "spool.db",
                             "spool.db-wal", "spool.db-shm", ".has-messages", ".registry",
                             ".registry-wal", ".registry-shm"}) {
        EXPECT_TRUE(names.contains(name)) << name << " was not made, so its mode went unchecked";
    }
    EXPECT_EQ(static_cast<unsigned>(fs::status(existing).permissions()) & 07777, 0755u);
}

// Links planted in a home must not steer a command at files outside it: neither database is
// opened, nor the session cache read or rewritten, through a link. A perch that is itself a
// link keeps working as a perch.
TEST_F(FaultTest, LinksInPlaceOfTheDatabasesAndTheSessionCacheAreNotFollowed) {
    const fs::path outside = home().parent_path() / "outside";
    fs::create_directories(outside / "perch");
    write_file(outside / "empty", "");
    write_file(outside / "cache", "s1\tbob\ns2\tcarol\n");
    {
        auto other = common::open_plain(outside / "other.db");
        ASSERT_TRUE(other && common::exec(other->get(), "CREATE TABLE unrelated (x)"));
    }
    const std::vector<std::string> targets = {"empty", "cache", "other.db"};
    std::map<std::string, std::string> before;
    for (const auto& name : targets) before[name] = read_file(outside / name);

    make_online_perch("bob");
    fs::create_symlink(outside / "empty", mirlery() / "bob" / "spool.db");
    // A spool with content: SQLite would simply delete a log beside an empty database.
    ASSERT_TRUE(common::spool::enqueue("carol", "x", "old", mirlery()));
    settle_spool("carol");
    fs::create_symlink(outside / "other.db", mirlery() / "carol" / "spool.db-wal");
    fs::create_symlink(outside / "other.db", mirlery() / ".registry");
    fs::create_symlink(outside / "cache", mirlery() / ".session-cache");
    fs::create_symlink(outside / "perch", mirlery() / "linked");

    for (const char* id : {"bob", "carol"}) {
        auto sent = mirl::send_result(id, "test-from", "hello");
        ASSERT_FALSE(sent) << id << " reported " << common::to_string(sent->status);
        EXPECT_EQ(sent.error(), "Failed to queue message: unable to open database file") << id;
    }
    auto linked = mirl::send_result("linked", "test-from", "hello");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(common::to_string(linked->status), "queued");
    EXPECT_EQ(spool_bodies("linked"), std::vector<std::string>{"hello"});

    ASSERT_TRUE(mirl::list_result(false, false, false));
    (void)mirl::doctor_result(true);
    ASSERT_TRUE(mirl::stop_result("bob", false));

    for (const auto& name : targets) {
        EXPECT_EQ(read_file(outside / name), before[name]) << name << " was written through a link";
    }
}

// A listener in a process of its own, so that it can be frozen with SIGSTOP like a stopped
// agent. It either reads each connection to its end, appends the bytes to `log` and closes, or
// accepts and holds every connection without reading.
class ListenerProcess {
public:
    enum class Kind { ReadAndClose, Hold };

    ListenerProcess(Kind kind, const fs::path& log) {
        auto listening = platform::listen_on_loopback(/*nonblocking=*/false);
        if (!listening) return;
        address_ = testing_support::loopback_address(listening->port);
        process_ = std::make_unique<Forked>([&, fd = listening->socket.get()] {
            std::vector<platform::Handle> held;
            for (;;) {
                platform::Handle connection(::accept(fd, nullptr, nullptr));
                if (!connection.valid()) continue;
                if (kind == Kind::Hold) {
                    held.push_back(std::move(connection));
                    continue;
                }
                std::string bytes;
                char chunk[65536];
                for (ssize_t got; (got = ::read(connection.get(), chunk, sizeof chunk)) != 0;) {
                    if (got > 0) bytes.append(chunk, static_cast<std::size_t>(got));
                    else if (errno != EINTR) break;
                }
                std::ofstream(log, std::ios::app | std::ios::binary) << bytes;
            }
            return 0;
        });
    }

    // "127.0.0.1:<port>", empty when the listener could not be set up.
    const std::string& address() const { return address_; }
    void freeze() const { ::kill(process_->pid(), SIGSTOP); }

private:
    std::string address_;
    std::unique_ptr<Forked> process_;
};

// Only a listener that closes its side after taking the record has it; any other listener
// (one that never reads, one stopped with its port still accepting) must neither hang the
// send nor lose the message: it goes to the spool. Each send runs in a child so that a hang
// fails the test instead of stalling it.
TEST_F(FaultTest, OnlyAListenerThatClosesAfterTakingTheRecordHasIt) {
    const std::string small = "hello";
    const std::string large(8 << 20, 'm');
    const struct {
        const char* id;
        ListenerProcess::Kind kind;
        bool frozen;
        const std::string& body;
        bool delivered;
    } cases[] = {
        {"reads-and-closes", ListenerProcess::Kind::ReadAndClose, false, small, true},
        {"never-reads", ListenerProcess::Kind::Hold, false, large, false},
        {"stopped", ListenerProcess::Kind::ReadAndClose, true, small, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path log = home().parent_path() / (std::string(c.id) + ".log");
        ListenerProcess listener(c.kind, log);
        ASSERT_FALSE(listener.address().empty());
        if (c.frozen) listener.freeze();
        make_online_perch(c.id);
        register_agent(c.id, listener.address(), static_cast<std::uint32_t>(::getpid()));

        Forked sender([&] {
            auto sent = mirl::send_result(c.id, "test-from", c.body);
            return sent && sent->status == (c.delivered ? SendStatus::Sent : SendStatus::Queued) ? 0 : 1;
        });
        ASSERT_TRUE(sender.started());
        ASSERT_EQ(sender.finish(120s), std::optional(0)) << "nullopt: the send hung";

        const std::string record = "__REPLY_TO__:test-from\n" + c.body + "\n";
        EXPECT_EQ(read_file(log).ends_with(record), c.delivered);
        EXPECT_EQ(spool_bodies(c.id),
                  c.delivered ? std::vector<std::string>{} : std::vector<std::string>{c.body});
    }
}

TEST_F(FaultTest, ManyProcessesSendListAndStopWithoutLossOrError) {
    const std::vector<std::string> keepers = {"keep-0", "keep-1", "keep-2"};
    const std::vector<std::string> victims = {"victim-0", "victim-1"};
    for (const auto& id : keepers) make_online_perch(id);
    for (const auto& id : victims) make_online_perch(id);
    constexpr int kChildren = 5;
    constexpr int kRounds = 20;

    const auto body_of = [](int child, int round, const std::string& id) {
        return "from " + std::to_string(child) + " round " + std::to_string(round) + " to " + id;
    };
    std::vector<std::unique_ptr<Forked>> children;
    for (int child = 0; child < kChildren; ++child) {
        children.push_back(std::make_unique<Forked>([&, child] {
            std::ofstream log(child_log(child));
            int failures = 0;
            const auto fail = [&](const std::string& what) {
                log << what << '\n' << std::flush;
                ++failures;
            };
            for (int round = 0; round < kRounds; ++round) {
                for (const std::string& id :
                     {keepers[static_cast<std::size_t>(round) % keepers.size()],
                      victims[static_cast<std::size_t>(round) % victims.size()]}) {
                    auto sent = mirl::send_result(id, "child", body_of(child, round, id));
                    if (!sent) fail("send " + id + ": " + sent.error());
                    else if (sent->status == SendStatus::NoPerch) fail("no perch " + id);
                }
                auto listed = mirl::list_result(false, false, false);
                if (!listed) fail("list: " + listed.error());
                else if (find_listed(*listed, "keep-0").occurrences != 1) fail("keep-0 unlisted");
                if (round % 3 == child % 3) {
                    const auto& victim = victims[static_cast<std::size_t>(child) % victims.size()];
                    auto stopped = mirl::stop_result(victim, false);
                    if (!stopped) fail("stop " + victim + ": " + stopped.error());
                }
                if (round % 5 == 0) (void)mirl::doctor_result(false);
            }
            return failures == 0 ? 0 : 1;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    for (int child = 0; child < kChildren; ++child) {
        SCOPED_TRACE("child " + std::to_string(child));
        EXPECT_EQ(children[static_cast<std::size_t>(child)]->finish(120s), std::optional(0))
            << read_file(child_log(child));
    }

    // A stopped perch in state listener keeps its spool, so every message is there, once.
    std::map<std::string, std::multiset<std::string>> expected;
    for (int child = 0; child < kChildren; ++child) {
        for (int round = 0; round < kRounds; ++round) {
            for (const std::string& id :
                 {keepers[static_cast<std::size_t>(round) % keepers.size()],
                  victims[static_cast<std::size_t>(round) % victims.size()]}) {
                expected[id].insert(body_of(child, round, id));
            }
        }
    }
    for (const auto& [id, bodies] : expected) {
        const auto found = spool_bodies(id);
        EXPECT_EQ(std::multiset<std::string>(found.begin(), found.end()), bodies) << id;
    }
    for (const auto& id : victims) EXPECT_FALSE(fs::exists(mirlery() / id / "ready")) << id;
}

}  // namespace
