// Replays every file of a corpus folder through the fuzz entry point, for builds without libFuzzer.
// Usage: <target> [--per-input-timeout=SECONDS] PATH...
// An input that runs longer than the time-out is a finding, as under libFuzzer's -timeout: its
// path is printed and the replay fails at once.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The input being run, for the time-out handler (which may only write and exit).
char g_current[4096];

void on_timeout(int) {
  static const char kPrefix[] = "TIMEOUT: an input ran longer than the per-input time-out: ";
  (void)!write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  (void)!write(STDERR_FILENO, g_current, std::strlen(g_current));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(70);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned timeout = 0;
  std::vector<std::filesystem::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    constexpr std::string_view kTimeout = "--per-input-timeout=";
    if (arg.starts_with(kTimeout))
      timeout = static_cast<unsigned>(std::strtoul(argv[i] + kTimeout.size(), nullptr, 10));
    else
      roots.emplace_back(arg);
  }
  if (timeout > 0) signal(SIGALRM, on_timeout);

  std::size_t runs = 0;
  for (const auto& root : roots) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(root)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(root);
    }
    for (const auto& p : files) {
      std::ifstream in(p, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::snprintf(g_current, sizeof g_current, "%s", p.c_str());
      alarm(timeout);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      alarm(0);
      ++runs;
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  return runs > 0 ? 0 : 1;
}
