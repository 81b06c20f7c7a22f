#pragma once
// A first look at a library file before it is loaded. The dynamic loader maps a file's
// segments without checking that the file holds them: a module cut short (a copy that ran out
// of room, say) would be mapped past its end and crash the process on first touch. This reads
// only the headers and says whether every loaded segment lies inside the file.
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace corvane::app {

// The checks on the bytes of a file of `file_size` bytes whose first bytes are `head` (the ELF
// header and the program headers must lie within them).
Status check_elf_segments(std::span<const std::uint8_t> head, std::uint64_t file_size);

// Reads the headers of `file` and checks them as above.
Status check_loadable_file(const std::filesystem::path& file);

}  // namespace corvane::app
