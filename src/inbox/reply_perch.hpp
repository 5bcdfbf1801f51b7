#pragma once
// A ring's reply perch: a short-lived perch of a reply id of the ring's own, with a listener,
// a registry row, an inbox and a spool like a wrapped agent's, so that an answer never lands
// in the asker's own inbox and an answer to an older ring is never taken for this one. Also
// what outlives a ring: answers that reach a reply id whose ring is gone go to its asker.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "inbox/perch_watch.hpp"
#include "common/registry.hpp"
#include "inbox/listener.hpp"
#include "inbox/perch_steps.hpp"

namespace inbox {

// One reply perch, from its making to its removal. Made as `mirl run` makes an agent's perch
// (owner-only, locked for its whole life, written through its descriptor, announced by
// info.json, a registry row and `ready`); its info.json says state `working` and names the
// ring only as `parent_pid`.
class ReplyPerch {
public:
    // Sweeps stale reply perches first, then makes and announces a perch of a new reply id
    // made from `from` (see reply_id). REQUIRES: `from` is empty or a valid agent id.
    static std::expected<std::unique_ptr<ReplyPerch>, std::string> open(std::string_view from);
    ~ReplyPerch() { (void)close(); }
    ReplyPerch(const ReplyPerch&) = delete;
    ReplyPerch& operator=(const ReplyPerch&) = delete;

    const std::string& id() const { return id_; }
    // The first answer once it is stored; nullopt when the deadline passed first or the perch
    // was removed under us (a stop).
    std::optional<std::string> wait(std::chrono::steady_clock::time_point deadline);
    // Takes the perch away and returns an answer stored before it went, unless wait returned
    // one; every other message goes to the asker. Later calls do nothing.
    std::optional<std::string> close();

private:
    ReplyPerch() = default;
    std::expected<void, std::string> make(std::string_view from);
    std::expected<void, std::string> announce();
    // Reads the perch's events; false once a stop took the perch (poisoned or gone).
    bool read_events(bool& has_messages);

    const platform::Pid pid_ = platform::self_pid();
    std::string id_;
    std::optional<std::string> taken_;  // the inbox file of the answer returned
    std::filesystem::path mirlery_;
    platform::Handle mirlery_dir_;
    platform::Handle perch_dir_;  // locked while it is held; closed once the perch was taken away
    std::optional<PerchWatch> watch_;
    // Undone by close() in the order of taking away: the registry row, `ready`, the listener.
    std::unique_ptr<Listener> listener_;
    std::optional<RegistryRow> registry_row_;
    std::optional<ReadyMark> ready_;
};

// The reply id for a ring from `from` with a unique `suffix`: "<from>.ring-<suffix>", or
// "ring-<suffix>" without a sender or with one too long to keep whole (a cut sender would name
// another agent as the asker). REQUIRES: `from` is empty or a valid agent id, and `suffix` is
// 8 lowercase hex digits.
std::string reply_id(std::string_view from, std::string_view suffix);

// For an id of a reply id's form, the asker it names: "" for "ring-<8 hex>" (or a sender part
// that is no agent id), else the part before ".ring-<8 hex>". nullopt for any other id.
std::optional<std::string> reply_asker(std::string_view id);

// The text an answer to ring `reply` carries once it went to the asker instead: a first line
// "[answer to <reply>]", then `text`. A line of the text, not a field, because every store and
// every reader (inbox, hooks, MCP) keeps and shows text as it is, while the sender stays the
// one who answered, so the asker can answer back.
std::string answer_to_asker(std::string_view reply, std::string_view text);

// True for the perch of a ring that ended without tidying (killed), whose lock no ring holds:
// its info.json says mode "ring" and state "working" and names no live process, or it has no
// readable info.json and its name is a reply id (or ".gone-" and one), as a ring killed in its
// first instant leaves it.
bool is_stale_reply_perch(const std::filesystem::path& perch);

// Moves every message the reply perch at mirlery/`name` holds (its spool drained into its
// inbox first) except the inbox file `keep`, to the asker of ring `reply`, as an answer to it
// (answer_to_asker): handed to the asker's listener or queued in its spool, made when missing
// (the answer was acknowledged: it must reach the asker). Each file is removed only once it
// went. True when none is left. A ring without an asker has nobody to take them: they are
// left where they are, which is true too, for the perch to go with them.
bool hand_to_asker(const std::filesystem::path& mirlery, const std::string& name, std::string_view reply,
                   std::string_view keep = {});

struct SweptPerch {
    std::string id;
    bool removed;  // false: it holds messages nobody can take yet, and stays
};
// Takes every stale reply perch of the mirlery away: its registry row, then its name (so a
// late answer goes to the asker), then its messages to the asker, then the perch, unless a
// message could not go. Best effort: a perch that will not go is only tried again next time.
std::vector<SweptPerch> remove_stale_reply_perches(const std::filesystem::path& mirlery);

}  // namespace inbox
