// Looking a host name up with the system resolver.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform {

// A failed lookup: "lookup <host>: <reason>", the reason being the
// resolver's text or "no such host" for an answer without addresses.
class LookupError : public ErrorBase {
 public:
  LookupError(std::string host, std::string reason) : host_(std::move(host)), reason_(std::move(reason)) {}
  std::string Error() const override { return "lookup " + host_ + ": " + reason_; }
  const std::string& host() const { return host_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string host_, reason_;
};

// The addresses of host as numeric texts ("10.0.0.1", "fe80::1%eth0"), in
// the resolver's order, each once. A failure is a LookupError.
Result<std::vector<std::string>> LookupHost(const std::string& host);

}  // namespace platform
