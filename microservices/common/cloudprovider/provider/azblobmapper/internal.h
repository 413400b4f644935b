// Pieces shared by the provider's source files; not part of the interface.
#pragma once

#include "shared/kxlog/kxlog.h"

namespace azblobmapper::internal {

// The labels of every log line of the provider ("DATA", "AZUREOPERATION").
const kxlog::LogFields& Log();

}  // namespace azblobmapper::internal
