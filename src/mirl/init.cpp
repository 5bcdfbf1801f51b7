/*
 * Resolves the home, then makes it and each layout subdirectory in turn, giving up at the first
 * error.
 */
#include "mirl/init.hpp"

#include "common/mirlery.hpp"
#include "platform/private_files.hpp"

namespace fs = std::filesystem;

namespace mirl {

std::expected<fs::path, std::string> init_home() {
    auto home = common::find_home();
    if (!home) return home;
    if (auto made = platform::create_private_dirs(*home); !made) return std::unexpected(made.error().message());
    for (std::string_view name : common::layout_subdirs) {
        // Nothing is rolled back on failure: directories made so far stay, and a later run passes
        // over them.
        if (auto made = platform::create_private_dirs(*home / name); !made) {
            return std::unexpected(made.error().message());
        }
    }
    return home;
}

}  // namespace mirl
