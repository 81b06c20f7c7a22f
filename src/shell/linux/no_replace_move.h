#pragma once
// Moves a finished file into place without ever replacing what is already there.
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace corvane::shell::linux_backend {

enum class MoveOutcome { Moved, NameTaken };

// Renames `from` to `to` within one file system. NameTaken, leaving both paths untouched, when
// something exists at `to` (even if it appears between a check and the move); an error when the
// move fails for another reason.
Result<MoveOutcome> move_without_replacing(const std::string& from, const std::string& to);

using MoveFn = std::function<Result<MoveOutcome>(const std::string& from, const std::string& to)>;
// The destination a download would get if it started now; nullopt when no name is left.
using ChooseDestinationFn = std::function<std::optional<std::string>()>;

// Another program saving under the same names could take each one just before our move; past
// this many tries the download fails instead of chasing it.
inline constexpr int kPlacementAttempts = 100;

// Moves the finished file at `from` to `destination`. While the name turns out taken (something
// appeared there since the download started, or between the choice and the move), asks
// `choose_again` for a new destination and moves there instead. Returns the path the file took.
// On an error `from` is left where it was.
Result<std::string> place_without_replacing(const std::string& from, std::string destination,
                                            const ChooseDestinationFn& choose_again,
                                            const MoveFn& move = move_without_replacing);

}  // namespace corvane::shell::linux_backend
