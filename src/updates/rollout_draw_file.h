#pragma once
// This install's place in phased releases: a random number in [0, 1), drawn once and kept in
// the application data folder as "0." and fifteen digits and a line feed ("0.417093825516734\n").
// It only ever meets the share of a manifest on this machine: it is sent nowhere.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "system/file_system.h"

namespace corvane::updates {

inline constexpr std::string_view kRolloutDrawFileName = "rollout-draw";
inline constexpr std::size_t kMaxRolloutDrawFileSize = 64;
// A draw is a whole number of these parts of 1.
inline constexpr std::uint64_t kRolloutDrawScale = 1'000'000'000'000'000;

// The draw a file's text holds: "0." and 1 to 15 digits (white space around aside); anything
// else holds none.
std::optional<double> parse_rollout_draw_file(std::string_view text);
// `units` (below kRolloutDrawScale) as the file's text.
std::string format_rollout_draw_file(std::uint64_t units);

// A uniform random number of units in [0, kRolloutDrawScale), from the system's entropy.
std::uint64_t random_draw_units();

class RolloutDrawFile {
 public:
  using Source = std::function<std::uint64_t()>;

  // `data_folder` holds the file; `source` makes a new draw (units, as random_draw_units).
  RolloutDrawFile(Result<std::filesystem::path> data_folder, system::FileSystem& files,
                  Source source = random_draw_units);

  // The file's draw; when there is none, or it is damaged, a new draw replaces it, written
  // whole. A draw that cannot be written is still returned: it serves this process.
  double draw() const;

 private:
  Result<std::filesystem::path> data_folder_;
  system::FileSystem& files_;
  Source source_;
};

}  // namespace corvane::updates
