/*
 * Compares the bytes an ELF file's headers promise with the size the file really has.
 * check_loadable_file takes the size and at most the first 64 KiB, and check_elf_segments walks
 * the program headers in those bytes through a bounds-checked Reader. A file whose size cannot be
 * read, or that cannot be opened, is not refused here.
 */
#include "app/module_file_check.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app {
namespace {

constexpr std::size_t kIdentSize = 16;
constexpr std::uint8_t kClass32 = 1;
constexpr std::uint8_t kClass64 = 2;
constexpr std::uint8_t kLittleEndian = 1;
constexpr std::uint8_t kBigEndian = 2;
constexpr std::uint32_t kLoadSegment = 1;
constexpr std::uint32_t kDynamicSegment = 2;
// Program headers read at most: far more than any real library has.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{64} * 1024;

class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, bool little) : bytes_(bytes), little_(little) {}

  // The unsigned value of `size` bytes at `offset`; nothing when they are not all there.
  std::optional<std::uint64_t> at(std::uint64_t offset, std::size_t size) const {
    // The first test keeps the subtraction from wrapping below zero, and subtracting instead of
    // adding keeps a huge offset from wrapping past the end.
    if (offset > bytes_.size() || bytes_.size() - offset < size) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // Visits the most significant byte first in either order: little-endian bytes 34 12 are
      // taken as 12, then 34, giving 0x1234.
      const std::uint8_t byte = bytes_[static_cast<std::size_t>(offset) + (little_ ? size - 1 - i : i)];
      value = (value << 8) | byte;
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool little_;
};

}  // namespace

Status check_elf_segments(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  if (head.size() < kIdentSize || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F')
    return fail("it is not a shared library");
  const std::uint8_t elf_class = head[4];
  const std::uint8_t data = head[5];
  if ((elf_class != kClass32 && elf_class != kClass64) || (data != kLittleEndian && data != kBigEndian))
    return fail("it is not a shared library");
  const bool wide = elf_class == kClass64;
  const Reader r(head, data == kLittleEndian);
  const std::size_t word = wide ? 8 : 4;

  // Where the program headers are: e_phoff, e_phentsize, e_phnum.
  const auto phoff = r.at(wide ? 32 : 28, word);
  const auto phentsize = r.at(wide ? 54 : 42, 2);
  const auto phnum = r.at(wide ? 56 : 44, 2);
  if (!phoff || !phentsize || !phnum) return fail("it is cut short in its header");
  const std::uint64_t entry_size = wide ? 56 : 32;
  // Entries larger than the standard size are accepted, because the loop below steps by the
  // declared size.
  if (*phentsize < entry_size || *phnum == 0) return fail("it has no usable program headers");
  // Both factors are 16-bit values, so the product cannot overflow.
  const std::uint64_t table = *phentsize * *phnum;
  if (*phoff > file_size || file_size - *phoff < table) return fail("it is cut short in its program headers");

  for (std::uint64_t i = 0; i < *phnum; ++i) {
    const std::uint64_t at = *phoff + i * *phentsize;
    const auto type = r.at(at, 4);
    const auto offset = r.at(at + (wide ? 8 : 4), word);
    const auto filesz = r.at(at + (wide ? 32 : 16), word);
    // The table can fit in the file and still lie past the bytes in `head`; such a file is refused
    // here.
    if (!type || !offset || !filesz) return fail("its program headers could not be read");
    if (*type != kLoadSegment && *type != kDynamicSegment) continue;
    // With a 1000-byte file, a segment at offset 800 of 300 bytes fails: 200 bytes remain, and the
    // message says 1100 are needed.
    if (*offset > file_size || file_size - *offset < *filesz)
      return fail("it is cut short: " + std::to_string(file_size) + " bytes, but its segments need " +
                  std::to_string(*offset + *filesz));
  }
  return {};
}

Status check_loadable_file(const std::filesystem::path& file) {
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(file, error);
  // A file that is not there is left to the loader, whose message says so.
  if (error) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(size, kMaxHeaderBytes)));
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // Drops the zero-filled tail after a short read, so that bytes never read are not taken for
  // header fields.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return check_elf_segments(head, size);
}

}  // namespace corvane::app
