#include "common/protocol.hpp"
