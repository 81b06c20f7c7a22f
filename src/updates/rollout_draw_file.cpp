/*
 * Keeps one number in [0, 1) per install, as text that survives restarts. draw() reads the file
 * through the parser and, when that yields nothing, formats new units, tries to store them and
 * returns the value. Parser and formatter share a fixed width of fifteen digits, matching
 * kRolloutDrawScale, so the two must change together.
 */
#include "updates/rollout_draw_file.h"

#include <sodium.h>

#include <limits>

namespace corvane::updates {
namespace {

constexpr std::size_t kDrawDigits = 15;

}  // namespace

std::optional<double> parse_rollout_draw_file(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (!text.starts_with("0.")) return std::nullopt;
  const auto fraction = text.substr(2);
  if (fraction.empty() || fraction.size() > kDrawDigits) return std::nullopt;
  std::uint64_t units = 0;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    units = units * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Short fractions are scaled up to the full width: "0.25" gives 25, and thirteen more factors of
  // ten make 250000000000000, which is 0.25 of the scale.
  for (std::size_t i = fraction.size(); i < kDrawDigits; ++i) units *= 10;
  // Both are exact doubles (below 2^53), so the quotient stays below 1.
  return static_cast<double>(units) / static_cast<double>(kRolloutDrawScale);
}

std::string format_rollout_draw_file(std::uint64_t units) {
  std::string digits = std::to_string(units % kRolloutDrawScale);
  // The remainder has at most fifteen digits, so the padding length cannot wrap; 42 units become
  // "0.000000000000042" and a line feed.
  return "0." + std::string(kDrawDigits - digits.size(), '0') + digits + "\n";
}

std::uint64_t random_draw_units() {
  // Values at or above the last whole multiple of the scale are drawn again, so every number
  // of units is equally likely.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Here the limit is 18446 whole scales.
  constexpr std::uint64_t kLimit = kMax - (kMax % kRolloutDrawScale);
  if (sodium_init() < 0) return 0;
  while (true) {
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    if (value < kLimit) return value % kRolloutDrawScale;
  }
}

RolloutDrawFile::RolloutDrawFile(Result<std::filesystem::path> data_folder, system::FileSystem& files,
                                 Source source)
    : data_folder_(std::move(data_folder)), files_(files), source_(std::move(source)) {}

double RolloutDrawFile::draw() const {
  if (data_folder_) {
    const auto text = files_.read_file(*data_folder_ / kRolloutDrawFileName, kMaxRolloutDrawFileSize);
    if (text)
      if (const auto kept = parse_rollout_draw_file(*text)) return *kept;
  }
  const auto text = format_rollout_draw_file(source_ ? source_() : random_draw_units());
  if (data_folder_ && files_.create_directories(*data_folder_))
    (void)files_.write_file(*data_folder_ / kRolloutDrawFileName, text, system::kPrivateFileMode);
  // Parsing the text just made returns exactly what a later read of the file will give.
  return *parse_rollout_draw_file(text);
}

}  // namespace corvane::updates
