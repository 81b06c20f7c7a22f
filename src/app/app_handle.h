#pragma once
// Moved to base/; this forward goes once in-flight work has moved over.
#include "base/app_handle.h"
#include "shell/clock.h"
#include "shell/shell.h"
namespace corvane::app {
using base::AppHandle;
}  // namespace corvane::app
