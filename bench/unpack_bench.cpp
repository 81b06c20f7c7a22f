// Unpacking a release archive with our checked extraction against `tar -xzf` of the same
// archive, both timed on the wall clock: the extraction should stay within 1.2x of tar.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "updates/archive_extraction.h"

// Packs a generated folder tree into one archive, then unpacks it repeatedly in two ways: in
// process from bytes held in memory, and by starting tar on the file. Both benchmarks share one
// fixture, built on first use and deleted at exit. They also share the output folder, which each
// pass empties with the timer paused.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Takes the strings by value because argv points into their writable buffers, which must outlive
// the spawn. Returns the exit code, or -1 if the program could not be started or did not exit
// normally, so a test against 0 catches each failure.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bundle-like tree: 400 files of 8-256 KiB of half-compressible bytes in nested folders.
struct Fixture {
  fs::path root;
  fs::path archive_path;
  std::vector<std::uint8_t> archive;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "corvane-unpack-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    const auto src = root / "src" / "Corvane Portal";
    // The fixed seed gives the same sizes and bytes on each run, which keeps results comparable.
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
      // Spreads the files over 30 folders; file 13, for example, lands in lib3/sub1.
      const auto dir = src / ("lib" + std::to_string(i % 10)) / ("sub" + std::to_string(i % 3));
      fs::create_directories(dir);
      // Sizes run from 8192 to 262143 bytes, as the remainder is at most 253951.
      std::string bytes(8192 + rng() % (256 * 1024 - 8192), '\0');
      for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = (j % 2) ? static_cast<char>(rng()) : 'a';
      std::ofstream(dir / ("file" + std::to_string(i))) << bytes;
    }
    archive_path = root / "release.tar.gz";
    if (run({"tar", "-czf", archive_path.string(), "-C", (root / "src").string(), "Corvane Portal"}) != 0)
      std::abort();
    std::ifstream in(archive_path, std::ios::binary);
    archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ~Fixture() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExtractBundleArchive(benchmark::State& state) {
  auto& f = fixture();
  const auto out = fs::canonical(f.root) / "out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    const auto r = corvane::updates::extract_bundle_archive(f.archive, out);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.archive.size()));
}

void BM_TarCommand(benchmark::State& state) {
  auto& f = fixture();
  const auto out = fs::canonical(f.root) / "out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    // Drops the archive's top folder, "Corvane Portal". The time includes starting the process.
    if (run({"tar", "-xzf", f.archive_path.string(), "-C", out.string(), "--strip-components=1"}) != 0)
      state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.archive.size()));
}

// Real time matters because tar works in a child process, whose CPU time is not counted as this
// one's.
BENCHMARK(BM_ExtractBundleArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TarCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
