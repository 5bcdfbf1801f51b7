#pragma once
// Words the hooks and installs hand to a POSIX shell: command lines in client settings, lines
// of an environment file, commands shown to a model.

#include <string>
#include <string_view>

namespace integrations {

// `text` between single quotes, each single quote in it written as '\''.
std::string shell_quoted(std::string_view text);

// `text` bare when it is not empty and holds only ASCII letters, digits and characters of
// `also_bare`, else shell_quoted.
std::string shell_word(std::string_view text, std::string_view also_bare);

}  // namespace integrations
