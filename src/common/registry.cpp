#include "common/registry.hpp"
