#pragma once
// Removing an installed bundle: only the files its marker lists, never through a link.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::updates {

struct BundleRemoval {
  std::vector<std::string> kept;  // entries that are not the bundle's own, left in place
  bool folder_removed = false;    // the bundle's folder itself went (nothing else was in it)
};

// Removes the bundle at `bundle` (a marked bundle of `app`): its listed files, its marker, the
// folders on the way to them when they are left empty, and the folder itself when empty. The
// whole bundle is checked first: a link or a file of another kind at any listed path, or on the
// way to one, refuses the removal before anything is deleted. Folders are opened relative to
// each other and never through a link, so a folder swapped for a link meanwhile is not
// followed either. Listed files that are already gone are fine.
Result<BundleRemoval> remove_bundle(const std::filesystem::path& bundle, std::string_view app);

}  // namespace corvane::updates
