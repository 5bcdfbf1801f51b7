#pragma once
// Handing a message to an agent: its registered listener, else its spool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace common {

// True when the target's registered listener, on loopback, took one complete wire record and
// then closed its side. Removes the target's registry row when the connection fails and its
// process is dead.
bool deliver_direct(std::string_view target, std::string_view from, std::string_view text,
                    const std::filesystem::path& mirlery);

// The road a message took.
enum class Delivery {
    Direct,   // the target's listener took it
    Spooled,  // it waits in the target's spool
    NoPerch,  // the target's perch does not exist (any longer); the spool never brings it back
    // Its spool's commit failed after the commit's record was written (the flush failed): it
    // may be there, or not. Never stored again, since it may then be there twice.
    MaybeSpooled,
};

// deliver_direct, else the target's spool. Fails when the message could be neither handed
// over nor queued, with the cause: then nothing of it was stored.
std::expected<Delivery, std::string> deliver(std::string_view target, std::string_view from,
                                             std::string_view text);

// deliver, for a target already checked to be a perch id, its perch, and the mirlery it was
// resolved in.
std::expected<Delivery, std::string> deliver_at(std::string_view target, const std::filesystem::path& perch,
                                                std::string_view from, std::string_view text,
                                                const std::filesystem::path& mirlery);

}  // namespace common
