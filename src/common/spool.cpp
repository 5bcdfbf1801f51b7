#include "common/spool.hpp"
