#include "agent/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"
#include "common/fd.hpp"
#include "common/mirlery.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace agent {
namespace {

std::string failure(const fs::path& path, const char* what, int error) {
    return common::errno_text("cannot " + std::string(what) + " " + common::lossy_utf8(path.string()),
                              error);
}

// A directory we create is owner-only whatever the umask: mkdir's mode is masked, so the
// mode is set again on the new directory itself, opened without following a link in case
// something replaced it in between.
std::expected<void, std::string> ensure_owner_only_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int error = errno;
        struct stat status {};
        if (error == EEXIST && ::stat(path.c_str(), &status) == 0) {
            if (S_ISDIR(status.st_mode)) return {};
            return std::unexpected(common::lossy_utf8(path.string()) + " exists and is not a directory");
        }
        return std::unexpected(failure(path, "create", error));
    }
    const common::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(failure(path, "open", errno));
    if (::fchmod(dir.get(), 0700) != 0) return std::unexpected(failure(path, "restrict", errno));
    return {};
}

// Each missing step of the path in turn, so that parents we create are owner-only too.
std::expected<void, std::string> ensure_owner_only_dirs(const fs::path& path) {
    fs::path step;
    for (const fs::path& part : path) {
        step /= part;
        if (part.empty()) continue;  // a trailing separator adds nothing
        if (auto made = ensure_owner_only_dir(step); !made) return made;
    }
    return {};
}

}  // namespace

std::expected<fs::path, std::string> init_home() {
    auto home = common::home_path();
    if (!home) return home;
    if (auto made = ensure_owner_only_dirs(*home); !made) return std::unexpected(made.error());
    for (std::string_view name : common::layout_subdirs) {
        if (auto made = ensure_owner_only_dirs(*home / name); !made) return std::unexpected(made.error());
    }
    return home;
}

}  // namespace agent
