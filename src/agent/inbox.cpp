#include "agent/inbox.hpp"

// Everything below the perch is reached through descriptors opened without following links,
// so a link planted at `inbox` or at a message's name is never read through or removed
// through. Waiting uses inotify on the inbox (a finished message arrives by rename; a close
// after writing also counts) and on the perch, where the inbox itself may appear later. The
// watches are set up before the first listing, so a message that lands in between still
// wakes the wait.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/mirlery.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";
constexpr std::string_view kSuffix = ".msg";

using Clock = std::chrono::steady_clock;
using common::Fd;

std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

struct Perch {
    std::filesystem::path path;
    std::string name;  // as shown in messages
};

std::expected<Perch, std::string> find_perch(std::string_view id) {
    auto path = common::perch_dir(id);
    if (!path) return std::unexpected(path.error());
    const std::string name = common::lossy_utf8(id);
    if (!*path) return std::unexpected("no perch named " + name);
    return Perch{std::move(**path), name};
}

// The perch is opened afresh for each listing: a descriptor held across a wait would keep a
// removed perch from reporting its removal until the wait ended.
std::expected<Fd, std::string> open_perch(const Perch& perch) {
    Fd dir{::open(perch.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.valid()) return dir;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
        return std::unexpected("no perch named " + perch.name);
    }
    return std::unexpected(errno_text("cannot open the perch " + perch.name, error));
}

struct Listing {
    Fd inbox;                        // -1 when the perch has no inbox (yet)
    std::vector<std::string> names;  // finished messages, oldest first
};

std::expected<Listing, std::string> list_inbox(const Perch& perch) {
    auto perch_dir = open_perch(perch);
    if (!perch_dir) return std::unexpected(perch_dir.error());
    Listing listing;
    listing.inbox = Fd{::openat(perch_dir->get(), "inbox", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!listing.inbox.valid()) {
        const int error = errno;
        if (error == ENOENT) return listing;
        if (error == ENOTDIR || error == ELOOP) {
            return std::unexpected("the inbox of " + perch.name + " is not a directory");
        }
        return std::unexpected(errno_text("cannot read the inbox of " + perch.name, error));
    }
    // fdopendir takes its descriptor over; a second one keeps ours for reading and removing.
    Fd for_listing(::openat(listing.inbox.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = for_listing.valid() ? ::fdopendir(for_listing.get()) : nullptr;
    if (dir == nullptr) {
        // Read before for_listing, which never became the listing's, closes on return.
        const int error = errno;
        return std::unexpected(errno_text("cannot read the inbox of " + perch.name, error));
    }
    (void)for_listing.release();  // closedir closes it now
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (!name.ends_with(kSuffix)) continue;
        struct stat status {};
        if (::fstatat(listing.inbox.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode)) listing.names.emplace_back(name);
    }
    (void)::closedir(dir);  // only read from
    if (error != 0) return std::unexpected(errno_text("cannot read the inbox of " + perch.name, error));
    std::ranges::sort(listing.names);
    return listing;
}

// The file's content; nullopt when it is gone (another reader took it) or no longer a regular file.
std::expected<std::optional<std::string>, std::string> read_message_file(int inbox, const std::string& name) {
    Fd file{::openat(inbox, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ELOOP) return std::nullopt;
        return std::unexpected(errno_text("cannot read " + common::lossy_utf8(name), error));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto content = common::read_to_end(file.get());
    if (!content)
        return std::unexpected(
            errno_text("cannot read " + common::lossy_utf8(name), content.error()));
    return std::move(*content);
}

// inotify on the inbox and on the perch that holds it.
class InboxWatch {
public:
    static std::expected<InboxWatch, std::string> start(const Perch& perch) {
        InboxWatch watch;
        watch.fd_ = Fd{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        if (!watch.fd_.valid()) return std::unexpected(watch.failure(perch));
        watch.perch_path_ = perch.path;
        watch.perch_wd_ = ::inotify_add_watch(watch.fd_.get(), perch.path.c_str(),
                                              IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                                  IN_ONLYDIR | IN_DONT_FOLLOW);
        if (watch.perch_wd_ < 0) return std::unexpected(watch.failure(perch));
        if (!watch.watch_inbox()) return std::unexpected(watch.failure(perch));
        return watch;
    }

    // Blocks until something changed in the inbox or perch; false once the deadline passed or
    // the perch went away.
    bool wait_until(Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_.get(), POLLIN, 0};
            const int got = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
            if (got < 0 && errno != EINTR) return false;
            if (got > 0) break;
        }
        bool perch_gone = false;
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
            if (got <= 0) break;  // EAGAIN: every queued event is read
            for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if (event->wd == perch_wd_ && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
                    perch_gone = true;
                if (event->wd == inbox_wd_ && (event->mask & IN_IGNORED)) inbox_wd_ = -1;
                at += sizeof(inotify_event) + event->len;
            }
        }
        // The inbox may have just been made (or made again): watch it before the next listing.
        if (!perch_gone && !watch_inbox()) return false;
        return !perch_gone;
    }

private:
    InboxWatch() = default;

    // True when the inbox is watched or does not exist yet.
    bool watch_inbox() {
        if (inbox_wd_ >= 0) return true;
        inbox_wd_ = ::inotify_add_watch(fd_.get(), (perch_path_ / "inbox").c_str(),
                                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW);
        return inbox_wd_ >= 0 || errno == ENOENT || errno == ENOTDIR;
    }

    static std::string failure(const Perch& perch) {
        const int error = errno;
        return errno_text("cannot watch the inbox of " + perch.name, error);
    }

    Fd fd_;
    std::filesystem::path perch_path_;
    int perch_wd_ = -1;
    int inbox_wd_ = -1;
};

}  // namespace

InboxMessage parse_message(std::string_view content) {
    InboxMessage message;
    if (content.starts_with(kReplyTo)) {
        content.remove_prefix(kReplyTo.size());
        const std::size_t end = content.find('\n');
        message.from = common::lossy_utf8(content.substr(0, end));
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    }
    if (content.ends_with('\n')) content.remove_suffix(1);
    message.text = common::lossy_utf8(content);
    return message;
}

std::string to_json(const InboxMessage& message) {
    const nlohmann::ordered_json object = {
        {"from", message.from}, {"text", message.text}, {"file", message.file}};
    // The fields are valid UTF-8 already; replacing is only the belt to those braces.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::size_t, std::string> read_inbox(std::string_view id, const InboxOptions& options,
                                                   const ShowMessage& show) {
    auto perch = find_perch(id);
    if (!perch) return std::unexpected(perch.error());
    if (auto dir = open_perch(*perch); !dir) return std::unexpected(dir.error());

    const auto deadline = Clock::now() + options.wait;
    std::optional<InboxWatch> watch;
    if (options.wait.count() > 0) {
        auto started = InboxWatch::start(*perch);
        if (!started) return std::unexpected(started.error());
        watch.emplace(std::move(*started));
    }

    auto listing = list_inbox(*perch);
    while (listing && listing->names.empty() && watch) {
        *listing = Listing{};  // no descriptor held across the wait, as for the perch
        const bool woken = watch->wait_until(deadline);
        listing = list_inbox(*perch);  // after the time-out too: what is there is shown
        if (!woken) break;
    }
    if (!listing) return std::unexpected(listing.error());

    std::size_t shown = 0;
    for (const std::string& name : listing->names) {
        auto content = read_message_file(listing->inbox.get(), name);
        if (!content) return std::unexpected(content.error());
        if (!*content) continue;
        InboxMessage message = parse_message(**content);
        message.file = common::lossy_utf8(name);
        if (!show(message)) {
            return std::unexpected("could not show " + message.file + "; it stays in the inbox");
        }
        ++shown;
        if (options.peek) continue;
        if (::unlinkat(listing->inbox.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            const int error = errno;
            return std::unexpected(errno_text("cannot remove " + message.file + " from the inbox", error));
        }
    }
    return shown;
}

}  // namespace agent
