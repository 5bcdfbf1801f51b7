#pragma once
// What an install made where there was nothing: files and folders that uninstall takes away
// again once they hold nothing of anyone's, so that install then uninstall leaves a client's
// folder as it found it. Each is named relative to the client's folder, a folder with a
// final '/' ("./" for the client's folder itself), and the names are noted in a file of
// mirl's own that lives exactly as long as the install.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace integrations {

// The folders among `folders` (under `root`, each ending in '/') that do not exist now.
std::vector<std::string> missing_folders(const std::filesystem::path& root, const std::vector<std::string>& folders);

// `earlier` followed by those of `more` it does not hold yet.
std::vector<std::string> merged_names(std::vector<std::string> earlier, const std::vector<std::string>& more);
bool holds_name(const std::vector<std::string>& names, std::string_view name);

// The comment line (for a file whose comments start with '#') that notes `names`, "" for
// none; and the names such a line in `text` notes.
std::string made_line(const std::vector<std::string>& names);
std::vector<std::string> made_names(std::string_view text);
// `text` without that line.
std::string without_made_line(std::string_view text);

// Removes each folder of `names` under `root` that is empty now, deepest first (one that
// holds anything stays). A line "removed FOLDER" for each removed.
std::string remove_made_folders(const std::filesystem::path& root, const std::vector<std::string>& names);

}  // namespace integrations
