#pragma once
// The send command: online test, perch test, trimming, then direct delivery or the spool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace mirl {

// True when the target's registered listener, on loopback, took one complete wire record and
// then closed its side. Removes the target's registry row when the connection fails and its
// process is dead.
bool deliver_direct(std::string_view target, std::string_view from, std::string_view text,
                    const std::filesystem::path& mirlery);

// deliver_direct, else the target's spool: true once the message was handed over or queued,
// false when the target's perch does not exist (any longer), which the spool never brings
// back. Fails when the message could be neither handed over nor queued, with the cause.
std::expected<bool, std::string> deliver(std::string_view target, std::string_view from,
                                         std::string_view text);

// Sent/queued follow the online test made before delivery, not the road the message took.
// A body or sender id that holds a NUL byte or is not valid UTF-8 is an error, before
// anything is stored or sent.
std::expected<common::SendOutcome, std::string> send_result(std::string_view target,
                                                            std::string_view from,
                                                            std::string_view body);

}  // namespace mirl
