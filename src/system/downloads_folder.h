#pragma once
// Where downloads go: the user's Downloads folder, found from environment values handed in.
#include <filesystem>
#include <optional>
#include <string_view>

#include "system/app_paths.h"

namespace corvane::system {

// XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file ("$HOME/..." or an absolute path),
// or nullopt when the file does not set it.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view content,
                                                                 const std::filesystem::path& home);

// The user's Downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs (in $XDG_CONFIG_HOME when
// that is absolute, else ~/.config), else ~/Downloads. nullopt without a home folder. The
// folder may not exist yet.
std::optional<std::filesystem::path> downloads_folder(const Environment& env);

}  // namespace corvane::system
