#include "cli/streams.hpp"

namespace cli {

void set_up_streams() {
    // Lives until exit, whose destruction of it flushes std::cout as <iostream>'s own would.
    static const std::ios_base::Init streams;
}

}  // namespace cli
