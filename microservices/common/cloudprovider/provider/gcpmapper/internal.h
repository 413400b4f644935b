// Pieces shared by the provider's source files; not part of the interface.
#pragma once

#include "shared/kxlog/kxlog.h"

namespace gcpmapper::internal {

// The labels of every log line of the provider ("DATA", "GCSOPERATION").
const kxlog::LogFields& Log();

}  // namespace gcpmapper::internal
