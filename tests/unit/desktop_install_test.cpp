/*
 * Runs whole installs and uninstalls on a made-up home and release in a temporary folder. The file
 * operations are real, while processes, external tools and the `--version` answer are replaced by
 * callbacks that read and record fixture members. A test arranges files and answers, calls
 * install(), uninstall() or run(), and then checks the status, the two output texts and the
 * recorded calls. Refusals and rollbacks are checked by comparing snapshots of the folder tree
 * from before and after, so any leftover shows up.
 */
#include "app/desktop_install.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scripted_file_system.h"
#include "system/launch_agent.h"
#include "update_test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using Op = test::ScriptedFileSystem::Op;
using updates::test::read_bytes;
using updates::test::TempDir;
using updates::test::write_bytes;

std::string read_text(const fs::path& p) {
  const auto b = read_bytes(p);
  return {b.begin(), b.end()};
}

// Every entry below `root` with its kind, mode and content; links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by relative path, with values such as "dir 493", "420 text" or "link:/target", so two
  // trees can be compared with ==. The root's own mode is not recorded, and a missing root gives
  // an empty map.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    // Written in decimal: 0755 appears as 493 and 0644 as 420.
    const auto mode = std::to_string(st.st_mode & 07777);
    // Has to come first: is_directory() follows links and would record a link to a folder as a
    // folder.
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir " + mode;
    else
      out[rel] = mode + " " + read_text(it->path());
  }
  return out;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class DesktopInstall : public ::testing::Test {
 public:  // the refusal table arranges each case through these
  void SetUp() override {
    // Resolved first, so that the paths expected in messages and entries also hold where the
    // temporary folder is reached through a link.
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    data_ = home_ / ".local" / "share";
    config_ = home_ / ".config";
    target_ = home_ / ".local" / "opt" / "corvane-portal";
    fs::create_directories(data_ / "applications");
    // Another app's entry and, below, its default are there to show that installing and
    // uninstalling leave them alone.
    write_bytes(data_ / "applications" / "other.desktop", "[Desktop Entry]\nName=Other\n");
    fs::create_directories(config_);
    write_bytes(config_ / "mimeapps.list", "[Default Applications]\nx-scheme-handler/other=other.desktop\n");
    // Sets `source_` and builds the release there in one step.
    make_release(source_ = root_ / "Downloads" / "corvane-portal-0.1.2", "0.1.2");
  }

  // An unpacked release: the executable, the backend and the desktop's files, all listed.
  static void make_release(const fs::path& folder, const std::string& version) {
    std::vector<std::string> files{"corvane-portal", "libcorvane-shell-gtk.so"};
    for (const auto& rel : desktop_files()) files.push_back("share/" + rel);
    for (const auto& f : files) {
      fs::create_directories((folder / f).parent_path());
      // Each file's text names its own path and version, as in "corvane-portal of 0.1.3", so a
      // test can tell which release a file came from and whether it landed in the right place.
      write_bytes(folder / f, f + " of " + version);
    }
    // Replaces the placeholder written above with the project's own entry, because installing
    // rewrites the Exec line and needs a real one.
    write_bytes(folder / "share" / "applications" / "corvane-portal.desktop",
                read_text(fs::path(CORVANE_SOURCE_DIR) / "packaging" / "corvane-portal.desktop"));
    for (const auto& exe : {"corvane-portal", "libcorvane-shell-gtk.so"})
      ::chmod((folder / exe).c_str(), 0755);
    // The marker lists the files but not itself, and has to match the folder: a listed file that
    // is absent or an unlisted one that is present makes the install refuse.
    write_bytes(folder / "corvane-portal.bundle", updates::test::marker_text(version, files));
  }

  // The callbacks capture the fixture and read its members when they are called, so a test can
  // change an answer between two runs. The returned context must not outlive the fixture.
  InstallContext context(const fs::path& executable) {
    InstallContext c;
    // The two empty entries leave the data and config folders at their defaults below the home,
    // where `data_` and `config_` point.
    c.paths = {home_.string(), "", ""};
    c.executable = executable;
    c.working_directory = root_;
    c.files = &files_;
    c.probe = [this](const fs::path& exe) -> Result<std::string> {
      if (!probe_answer_) return fail("`--version` failed");
      (void)exe;
      return *probe_answer_ + "\n";
    };
    c.find_running = [this](const fs::path& exe) {
      looked_for_ = exe;
      std::vector<system::UserProcess> found;
      for (const int pid : running_) found.emplace_back(pid);
      return found;
    };
    // A process without recorded arguments gets an empty list, as operator[] inserts one.
    c.arguments_of = [this](const system::UserProcess& process) { return arguments_[process.pid()]; };
    c.ask_to_quit = [this](const std::vector<system::UserProcess>& processes) {
      // Holds the last request only, whereas `started_` and `tools_` grow over all the runs of a
      // test until it clears them.
      asked_to_quit_.clear();
      for (const auto& process : processes) asked_to_quit_.push_back(process.pid());
      return quits_;
    };
    c.start = [this](const fs::path& exe, const std::vector<std::string>& args) -> Status {
      started_.emplace_back(exe, args);
      return {};
    };
    // Only the program's name is kept; the arguments are not checked.
    c.run_tool = [this](const std::string& program, const std::vector<std::string>&) -> Status {
      tools_.push_back(program);
      return {};
    };
    return c;
  }

  // Takes the command line's own route: the arguments are parsed first and the request is then run
  // with the fake context, both output streams being collected as text.
  Outcome run(const std::vector<std::string>& args, const fs::path& executable) {
    auto request = parse_install_request(args);
    EXPECT_TRUE(request) << request.error();
    auto c = context(executable);
    std::ostringstream out, err;
    Outcome o;
    o.status = run_install_request(*request, c, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  Outcome install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"corvane-portal", "--install"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, source_ / "corvane-portal");
  }
  // Runs as the copy in the default folder, even when a test removes another prefix. Nothing is
  // executed, so that path need not exist any more.
  Outcome uninstall(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"corvane-portal", "--uninstall"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, target_ / "corvane-portal");
  }

  TempDir dir_;
  fs::path root_, home_, data_, config_, target_, source_;
  test::ScriptedFileSystem files_;
  // Must name the version that make_release() wrote, or the install is refused; an empty optional
  // plays a copy that does not start.
  std::optional<std::string> probe_answer_ = "Corvane Portal 0.1.2";
  std::vector<int> running_;
  std::map<int, std::vector<std::string>> arguments_;
  // False plays a running copy that ignores the request to quit.
  bool quits_ = true;
  fs::path looked_for_;
  std::vector<int> asked_to_quit_;
  std::vector<std::pair<fs::path, std::vector<std::string>>> started_;
  std::vector<std::string> tools_;
};

TEST_F(DesktopInstall, InstallsTheBundleAndRegistersItWithTheDesktop) {
  const auto done = install();
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "installed Corvane Portal 0.1.2 in " + target_.string() + "\n");
  EXPECT_EQ(done.err, "");

  // The bundle: exactly the release's files, the programs executable, nothing group-writable.
  const auto bundle = snapshot(target_);
  // Starts from the source tree and then sets the modes by hand, because those of the unpacked
  // files depend on the umask of the test run while the installed ones must not.
  auto expected = snapshot(source_);
  for (auto& [rel, what] : expected) {
    if (what.starts_with("dir")) what = "dir 493";  // 0755
  }
  expected["corvane-portal"] = "493 corvane-portal of 0.1.2";
  expected["libcorvane-shell-gtk.so"] = "493 libcorvane-shell-gtk.so of 0.1.2";
  for (auto& [rel, what] : expected) {
    if (!what.starts_with("dir") && rel != "corvane-portal" && rel != "libcorvane-shell-gtk.so")
      what = "420" + what.substr(what.find(' '));  // 0644
  }
  EXPECT_EQ(bundle, expected);
  // Checked separately, as a snapshot leaves out its own root.
  struct stat st{};
  ::stat(target_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const auto entry = read_text(data_ / "applications" / "corvane-portal.desktop");
  // The search text runs from line feed to line feed, so the whole Exec line has to match, `%u`
  // included.
  EXPECT_NE(entry.find("\nExec=" + (target_ / "corvane-portal").string() + " %u\n"), std::string::npos)
      << entry;
  EXPECT_EQ(read_text(data_ / "icons/hicolor/256x256/apps/corvane-portal.png"),
            "share/icons/hicolor/256x256/apps/corvane-portal.png of 0.1.2");
  EXPECT_TRUE(fs::is_regular_file(data_ / "metainfo" / "com.marrowbycorvane.portal.metainfo.xml"));
  EXPECT_EQ(read_text(config_ / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop\n"
            "x-scheme-handler/other=other.desktop\n");
  EXPECT_EQ(started_, (decltype(started_){{target_ / "corvane-portal", {}}}));
  EXPECT_TRUE(tools_.empty()) << "no desktop cache existed, so none is made";
  // The parent holds everything in the bundle plus one entry for the bundle's folder; a temporary
  // folder left beside it would raise the count.
  EXPECT_EQ(snapshot(target_.parent_path()).size(), snapshot(target_).size() + 1) << "temporary folders left";
}

TEST_F(DesktopInstall, ANewerReleaseReplacesTheInstalledOneInPlace) {
  ASSERT_EQ(install({"--no-start"}).status, 0);
  EXPECT_TRUE(started_.empty());
  // The user keeps start at login; the existing caches are refreshed.
  fs::create_directories(config_ / "autostart");
  // The old program path is what has to change here; the entry itself must stay, since the user
  // switched start at login on.
  write_bytes(config_ / "autostart" / "corvane-portal.desktop",
              "[Desktop Entry]\nExec=/old/place --hidden\n");
  write_bytes(data_ / "applications" / "mimeinfo.cache", "[MIME Cache]\n");
  fs::create_directories(data_ / "icons" / "hicolor");
  write_bytes(data_ / "icons" / "hicolor" / "icon-theme.cache", "cache");
  fs::create_directories(data_ / "com.marrowbycorvane.portal");

  const auto newer = root_ / "Downloads" / "corvane-portal-0.1.3";
  make_release(newer, "0.1.3");
  // Has to move with the release, because the copy's answer is compared with the version in its
  // marker.
  probe_answer_ = "Corvane Portal 0.1.3";
  running_ = {4242};
  arguments_[4242] = {(target_ / "corvane-portal").string(), "--hidden"};
  // `--no-start` does not apply to a copy that was already running: process 4242 is found and
  // closed, so the new one is started in its place with the same arguments, less the program's
  // name.
  const auto done = run({"corvane-portal", "--install", "--no-start"}, newer / "corvane-portal");
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(read_text(target_ / "corvane-portal"), "corvane-portal of 0.1.3");
  EXPECT_EQ(read_text(target_ / "corvane-portal.bundle"), read_text(newer / "corvane-portal.bundle"));
  EXPECT_EQ(snapshot(target_.parent_path()).size(), snapshot(target_).size() + 1) << "the old bundle is left";
  EXPECT_NE(read_text(config_ / "autostart" / "corvane-portal.desktop").find(target_.string()),
            std::string::npos);
  // Each tool runs because its cache file was created above; the plain install, which had neither
  // cache, called none.
  EXPECT_EQ(tools_, (std::vector<std::string>{"update-desktop-database", "gtk-update-icon-cache"}));

  // The copy that ran from the replaced folder is closed and the new one started as it ran.
  EXPECT_EQ(looked_for_, target_ / "corvane-portal");
  EXPECT_EQ(asked_to_quit_, std::vector<int>{4242});
  EXPECT_EQ(started_, (decltype(started_){{target_ / "corvane-portal", {"--hidden"}}}));

  // One that does not quit keeps running; nothing is started beside it.
  started_.clear();
  quits_ = false;
  probe_answer_ = "Corvane Portal 0.1.2";
  // This goes from 0.1.3 back to 0.1.2, which is accepted. The status is 0 although the old copy
  // would not quit, since the files are in place by then.
  const auto again = run({"corvane-portal", "--install"}, source_ / "corvane-portal");
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(started_.empty());
}

// Only Exec and TryExec in the [Desktop Entry] group may change, and only where they exist
// already. Switched-off flags, the user's own keys, another group's Exec and even a missing final
// line feed must come through as they were.
TEST_F(DesktopInstall, TheLoginEntryFollowsTheAppAndKeepsTheUsersChoices) {
  const std::string program = (target_ / "corvane-portal").string();
  const struct {
    std::string_view name;
    std::string before;
    std::string after;
  } cases[] = {
      {"switched off, with the user's own keys and no final line feed",
       "# mine\n[Desktop Entry]\nType=Application\nName=Corvane Portal\nTryExec=/old/corvane-portal\n"
       "Exec=\"/old/corvane-portal\" --hidden\nHidden=true\nX-GNOME-Autostart-enabled=false\n"
       "X-GNOME-Autostart-Delay=30\nName[de]=Corvane Portal\n[Desktop Action Other]\nExec=/elsewhere",
       "# mine\n[Desktop Entry]\nType=Application\nName=Corvane Portal\nTryExec=" + program + "\nExec=\"" +
           program +
           "\" --hidden\nHidden=true\nX-GNOME-Autostart-enabled=false\n"
           "X-GNOME-Autostart-Delay=30\nName[de]=Corvane Portal\n[Desktop Action Other]\nExec=/elsewhere"},
      {"no TryExec: none is added", "[Desktop Entry]\nExec=/old --hidden\nX-Mine=1\n",
       "[Desktop Entry]\nExec=\"" + program + "\" --hidden\nX-Mine=1\n"},
      {"no Exec line: left as it is", "[Desktop Entry]\nHidden=true\n", "[Desktop Entry]\nHidden=true\n"},
  };
  const auto login = config_ / "autostart" / "corvane-portal.desktop";
  fs::create_directories(login.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(login, c.before);
    ::chmod(login.c_str(), 0640);
    // From the second case on this installs over the copy left by the case before, so the login
    // entry is also checked across a reinstall.
    ASSERT_EQ(install({"--no-start"}).status, 0);
    EXPECT_EQ(read_text(login), c.after);
    struct stat st{};
    ASSERT_EQ(::stat(login.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the entry keeps its mode";
  }
}

// Each case spoils one thing in an otherwise good setup and names a piece of the expected message.
// `arrange` gets the fixture as a parameter because the lambdas capture nothing.
TEST_F(DesktopInstall, RefusesBadInputWithOneLineAndLeavesNothingBehind) {
  const struct {
    std::string_view name;
    std::function<void(DesktopInstall&)> arrange;
    std::string_view says;
  } cases[] = {
      {"a folder of the user's at the target",
       [](DesktopInstall& t) {
         fs::create_directories(t.target_);
         write_bytes(t.target_ / "photo.jpg", "jpg");
       },
       "is not a Corvane Portal bundle"},
      {"a link at the target",
       [](DesktopInstall& t) {
         fs::create_directories(t.target_.parent_path());
         // The link leads to a complete bundle, so the refusal is about the link and not about
         // what lies behind it.
         fs::create_directory_symlink(t.source_, t.target_);
       },
       "exists and is not a folder"},
      {"a file at the target",
       [](DesktopInstall& t) {
         fs::create_directories(t.target_.parent_path());
         write_bytes(t.target_, "file");
       },
       "exists and is not a folder"},
      {"another app's bundle at the target",
       [](DesktopInstall& t) {
         fs::create_directories(t.target_);
         // The marker and its listed file are in order, which leaves the app's identifier as the
         // only reason to refuse.
         write_bytes(t.target_ / "corvane-portal.bundle",
                     updates::test::marker_text("1.0.0", {"corvane-portal"}, "org.example.other"));
         write_bytes(t.target_ / "corvane-portal", "x");
         ::chmod((t.target_ / "corvane-portal").c_str(), 0755);
       },
       "bundle of another app"},
      {"a foreign file in the installed bundle",
       [](DesktopInstall& t) {
         // A real install comes first, so that the stray file is the only thing wrong; replacing
         // the folder would lose it. A failed ASSERT in here leaves only the lambda, not the test.
         ASSERT_EQ(t.install({"--no-start"}).status, 0);
         write_bytes(t.target_ / "notes.txt", "mine");
       },
       "not part of the bundle"},
      {"the unpacked folder misses a file",
       [](DesktopInstall& t) { fs::remove(t.source_ / "libcorvane-shell-gtk.so"); }, "lacks its file"},
      {"the unpacked folder holds something else",
       [](DesktopInstall& t) { write_bytes(t.source_ / "stray", "x"); }, "not part of the bundle"},
      {"the copy does not answer --version", [](DesktopInstall& t) { t.probe_answer_.reset(); },
       "does not start"},
      {"the copy answers another version",
       [](DesktopInstall& t) { t.probe_answer_ = "Corvane Portal 0.0.9"; }, "reports itself as"},
      {"a prefix the user cannot write",
       [](DesktopInstall& t) {
         // The parent must exist and is also the path of the rule, as the temporary folder is made
         // beside the target.
         fs::create_directories(t.target_.parent_path());
         t.files_.fail(Op::MakeTempDir, t.target_.parent_path());
       },
       "Permission denied"},
      {"a full disk while copying",
       [](DesktopInstall& t) { t.files_.fail(Op::Copy, t.source_ / "libcorvane-shell-gtk.so"); },
       "No space left on device"},
      {"a full disk at the last desktop file",
       [](DesktopInstall& t) {
         // Fails late on purpose: the desktop files written before this one have to be taken back
         // for the snapshots to match.
         t.files_.fail(Op::Write, t.data_ / "metainfo" / "com.marrowbycorvane.portal.metainfo.xml");
       },
       "injected write failure"},
      {"a full disk at the default list",
       [](DesktopInstall& t) { t.files_.fail(Op::Rewrite, t.config_ / "mimeapps.list"); },
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a case may have changed is rebuilt, the injected failures and the probe's answer
    // included, so the cases do not depend on their order.
    fs::remove_all(home_);
    fs::create_directories(data_ / "applications");
    fs::create_directories(config_);
    write_bytes(config_ / "mimeapps.list", "[Default Applications]\nx-scheme-handler/other=other.desktop\n");
    fs::remove_all(source_);
    make_release(source_, "0.1.2");
    files_ = test::ScriptedFileSystem();
    probe_answer_ = "Corvane Portal 0.1.2";
    c.arrange(*this);
    // Taken after `arrange`, so the obstacle itself is part of the state that has to survive.
    const auto home_before = snapshot(home_);
    const auto source_before = snapshot(source_);
    started_.clear();

    const auto done = install();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    // Exactly one line feed means a one-line message, even when undoing the work took several
    // steps.
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
    EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
    EXPECT_EQ(snapshot(home_), home_before) << "something was left half installed";
    EXPECT_EQ(snapshot(source_), source_before);
    EXPECT_TRUE(started_.empty());
  }
}

TEST_F(DesktopInstall, AnInstallOverAnUnswappableBundlePutsTheDesktopFilesBack) {
  ASSERT_EQ(install({"--no-start"}).status, 0);
  // Differs from what the release would write, so the final snapshot shows that the previous text
  // was restored and not merely that an entry exists.
  write_bytes(data_ / "applications" / "corvane-portal.desktop", "[Desktop Entry]\nExec=edited by hand\n");
  const auto before = snapshot(home_);
  // Another folder of ours beside it is being swapped in by someone else: the exchange fails.
  class NoSwap final : public system::LocalFileSystem {
   public:
    // Everything else stays real, so the install gets as far as swapping the new folder with the
    // old one and has to undo its earlier steps from there.
    std::error_code exchange(const fs::path&, const fs::path&) override {
      return std::make_error_code(std::errc::permission_denied);
    }
  } no_swap;
  auto c = context(source_ / "corvane-portal");
  c.files = &no_swap;
  std::ostringstream out, err;
  EXPECT_EQ(run_install_request(*parse_install_request({"corvane-portal", "--install"}), c, out, err), 1);
  EXPECT_NE(err.str().find("no permission to replace"), std::string::npos) << err.str();
  EXPECT_EQ(snapshot(home_), before);
}

TEST_F(DesktopInstall, UninstallLeavesTheFoldersAsTheyWereApartFromTheData) {
  // A linked default list of mode 0600 keeps its link and its mode; its other entries stay.
  fs::create_directories(home_ / "dotfiles");
  write_bytes(home_ / "dotfiles" / "mimeapps.list",
              "# mine\n[Default Applications]\nx-scheme-handler/corvane=other.desktop;\n");
  ::chmod((home_ / "dotfiles" / "mimeapps.list").c_str(), 0600);
  // The plain file from SetUp() has to make way, or the link could not be created.
  fs::remove(config_ / "mimeapps.list");
  fs::create_symlink(home_ / "dotfiles" / "mimeapps.list", config_ / "mimeapps.list");
  const auto before = snapshot(home_);

  ASSERT_EQ(install({"--no-start"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(config_ / "mimeapps.list"));
  EXPECT_EQ(
      read_text(home_ / "dotfiles" / "mimeapps.list"),
      "# mine\n[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop;other.desktop;\n");
  // What the app makes while it runs.
  fs::create_directories(data_ / "com.marrowbycorvane.portal");
  write_bytes(data_ / "com.marrowbycorvane.portal" / "window-state.json", "{}");
  fs::create_directories(config_ / "autostart");
  write_bytes(config_ / "autostart" / "corvane-portal.desktop",
              system::xdg_autostart_entry("Corvane Portal", (target_ / "corvane-portal").string()));

  // The test made the autostart folder after the snapshot, and the install made .local/opt, so the
  // comparison below also demands that folders left empty by the removal go too.
  const auto gone = uninstall();
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.out.find("its data is kept in"), std::string::npos) << gone.out;
  auto after = snapshot(home_);
  // erase() returns how many keys it removed: 1 shows that the data was kept, and also takes it
  // out of the comparison that follows. The list's link, mode and text are covered by that
  // comparison.
  EXPECT_EQ(after.erase(".local/share/com.marrowbycorvane.portal"), 1u);
  EXPECT_EQ(after.erase(".local/share/com.marrowbycorvane.portal/window-state.json"), 1u);
  EXPECT_EQ(after, before);

  // A list with only our entry keeps its headers and comments; the file stays.
  ASSERT_EQ(install({"--no-start"}).status, 0);
  // With our name as the only value, the whole line goes, which the earlier round did not cover
  // because other.desktop remained.
  write_bytes(home_ / "dotfiles" / "mimeapps.list",
              "# only ours\n[Default Applications]\nx-scheme-handler/corvane=corvane-portal.desktop\n");
  ASSERT_EQ(uninstall({"--remove-data"}).status, 0);
  EXPECT_EQ(read_text(home_ / "dotfiles" / "mimeapps.list"), "# only ours\n[Default Applications]\n");
  EXPECT_TRUE(fs::is_symlink(config_ / "mimeapps.list"));
  EXPECT_FALSE(fs::exists(data_ / "com.marrowbycorvane.portal"));
}

TEST_F(DesktopInstall, UninstallRefusesALinkedBundleAndRemovesNothing) {
  ASSERT_EQ(install({"--no-start"}).status, 0);
  // The bundle's share folder swapped for a link to the user's documents.
  fs::create_directories(home_ / "Documents" / "applications");
  // Sits at the same relative path as a file the bundle lists below share/, so a removal that
  // followed the link would delete it.
  write_bytes(home_ / "Documents" / "applications" / "corvane-portal.desktop", "the user's own");
  fs::remove_all(target_ / "share");
  fs::create_directory_symlink(home_ / "Documents", target_ / "share");
  const auto before = snapshot(home_);
  const auto gone = uninstall();
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("is a link"), std::string::npos) << gone.err;
  EXPECT_EQ(snapshot(home_), before);
}

TEST_F(DesktopInstall, UninstallTakesOnlyWhatStartsTheBundleItRemoves) {
  // Two copies: the default one, then one in ~/Apps, which now owns the desktop's files.
  ASSERT_EQ(install({"--no-start"}).status, 0);
  const auto apps = home_ / "Apps" / "corvane-portal";
  // Installing the second copy rewrites the Exec line and so makes it the one the desktop starts,
  // although the first copy is still on disk.
  ASSERT_EQ(install({"--no-start", "--prefix", apps.string()}).status, 0);
  fs::create_directories(config_ / "autostart");
  const auto login = config_ / "autostart" / "corvane-portal.desktop";
  write_bytes(login, system::xdg_autostart_entry("Corvane Portal", (apps / "corvane-portal").string()));

  // A prefix with no bundle of ours, empty or wrong: one line, nothing touched.
  fs::create_directories(home_ / "Empty");
  // An empty folder, a path that does not exist, and the folder above a real bundle, which must
  // not be taken for the bundle itself.
  for (const auto& wrong : {home_ / "Empty", home_ / "nowhere", home_ / "Apps"}) {
    SCOPED_TRACE(wrong.string());
    const auto before = snapshot(home_);
    const auto refused = uninstall({"--prefix", wrong.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(snapshot(home_), before);
  }

  // The default copy goes; what starts the other one stays.
  const auto desktop_before = snapshot(data_);
  const auto list_before = read_text(config_ / "mimeapps.list");
  // Removes the default folder while the menu entry, the login entry and the default list serve
  // the copy in ~/Apps, so all three have to stay.
  const auto gone = uninstall();
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(snapshot(data_), desktop_before);
  EXPECT_EQ(read_text(config_ / "mimeapps.list"), list_before);
  EXPECT_TRUE(fs::exists(login));

  // The other copy, reached through a linked prefix, takes them with it.
  fs::create_directory_symlink(home_ / "Apps", home_ / "Linked");
  // The entries name ~/Apps and the request names ~/Linked, so they match only once the link is
  // resolved. Here the link lies above the bundle; a link inside it is refused.
  const auto second = uninstall({"--prefix", (home_ / "Linked" / "corvane-portal").string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(fs::exists(data_ / "applications" / "corvane-portal.desktop"));
  EXPECT_FALSE(fs::exists(data_ / "metainfo"));
  EXPECT_FALSE(fs::exists(login));
  EXPECT_EQ(read_text(config_ / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/other=other.desktop\n");
}

TEST_F(DesktopInstall, APackageManagedBundleRefusesBothSwitchesAndTouchesNothing) {
  // The bundle as the system's package manager laid it out.
  const auto packaged = root_ / "usr" / "lib" / "corvane-portal";
  make_release(packaged, "0.1.2");
  // The added `kind=deb` line is all that sets this bundle apart from one that can be installed.
  write_bytes(packaged / "corvane-portal.bundle",
              read_text(packaged / "corvane-portal.bundle") + "kind=deb\n");
  const auto before = snapshot(root_);
  // Another prefix does not get round the refusal, and neither does `--remove-data`.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"corvane-portal", "--install"},
           {"corvane-portal", "--install", "--prefix", (root_ / "elsewhere").string()},
           {"corvane-portal", "--uninstall"},
           {"corvane-portal", "--uninstall", "--remove-data"}}) {
    const auto o = run(args, packaged / "corvane-portal");
    EXPECT_EQ(o.status, 1) << args[1];
    EXPECT_EQ(o.err,
              "corvane-portal: installed by the system's package manager; use it to remove or reinstall\n");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_TRUE(started_.empty() && asked_to_quit_.empty() && tools_.empty());
}

// The prefix is accepted both as a separate argument and after an equals sign, and is kept as
// typed: "rel" is not made absolute at this stage.
TEST(InstallRequest, ReadsTheSwitchesOfEachKind) {
  const auto full = parse_install_request({"p", "--install", "--prefix", "/opt/c", "--no-start"});
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->uninstall);
  EXPECT_EQ(full->prefix, "/opt/c");
  EXPECT_FALSE(full->start);
  const auto removal = parse_install_request({"p", "--uninstall", "--prefix=rel", "--remove-data"});
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->uninstall && removal->remove_data);
  EXPECT_EQ(removal->prefix, "rel");

  // Refused are a switch of the other kind, a prefix that is absent, empty or given twice, an
  // unknown extra argument, and `--install` anywhere but directly after the program's name.
  const std::vector<std::vector<std::string>> refused{{"p", "--install", "--remove-data"},
                                                      {"p", "--uninstall", "--no-start"},
                                                      {"p", "--install", "--prefix"},
                                                      {"p", "--install", "--prefix="},
                                                      {"p", "--install", "--prefix", "a", "--prefix", "b"},
                                                      {"p", "--install", "corvane://signin?t=x"},
                                                      {"p", "--hidden", "--install"}};
  for (const auto& args : refused) EXPECT_FALSE(parse_install_request(args)) << args.back();
  // Here too only the first argument counts, so a start with `--hidden` in front is not taken for
  // an install.
  EXPECT_FALSE(asks_to_install({"p", "--hidden", "--install"}));
  EXPECT_TRUE(asks_to_install({"p", "--uninstall"}));
}

}  // namespace
}  // namespace corvane::app
