#pragma once
// Every file the application writes goes through here, so none is ever left half written.
#include <filesystem>
#include <string_view>

#include "shell/result.h"

namespace corvane::system {

// Writes `contents` to a temporary file in the target's folder, flushes it to the disk and
// renames it over `path`. On any failure the temporary file is removed and the old file, if
// any, is left as it was. The new file gets mode 0666 before the file-creation mask.
Status write_file_whole(const std::filesystem::path& path, std::string_view contents);

}  // namespace corvane::system
