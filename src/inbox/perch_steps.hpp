#pragma once
// Steps of taking a perch that every holder of one (a wrapped agent, a ring's reply perch)
// shares, each undone when destroyed: held as members, they are undone in the reverse order.

#include <expected>
#include <filesystem>
#include <string>

#include "common/registry.hpp"
#include "platform/handle.hpp"

namespace inbox {

// The registry row naming the perch's process; removed when destroyed unless it names another
// by then.
class RegistryRow {
public:
    // Adds (or replaces) the row of `id`; the error is the registry's own.
    static std::expected<RegistryRow, std::string> add(const std::string& id, const std::string& address,
                                                       platform::Pid pid, const std::string& started,
                                                       const std::filesystem::path& mirlery);
    RegistryRow(RegistryRow&& other) noexcept;
    RegistryRow& operator=(RegistryRow&&) = delete;
    ~RegistryRow();

private:
    RegistryRow(std::string id, platform::Pid pid, std::filesystem::path mirlery)
        : id_(std::move(id)), pid_(pid), mirlery_(std::move(mirlery)) {}
    std::string id_;  // empty once moved from
    platform::Pid pid_;
    std::filesystem::path mirlery_;
};

// `ready` in the perch held open as `perch_dir`, written last: whoever sees it finds
// everything else in place. Removed when destroyed.
class ReadyMark {
public:
    // The perch's handle is borrowed: it must outlive the mark.
    static std::expected<ReadyMark, std::string> write(const platform::Handle& perch_dir);
    ReadyMark(ReadyMark&& other) noexcept;
    ReadyMark& operator=(ReadyMark&&) = delete;
    ~ReadyMark();

private:
    explicit ReadyMark(const platform::Handle& perch_dir) : perch_dir_(&perch_dir) {}
    const platform::Handle* perch_dir_;  // null once moved from
};

}  // namespace inbox
