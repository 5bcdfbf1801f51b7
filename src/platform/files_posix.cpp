#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/handle.hpp"
#include "platform/private_files.hpp"

namespace platform {

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool still_at(int fd, int dir, const char* name) {
    struct stat held {};
    struct stat now {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(held, now);
}

RemoveResult remove_file(const std::filesystem::path& path) {
    // unlink, not std::filesystem::remove: that one would also take an empty directory.
    if (::unlink(path.c_str()) == 0) return RemoveResult::Removed;
    return errno == ENOENT ? RemoveResult::Absent : RemoveResult::Failed;
}

std::expected<std::string, int> read_to_end(int fd) {
    std::string content;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) return content;
        content.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             bool follow_links) {
    // Tested on the open descriptor, so the file cannot be swapped between test and read.
    const Handle file(::open(path.c_str(),
                         O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
    if (!file.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto content = read_to_end(file.get());
    if (!content) return std::nullopt;
    return std::move(*content);
}

bool rewrite_regular_file(const std::filesystem::path& path, std::string_view content) {
    const Handle file(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return false;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (::ftruncate(file.get(), 0) != 0) return false;
    while (!content.empty()) {
        const ssize_t put = ::write(file.get(), content.data(), content.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        content.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

std::expected<std::vector<std::string>, int> list_names_at(
    int dir, const std::function<bool(std::string_view)>& keep) {
    // fdopendir takes its descriptor over; a second one keeps the caller's.
    auto for_listing = open_directory_at(dir, ".");
    if (!for_listing) return std::unexpected(for_listing.error());
    DIR* listing = ::fdopendir(for_listing->get());
    if (listing == nullptr) return std::unexpected(errno);
    (void)for_listing->release();  // closedir closes it now
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != ".." && keep(name)) names.emplace_back(name);
    }
    (void)::closedir(listing);  // only read from
    if (error != 0) return std::unexpected(error);
    std::ranges::sort(names);
    return names;
}

std::expected<std::vector<std::string>, int> list_names(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& keep) {
    const Handle dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(errno);
    return list_names_at(dir.get(), keep);
}

}  // namespace platform
