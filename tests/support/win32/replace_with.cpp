// Replaces itself, as far as Windows allows, with the program its arguments name: for the
// tests of replace_with_program, which must hand that program our standard handles and end
// with its status. Prints why and exits 127 when it could not.
#include <string>
#include <vector>

#include "platform/program.hpp"
#include "platform/streams.hpp"
#include "platform/utf16.hpp"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const auto word = platform::utf8_of(argv[i]);
        if (!word) return 2;
        words.push_back(*word);
    }
    const platform::Error error = platform::replace_with_program({.argv = words});
    (void)platform::write_all(platform::Stream::Error, error.text + "\n");
    return 127;
}
