// Loading the window backend module: every way it can be missing or wrong ends in one line of
// text naming the module, never in a crash.
#include "app/backend_loader.h"
#include "app/module_file_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder below the build tree, named after the test and the process id so
// that parallel runs do not share files.
class BackendLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::path(CORVANE_BINARY_DIR) / "test-tmp" /
        ("backend-loader-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
         "-" + std::to_string(::getpid()));
    // A run that ended without TearDown() can leave a folder with the same name, as process ids
    // are reused.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& name, const std::string& bytes) const {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before its path is returned.
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return root_ / name;
  }

  fs::path root_;
};

void expect_one_line_naming(const Result<std::unique_ptr<shell::Shell>>& made, const std::string& path,
                            const std::string& reason) {
  // A fatal failure leaves just this helper, not the test that called it; the check must be fatal
  // because error() may not be read from a result that holds a value.
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().find('\n'), std::string::npos) << made.error();
  EXPECT_NE(made.error().find(path), std::string::npos) << made.error();
  EXPECT_NE(made.error().find(reason), std::string::npos) << made.error();
}

TEST_F(BackendLoader, BrokenModulesAreReportedNotLoaded) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  // The ELF case is the first 7 bytes of a header followed by 40 zeros, 47 in all and so less than
  // the 64 bytes of a 64-bit header. The literal is split after \x7f because the hex escape would
  // take the E as another digit.
  const Case cases[] = {
      {"empty", "", "cannot load the window backend"},
      {"text", "this is not a library\n", "cannot load the window backend"},
      {"cut-short ELF",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(40, '\0'),
       "cannot load the window backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path module = write(std::string("lib-") + std::to_string(&c - cases) + ".so", c.bytes);
    expect_one_line_naming(load_backend(module), module.string(), c.reason);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(BackendLoader, AModuleCutShortIsRefusedBeforeTheLoaderMapsIt) {
  // Mapped as it is, such a file ends the process with a bus error on first touch.
  const std::string whole = read_file(CORVANE_BACKEND_MODULE);
  // Makes sure the largest cut, 100000 bytes, really removes something from the module.
  ASSERT_GT(whole.size(), 100000u);
  for (const std::size_t keep : {std::size_t{100}, std::size_t{4096}, std::size_t{100000}}) {
    SCOPED_TRACE(keep);
    const fs::path module = write("libcut-" + std::to_string(keep) + ".so", whole.substr(0, keep));
    expect_one_line_naming(load_backend(module), module.string(), "cut short");
  }
}

// A minimal 32-bit big-endian ELF header with one program header, for the checker alone.
std::vector<std::uint8_t> elf32_with_segment(std::uint32_t type, std::uint32_t offset, std::uint32_t filesz) {
  // A 32-bit ELF header takes 52 bytes and a program header 32, so the vector has 84.
  std::vector<std::uint8_t> bytes(52 + 32, 0);
  const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  std::copy(std::begin(ident), std::end(ident), bytes.begin());
  // Writes the highest byte first: put(42, 32, 2) stores 0x00 at 42 and 0x20 at 43.
  auto put = [&](std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
      bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
  };
  put(28, 52, 4);  // e_phoff
  put(42, 32, 2);  // e_phentsize
  put(44, 1, 2);   // e_phnum
  // The program header starts at 52, so its type is at 52 + 0, its file offset at 52 + 4 and its
  // file size at 52 + 16.
  put(52, type, 4);
  put(56, offset, 4);
  put(68, filesz, 4);
  return bytes;
}

TEST(ModuleFileCheck, SegmentsMustLieInsideTheFile) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;
    std::uint64_t file_size;
    const char* error;  // empty: accepted
  };
  // A segment may end exactly at the file size. 3900 + 200 = 4100 is past 4000; 0xFFFFFFF0 + 0x20
  // would wrap to 0x10 in 32 bits and look small, so a 32-bit sum must not decide. The program
  // header table ends at 52 + 32 = 84, past a file size of 60.
  const Case cases[] = {
      {"load segment inside", elf32_with_segment(1, 0, 4000), 4000, ""},
      {"load segment one byte past the end", elf32_with_segment(1, 0, 4001), 4000, "cut short"},
      {"dynamic segment past the end", elf32_with_segment(2, 3900, 200), 4000, "cut short"},
      {"offset past the end", elf32_with_segment(1, 5000, 0), 4000, "cut short"},
      {"other segments are not mapped from the file", elf32_with_segment(4, 9000, 9000), 4000, ""},
      {"offset and size that overflow when added", elf32_with_segment(1, 0xFFFFFFF0u, 0x20), 4000,
       "cut short"},
      {"program headers past the end", elf32_with_segment(1, 0, 10), 60, "program headers"},
      {"no ELF magic", std::vector<std::uint8_t>(64, 'x'), 64, "not a shared library"},
      {"too short for a header", {0x7f, 'E', 'L', 'F'}, 4, "not a shared library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status checked = check_elf_segments(c.head, c.file_size);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
    }
  }
}

TEST_F(BackendLoader, MissingModuleAndRelativePathAreRefused) {
  const fs::path missing = root_ / "libcorvane-shell-gtk.so";
  expect_one_line_naming(load_backend(missing), missing.string(), "cannot load the window backend");
  expect_one_line_naming(load_backend("libcorvane-shell-gtk.so"), "libcorvane-shell-gtk.so", "not absolute");
}

// This library gets past loading, so the message is about the absent function rather than a failed
// load.
TEST_F(BackendLoader, ALibraryWithoutTheEntryPointIsRefused) {
  const fs::path module = CORVANE_MODULE_WITHOUT_ENTRY;
  expect_one_line_naming(load_backend(module), module.string(), "has no entry point corvane_make_shell");
}

TEST_F(BackendLoader, TheRealModuleRefusesAnotherInterfaceBeforeTouchingTheDisplay) {
  // Before any display is opened: this runs without one.
  const fs::path module = CORVANE_BACKEND_MODULE;
  // The second argument replaces the interface version that load_backend uses when called with a
  // path alone, so the mismatch is produced without building a second module.
  expect_one_line_naming(load_backend(module, "0.0.0-another-build"), module.string(),
                         "could not start: it was built for another version of the app");
}

}  // namespace
}  // namespace corvane::app
