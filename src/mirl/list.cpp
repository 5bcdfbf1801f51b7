#include "mirl/list.hpp"
