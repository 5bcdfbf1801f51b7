#pragma once
// The benchmark's own temporary tree, made with mkdtemp and removed when its owner goes: one
// VESK_HOME per scenario below it, so no benchmark ever reads or writes the real home.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/info.hpp"

namespace bench {

namespace fs = std::filesystem;

class BenchRoot {
public:
    // A fresh directory below $TMPDIR (or /tmp); throws std::system_error on failure.
    BenchRoot();
    // Removes the whole tree; a failure is reported on stderr, never thrown.
    ~BenchRoot();
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;

    const fs::path& path() const { return path_; }
    // Points VESK_HOME at root/<name> and returns that home's mirlery, created when missing.
    fs::path use_home(std::string_view name) const;

private:
    fs::path path_;
};

// The root of the running benchmark binary; main() owns it.
const BenchRoot& root();
void set_root(const BenchRoot* root);

// std::system_error with errno's description, for the steps of a set-up that cannot go on.
[[noreturn]] void throw_errno(const std::string& what);

// Writes the perch's info.json naming `pid` in `state`, as an agent's is written; throws on
// failure.
void write_info(const fs::path& perch, std::string_view id, common::PidValue pid, common::PerchState state);

// "perch-0007": names that sort the same way as their numbers.
std::string perch_name(int index);

// mirlery/<id> with an info.json in state live naming `pid` and a ready marker: an online
// perch while that process lives. With queued > 0 its spool is made holding that many
// messages. Throws on failure.
fs::path make_online_perch(const fs::path& mirlery, const std::string& id, int queued,
                           pid_t pid = ::getpid());

}  // namespace bench
