/*
 * Moves a file to a name only if that name is free, leaving the check to the kernel so that no gap
 * opens between looking and moving. One function makes a single try and tells a taken name from
 * other failures. The other repeats that try, or a MoveFn given instead, with a newly chosen name
 * after each taken one, and stops at the first real error.
 */
#include "shell/linux/no_replace_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::shell::linux_backend {

Result<MoveOutcome> move_without_replacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return MoveOutcome::Moved;
  // Saved at once, since later calls may overwrite errno.
  const int rename_error = errno;
  if (rename_error == EEXIST) return MoveOutcome::NameTaken;
  // File systems without RENAME_NOREPLACE: a hard link fails just as atomically on an
  // existing name.
  if (rename_error != EINVAL && rename_error != ENOSYS && rename_error != EOPNOTSUPP)
    return fail("cannot move " + from + " to " + to + ": " + std::strerror(rename_error));
  if (link(from.c_str(), to.c_str()) != 0) {
    const int link_error = errno;
    if (link_error == EEXIST) return MoveOutcome::NameTaken;
    return fail("cannot move " + from + " to " + to + ": " + std::strerror(link_error));
  }
  // The link gave the file a second name, so removing the old one completes the move. In this
  // order the file has a name throughout.
  unlink(from.c_str());
  return MoveOutcome::Moved;
}

Result<std::string> place_without_replacing(const std::string& from, std::string destination,
                                            const ChooseDestinationFn& choose_again, const MoveFn& move) {
  for (int attempt = 1;; ++attempt) {
    auto moved = move(from, destination);
    if (!moved) return fail(moved.error());
    if (*moved == MoveOutcome::Moved) return destination;
    // Tested before asking for another name: with a limit of 100, choose_again is called at most
    // 99 times.
    if (attempt == kPlacementAttempts)
      return fail(destination + " and every name chosen after it were taken");
    auto next = choose_again ? choose_again() : std::nullopt;
    if (!next || next->empty()) return fail(destination + " already exists and no other name is free");
    destination = std::move(*next);
  }
}

}  // namespace corvane::shell::linux_backend
