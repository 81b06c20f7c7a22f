#pragma once
// Every file the application writes goes through here, so none is ever left half written.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace corvane::system {

// Writes `contents` to a temporary file in the target's folder, flushes it to the disk and
// renames it over `path`. On any failure the temporary file is removed and the old file, if
// any, is left as it was. The new file gets `mode` when given, else 0666 before the
// file-creation mask.
Status write_file_whole(const std::filesystem::path& path, std::string_view contents,
                        std::optional<unsigned> mode = std::nullopt);

// Replaces the contents of the file `path` names, whole: a link is followed (and stays a link)
// and the file keeps its mode. A missing file is created like write_file_whole does.
Status rewrite_file_whole(const std::filesystem::path& path, std::string_view contents);

}  // namespace corvane::system
