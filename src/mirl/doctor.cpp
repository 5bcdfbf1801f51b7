#include "mirl/doctor.hpp"
