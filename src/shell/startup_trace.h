#pragma once
// Start-up milestones, for finding where a slow start spends its time. Silent unless the
// environment sets CORVANE_STARTUP_TRACE (to anything); then each milestone writes one line
// to standard error:
//   corvane-startup <milestone> <seconds on the monotonic clock>
// The clock is the one other processes read too, so a tool that started the app can line the
// milestones up with its own.
#include <string_view>

namespace corvane::shell {

void trace_startup(std::string_view milestone);
// Whether milestones are written: for tracing that needs more than a call at the milestone.
bool startup_tracing();

}  // namespace corvane::shell
