/*
 * Lets a test break a chosen file operation while the rest go to the disk. Each override asks
 * failing() first, which counts the call and checks it against the rules set through fail(); the
 * override then returns an error or hands the call to LocalFileSystem. Rules and counts live in
 * the object without a lock, so assigning a fresh object clears both.
 */
#pragma once
// The real file system with failures injected on chosen calls: every operation, those on one
// path, or only the n-th matching call. The steps of replacing a folder are the real ones.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "system/local_file_system.h"

namespace corvane::test {

class ScriptedFileSystem final : public system::LocalFileSystem {
 public:
  enum class Op {
    Exists,
    CreateDirectory,
    CreateDirectories,
    Write,
    Remove,
    Read,
    Rewrite,
    Copy,
    MakeTempDir
  };

  // Fails calls of `op` (on `path`, when given): every one, or only the `nth` (1-based).
  void fail(Op op, std::filesystem::path path = {}, int nth = 0) {
    // The rule's count starts at 0, so `nth` counts the matching calls made from here on, not
    // those that calls() has already seen.
    rules_.push_back({op, std::move(path), nth, 0});
  }
  // Calls that were made to fail are included, since failing() counts before it decides.
  int calls(Op op) const {
    const auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  Result<bool> exists(const std::filesystem::path& p) override {
    if (failing(Op::Exists, p)) return corvane::fail("injected exists failure");
    return LocalFileSystem::exists(p);
  }
  Status create_directory(const std::filesystem::path& p) override {
    if (failing(Op::CreateDirectory, p)) return corvane::fail("injected mkdir failure");
    return LocalFileSystem::create_directory(p);
  }
  Status create_directories(const std::filesystem::path& p) override {
    if (failing(Op::CreateDirectories, p)) return corvane::fail("injected mkdir -p failure");
    return LocalFileSystem::create_directories(p);
  }
  Status write_file(const std::filesystem::path& p, std::string_view contents, unsigned mode) override {
    if (failing(Op::Write, p)) return corvane::fail("injected write failure");
    return LocalFileSystem::write_file(p, contents, mode);
  }
  Status rewrite_file(const std::filesystem::path& p, std::string_view contents, unsigned new_mode) override {
    if (failing(Op::Rewrite, p))
      return corvane::fail("could not write " + p.string() + ": No space left on device");
    return LocalFileSystem::rewrite_file(p, contents, new_mode);
  }
  // A full disk part-way through: the file is left half written, as a real failure would.
  Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                   unsigned mode) override {
    // Matched on the source, so a rule names the file being copied. The half file is written by
    // the base class directly, which keeps it out of the Write count and the Write rules.
    if (failing(Op::Copy, from)) {
      (void)LocalFileSystem::write_file(to, "half", 0600);
      return corvane::fail("could not write " + to.string() + ": No space left on device");
    }
    return LocalFileSystem::copy_file(from, to, mode);
  }
  Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent,
                                              std::string_view prefix) override {
    if (failing(Op::MakeTempDir, parent))
      return corvane::fail("could not create a temporary folder in " + parent.string() +
                           ": Permission denied");
    return LocalFileSystem::make_temp_dir(parent, prefix);
  }
  Status remove_file(const std::filesystem::path& p) override {
    if (failing(Op::Remove, p)) return corvane::fail("injected remove failure");
    return LocalFileSystem::remove_file(p);
  }
  Result<std::string> read_file(const std::filesystem::path& p, std::size_t max_bytes) override {
    if (failing(Op::Read, p)) return corvane::fail("injected read failure");
    return LocalFileSystem::read_file(p, max_bytes);
  }

 private:
  struct Rule {
    Op op;
    std::filesystem::path path;
    int nth;
    int seen;
  };

  // Goes through all the rules without stopping at the first hit, so that each matching rule's
  // count advances. A rule without a path matches every path; otherwise the paths must be equal as
  // written, with no links resolved.
  bool failing(Op op, const std::filesystem::path& p) {
    ++calls_[op];
    bool result = false;
    for (auto& rule : rules_) {
      if (rule.op != op || (!rule.path.empty() && rule.path != p)) continue;
      ++rule.seen;
      // With nth 2 the first match passes (seen 1), the second fails (seen 2) and later ones pass
      // again; with 0 each match fails.
      if (rule.nth == 0 || rule.nth == rule.seen) result = true;
    }
    return result;
  }

  std::vector<Rule> rules_;
  std::map<Op, int> calls_;
};

}  // namespace corvane::test
