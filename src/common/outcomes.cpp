#include "common/outcomes.hpp"
