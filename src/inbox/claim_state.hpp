#pragma once
// What an InboxClaim holds, shared by the files that implement it.

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/handle.hpp"
#include "inbox/claim_dir.hpp"
#include "inbox/inbox_claim.hpp"

namespace inbox {

using Fd = platform::Handle;

struct InboxClaim::State {
    std::filesystem::path perch_path;
    std::string shown_id;
    Fd perch;
    Fd inbox;  // invalid while the perch has no inbox
    Fd claim;  // the claim directory, locked; invalid until the first message is claimed
    std::string claim_name;
    std::set<std::string> claimed;  // held here, neither acknowledged nor released
    // Messages looked at or claimed, opened then, until their text is read: a reader that
    // claims one afterwards moves its name, not the file this descriptor reads.
    std::map<std::string, Fd> looked;
    Fd showing;                     // the perch-wide lock file while held
    bool held_nothing = true;       // no message and no claim in the inbox when it was opened

    std::string no_perch() const { return "no perch named " + shown_id; }

    // Opens the inbox if it exists by now; false when it does not (yet).
    std::expected<bool, std::string> ensure_inbox();

    std::expected<void, std::string> ensure_claim() {
        if (claim.valid()) return {};
        auto made = make_claim_dir(inbox, shown_id);
        if (!made) return std::unexpected(made.error());
        claim = std::move(made->dir);
        claim_name = std::move(made->name);
        return {};
    }

    const Fd& dir_of(const std::string& name) const { return claimed.contains(name) ? claim : inbox; }

    // Returns every claimed message to the inbox and removes the claim directory.
    void release_all();
};

}  // namespace inbox
