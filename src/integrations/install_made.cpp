#include "integrations/install_made.hpp"

#include <algorithm>

#include "platform/files.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMadePrefix = "# made by install, removed by uninstall once empty:";

// Where the line starts in `text`, and where it ends (past its line feed).
std::pair<std::size_t, std::size_t> find_made_line(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t next = std::min(text.find('\n', at), text.size() - 1) + 1;
        if (text.substr(at).starts_with(kMadePrefix)) return {at, next};
        at = next;
    }
    return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

std::vector<std::string> missing_folders(const fs::path& root, const std::vector<std::string>& folders) {
    std::vector<std::string> missing;
    for (const std::string& folder : folders) {
        // Whatever stands at the name (a link included) is not ours to remove later.
        const auto status = platform::info_at(root / folder);
        if (!status && status.error().kind == platform::Fail::NotFound) missing.push_back(folder);
    }
    return missing;
}

std::vector<std::string> merged_names(std::vector<std::string> earlier, const std::vector<std::string>& more) {
    for (const std::string& name : more)
        if (!holds_name(earlier, name)) earlier.push_back(name);
    return earlier;
}

bool holds_name(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

std::string made_line(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    std::string line(kMadePrefix);
    for (const std::string& name : names) line += " " + name;
    return line + "\n";
}

std::vector<std::string> made_names(std::string_view text) {
    const auto [begin, end] = find_made_line(text);
    std::vector<std::string> names;
    if (begin == std::string_view::npos) return names;
    std::string_view rest = text.substr(begin + kMadePrefix.size(), end - begin - kMadePrefix.size());
    while (!rest.empty()) {
        const std::size_t word = rest.find_first_not_of(" \r\n");
        if (word == std::string_view::npos) break;
        rest.remove_prefix(word);
        const std::size_t stop = std::min(rest.find_first_of(" \r\n"), rest.size());
        const std::string name(rest.substr(0, stop));
        // Only plain names below the folder: a line edited to name anything else is ignored.
        if (name != ".." && !name.starts_with('/') && name.find("..") == std::string::npos) names.push_back(name);
        rest.remove_prefix(stop);
    }
    return names;
}

std::string without_made_line(std::string_view text) {
    const auto [begin, end] = find_made_line(text);
    if (begin == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, begin)) + std::string(text.substr(end));
}

std::string remove_made_folders(const fs::path& root, const std::vector<std::string>& names) {
    std::vector<fs::path> folders;
    for (const std::string& name : names)
        if (name.ends_with('/')) folders.push_back((root / name).lexically_normal());
    // Deepest first, so that a folder emptied by removing the one inside it goes too.
    std::ranges::sort(folders, [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
    std::string report;
    for (const fs::path& folder : folders) {
        fs::path path = folder;
        if (!path.has_filename()) path = path.parent_path();
        // Removing a directory takes only an empty folder and never follows a link: a folder that holds
        // anything, or a link put in its place, stays, which is what uninstall wants.
        if (platform::remove_directory(path)) report += "removed " + path.string() + "\n";
    }
    return report;
}

}  // namespace integrations
