#pragma once
// A message file in an inbox (or a claim directory), read without following links: which
// entries are messages, and what one says without reading its text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "inbox/inbox_claim.hpp"

namespace inbox {

// How a finished message's name ends.
inline constexpr std::string_view kMessageSuffix = ".msg";

// True when `name` in `dir` is a regular file (a link is not followed).
bool is_regular_at(const platform::Handle& dir, const std::string& name);

// Finished messages: regular files named `*.msg`, oldest name first.
platform::Result<std::vector<std::string>> list_messages(const platform::Handle& dir);

// Opens a message file for reading; nullopt when it is gone or not a regular file.
std::expected<std::optional<platform::Handle>, std::string> open_message(const platform::Handle& dir,
                                                                         const std::string& name);

// Sender, where the text starts and how long it is, and when it arrived, reading no more than
// the sender line.
std::expected<ClaimedMessage, std::string> describe(const platform::Handle& file, const std::string& name);

}  // namespace inbox
