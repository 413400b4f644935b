// Checks the providers make over a listing of an account's buckets (Azure:
// containers), and the errors of their own making that wrap a plain error
// of the same text.
//
// Threads: plain functions over their arguments; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace provider {

// An error of the provider's own making: the code and the message, with a
// plain error of the same text wrapped in it (the store's error, where
// there is one, is only logged).
platform::Error OwnError(const jorverr::ErrorCodeT& code, const char* message);

// A failed listing of the buckets: ErrInternalError "Error while fetching
// container list".
platform::Error ListFailed();

// How the ping's success line is written.
enum class PingLine {
  kList,  // as a one-item list: "[Ping request completed]"
  kText,  // as plain text
};

// The ping of the Azure and Cloud Storage providers, from a listing of the
// buckets made with the default limit: true, or false with ListFailed
// after the error line "Ping request Failed %v".
platform::Result<bool> PingByListing(const kxlog::LogFields& log, const platform::Result<std::vector<std::string>>& names,
                                     PingLine line);

// Whether the bucket is in a listing of the buckets (names compared
// exactly) made with the default limit, as the Azure and Cloud Storage
// providers check one: false with an error when the listing failed
// ("Container Validation failed", logged), holds no bucket at all ("Cloud
// server returned empty container list") or lacks this one ("Container is
// not found").
platform::Result<bool> FindInListing(const kxlog::LogFields& log, const platform::Result<std::vector<std::string>>& names,
                                     const std::string& bucket);

}  // namespace provider
