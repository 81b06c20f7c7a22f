// The window-state service driven through the fake shell: restore on creation, tracking of
// window events, and the file written at exit.
#include "system/window_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_shell.h"
#include "support/scripted_file_system.h"
#include "support/temp_folder.h"
#include "system/app_paths.h"

namespace corvane::system {
namespace {

namespace fs = std::filesystem;
using shell::WindowEvent;
using test::read_text;
using test::write_text;

// The arguments follow the member order of WindowRecord: size, current place, previous place, then
// the four flags. The four place values share one type, so a swapped pair still compiles and shows
// up as a failed comparison. The defaults describe an ordinary window: visible, decorated, neither
// maximized nor full screen.
WindowRecord record(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y, std::int32_t px,
                    std::int32_t py, bool maximized = false, bool visible = true, bool decorated = true,
                    bool fullscreen = false) {
  return {w, h, x, y, px, py, maximized, visible, decorated, fullscreen};
}

// The folder and the scripted file system belong to the fixture, not to a run. A test can
// therefore call start() twice, and the second run loads what the first one saved.
class WindowStateFlow : public ::testing::Test {
 protected:
  // One application run: loads the file, creates the main window and wires the events.
  struct Run {
    test::FakeShell shell;
    std::unique_ptr<WindowStateService> service;
    std::shared_ptr<test::FakeWindow> window;
  };

  // The two hooks act at different moments. prepare runs before the service and the window exist,
  // which suits monitor settings; before_apply runs once the window exists but before its record
  // is restored, which suits traits the restore itself must see.
  std::unique_ptr<Run> start(StateFlags flags = kRegisteredStateFlags,
                             std::function<void(test::FakeShell&)> prepare = {},
                             std::function<void(test::FakeWindow&)> before_apply = {}) {
    // The run lives on the heap because the event handler below keeps the address of the shell
    // inside it. Holding Run by value and moving it would leave that pointer dangling.
    auto run = std::make_unique<Run>();
    if (prepare) prepare(run->shell);
    run->service = std::make_unique<WindowStateService>(data_folder_, files_, flags);
    run->service->load();
    // The handler captures plain pointers, so it may fire only while the run is alive. Tests keep
    // the returned pointer for as long as they fire events.
    auto* service = run->service.get();
    auto* fake_shell = &run->shell;
    run->shell.on_window_event([service, fake_shell](const std::string& label, WindowEvent event) {
      return service->handle_window_event(*fake_shell, label, event);
    });
    shell::WindowOptions options;
    options.label = "main";
    // This size returns as 1024, 700 in the expected records. The place 100, 100 in them is not
    // set here; it comes from the fake window.
    options.inner_size = {1024, 700};
    run->shell.create_window(options).value();
    run->window = run->shell.window("main");
    if (before_apply) before_apply(*run->window);
    // Creating the window may log operations too. Clearing here means that changes() reports the
    // restore and whatever the test does afterwards.
    run->shell.clear_log();
    run->service->apply(run->shell, *run->window);
    return run;
  }

  // Writing and reading go through the service's own serialize and parse_window_state, so these
  // helpers would not notice a format change made in both. The first test compares the literal
  // text for that reason.
  void save_file(const WindowStateCache& cache) { write_text(state_file_, serialize(cache)); }
  WindowStateCache saved() { return parse_window_state(read_text(state_file_)).value(); }

  // The operations that change the window, in the order they ran.
  static std::vector<std::string> changes(const test::FakeShell& shell) {
    // Reads such as window.snapshot are filtered out, so expectations don't depend on how often
    // the window is queried. A call that the fake was told to fail still appears, which the
    // failing-step test relies on.
    std::vector<std::string> out;
    for (const auto& entry : shell.log())
      if (entry.starts_with("window.set_") || entry == "window.maximize" || entry == "window.show" ||
          entry == "window.hide")
        out.push_back(entry);
    return out;
  }

  test::TempFolder temp_;
  // Declaration order matters here: this path is built from temp_, and state_file_ is built from
  // this one. It is a Result so that a test can replace it with the error of a missing home
  // folder.
  Result<fs::path> data_folder_ = temp_ / "Library" / "Application Support" / "com.marrowbycorvane.portal";
  fs::path state_file_ = *data_folder_ / ".window-state.json";
  test::ScriptedFileSystem files_;
};

TEST_F(WindowStateFlow, FirstStartRecordsTheWindowAndQuitWritesItsLastPlace) {
  auto run = start();
  EXPECT_TRUE(changes(run->shell).empty()) << "nothing to restore";
  // With no file, apply() changes nothing and records the window as it stands. The previous place
  // starts out equal to the current one.
  EXPECT_EQ(run->service->snapshot().at("main"), record(1024, 700, 100, 100, 100, 100));

  // The move shifts 100, 100 into prev_x and prev_y and stores 200, 120 as the current place. The
  // fake does not send events by itself, so the test sets the geometry and then fires the matching
  // event.
  run->window->position = {200, 120};
  run->shell.fire_window_event("main", WindowEvent::Moved);
  run->window->size = {1280, 840};
  run->shell.fire_window_event("main", WindowEvent::Resized);
  ASSERT_TRUE(run->service->save(run->shell));

  // The exact text pins down the key order, the two-space indentation and the missing newline at
  // the end.
  EXPECT_EQ(read_text(state_file_),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1280,\n"
            "    \"height\": 840,\n"
            "    \"x\": 200,\n"
            "    \"y\": 120,\n"
            "    \"prev_x\": 100,\n"
            "    \"prev_y\": 100,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
}

TEST_F(WindowStateFlow, RestoresEveryAspectInOrderAndIgnoresVisibility) {
  // The record is maximized, so the place restored is the previous one, 50, 60, and not 200, 120.
  // It also says not visible, yet no window.hide is expected.
  save_file({{"main", record(1280, 840, 200, 120, 50, 60, true, false, false, true)}});
  auto run = start();
  EXPECT_EQ(changes(run->shell),
            (std::vector<std::string>{"window.set_decorations false", "window.set_position 50,60",
                                      "window.set_size 1280x840", "window.maximize",
                                      "window.set_fullscreen true"}));
}

TEST_F(WindowStateFlow, OnlyTheRegisteredAspectsAreRestored) {
  save_file({{"main", record(1280, 840, 200, 120, 50, 60, true, true, false, true)}});
  // Maximizing is not registered here, but the maximized flag in the record still selects the
  // previous place: 50, 60 is expected rather than 200, 120.
  auto run = start(kStateSize | kStatePosition);
  EXPECT_EQ(changes(run->shell),
            (std::vector<std::string>{"window.set_position 50,60", "window.set_size 1280x840"}));
}

TEST_F(WindowStateFlow, RestoreStopsAtTheFirstFailingStep) {
  const std::vector<std::string> order = {"window.set_decorations true", "window.set_position 200,120",
                                          "window.set_size 1280x840", "window.maximize",
                                          "window.set_fullscreen false"};
  const std::vector<std::string> ops = {"set_decorations", "set_position", "set_size", "maximize",
                                        "set_fullscreen"};
  const WindowRecord saved_record = record(1280, 840, 200, 120, 200, 120, true);
  // The failing call is itself logged, so failure number i leaves the first i + 1 entries of
  // order. With set_size failing, i is 2 and the log holds decorations, position and size, but
  // neither maximize nor full screen.
  for (std::size_t failing = 0; failing < ops.size(); ++failing) {
    save_file({{"main", saved_record}});
    // This shell gets no event handler, so nothing but apply() can alter the record here.
    test::FakeShell shell;
    WindowStateService service(data_folder_, files_);
    service.load();
    shell::WindowOptions options;
    options.label = "main";
    shell.create_window(options).value();
    auto window = shell.window("main");
    // The failure is planted after creation and before apply(), so that it hits the restore and
    // not the setup.
    window->failing.insert(ops[failing]);
    shell.clear_log();
    service.apply(shell, *window);
    // With a maximized record the position goes to prev_x/prev_y, equal here.
    EXPECT_EQ(changes(shell), std::vector<std::string>(order.begin(), order.begin() + failing + 1))
        << ops[failing];
    EXPECT_EQ(service.snapshot().at("main"), saved_record) << "a failed restore keeps the record";
  }

  // Without a monitor list the position step fails.
  save_file({{"main", saved_record}});
  // The monitors are queried before the window is moved, so set_position never reaches the log.
  // The failure ends the restore: size and full screen are missing too.
  auto run = start(kRegisteredStateFlags, [](test::FakeShell& s) { s.fail_monitors = true; });
  EXPECT_EQ(changes(run->shell), (std::vector<std::string>{"window.set_decorations true"}));
}

TEST_F(WindowStateFlow, APlaceOnADisconnectedMonitorIsLeftToTheSystem) {
  save_file({{"main", record(1280, 840, 2400, 300, 2400, 300)}});
  // A place that lies on no monitor skips just the position step, and the later steps still run.
  // This differs from a failed monitor query, which stops the restore.
  auto off = start();
  EXPECT_EQ(changes(off->shell),
            (std::vector<std::string>{"window.set_decorations true", "window.set_size 1280x840",
                                      "window.set_fullscreen false"}));

  auto second_monitor = start(kRegisteredStateFlags, [](test::FakeShell& s) {
    s.monitor_rects = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  });
  // The second rectangle begins at x 1920, so 2400, 300 now lies on a monitor. Index 1 is the step
  // after decorations; were the position skipped, set_size would stand there.
  EXPECT_EQ(changes(second_monitor->shell)[1], "window.set_position 2400,300");
}

TEST_F(WindowStateFlow, ADefaultRecordInTheFileCountsAsNone) {
  // An empty object parses, with every field at its default. Such a record counts as absent, so
  // the window is left as created and its real geometry is recorded.
  write_text(state_file_, R"({"main": {}})");
  auto run = start();
  EXPECT_TRUE(changes(run->shell).empty());
  EXPECT_EQ(run->service->snapshot().at("main"), record(1024, 700, 100, 100, 100, 100));
}

TEST_F(WindowStateFlow, MovesKeepThePreviousPlace) {
  auto run = start();
  // The first move stores 10, 20 with 100, 100 as the previous place; the second stores -30, 40
  // and pushes 10, 20 back. Negative coordinates are kept as they are.
  for (const base::Point p : {base::Point{10, 20}, base::Point{-30, 40}}) {
    run->window->position = p;
    run->shell.fire_window_event("main", WindowEvent::Moved);
  }
  EXPECT_EQ(run->service->snapshot().at("main"), record(1024, 700, -30, 40, 10, 20));
}

TEST_F(WindowStateFlow, MinimizedWindowEventsAreIgnoredAndSoAreEventsOfAnUnreadableWindow) {
  auto run = start();
  run->window->minimized = true;
  run->window->position = {-32000, -32000};
  run->window->size = {160, 28};
  run->shell.fire_window_event("main", WindowEvent::Moved);
  run->shell.fire_window_event("main", WindowEvent::Resized);
  EXPECT_EQ(run->service->snapshot().at("main"), record(1024, 700, 100, 100, 100, 100));

  // The window's state cannot be read: there is no new place or size to store.
  run->window->minimized = false;
  // With the snapshot failing, the handlers must drop the event rather than store zeros or a
  // partial record.
  run->window->failing.insert("snapshot");
  run->shell.fire_window_event("main", WindowEvent::Moved);
  run->shell.fire_window_event("main", WindowEvent::Resized);
  EXPECT_EQ(run->service->snapshot().at("main"), record(1024, 700, 100, 100, 100, 100));

  // The geometry is still the odd one set above, and now it is stored. That proves the earlier
  // events were dropped because of the window's state, not because the service filters unusual
  // values.
  run->window->failing.clear();
  run->shell.fire_window_event("main", WindowEvent::Moved);
  run->shell.fire_window_event("main", WindowEvent::Resized);
  EXPECT_EQ(run->service->snapshot().at("main"), record(160, 28, -32000, -32000, 100, 100));
}

TEST_F(WindowStateFlow, ResizesOfAMaximizedWindowAreIgnored) {
  // A resize is dropped when the window is maximized, decorated and resizable at once. If it is
  // undecorated or not resizable, the maximized flag alone does not hold the size back.
  struct Case {
    const char* name;
    bool maximized, decorated, resizable;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"normal", false, true, true, true},
      {"maximized", true, true, true, false},
      {"maximized but undecorated", true, false, true, true},
      {"maximized but not resizable", true, true, false, true},
  };
  for (const auto& c : cases) {
    // Nothing is saved in this loop, so each case begins without a file and at 1024x700. A dropped
    // resize therefore leaves a size that differs from 1920x1050.
    auto run = start();
    run->window->maximized = c.maximized;
    run->window->decorated = c.decorated;
    run->window->resizable = c.resizable;
    run->window->size = {1920, 1050};
    run->shell.fire_window_event("main", WindowEvent::Resized);
    const WindowRecord r = run->service->snapshot().at("main");
    EXPECT_EQ(r.width == 1920 && r.height == 1050, c.stored) << c.name;
  }
}

// A window whose backend reports geometry changes while they are being made, as some
// window systems do, so the handlers run inside the restore on the same thread.
class ReportingWindow final : public shell::Window {
 public:
  // The inner window is shared with the fake shell, so a test can change it through either. The
  // service is held by reference and must outlive this object.
  ReportingWindow(std::shared_ptr<test::FakeWindow> inner, WindowStateService& service)
      : inner_(std::move(inner)), service_(service) {}

  std::string label() const override { return inner_->label(); }
  Status unminimize() override { return inner_->unminimize(); }
  Status minimize() override { return inner_->minimize(); }
  Status show() override { return inner_->show(); }
  Status focus(const std::string& token) override { return inner_->focus(token); }
  Status hide() override { return inner_->hide(); }
  Status navigate(const std::string& url) override { return inner_->navigate(url); }
  Status go_back_to(const std::string& url) override { return inner_->go_back_to(url); }
  Result<std::string> url() override { return inner_->url(); }
  Result<shell::WindowSnapshot> snapshot() override { return inner_->snapshot(); }
  Status set_zoom_percent(int percent) override { return inner_->set_zoom_percent(percent); }
  Status set_decorations(bool d) override { return inner_->set_decorations(d); }
  // The handler is called before this function returns, while apply() is still on the stack. A
  // handler that waited for the restore to finish would therefore hang here.
  Status set_position(base::Point p) override {
    auto s = inner_->set_position(p);
    service_.on_moved(*this);
    return s;
  }
  Status set_size(base::Size size) override {
    auto s = inner_->set_size(size);
    service_.on_resized(*this);
    return s;
  }
  // Maximizing also gives the inner window new geometry, then reports the move and the resize.
  // Those values differ from the saved size and previous place, so a handler that recorded them
  // would alter the record visibly.
  Status maximize() override {
    auto s = inner_->maximize();
    inner_->position = {0, 0};
    inner_->size = {1920, 1050};
    service_.on_moved(*this);
    service_.on_resized(*this);
    return s;
  }
  Status set_fullscreen(bool f) override { return inner_->set_fullscreen(f); }

 private:
  std::shared_ptr<test::FakeWindow> inner_;
  WindowStateService& service_;
};

TEST_F(WindowStateFlow, EventsCausedByTheRestoreDoNotChangeTheRecord) {
  // The current place 0, 0 and the previous place 300, 200 differ on purpose. The restore moves
  // the window to 300, 200, and if that event counted, x and y would change.
  const WindowRecord saved_record = record(1280, 840, 0, 0, 300, 200, true);
  save_file({{"main", saved_record}});
  test::FakeShell shell;
  WindowStateService service(data_folder_, files_);
  service.load();
  shell::WindowOptions options;
  options.label = "main";
  shell.create_window(options).value();
  ReportingWindow window(shell.window("main"), service);

  service.apply(shell, window);
  EXPECT_EQ(service.snapshot().at("main"), saved_record);

  // Once the restore is over, the same events count again.
  shell.window("main")->position = {40, 50};
  // The handler is called directly because no events are wired to this shell. The move must be
  // taken, which shows that the suppression ends with apply().
  service.on_moved(window);
  EXPECT_EQ(service.snapshot().at("main").x, 40);
}

TEST_F(WindowStateFlow, AWindowQuitWhileMaximizedComesBackAtItsEarlierPlaceThenMaximizes) {
  {
    auto run = start();
    // This move records 300, 150 with 100, 100 as previous. The later move to 0, 0 is recorded
    // even though the window is maximized, which pushes 300, 150 into the previous place; the
    // 1920x1050 resize is dropped.
    run->window->position = {300, 150};
    run->shell.fire_window_event("main", WindowEvent::Moved);
    run->window->size = {1280, 840};
    run->shell.fire_window_event("main", WindowEvent::Resized);
    // Maximizing moves and resizes the window.
    run->window->maximized = true;
    run->window->position = {0, 0};
    run->shell.fire_window_event("main", WindowEvent::Moved);
    run->window->size = {1920, 1050};
    run->shell.fire_window_event("main", WindowEvent::Resized);
    ASSERT_TRUE(run->service->save(run->shell));
  }
  EXPECT_EQ(saved().at("main"), record(1280, 840, 0, 0, 300, 150, true));

  // The second run reads the file just written. Because the record is maximized, it places the
  // window at the previous 300, 150, sizes it to 1280x840 and maximizes it last, so leaving the
  // maximized state has a normal size and place to return to.
  auto next = start();
  EXPECT_EQ(changes(next->shell),
            (std::vector<std::string>{"window.set_decorations true", "window.set_position 300,150",
                                      "window.set_size 1280x840", "window.maximize",
                                      "window.set_fullscreen false"}));
}

// Window systems tell a maximize (or full screen) in either order: the new state, then the
// configure with the new size; or the size first and the state afterwards, with or without a
// later event. The size from before it must come back every time.
TEST_F(WindowStateFlow, TheNormalSizeSurvivesAMaximizeToldInEitherOrder) {
  enum class Order { StateThenSize, SizeThenState, SizeThenStateThenMove };
  struct Case {
    const char* name;
    Order order;
    bool fullscreen;
  };
  const std::vector<Case> cases = {
      {"state, then size", Order::StateThenSize, false},
      {"size, then state", Order::SizeThenState, false},
      {"size, then state, then a move", Order::SizeThenStateThenMove, false},
      {"full screen: state, then size", Order::StateThenSize, true},
      {"full screen: size, then state", Order::SizeThenState, true},
      {"full screen: size, then state, then a move", Order::SizeThenStateThenMove, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second case on, this restores the 900x600 record that the case before wrote, so the
    // starting size varies and the test sets 1100x760 itself.
    auto run = start();
    auto& window = *run->window;
    window.size = {1100, 760};  // the user's own size
    run->shell.fire_window_event("main", WindowEvent::Resized);
    const auto enter = [&] { (c.fullscreen ? window.fullscreen : window.maximized) = true; };
    // When the state comes first, the resize arrives at a window already maximized or full screen
    // and can be dropped. When the size comes first, 1920x1050 looks like an ordinary resize, and
    // the service must go back to 1100x760 once it sees the state, at the move or at the save.
    if (c.order == Order::StateThenSize) enter();
    window.size = {1920, 1050};
    run->shell.fire_window_event("main", WindowEvent::Resized);
    if (c.order != Order::StateThenSize) enter();
    if (c.order == Order::SizeThenStateThenMove) {
      window.position = {0, 0};
      run->shell.fire_window_event("main", WindowEvent::Moved);
    }
    ASSERT_TRUE(run->service->save(run->shell));
    const WindowRecord quit_in_it = saved().at("main");
    EXPECT_EQ(quit_in_it.width, 1100u);
    EXPECT_EQ(quit_in_it.height, 760u);
    EXPECT_EQ(c.fullscreen ? quit_in_it.fullscreen : quit_in_it.maximized, true);

    // Leaving it: the configure that brings the normal size back is recorded as usual.
    window.maximized = window.fullscreen = false;
    // This resize has the same size as the record already holds. The one to 900x600 after it shows
    // that recording works again and that the older size is not brought back.
    window.size = {1100, 760};
    run->shell.fire_window_event("main", WindowEvent::Resized);
    window.size = {900, 600};
    run->shell.fire_window_event("main", WindowEvent::Resized);
    ASSERT_TRUE(run->service->save(run->shell));
    EXPECT_EQ(saved().at("main"), run->service->snapshot().at("main"));
    EXPECT_EQ(saved().at("main").width, 900u);
    EXPECT_FALSE(saved().at("main").maximized || saved().at("main").fullscreen);
  }
}

// Where the display tells no positions (Wayland), none is recorded or restored, and those in
// the file stay for a later session that has them.
TEST_F(WindowStateFlow, PositionsAreLeftAloneWhereTheDisplayTellsNone) {
  const auto no_positions = [](test::FakeWindow& w) {
    w.position_known = false;
    w.position = {26, 23};  // what such a display answers: shadow margins
  };
  {
    // The hook marks the position as unknown before apply() takes its first record. The place
    // stays 0, 0 instead of the 26, 23 the window answers.
    auto first = start(kRegisteredStateFlags, {}, no_positions);
    EXPECT_EQ(first->service->snapshot().at("main"), record(1024, 700, 0, 0, 0, 0));
  }
  save_file({{"main", record(1280, 840, 200, 120, 50, 60)}});
  auto run = start(kRegisteredStateFlags, {}, no_positions);
  EXPECT_EQ(changes(run->shell),
            (std::vector<std::string>{"window.set_decorations true", "window.set_size 1280x840",
                                      "window.set_fullscreen false"}));
  // Neither the move nor the close request may touch the four place values from the file, while
  // the new size is recorded. The result mixes 1000x700 from this session with 200, 120 and 50, 60
  // from the earlier one.
  run->window->position = {0, 0};
  run->shell.fire_window_event("main", WindowEvent::Moved);
  run->window->size = {1000, 700};
  run->shell.fire_window_event("main", WindowEvent::Resized);
  run->shell.fire_window_event("main", WindowEvent::CloseRequested);
  ASSERT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(saved().at("main"), record(1000, 700, 200, 120, 50, 60));
}

TEST_F(WindowStateFlow, AWindowQuitWhileMinimizedKeepsItsEarlierSizeAndPlace) {
  auto run = start();
  run->window->position = {300, 150};
  run->shell.fire_window_event("main", WindowEvent::Moved);
  // No event follows the minimize, so the save itself must notice the state when it reads the
  // window. Otherwise the file would get a size of 0x0 and a place of -32000, -32000.
  run->window->minimized = true;
  run->window->position = {-32000, -32000};
  run->window->size = {0, 0};
  ASSERT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(saved().at("main"), record(1024, 700, 300, 150, 100, 100));
}

// The shell shrinks a size (and moves a place) that does not fit this start's screen; the record
// keeps what the user chose until the user resizes or moves the window.
TEST_F(WindowStateFlow, ASizeAndPlaceFittedToTheScreenAreNotRemembered) {
  const WindowRecord chosen = record(1280, 840, 100, 500, 100, 500);
  save_file({{"main", chosen}});
  auto run = start();
  // The height shrinks from 840 to 672 and the place moves from 100, 500 to 100, 0. Size and place
  // carry separate fitted flags, so one can become the user's own while the other is still
  // ignored.
  run->window->size = {1280, 672};
  run->window->size_fitted = true;
  run->shell.fire_window_event("main", WindowEvent::Resized);
  run->window->position = {100, 0};
  run->window->position_fitted = true;
  run->shell.fire_window_event("main", WindowEvent::Moved);
  run->shell.fire_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(run->service->snapshot().at("main"), chosen);
  ASSERT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(saved().at("main"), chosen) << "the fitted size was written";

  // The user moves the window: its place is theirs now, the size still the fitted one.
  run->window->position = {40, 10};
  run->window->position_fitted = false;
  run->shell.fire_window_event("main", WindowEvent::Moved);
  ASSERT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(saved().at("main"), record(1280, 840, 40, 10, 100, 500));

  // Then resizes it.
  run->window->size = {1000, 600};
  run->window->size_fitted = false;
  run->shell.fire_window_event("main", WindowEvent::Resized);
  ASSERT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(saved().at("main"), record(1000, 600, 40, 10, 100, 500));
}

TEST_F(WindowStateFlow, CloseRequestRefreshesTheRecord) {
  auto run = start();
  // No Moved or Resized event is fired, so the close request alone has to pick up the place, the
  // size and the decorations. It shifts the previous place just as a move does: 5, 6 is stored
  // with 100, 100 behind it.
  run->window->position = {5, 6};
  run->window->size = {800, 600};
  run->window->decorated = false;
  EXPECT_FALSE(run->shell.fire_window_event("main", WindowEvent::CloseRequested))
      << "never cancels the close";
  EXPECT_EQ(run->service->snapshot().at("main"), record(800, 600, 5, 6, 100, 100, false, true, false, false));
  // Full screen is recorded, its geometry is not: the window comes back from it to the size before.
  run->window->fullscreen = true;
  run->window->position = {0, 0};
  run->window->size = {1920, 1080};
  run->shell.fire_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(run->service->snapshot().at("main"), record(800, 600, 5, 6, 100, 100, false, true, false, true));

  // A failing read leaves the record as it was.
  run->window->size = {640, 480};
  run->window->failing.insert("snapshot");
  run->shell.fire_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(run->service->snapshot().at("main").width, 800u);
}

TEST_F(WindowStateFlow, AFailingReadEndsTheSaveWithoutTouchingTheOldFile) {
  const std::string old_text = serialize({{"main", record(1280, 840, 200, 120, 200, 120)}});
  write_text(state_file_, old_text);
  // Whichever aspects are registered, the window is read once and a failed read ends the save.
  for (const StateFlags flags :
       {kRegisteredStateFlags, StateFlags{kStateSize}, StateFlags{kStateDecorations | kStateFullscreen}}) {
    auto run = start(flags);
    // The new size is never reported by an event. If the save wrote anything after the failed
    // read, the file would no longer match old_text.
    run->window->size = {999, 999};
    run->window->failing.insert("snapshot");
    EXPECT_FALSE(run->service->save(run->shell)) << flags;
    EXPECT_EQ(read_text(state_file_), old_text) << flags;
  }
}

TEST_F(WindowStateFlow, EachEventAndTheSaveReadTheWindowOnce) {
  auto run = start();
  const auto reads = [&] {
    // The log is copied once so that begin and end refer to the same container. The count runs on
    // from the last clear_log(), hence the expected 1, 2 and 3.
    const auto log = run->shell.log();
    return std::count(log.begin(), log.end(), "window.snapshot");
  };
  run->shell.clear_log();
  run->shell.fire_window_event("main", WindowEvent::Moved);
  EXPECT_EQ(reads(), 1);
  run->shell.fire_window_event("main", WindowEvent::Resized);
  EXPECT_EQ(reads(), 2);
  ASSERT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(reads(), 3);
}

TEST_F(WindowStateFlow, SaveCreatesTheDataFolderAndKeepsRecordsOfClosedWindows) {
  save_file({{"main", record(1280, 840, 200, 120, 200, 120)}, {"report", record(600, 400, 10, 10, 10, 10)}});
  auto run = start();
  // The file is gone together with its folders, so the report record can come only from what
  // load() kept in memory. No window named report is open in this run, and its record must still
  // be written.
  fs::remove_all(temp_ / "Library");  // the folder went away while the app ran
  ASSERT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(saved().at("report"), record(600, 400, 10, 10, 10, 10));
  EXPECT_EQ(saved().at("main").width, 1280u);
}

TEST_F(WindowStateFlow, AnInvalidFileIsIgnoredAndReplacedAtExit) {
  // The text breaks off in the middle of a value and cannot be parsed. The service treats that
  // like a missing file, and the next successful save overwrites it.
  write_text(state_file_, "{\"main\": {\"width\": ");
  auto run = start();
  EXPECT_TRUE(changes(run->shell).empty());
  ASSERT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(saved().at("main"), record(1024, 700, 100, 100, 100, 100));
}

TEST_F(WindowStateFlow, AFailedFolderOrWriteLeavesThePreviousFile) {
  const std::string old_text = serialize({{"main", record(1280, 840, 200, 120, 200, 120)}});
  write_text(state_file_, old_text);
  // Each failure is good for one call. The first save stops at the folder and leaves the write
  // failure unused, the second gets past the folder and fails at the write, and the third
  // succeeds.
  files_.fail(test::ScriptedFileSystem::Op::CreateDirectories, {}, 1);
  files_.fail(test::ScriptedFileSystem::Op::Write, {}, 1);
  auto run = start();
  run->window->size = {999, 999};
  EXPECT_FALSE(run->service->save(run->shell));
  EXPECT_FALSE(run->service->save(run->shell));
  EXPECT_EQ(read_text(state_file_), old_text);
  EXPECT_TRUE(run->service->save(run->shell));
  EXPECT_EQ(saved().at("main").width, 999u);
}

TEST_F(WindowStateFlow, WithoutAHomeFolderNothingIsLoadedOrSaved) {
  // The folder is replaced before start(), because the service receives it when it is constructed.
  // From then on it holds an error instead of a path.
  data_folder_ = macos_data_folder({"", "", ""});
  auto run = start();
  EXPECT_EQ(run->service->snapshot().size(), 1u) << "the window is still tracked in memory";
  const auto saved_status = run->service->save(run->shell);
  // This must be an ASSERT, since error() is read on the next line and has meaning only for a
  // failed status.
  ASSERT_FALSE(saved_status);
  EXPECT_NE(saved_status.error().find("Failed to find home directory"), std::string::npos);
  // The save has to give up before it reaches the file system, not merely report a write that
  // failed.
  EXPECT_EQ(files_.calls(test::ScriptedFileSystem::Op::Write), 0);
}

}  // namespace
}  // namespace corvane::system
