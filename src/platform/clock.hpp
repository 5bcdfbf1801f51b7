#pragma once
// The wall clock as the system keeps it, and the calendar over it. A file's times come with its
// information (files.hpp's FileInfo), on this same clock.

#include <chrono>
#include <ctime>

namespace platform {

// The wall clock's time now; it may step back or forward when the system's time is set.
// Never waits; any thread.
std::chrono::system_clock::time_point wall_now();

// The time a date and time of day in UTC stand for (timegm): the fields' ranges are not
// checked, one past its end carries into the next. -1 when it cannot be told. Any thread.
std::time_t time_of_utc(const std::tm& utc);
// The date and time of day of `time` where the user is (the system's time zone); all zero
// when it cannot be told. Any thread.
std::tm local_calendar_of(std::time_t time);

}  // namespace platform
