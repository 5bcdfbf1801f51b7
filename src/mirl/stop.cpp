#include "mirl/stop.hpp"
