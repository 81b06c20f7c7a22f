#include "updates/archive_library.h"

#include <type_traits>

#include "updates/shared_library.h"

namespace corvane::updates {
namespace {

Result<ArchiveLibrary> open_archive() {
  auto library = SharedLibrary::open(CORVANE_ARCHIVE_SONAME);
  if (!library) return fail(library.error());
  ArchiveLibrary api;
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    auto address = library->function<std::remove_reference_t<decltype(slot)>>(name);
    if (address)
      slot = *address;
    else if (missing.empty())
      missing = address.error();
  };
  bind(api.read_new, "archive_read_new");
  bind(api.read_free, "archive_read_free");
  bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
  bind(api.read_support_format_tar, "archive_read_support_format_tar");
  bind(api.read_open_memory, "archive_read_open_memory");
  bind(api.read_next_header, "archive_read_next_header");
  bind(api.read_data_block, "archive_read_data_block");
  bind(api.write_disk_new, "archive_write_disk_new");
  bind(api.write_disk_set_options, "archive_write_disk_set_options");
  bind(api.write_header, "archive_write_header");
  bind(api.write_data_block, "archive_write_data_block");
  bind(api.write_finish_entry, "archive_write_finish_entry");
  bind(api.write_close, "archive_write_close");
  bind(api.write_free, "archive_write_free");
  bind(api.error_string, "archive_error_string");
  bind(api.entry_pathname, "archive_entry_pathname");
  bind(api.entry_set_pathname, "archive_entry_set_pathname");
  bind(api.entry_filetype, "archive_entry_filetype");
  bind(api.entry_perm, "archive_entry_perm");
  bind(api.entry_set_perm, "archive_entry_set_perm");
  bind(api.entry_size, "archive_entry_size");
  bind(api.entry_hardlink, "archive_entry_hardlink");
  bind(api.entry_set_hardlink, "archive_entry_set_hardlink");
  bind(api.entry_symlink, "archive_entry_symlink");
  if (!missing.empty()) return fail(missing);
  return api;
}

}  // namespace

Result<const ArchiveLibrary*> archive_library() {
  static const Result<ArchiveLibrary> loaded = open_archive();
  if (!loaded) return fail("updates cannot be unpacked: " + loaded.error());
  return &*loaded;
}

}  // namespace corvane::updates
