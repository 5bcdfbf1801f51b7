// The session cache is written by the agent's side; stop rewrites it without one agent's
// lines. The input is the id, a NUL, then the cache text (no NUL: an empty id and the whole
// input as text, which drops every line that ends in a tab).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mirl/stop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view id = nul == std::string_view::npos ? std::string_view{} : input.substr(0, nul);
    const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);
    const std::string pattern = "\t" + std::string(id);

    const std::string output = mirl::filter_session_cache(text, id);

    FUZZ_REQUIRE(output.empty() || output.back() == '\n');
    // Only a last line without its line feed gains a byte; a dropped CR or line only shrinks.
    FUZZ_REQUIRE(output.size() <= text.size() + 1);

    // Walk the input's lines; each kept one must be the next output line, unchanged.
    std::string_view rest = output;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (line.ends_with(pattern)) continue;
        const std::size_t out_end = rest.find('\n');
        FUZZ_REQUIRE(out_end != std::string_view::npos);
        const std::string_view kept = rest.substr(0, out_end);
        FUZZ_REQUIRE(kept == line);
        FUZZ_REQUIRE(!kept.ends_with(pattern));
        rest.remove_prefix(out_end + 1);
    }
    FUZZ_REQUIRE(rest.empty());
    return 0;
}
