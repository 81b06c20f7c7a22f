#pragma once
// The macOS installation's fall-back when the bundle's folder is not writable: one shell
// command run through AppleScript with administrator privileges. Built here, platform-neutral
// and tested, so the macOS backend only has to run it; Linux never calls it.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::updates {

// Wraps `text` in single quotes for a POSIX shell; each ' becomes '\''.
std::string shell_single_quote(std::string_view text);

// Removes the bundle, then (only if that worked) moves the new bundle into its place.
std::string admin_replace_command(const std::filesystem::path& bundle,
                                  const std::filesystem::path& new_bundle);

// do shell script "<command>" with administrator privileges, with " and \ escaped for the
// AppleScript string.
std::string admin_applescript(std::string_view shell_command);

}  // namespace corvane::updates
