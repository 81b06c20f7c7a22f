#include "portal/downloads.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <system_error>

#include "config/notification_texts.h"
#include "config/url.h"
#include "config/utf8.h"

namespace corvane::portal {
namespace fs = std::filesystem;

namespace {

using config::append_utf8;
using config::decode_utf8;
using config::is_control;
using config::utf8_length;

// A name of 150 four-byte characters would not fit the usual 255-byte file-name limit of
// Linux file systems, and the download would fail. Leave room for " (9999)" as well.
constexpr std::size_t kDownloadNameMaxBytes = 255 - 7;
// The proposal numbers without a practical limit; past this it picks a random suffix instead.
constexpr std::uint64_t kProposalNumberLimit = 100000;
constexpr int kRandomSuffixAttempts = 16;

// Characters that are not allowed in file names on some system.
constexpr std::u32string_view kReservedChars = U"<>:\"/\\|?*";

bool is_reserved(char32_t c) { return kReservedChars.find(c) != std::u32string_view::npos; }

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

template <class Pred>
void trim(std::u32string& text, Pred pred) {
  const auto first = std::find_if_not(text.begin(), text.end(), pred);
  text.erase(text.begin(), first);
  while (!text.empty() && pred(text.back())) text.pop_back();
}

// The last component of a path written with "/", or nullopt when it has none.
std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// The URL's last path segment exactly as written; empty when the URL has no path segments.
std::string last_url_segment(std::string_view text) {
  const auto url = config::parse_url(text);
  if (!url) return {};
  if (!url->host && !url->path.starts_with('/')) return {};  // an opaque path (data:, mailto:, ...)
  const std::size_t slash = url->path.rfind('/');
  return slash == std::string::npos ? std::string() : url->path.substr(slash + 1);
}

std::string random_suffix() {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  std::array<char, 17> buffer{};
  // Sixteen digits and the terminator always fit.
  (void)std::snprintf(buffer.data(), buffer.size(), "%016llx", static_cast<unsigned long long>(value));
  return buffer.data();
}

bool taken(system::FileSystem& files, const fs::path& path) {
  const auto found = files.entry_exists(path);
  return found && *found;
}

}  // namespace

std::string clean_download_name(std::string_view name) {
  std::u32string chars = decode_utf8(config::sanitize_utf8(name));

  const auto separator =
      std::find_if(chars.rbegin(), chars.rend(), [](char32_t c) { return c == '/' || c == '\\'; });
  chars.erase(chars.begin(), separator.base());

  for (char32_t& c : chars) {
    if (is_control(c) || is_reserved(c)) c = U'_';
  }
  trim(chars, is_white_space);
  trim(chars, [](char32_t c) { return c == U'.'; });
  trim(chars, is_white_space);

  std::string out;
  std::size_t count = 0;
  for (char32_t c : chars) {
    if (count == kDownloadNameMaxChars || out.size() + utf8_length(c) > kDownloadNameMaxBytes) break;
    append_utf8(out, c);
    ++count;
  }
  // Trimming white space after the dots can uncover dots again (". .. ." leaves ".."), and a cut
  // can leave only dots; such a name would point at the folder or its parent.
  if (out.find_first_not_of('.') == std::string::npos) return std::string(kFallbackDownloadName);
  return out;
}

std::string numbered_name(std::string_view stem, std::uint64_t n, std::string_view ext) {
  std::string out(stem);
  out += " (";
  out += std::to_string(n);
  out += ")";
  out += ext;
  return out;
}

fs::path propose_download_path(const fs::path& folder, std::string_view suggested,
                               system::FileSystem& files) {
  const std::string name = clean_download_name(suggested);
  fs::path candidate = folder / name;
  if (!taken(files, candidate)) return candidate;

  // The proposal splits at the first ".".
  const std::size_t dot = name.find('.');
  const std::string_view stem = std::string_view(name).substr(0, dot);
  const std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  for (std::uint64_t n = 1; n <= kProposalNumberLimit; ++n) {
    candidate = folder / numbered_name(stem, n, ext);
    if (!taken(files, candidate)) return candidate;
  }
  for (int attempt = 0; attempt < kRandomSuffixAttempts; ++attempt) {
    candidate = folder / (std::string(stem) + " (" + random_suffix() + ")" + std::string(ext));
    if (!taken(files, candidate)) return candidate;
  }
  return candidate;
}

fs::path propose_download_path(const std::optional<fs::path>& downloads_dir, std::string_view suggested) {
  if (downloads_dir) return propose_download_path(*downloads_dir, suggested);
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) current = ".";
  return propose_download_path(current, suggested);
}
std::optional<std::string> choose_download_destination(std::string_view url, std::string_view proposed,
                                                       const std::optional<fs::path>& downloads_dir,
                                                       system::FileSystem& files) {
  std::string name;
  if (const auto component = last_component(proposed)) {
    name = config::sanitize_utf8(*component);
  } else {
    name = last_url_segment(url);
  }
  if (!downloads_dir) return std::string(proposed);

  const std::string clean = clean_download_name(name);
  const fs::path plain = *downloads_dir / clean;
  if (!taken(files, plain)) return plain.string();

  // The handler splits at the last "."; a leading "." is part of the stem.
  const std::size_t dot = clean.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string_view stem = has_ext ? std::string_view(clean).substr(0, dot) : std::string_view(clean);
  const std::string_view ext = has_ext ? std::string_view(clean).substr(dot) : std::string_view();
  for (std::uint64_t n = 1; n <= kDownloadNumberLimit; ++n) {
    const fs::path candidate = *downloads_dir / numbered_name(stem, n, ext);
    if (!taken(files, candidate)) return candidate.string();
  }
  // Every name is taken: fail the download rather than replace a file.
  return std::nullopt;
}

void download_finished(shell::Shell& shell, const std::string& /*url*/,
                       const std::optional<std::string>& final_path, bool success) {
  std::string body;
  if (!success) {
    body = config::texts::kDownloadFailed;
  } else if (const auto name = final_path ? last_component(*final_path) : std::nullopt) {
    body = config::texts::download_saved(config::sanitize_utf8(*name));
  } else {
    body = config::texts::kDownloadSavedNoName;
  }
  shell.post_notification(std::string(config::texts::kNotificationTitle), body);
}

}  // namespace corvane::portal
