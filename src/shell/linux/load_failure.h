#pragma once
// What kind of failure a web view's failed load was, in the core's terms.
#include <glib.h>

#include "shell/shell.h"

namespace corvane::shell::linux_backend {

shell::LoadErrorKind load_error_kind(const GError* error);

}  // namespace corvane::shell::linux_backend
