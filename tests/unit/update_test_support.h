#pragma once
// Helpers for the updater's tests: temporary folders, minisign keys and signatures made by the
// real minisign tool, and archives made by the real tar.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sodium.h>

namespace corvane::updates::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-update-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair in `dir`; pubkey is the updater setting's form (base64 of the .pub file).
struct MinisignKey {
  std::filesystem::path secret;
  std::string pubkey;
};

inline MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name = "key") {
  const auto pub = dir / (name + ".pub");
  const auto sec = dir / (name + ".key");
  if (run("minisign -G -W -f -p " + quote(pub) + " -s " + quote(sec)) != 0) return {};
  return {sec, base64(read_bytes(pub))};
}

// The signature setting's form (base64 of the .minisig file) of `file`; legacy gives "Ed".
inline std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                 const std::string& trusted_comment, bool legacy = false) {
  const auto sig = std::filesystem::path(file.string() + ".minisig");
  std::error_code ec;
  std::filesystem::remove(sig, ec);
  const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(key.secret) +
                          " -m " + quote(file) + " -x " + quote(sig) + " -t " + quote(trusted_comment);
  if (run(cmd) != 0) return {};
  return base64(read_bytes(sig));
}

// A .tar.gz of `folder` (the archive's top-level entry is the folder's own name).
inline std::vector<std::uint8_t> tar_gz_of(const std::filesystem::path& folder,
                                           const std::filesystem::path& out) {
  if (run("tar -czf " + quote(out) + " -C " + quote(folder.parent_path()) + " " + quote(folder.filename())) !=
      0)
    return {};
  return read_bytes(out);
}

// The marker's text for a bundle of this app holding `files` (the executable first).
inline std::string marker_text(const std::string& version,
                               const std::vector<std::string>& files = {"corvane-portal"},
                               const std::string& app = "com.marrowbycorvane.portal") {
  std::string text =
      "# test bundle\napp=" + app + "\nversion=" + version + "\nexecutable=" + files.front() + "\n";
  for (const auto& f : files) text += "file=" + f + "\n";
  return text;
}

// A bundle folder as the build lays it out: the marker and an executable with `content`.
inline void write_marked_bundle(const std::filesystem::path& folder, const std::string& version,
                                const std::string& content) {
  std::filesystem::create_directories(folder);
  write_bytes(folder / "corvane-portal.bundle", marker_text(version));
  write_bytes(folder / "corvane-portal", content);
  std::filesystem::permissions(folder / "corvane-portal", static_cast<std::filesystem::perms>(0755));
}

}  // namespace corvane::updates::test
