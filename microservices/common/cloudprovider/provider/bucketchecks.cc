/*
 * Turns an already fetched bucket listing into a yes or no for the ping and for the bucket check.
 * Each failure returns false together with an error built by OwnError, and a failed listing's own
 * error goes only to the log, so callers never see it.
 */
#include "microservices/common/cloudprovider/provider/bucketchecks.h"

namespace provider {

platform::Error OwnError(const jorverr::ErrorCodeT& code, const char* message) {
  return jorverr::New(code, message, platform::NewError(message));
}

platform::Error ListFailed() { return OwnError(jorverr::ErrInternalError, "Error while fetching container list"); }

platform::Result<bool> PingByListing(const kxlog::LogFields& log, const platform::Result<std::vector<std::string>>& names,
                                     PingLine line) {
  if (!names) {
    log.Errorf("Ping request Failed %v", names.err());
    return platform::Result<bool>(false, ListFailed());
  }
  // Debug and Debugf write the same words in different forms, so the branches are not
  // interchangeable.
  if (line == PingLine::kList) {
    log.Debug("Ping request completed");
  } else {
    log.Debugf("Ping request completed");
  }
  return true;
}

platform::Result<bool> FindInListing(const kxlog::LogFields& log, const platform::Result<std::vector<std::string>>& names,
                                     const std::string& bucket) {
  if (!names) {
    log.Errorf("Validate Container request failed, %v", names.err());
    return platform::Result<bool>(false, OwnError(jorverr::ErrInvalidCloudStorageResrcName, "Container Validation failed"));
  }
  // Tested before the search, which would otherwise report an empty listing as a missing bucket,
  // under a different code.
  if (names->empty()) {
    return platform::Result<bool>(false, OwnError(jorverr::ErrInternalError, "Cloud server returned empty container list"));
  }
  for (const auto& n : *names) {
    if (n == bucket) return true;
  }
  return platform::Result<bool>(false, OwnError(jorverr::ErrInvalidCloudStorageResrcName, "Container is not found"));
}

}  // namespace provider
