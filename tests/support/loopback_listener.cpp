#include "support/loopback_listener.hpp"
