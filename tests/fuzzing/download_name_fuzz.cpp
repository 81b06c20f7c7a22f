// Download names over arbitrary bytes: a cleaned name is always one plain, non-empty file name
// of valid UTF-8, and neither the proposal nor the handler ever leaves the Downloads folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/utf8.h"
#include "portal/downloads.h"
#include "system/local_file_system.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_clean(const std::string& name) {
  check(!name.empty() && name != "." && name != "..");
  check(name.size() + 7 <= 255);
  check(corvane::config::sanitize_utf8(name) == name);
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    check(byte != '/' && byte != '\\' && byte >= 0x20 && byte != 0x7F);
    // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      check(next < 0x80 || next > 0x9F);
    }
    if ((byte & 0xC0) != 0x80) ++scalars;
  }
  check(scalars <= corvane::portal::kDownloadNameMaxChars);
}

// Every seventh name looked up is free, so the numbering runs too; no real file system is
// touched.
class HalfTaken final : public corvane::system::LocalFileSystem {
 public:
  corvane::Result<bool> entry_exists(const fs::path&) override { return (++calls % 7) != 0; }
  int calls = 0;
};

class AllFree final : public corvane::system::LocalFileSystem {
 public:
  corvane::Result<bool> entry_exists(const fs::path&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = corvane::portal::clean_download_name(text);
  check_clean(clean);

  const fs::path folder("/downloads");
  HalfTaken half_taken;

  const fs::path proposal = corvane::portal::propose_download_path(folder, text, half_taken);
  check(proposal.parent_path() == folder);

  half_taken.calls = 0;
  const auto destination =
      corvane::portal::choose_download_destination("https://portal.example/f", text, folder, half_taken);
  if (destination) check(fs::path(*destination).parent_path() == folder);

  AllFree all_free;
  const auto from_url = corvane::portal::choose_download_destination(text, "", folder, all_free);
  check(from_url.has_value() && fs::path(*from_url).parent_path() == folder);
  return 0;
}
