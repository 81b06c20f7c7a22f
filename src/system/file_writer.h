#pragma once
// Every file the application writes goes through here, so none is ever left half written.
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvane::system {

// Writes `contents` to a temporary file in the target's folder, flushes it to the disk and
// renames it over `path`. On any failure the temporary file is removed and the old file, if
// any, is left as it was. The new file gets exactly `mode`: the file-creation mask, which a
// library on another thread may clear for a moment, never decides it.
Status write_file_whole(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0600);

// Replaces the contents of the file `path` names, whole: a link is followed (and stays a link)
// and the file keeps its mode. A missing file is created like write_file_whole does, with
// `new_mode`.
Status rewrite_file_whole(const std::filesystem::path& path, std::string_view contents, unsigned new_mode);

}  // namespace corvane::system
