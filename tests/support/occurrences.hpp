#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// How many times `needle` occurs in `haystack`, overlapping ones included.
std::size_t occurrences(const std::string& haystack, const std::string& needle);

}  // namespace testing_support
