/*
 * Installs the app for one user by copying the bundle it runs from into a target folder, and
 * uninstalls it again. A request is parsed from the arguments, refused for package-managed copies,
 * then handed to install or uninstall together with a context that supplies paths, file access and
 * process control. Install fills a staging folder beside the target, writes the desktop's files
 * through a journal, and moves the bundle into place last, so that an earlier failure can be
 * rolled back. Uninstall removes the bundle first, then takes away the desktop's files only where
 * the entries still point into that bundle. Both work out their folders with the same function, so
 * they agree on where things belong.
 */
#include "app/desktop_install.h"

#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <optional>
#include <ostream>

#include "config/configuration.h"
#include "system/desktop_entry.h"
#include "system/executable_path.h"
#include "system/launch_agent.h"
#include "system/local_file_system.h"
#include "system/user_processes.h"
#include "updates/bundle_marker.h"
#include "updates/bundle_removal.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: corvane-portal --install [--prefix DIR] [--no-start] | --uninstall [--prefix DIR] "
    "[--remove-data]";
// 16 << 20 is 16,777,216 bytes: the limit handed to each read_file call here, for shipped desktop
// files as well as the user's own lists.
constexpr std::size_t kMaxSmallFile = std::size_t{16} << 20;
// How long a copy running from the replaced folder gets to quit before the installed one starts.
constexpr std::chrono::seconds kQuitWait{10};

std::string product() { return std::string(config::kProductName); }
std::string package() { return std::string(config::kPackageName); }
std::string desktop_id() { return package() + ".desktop"; }
std::string scheme_type() { return "x-scheme-handler/" + std::string(config::kDeepLinkScheme); }
// Relative on purpose: the same string names the entry below the bundle's share folder and below
// the data home, and write_desktop_files compares against it to find the one file it must rewrite.
std::string entry_file() { return "applications/" + desktop_id(); }

// Files and folders written so far, so that a failure can put everything back as it was.
class Journal {
 public:
  explicit Journal(system::FileSystem& files) : fs_(files) {}

  // Saves the old contents before writing, so the file must be readable within the size limit even
  // though it is about to be replaced. Identical contents return early and leave no record, so
  // undo does not touch that file.
  Status write(const fs::path& path, std::string_view contents, bool in_place = false) {
    auto present = fs_.entry_exists(path);
    if (!present) return fail(present.error());
    // No value means the file did not exist and undo removes it; an empty string means it existed
    // empty and undo writes it back empty.
    std::optional<std::string> before;
    if (*present) {
      auto old = fs_.read_file(path, kMaxSmallFile);
      if (!old) return fail(old.error());
      if (*old == contents) return {};
      before = std::move(*old);
    } else if (auto made = make_folders(path.parent_path()); !made) {
      return made;
    }
    // Recorded before the write and dropped again if the write fails, so undo covers just the
    // writes that succeeded. in_place is kept because the restore must use the same way of
    // writing.
    changes_.push_back({path, std::move(before), in_place});
    auto written = in_place ? fs_.rewrite_file(path, contents, system::kDesktopFileMode)
                            : fs_.write_file(path, contents, system::kDesktopFileMode);
    if (!written) changes_.pop_back();
    return written;
  }

  // Makes the folder and its missing parents, remembering which were made.
  Status make_folders(const fs::path& folder) {
    // Collected from the inside out, made from the outside in. For /home/u/.local/opt with only
    // /home/u present, missing becomes opt, .local, and the second loop makes .local, then opt.
    std::vector<fs::path> missing;
    for (auto p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      auto present = fs_.entry_exists(p);
      if (!present) return fail(present.error());
      if (*present) break;
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (auto made = fs_.create_directory(*it); !made) return made;
      // Noted one at a time, so that if a deeper folder fails, undo still removes the outer ones
      // already made.
      folders_.push_back(*it);
    }
    return {};
  }

  // Runs backwards: files first, then the folders made for them, innermost first, since a folder
  // can go only once it is empty. Errors are ignored so that one failed step does not stop the
  // rest. Clearing the lists makes a second call do nothing.
  void undo() {
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
      if (!it->before)
        (void)fs_.remove_file(it->path);
      else if (it->in_place)
        (void)fs_.rewrite_file(it->path, *it->before, system::kDesktopFileMode);
      else
        (void)fs_.write_file(it->path, *it->before, system::kDesktopFileMode);
    }
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) (void)fs_.remove_file(*it);
    changes_.clear();
    folders_.clear();
  }

 private:
  struct Change {
    fs::path path;
    std::optional<std::string> before;
    bool in_place;
  };

  system::FileSystem& fs_;
  std::vector<Change> changes_;
  std::vector<fs::path> folders_;
};

// Removes a folder made beside the target unless it was moved into place.
class Staging {
 public:
  Staging(system::FileSystem& files, fs::path path) : fs_(files), path_(std::move(path)) {}
  // Two copies would both own the folder, and the first one destroyed would delete it under the
  // other.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!path_.empty()) (void)fs_.remove_all(path_);
  }
  const fs::path& path() const { return path_; }
  // Disarms the destructor. path() is empty from then on, so call this only after the folder has
  // been moved.
  void release() { path_.clear(); }

 private:
  system::FileSystem& fs_;
  fs::path path_;
};

// data_home takes the menu entry, icons and metainfo; config_home holds mimeapps.list and the
// autostart folder; target is the bundle folder itself. default_target is true when no prefix was
// given, which lets uninstall tidy the parent folder too.
struct Folders {
  fs::path data_home;
  fs::path config_home;
  fs::path target;
  bool default_target = false;
};

Result<Folders> folders_for(const InstallRequest& request, const InstallContext& context) {
  auto data = system::linux_data_home(context.paths);
  if (!data) return fail(data.error());
  auto config = system::linux_config_home(context.paths);
  if (!config) return fail(config.error());
  Folders folders{*data, *config, {}, request.prefix.empty()};
  if (request.prefix.empty()) {
    folders.target = fs::path(context.paths.home) / ".local" / "opt" / package();
  } else {
    fs::path prefix(request.prefix);
    // Resolved against the context's working directory, not the process's current one. If that
    // directory is empty, the path stays relative and is refused below.
    if (prefix.is_relative()) prefix = context.working_directory / prefix;
    prefix = prefix.lexically_normal();
    // A trailing slash leaves an empty last part: /home/u/apps/corvane/ has no filename, and
    // parent_path turns it into /home/u/apps/corvane. The staging name is built from that last
    // part, so it must not be empty. For "/" the parent is "/" again, which the next check
    // refuses.
    if (!prefix.has_filename()) prefix = prefix.parent_path();
    if (!prefix.is_absolute() || prefix == prefix.root_path() || !prefix.has_filename())
      return fail("--prefix must name a folder for the app, not " + request.prefix);
    folders.target = prefix;
  }
  return folders;
}

// The target may be absent, an empty folder, or a complete bundle of this app.
Result<bool> check_target(system::FileSystem& files, const fs::path& target) {
  // Gives false for an absent target and true for one that may be replaced; anything else is an
  // error. An empty folder counts as present, so install swaps it out instead of renaming onto a
  // free name.
  std::error_code ec;
  // The link itself is looked at, not what it points to, so a target that is a symbolic link is
  // refused as not a folder.
  const auto status = fs::symlink_status(target, ec);
  // Tested before ec, because looking up an absent path can set ec as well.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return fail("cannot look at " + target.string() + ": " + ec.message());
  if (status.type() != fs::file_type::directory)
    return fail(target.string() + " exists and is not a folder; not touching it");
  const auto marker_path = target / config::build::kBundleMarker;
  auto has_marker = files.entry_exists(marker_path);
  if (!has_marker) return fail(has_marker.error());
  if (!*has_marker) {
    // The ec test matters: a folder that cannot be read must count as not empty, or its contents
    // would be taken for nothing.
    if (!fs::is_empty(target, ec) || ec)
      return fail(target.string() + " is not a " + product() + " bundle (no " +
                  std::string(config::build::kBundleMarker) + ") and not empty; not touching it");
    return true;
  }
  auto marker = updates::read_bundle_marker(target);
  if (!marker) return fail(marker.error() + "; not touching " + target.string());
  if (marker->app != config::kIdentifier)
    return fail(target.string() + " is a bundle of another app (" + marker->app + "); not touching it");
  if (auto contents = updates::check_bundle_contents(target, *marker); !contents)
    return fail(target.string() + ": " + contents.error() + "; not touching it");
  return true;
}

// Copies the bundle's listed files into a new folder beside the target and checks it as an
// update's new bundle is checked.
Status fill_staging(system::FileSystem& files, const fs::path& source, const updates::BundleMarker& marker,
                    const fs::path& staging, const InstallContext& context) {
  std::vector<std::string> copied = marker.files;
  // The marker is what check_target and uninstall recognise a bundle by, so the copy needs it
  // along with the files it lists.
  copied.emplace_back(config::build::kBundleMarker);
  for (const auto& file : copied) {
    const fs::path rel(file);
    // Parents first: create_directory needs them.
    std::vector<fs::path> parents;
    // Gathered innermost first and made in reverse: share/icons/a.png gives share/icons, share.
    // Files that share a folder ask for it again, so create_directory has to accept one that is
    // already there.
    for (auto p = rel.parent_path(); !p.empty(); p = p.parent_path()) parents.push_back(p);
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      if (auto made = files.create_directory(staging / *it); !made) return made;
      std::error_code ec;
      // Set explicitly because the mode of a newly made folder depends on the umask, while this
      // call does not.
      fs::permissions(staging / *it, static_cast<fs::perms>(0755), ec);
    }
    struct stat st{};
    // Only the owner's execute bit of the source is carried over, as 0755 or 0644; other mode bits
    // are not copied. A failed lstat counts as not executable.
    const bool executable = ::lstat((source / rel).c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
    if (auto done = files.copy_file(source / rel, staging / rel, executable ? 0755 : 0644); !done)
      return done;
  }
  std::error_code ec;
  // The staging folder itself becomes the app folder when it is moved, so its own mode has to be
  // right as well.
  fs::permissions(staging, static_cast<fs::perms>(0755), ec);
  // The copy must pass for this app's identifier and the version in the source's marker before
  // install moves it into place.
  return updates::check_bundle_candidate(staging, config::kIdentifier, marker.version, "", context.probe);
}

// Runs after the bundle and desktop files have already changed, so a tool that fails gives a
// warning and does not alter the exit status.
void refresh_caches(InstallContext& context, const fs::path& data_home, std::ostream& err) {
  // Caches are kept current where they exist; none is made where the desktop reads the folders.
  const auto applications = data_home / "applications";
  const auto hicolor = data_home / "icons" / "hicolor";
  std::error_code ec;
  if (fs::is_regular_file(applications / "mimeinfo.cache", ec)) {
    if (auto ran = context.run_tool("update-desktop-database", {applications.string()}); !ran)
      err << package() << ": warning: " << ran.error() << std::endl;
  }
  if (fs::is_regular_file(hicolor / "icon-theme.cache", ec)) {
    if (auto ran = context.run_tool("gtk-update-icon-cache",
                                    {"--quiet", "--force", "--ignore-theme-index", hicolor.string()});
        !ran)
      err << package() << ": warning: " << ran.error() << std::endl;
  }
}

// A cache left with nothing to describe goes with the app.
void drop_empty_caches(const fs::path& data_home) {
  std::error_code ec;
  const auto applications = data_home / "applications";
  bool entries = false;
  for (fs::directory_iterator it(applications, ec), end; !ec && it != end; it.increment(ec))
    entries = entries || it->path().extension() == ".desktop";
  if (!entries) fs::remove(applications / "mimeinfo.cache", ec);
  const auto hicolor = data_home / "icons" / "hicolor";
  bool icons = false;
  // The cache file lies inside the folder being walked, so it is left out of the count; otherwise
  // it would keep itself alive.
  for (fs::recursive_directory_iterator it(hicolor, ec), end; !ec && it != end; it.increment(ec))
    icons = icons || (it->is_regular_file(ec) && it->path().filename() != "icon-theme.cache");
  if (!icons) fs::remove(hicolor / "icon-theme.cache", ec);
}

// Whether the desktop entry `entry` starts a program inside `bundle`.
bool starts_from(system::FileSystem& files, const fs::path& entry, const fs::path& bundle) {
  // Every doubt answers no: an entry that cannot be read, names no program or names a relative one
  // is treated as not belonging to the bundle, and uninstall then leaves an existing entry alone.
  const auto text = files.read_file(entry, kMaxSmallFile);
  if (!text) return false;
  const auto program = system::desktop_entry_program(*text);
  if (!program || !fs::path(*program).is_absolute()) return false;
  // Compares whole path parts, not text. Against /opt/app, /opt/app/bin/x gives bin/x and is
  // inside; /opt/app2/x gives ../app2/x and is not; the folder itself gives "." and is not.
  const auto inside = [](const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
  };
  const fs::path path = fs::path(*program).lexically_normal();
  if (inside(path, bundle)) return true;
  // The same folder reached another way (a linked prefix).
  std::error_code ec;
  // The weak form resolves links in the part of the path that exists and accepts a missing rest.
  // Uninstall asks this after the bundle has been removed, when a strict lookup would fail.
  const auto real_path = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const auto real_bundle = fs::weakly_canonical(bundle, ec);
  return !ec && inside(real_path, real_bundle);
}

// Removes `folder` and its parents while they are empty, never `stop` or above.
void remove_empty_up_to(fs::path folder, const fs::path& stop) {
  std::error_code ec;
  // The added slash keeps a sibling out: with stop /home/u/.local, a folder under /home/u/.local2
  // does not match.
  while (folder != stop && folder.string().starts_with(stop.string() + "/")) {
    // A link to an empty folder is not a folder here and ends the walk, as does a folder that is
    // already missing, even if its parent is empty.
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || !fs::is_empty(folder, ec) || ec) return;
    if (!fs::remove(folder, ec)) return;
    folder = folder.parent_path();
  }
}

Status write_desktop_files(Journal& journal, system::FileSystem& files, const fs::path& source,
                           const Folders& folders, const fs::path& installed_executable) {
  for (const auto& rel : desktop_files()) {
    auto contents = files.read_file(source / "share" / rel, kMaxSmallFile);
    if (!contents) return fail(contents.error());
    std::string text = std::move(*contents);
    // The menu entry is the one file not copied as it is: its program has to be the installed
    // executable. That path may not exist yet, since the bundle is moved afterwards.
    if (rel == entry_file()) {
      auto entry = system::desktop_entry_for(text, installed_executable.string());
      if (!entry) return fail(entry.error());
      text = std::move(*entry);
    }
    if (auto written = journal.write(folders.data_home / rel, text); !written) return written;
  }
  // The default for corvane: links; a linked list is written through its link, keeping its mode.
  const auto list = folders.config_home / "mimeapps.list";
  // A missing list is handled as an empty one, so the new text then holds just what
  // mimeapps_with_default adds.
  std::string before;
  auto present = files.exists(list);
  if (!present) return fail(present.error());
  if (*present) {
    auto text = files.read_file(list, kMaxSmallFile);
    if (!text) return fail(text.error());
    before = std::move(*text);
  }
  const auto after = system::mimeapps_with_default(before, scheme_type(), desktop_id());
  if (after != before) {
    if (auto written = journal.write(list, after, true); !written) return written;
  }
  // A start-at-login entry the user keeps follows the app to its new place: only the program
  // changes, so a switched-off entry (Hidden, X-GNOME-Autostart-enabled) stays off and the
  // user's own keys stay. Written through a link, keeping its mode, like the list above.
  const auto login = folders.config_home / "autostart" / desktop_id();
  auto login_present = files.exists(login);
  if (login_present && *login_present) {
    auto text = files.read_file(login, kMaxSmallFile);
    if (!text) return fail(text.error());
    const auto moved = system::desktop_entry_with_exec(
        *text, system::xdg_autostart_exec(installed_executable.string()), installed_executable.string());
    // Without a result the login entry is left as it is, and the installation goes on.
    if (moved) {
      if (auto written = journal.write(login, *moved, true); !written) return written;
    }
  }
  return {};
}

int install(const InstallRequest& request, InstallContext& context, std::ostream& out, std::ostream& err) {
  auto& files = *context.files;
  const auto say = [&](const std::string& why) {
    err << package() << ": not installed: " << why << std::endl;
    return 1;
  };
  auto folders = folders_for(request, context);
  if (!folders) return say(folders.error());
  const auto& target = folders->target;
  // In a desktop entry's Exec line, % starts a field code, so such a folder is refused before
  // anything is written.
  if (system::has_percent_sign(target.string())) return say(std::string(system::kPercentPathError));

  // The app installs itself: the source is the bundle that the running executable belongs to.
  auto source = updates::recognised_bundle(context.executable, config::kIdentifier);
  if (!source) return say(source.error());
  auto marker = updates::read_bundle_marker(*source);
  if (!marker) return say(marker.error());
  if (auto complete = updates::check_bundle_contents(*source, *marker); !complete)
    return say("the folder " + source->string() + " is not a complete " + product() +
               " bundle: " + complete.error());
  // fill_staging copies just what the marker lists, so a desktop file absent from the list would
  // be lost in the installed copy. Checked now, while nothing has been written.
  for (const auto& rel : desktop_files()) {
    if (std::find(marker->files.begin(), marker->files.end(), "share/" + rel) == marker->files.end())
      return say("the bundle in " + source->string() + " carries no share/" + rel);
  }

  // An interrupted installation's folders go first, whoever left them.
  updates::sweep_install_leftovers(target, files);
  auto target_present = check_target(files, target);
  if (!target_present) return say(target_present.error());
  std::error_code ec;
  // Compared by identity, so a linked path to the same folder counts. Installing onto itself skips
  // copying, swapping and the search for running copies, and only renews the desktop files. The
  // target must exist first, as comparing a missing path is an error.
  const bool same_folder = *target_present && fs::equivalent(*source, target, ec);
  const auto installed_executable = target / marker->executable;
  // Each held from here by a pidfd, so that the signal after the copying and the probe below
  // reaches the process found now or none.
  const auto running = *target_present && !same_folder ? context.find_running(installed_executable)
                                                       : std::vector<system::UserProcess>{};
  // A copy started hidden (at login) comes back hidden.
  std::vector<std::string> start_args;
  // all_of is true for an empty list, so without the first test a fresh installation would start
  // hidden. One visible copy among several is enough to bring the new one up visible.
  if (!running.empty() &&
      std::all_of(running.begin(), running.end(), [&](const system::UserProcess& process) {
        const auto args = context.arguments_of(process);
        return std::find(args.begin(), args.end(), config::kHiddenSwitch) != args.end();
      }))
    start_args.emplace_back(config::kHiddenSwitch);

  Journal journal(files);
  updates::FolderClaim claim;
  std::optional<Staging> staging;
  // Whatever fails from here puts back what was written, the folders made for it included.
  const auto abandon = [&](const std::string& why) {
    // The staging folder goes before the undo: it lies in the target's parent, and a parent made
    // by the journal can be removed only once it is empty.
    staging.reset();
    journal.undo();
    return say(why);
  };
  if (!same_folder) {
    if (auto made = journal.make_folders(target.parent_path()); !made) return abandon(made.error());
    // Made beside the target so that the later move stays within one file system, where a rename
    // needs no copying.
    auto path = files.make_temp_dir(target.parent_path(),
                                    "." + target.filename().string() + std::string(updates::kReceiveInfix));
    if (!path) return abandon(path.error());
    staging.emplace(files, *path);
    // The running app's sweep leaves a claimed folder alone.
    claim = updates::FolderClaim(*path);
    if (auto filled = fill_staging(files, *source, *marker, staging->path(), context); !filled)
      return abandon(filled.error());
  }
  // Done before the bundle moves, because these writes can be undone from the journal. The move or
  // swap is the last step that can still abandon the installation.
  if (auto written = write_desktop_files(journal, files, *source, *folders, installed_executable); !written)
    return abandon(written.error());
  if (staging) {
    if (!*target_present) {
      if (const auto moved = files.rename(staging->path(), target))
        return abandon("could not move the app into " + target.string() + ": " + moved.message());
      staging->release();
    } else {
      // staging is not released on this path. If the old bundle ended up under the staging path,
      // the destructor removes it when install returns; a different holder is removed just below.
      auto swapped = updates::swap_in_bundle(files, staging->path(), target);
      if (!swapped) return abandon(swapped.error());
      // The replaced bundle goes with the folder that now holds it.
      if (swapped->holder != staging->path()) (void)files.remove_all(swapped->holder);
    }
  }
  refresh_caches(context, folders->data_home, err);

  out << "installed " << product() << " " << marker->version << " in " << target.string() << std::endl;
  // A copy still running from the replaced folder is closed and the new one started in its place.
  if (!running.empty() && !context.ask_to_quit(running)) {
    // The new version is already in place, so this still exits with 0. Nothing is started while
    // the old copy runs.
    err << package() << ": " << product() << " is still running the previous version; quit it to use "
        << marker->version << std::endl;
    return 0;
  }
  // A copy that was closed for the update is started again even with --no-start; the switch only
  // matters when none was running.
  if (request.start || !running.empty()) {
    if (auto started = context.start(installed_executable, start_args); !started)
      err << package() << ": warning: " << started.error() << std::endl;
  }
  return 0;
}

int uninstall(const InstallRequest& request, InstallContext& context, std::ostream& out, std::ostream& err) {
  auto& files = *context.files;
  const auto say = [&](const std::string& why) {
    err << package() << ": not uninstalled: " << why << std::endl;
    return 1;
  };
  auto folders = folders_for(request, context);
  if (!folders) return say(folders.error());
  const auto& target = folders->target;

  // A prefix with no bundle of ours is a mistake, not a request to strip another copy's menu
  // entry and defaults.
  auto present = files.entry_exists(target);
  if (!present) return say(present.error());
  if (!*present) return say("no " + product() + " bundle in " + target.string());
  // Only the marker and its app are checked here; unlike install, this does not call
  // check_bundle_contents itself.
  auto marker = updates::read_bundle_marker(target);
  if (!marker) return say(marker.error() + "; not touching " + target.string());
  if (marker->app != config::kIdentifier)
    return say(target.string() + " is a bundle of another app (" + marker->app + "); not touching it");
  updates::BundleRemoval removal;
  {
    const auto running = context.find_running(target / package());
    // Asked before the first file goes: a copy that will not quit ends the request with everything
    // still in place.
    if (!running.empty() && !context.ask_to_quit(running))
      return say(product() + " is still running from " + target.string() + "; quit it first");
    auto removed = updates::remove_bundle(target, config::kIdentifier);
    if (!removed) return say(removed.error());
    removal = std::move(*removed);
    updates::sweep_install_leftovers(target, files);
    // Only the default place is tidied: an empty ~/.local/opt goes and ~/.local stays. The parent
    // of a folder the user chose with --prefix is left alone.
    if (removal.folder_removed && folders->default_target)
      remove_empty_up_to(target.parent_path(), fs::path(context.paths.home) / ".local");
  }

  // The desktop's files go only when they belong to this bundle: another copy installed since
  // (elsewhere, or by a package) owns them now. The icons and metainfo go with the menu entry.
  const auto menu_entry = folders->data_home / entry_file();
  const auto menu_present = files.entry_exists(menu_entry);
  // Three cases: no menu entry counts as ours, so leftover icons still go; an entry starting a
  // program in the target is ours; a failed lookup or an entry for another program is not.
  const bool menu_ours = menu_present && (!*menu_present || starts_from(files, menu_entry, target));
  if (menu_ours) {
    for (const auto& rel : desktop_files()) (void)files.remove_file(folders->data_home / rel);
  }
  const auto list = folders->config_home / "mimeapps.list";
  if (auto exists = files.exists(list); menu_ours && exists && *exists) {
    if (auto text = files.read_file(list, kMaxSmallFile); text) {
      const auto after = system::mimeapps_without_default(*text, scheme_type(), desktop_id());
      if (after != *text) {
        if (auto written = files.rewrite_file(list, after, system::kDesktopFileMode); !written)
          return say(written.error());
      }
    }
  }
  const auto login = folders->config_home / "autostart" / desktop_id();
  // Judged apart from the menu entry, because the two can point at different copies.
  const bool login_ours = starts_from(files, login, target);
  if (login_ours) (void)files.remove_file(login);
  refresh_caches(context, folders->data_home, err);
  // This order matters: the refresh may write the caches anew, empty ones are dropped next, and
  // only then can the folders that held them be found empty and removed below.
  drop_empty_caches(folders->data_home);
  // Each walk stops at the first folder still in use. The 32x32 icon's walk ends at hicolor while
  // 128x128 is there; after the last size, hicolor and icons can go too.
  for (const auto& rel : desktop_files())
    remove_empty_up_to((folders->data_home / rel).parent_path(), folders->data_home);
  remove_empty_up_to(login.parent_path(), folders->config_home);

  // If the data folder cannot be worked out, nothing is removed and the closing message says
  // nothing about data, even with --remove-data.
  auto data_folder = system::linux_data_folder(context.paths);
  std::string data_note;
  if (data_folder && request.remove_data) {
    if (const auto gone = files.remove_all(*data_folder))
      return say("could not remove " + data_folder->string() + ": " + gone.message());
    data_note = " and its data";
  } else if (data_folder) {
    data_note = "; its data is kept in " + data_folder->string();
  }
  if (!menu_ours)
    err << package() << ": kept the menu entry, icons and corvane: default: they belong to another copy"
        << std::endl;
  if (auto login_present = files.entry_exists(login); !login_ours && login_present && *login_present)
    err << package() << ": kept the start-at-login entry: it starts another copy" << std::endl;
  if (!removal.kept.empty()) {
    std::string list_text;
    // At most five names are listed, so that a folder full of the user's files does not flood the
    // terminal.
    for (std::size_t i = 0; i < removal.kept.size() && i < 5; ++i)
      list_text += (i ? ", " : "") + removal.kept[i];
    err << package() << ": kept " << target.string()
        << ": it holds files that are not part of the bundle: " << list_text << std::endl;
  }
  out << "removed " << product() << " from " << target.string() << data_note << std::endl;
  return 0;
}

}  // namespace

bool asks_to_install(const std::vector<std::string>& args) {
  // args[0] is the program name, and the switch has to come directly after it; further along the
  // line it does not count.
  return args.size() >= 2 && (args[1] == kInstallSwitch || args[1] == kUninstallSwitch);
}

Result<InstallRequest> parse_install_request(const std::vector<std::string>& args) {
  InstallRequest request;
  if (!asks_to_install(args)) return fail(std::string(kUsage));
  request.uninstall = args[1] == kUninstallSwitch;
  bool prefix_given = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--prefix" || a.starts_with("--prefix=")) {
      const bool inline_value = a.starts_with("--prefix=");
      if (prefix_given) return fail("--prefix is given twice\n" + std::string(kUsage));
      if (!inline_value && i + 1 >= args.size())
        return fail("--prefix needs a folder\n" + std::string(kUsage));
      // "--prefix=" is 9 characters long, so substr(9) is the folder. In the two-word form, ++i
      // steps over the value so that the loop does not read it as a switch.
      request.prefix = inline_value ? a.substr(9) : args[++i];
      // An empty prefix must not get through: folders_for reads it as "none given" and would use
      // the default folder instead.
      if (request.prefix.empty()) return fail("--prefix needs a folder\n" + std::string(kUsage));
      prefix_given = true;
    } else if (a == "--no-start" && !request.uninstall) {
      request.start = false;
    } else if (a == "--remove-data" && request.uninstall) {
      request.remove_data = true;
    } else {
      // --no-start with --uninstall and --remove-data with --install end up here too, since each
      // is accepted for one of the two requests only.
      return fail("unknown argument " + a + "\n" + std::string(kUsage));
    }
  }
  return request;
}

// Paths hold both below the bundle's share folder and below the data home. Install requires each
// one in the bundle's marker and uninstall removes each one, so a name added here must also be
// shipped and listed in the bundle.
std::vector<std::string> desktop_files() {
  const std::string icon = package() + ".png";
  return {entry_file(), "icons/hicolor/32x32/apps/" + icon, "icons/hicolor/128x128/apps/" + icon,
          "icons/hicolor/256x256/apps/" + icon,
          "metainfo/" + std::string(config::kIdentifier) + ".metainfo.xml"};
}

InstallContext local_install_context(const std::filesystem::path& executable) {
  InstallContext context;
  context.paths = system::read_environment();
  context.executable = executable;
  std::error_code ec;
  context.working_directory = fs::current_path(ec);
  // Points at a shared object that the context does not own.
  context.files = &system::local_file_system();
  context.probe = updates::run_version_probe;
  context.find_running = system::processes_running;
  context.ask_to_quit = [](const std::vector<system::UserProcess>& processes) {
    return system::ask_to_quit(processes, kQuitWait);
  };
  context.arguments_of = system::process_arguments;
  context.start = system::start_detached;
  context.run_tool = system::run_tool;
  return context;
}

int run_install_request(const InstallRequest& request, InstallContext& context, std::ostream& out,
                        std::ostream& err) {
  // Files the system's package manager installed are its own to replace or remove.
  if (updates::bundle_package_kind(context.executable, config::kIdentifier) != updates::kFolderKind) {
    err << kPackageManagedRefusal << std::endl;
    return 1;
  }
  return request.uninstall ? uninstall(request, context, out, err) : install(request, context, out, err);
}

int answer_install_request(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto request = parse_install_request(args);
  if (!request) {
    err << package() << ": " << request.error() << std::endl;
    // 2 stands for a command line that could not be understood; failures while carrying the
    // request out give 1.
    return 2;
  }
  auto executable = system::running_executable();
  if (!executable) {
    err << package() << ": " << executable.error() << std::endl;
    return 1;
  }
  auto context = local_install_context(*executable);
  return run_install_request(*request, context, out, err);
}

}  // namespace corvane::app
