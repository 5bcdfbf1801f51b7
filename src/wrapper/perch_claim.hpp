#pragma once
// The wrapper's claim of its perch, in steps that each undo themselves when destroyed: the
// locked perch with its inbox, the registry row, the wrapper pid file, info.json and `ready`
// (the registry row and `ready` are the steps every perch shares: inbox/perch_steps.hpp).
// Held as members in that order, they are undone in the reverse one: offline first, so that
// senders spool from then on, and the directories last.


#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "common/info.hpp"

namespace wrapper {

// The perch directory held open and locked (flock) for the claim's life: a second wrapper for
// the same id is refused even when both passed the online test at the same moment, and files
// are written through this descriptor, never through a link planted at the path. A claim
// whose agent was never announced takes away, when destroyed, the perch and the inbox it made;
// only empty directories go, so a message stored meanwhile keeps them.
class PerchClaim {
public:
    // Takes the perch `id` in VESK_HOME: refuses an online perch, waits (bounded) for an
    // ending wrapper of the id to let go, makes the perch and its inbox as needed, removes a
    // `poison` and temporaries left from before. REQUIRES: `id` is a valid agent id.
    static std::expected<std::unique_ptr<PerchClaim>, std::string> take(const std::string& id);
    ~PerchClaim();
    PerchClaim(const PerchClaim&) = delete;
    PerchClaim& operator=(const PerchClaim&) = delete;

    const std::string& id() const { return id_; }
    // When the perch was taken, in UTC (ISO 8601): the agent's start in its records.
    const std::string& started() const { return started_; }
    const platform::Handle& perch_dir() const { return perch_dir_; }
    const platform::Handle& status_dir() const { return status_dir_; }
    const std::filesystem::path& mirlery() const { return mirlery_; }
    const std::filesystem::path& path() const { return perch_; }
    // True when the perch held is no longer the one at its path (a stop removed it).
    bool replaced() const;
    // True when a stop has marked the perch: `poison`, no `ready`, or the perch replaced.
    bool stop_marked() const;
    // The agent was announced (its `ready` written): what the claim made stays when it ends.
    void keep() { kept_ = true; }

private:
    PerchClaim() = default;

    std::string id_;
    std::string started_;
    std::filesystem::path mirlery_;
    std::filesystem::path perch_;
    platform::Handle mirlery_dir_;
    platform::Handle status_dir_;
    platform::Handle perch_dir_;
    bool made_perch_ = false;
    bool made_inbox_ = false;
    bool kept_ = false;
};

// The wrapper pid file in the status directory; removed when destroyed if it still names us.
class PidFile {
public:
    static std::expected<PidFile, std::string> write(const PerchClaim& claim, std::int32_t wrapper);
    PidFile(PidFile&& other) noexcept;
    PidFile& operator=(PidFile&&) = delete;
    ~PidFile();

private:
    PidFile(const PerchClaim& claim, std::int32_t wrapper) : claim_(&claim), wrapper_(wrapper) {}
    const PerchClaim* claim_;
    std::int32_t wrapper_;
};

// The client a command runs, as list shows it: the name of its program ("codex" for
// "/usr/bin/codex --yolo").
std::string client_of(const std::vector<std::string>& command);

// info.json, written again at each start of the command; when destroyed, a record that names
// no pid (the command's may soon be another process's), unless a stop removed the perch.
class InfoRecord {
public:
    // Writes nothing yet; the agent's session id is made here. `client` is what the agent
    // runs (client_of its command), recorded for list.
    static std::expected<std::unique_ptr<InfoRecord>, std::string> make(const PerchClaim& claim,
                                                                        common::PerchState state, std::int32_t wrapper,
                                                                        std::string client = {});
    InfoRecord(const InfoRecord&) = delete;
    InfoRecord& operator=(const InfoRecord&) = delete;
    ~InfoRecord();

    // Writes the record with the command's pid.
    std::expected<void, std::string> write(std::int32_t command);

private:
    InfoRecord(const PerchClaim& claim, common::InfoJson info) : claim_(claim), info_(std::move(info)) {}
    std::expected<void, std::string> write_pid(common::PidValue pid);
    const PerchClaim& claim_;
    common::InfoJson info_;
    bool written_ = false;
};

}  // namespace wrapper
