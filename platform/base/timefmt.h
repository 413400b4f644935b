// Building times from the civil fields that date texts carry, and the
// RFC 3339 texts of JSON documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

// The UTC instant of a civil date and time (month 1-12) and a number of
// nanoseconds added to it. Out-of-range fields carry over as timegm does
// (e.g. second 60 is the next minute's first, second -3600 an hour back).
// nullopt when the clock cannot hold the instant: it holds nanoseconds in
// 64 bits, 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
std::optional<std::chrono::system_clock::time_point> UtcTime(int year, int month, int day, int hour,
                                                             int minute, int second, int64_t nanos = 0);

// The local time of t written with a strftime format ("%Y/%m/%d %H:%M:%S").
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* format);

// "2006-01-02T15:04:05.999999999Z": UTC, the fraction of a second with at
// most nine digits and without trailing zeros (none for whole seconds).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Parses "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)" (the "T" and
// "Z" in either case); anything else, and an instant the clock cannot hold
// (see UtcTime), is an error naming the text.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace platform
