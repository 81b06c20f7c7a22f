#pragma once
// The user's own processes, as installing the app meets them: copies of the app that run from
// the folder being replaced, the installed copy started afterwards, and the desktop's cache tools.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::system {

// Processes of this user, other than this one, whose program file is `executable` (the same
// file by device and inode, so another path to it counts too).
std::vector<int> processes_running(const std::filesystem::path& executable);

// The command-line arguments of process `pid` (the program first); empty when unreadable.
std::vector<std::string> process_arguments(int pid);

// Asks each process to end (SIGTERM, as the desktop does at log-out) and waits until all are
// gone or `timeout` has passed; true when they are gone.
bool ask_to_quit(const std::vector<int>& pids, std::chrono::milliseconds timeout);

// Starts `program` with `args` in a session of its own, its standard streams on /dev/null,
// without waiting for it, as the desktop starts an app.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs `program` (looked up on PATH) with `args` and waits for it. An error says why it could
// not run or that it failed; a program that is not installed is an error too.
Status run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvane::system
