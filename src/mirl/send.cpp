#include "mirl/send.hpp"
