#include "common/types.hpp"
