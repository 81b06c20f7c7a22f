#pragma once

namespace corvane::app {

// Entry point of the real application (Linux backend); returns the exit status.
int run_application(int argc, char** argv);

}  // namespace corvane::app
