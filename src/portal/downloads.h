#pragma once
// Downloads land in the Downloads folder under a cleaned, non-clashing name, and each one ends
// with a notification.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "system/file_system.h"
#include "system/local_file_system.h"

namespace corvane::portal {

inline constexpr std::string_view kFallbackDownloadName = "download";
inline constexpr std::size_t kDownloadNameMaxChars = 150;
// Numbers tried after the plain name before a download is given up.
inline constexpr unsigned kDownloadNumberLimit = 9999;

// Turns an untrusted name into a plain file name: the last path component, control and
// reserved characters replaced by "_", white space and dots trimmed, at most 150 characters
// (and at most 248 bytes, so that a numbered form still fits a 255-byte file name), "download"
// when nothing or only dots are left. The result is valid UTF-8 and never "." or "..".
std::string clean_download_name(std::string_view name);

// stem + " (" + n + ")" + ext
std::string numbered_name(std::string_view stem, std::uint64_t n, std::string_view ext);

// A name is taken when `files` finds an entry there (a link itself, even one pointing nowhere);
// a name it cannot look up counts as free.

// The shell's proposal before the download-requested handler runs: the cleaned suggested
// name in `folder`, numbered at its first "." while taken.
std::filesystem::path propose_download_path(const std::filesystem::path& folder, std::string_view suggested,
                                            system::FileSystem& files = system::local_file_system());

// The proposal in the Downloads folder, or in the current folder when there is none.
std::filesystem::path propose_download_path(const std::optional<std::filesystem::path>& downloads_dir,
                                            std::string_view suggested);

// The download-requested handler's decision. Returns the destination, or nullopt when every
// name is taken: the download then fails rather than replacing a file. Without a Downloads
// folder the proposal is kept.
std::optional<std::string> choose_download_destination(
    std::string_view url, std::string_view proposed,
    const std::optional<std::filesystem::path>& downloads_dir,
    system::FileSystem& files = system::local_file_system());

// Posts the one notification that ends a download.
void download_finished(shell::Shell& shell, const std::string& url,
                       const std::optional<std::string>& final_path, bool success);

}  // namespace corvane::portal
