#pragma once
// Moved to base/; this forward goes once in-flight work has moved over.
#include "base/stop_signal.h"
namespace corvane::shell {
using base::StopSignal;
}  // namespace corvane::shell
