/*
 * Loads the archive library at run time and fills a table with the addresses of its functions, so
 * callers go through that table instead of calling the library directly. The first request does
 * the loading, and later requests share its outcome.
 */
#include "updates/archive_library.h"

#include "updates/shared_library.h"

namespace corvane::updates {
namespace {

Result<ArchiveLibrary> open_archive() {
  auto library = SharedLibrary::open(CORVANE_ARCHIVE_SONAME);
  if (!library) return fail(library.error());
  ArchiveLibrary api;
  // The single status check after the binds covers them all, so a new table member needs a bind
  // line here or it stays null.
  SymbolBinder binder(*library);
  binder.bind(api.read_new, "archive_read_new");
  binder.bind(api.read_free, "archive_read_free");
  binder.bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
  binder.bind(api.read_support_format_tar, "archive_read_support_format_tar");
  binder.bind(api.read_open_memory, "archive_read_open_memory");
  binder.bind(api.read_next_header, "archive_read_next_header");
  binder.bind(api.read_data_block, "archive_read_data_block");
  binder.bind(api.write_disk_new, "archive_write_disk_new");
  binder.bind(api.write_disk_set_options, "archive_write_disk_set_options");
  binder.bind(api.write_header, "archive_write_header");
  binder.bind(api.write_data_block, "archive_write_data_block");
  binder.bind(api.write_finish_entry, "archive_write_finish_entry");
  binder.bind(api.write_close, "archive_write_close");
  binder.bind(api.write_free, "archive_write_free");
  binder.bind(api.error_string, "archive_error_string");
  binder.bind(api.entry_pathname, "archive_entry_pathname");
  binder.bind(api.entry_set_pathname, "archive_entry_set_pathname");
  binder.bind(api.entry_filetype, "archive_entry_filetype");
  binder.bind(api.entry_perm, "archive_entry_perm");
  binder.bind(api.entry_set_perm, "archive_entry_set_perm");
  binder.bind(api.entry_size, "archive_entry_size");
  binder.bind(api.entry_hardlink, "archive_entry_hardlink");
  binder.bind(api.entry_set_hardlink, "archive_entry_set_hardlink");
  binder.bind(api.entry_symlink, "archive_entry_symlink");
  if (auto bound = binder.status(); !bound) return fail(bound.error());
  return api;
}

}  // namespace

Result<const ArchiveLibrary*> archive_library() {
  // The language runs this initialiser once even when threads race for it. A failure is kept as
  // well: nothing tries to load the library again while the process runs.
  static const Result<ArchiveLibrary> loaded = open_archive();
  if (!loaded) return fail("updates cannot be unpacked: " + loaded.error());
  // Points into the static table, so callers must not free it.
  return &*loaded;
}

}  // namespace corvane::updates
