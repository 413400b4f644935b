// Building times from the civil fields that date texts carry.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// The UTC instant of a civil date and time (month 1-12). Out-of-range fields
// carry over as timegm does (e.g. second 60 is the next minute's first).
std::chrono::system_clock::time_point UtcTime(int year, int month, int day, int hour, int minute,
                                              int second);

// The local time of t written with a strftime format ("%Y/%m/%d %H:%M:%S").
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* format);

}  // namespace platform
