// Reads an updates.json with the app's own manifest reader, for scripts/make-release: prints
// what the app would take from it, or the reader's error and exits 1.
//   corvane-manifest-check FILE
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "updates/manifest.h"
#include "updates/updater.h"

int main(int argc, char** argv) {
  using namespace corvane::updates;
  if (argc != 2) {
    std::cerr << "usage: corvane-manifest-check FILE" << std::endl;
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << std::endl;
    return 1;
  }
  std::string body;
  body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (body.size() > kMaxManifestBytes) {
    std::cerr << "larger than the app reads (" << kMaxManifestBytes << " bytes)" << std::endl;
    return 1;
  }
  const auto manifest = parse_manifest(body);
  if (!manifest) {
    std::cerr << manifest.error() << std::endl;
    return 1;
  }
  std::cout << "version " << manifest->version_text << "\n";
  if (manifest->rollout) {
    std::cout << "rollout start " << manifest->rollout->start.time_since_epoch().count() << " days "
              << manifest->rollout->days << " halted " << (manifest->rollout->halted ? "true" : "false")
              << "\n";
  }
  return std::cout.flush() ? 0 : 1;
}
