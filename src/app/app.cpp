#include "app/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/context_menu.h"
#include "app/launch_args.h"
#include "app/main_window.h"
#include "app/page_zoom.h"
#include "app/tray_menu.h"
#include "bridge/bridge.h"
#include "bridge/bridge_scripts.h"
#include "bridge/invoke_key.h"
#include "config/assets.h"
#include "config/build_settings.h"
#include "config/configuration.h"
#include "config/default_icon.h"
#include "portal/attention.h"
#include "portal/deep_links.h"
#include "portal/downloads.h"
#include "portal/lost_connection.h"
#include "portal/navigation_policy.h"
#include "shell/startup_trace.h"
#include "system/autostart.h"
#include "system/downloads_folder.h"
#include "system/window_state.h"
#include "system/zoom_file.h"
#include "updates/installer.h"
#include "updates/process_launcher.h"

namespace corvane::app {
App::App(AppEnvironment env) : env_(std::move(env)) {}

App::~App() { shutdown(); }

int App::run(const std::vector<std::string>& args) {
  // Asked by installers and the updater before they trust a bundle: nothing else starts.
  if (asks_for_version(args)) {
    std::cout << updates::version_line(config::kVersion) << std::endl;
    return std::cout ? 0 : 1;
  }
  if (asks_for_help(args)) {
    std::cout << help_text() << std::flush;
    return std::cout ? 0 : 1;
  }
  // 1. The switch is read once, before anything else.
  const bool hidden = scan_hidden(args);

  // 2. The per-launch invoke key.
  auto key = bridge::make_invoke_key();
  if (!key) {
    std::cerr << kBuildErrorPrefix << ": " << key.error() << std::endl;
    return 1;
  }

  // 3. Services, in registration order: single instance, deep links, notifications, opener,
  // window state, start at login, updater. Deep links, notifications and the opener need no
  // object of their own here: the shell carries them.
  single_instance_ = std::make_unique<SingleInstance>(env_.socket_path, env_.lock_place);
  window_state_ = std::make_unique<system::WindowStateService>(env_.data_folder, *env_.files);
  autostart_ = std::make_unique<system::AutostartService>(env_.autostart_kind, env_.paths, env_.executable,
                                                          *env_.files);

  // 4. Shared state, the page command, the close handler (wired with the shell below).
  attention_ = std::make_unique<portal::Attention>();
  lost_connection_ = std::make_unique<portal::LostConnection>();
  zoom_ = std::make_unique<PageZoom>(system::ZoomFile(env_.data_folder, *env_.files));
  bridge_ = std::make_unique<bridge::Bridge>(*key);
  bridge_->register_command("attention", portal::make_attention_command(*this, *attention_));

  // 6. Build: the single-instance check comes first.
  // A process an update started is the successor the hand-off waits for: it never waits.
  const bool successor = env_.start_report_fd >= 0;
  switch (single_instance_->check({env_.working_directory, args, env_.activation_token}, !successor)) {
    case SingleInstance::Outcome::HandedOver:
      updates::send_start_report(env_.start_report_fd, updates::StartReport::HandedOver);
      return 0;
    case SingleInstance::Outcome::Primary:
    case SingleInstance::Outcome::Unprotected:
      break;
  }
  shell::trace_startup("instance-checked");
  window_state_->load();
  (void)zoom_->load();
  auto made = env_.make_shell();
  if (!made || !*made) {
    std::cerr << kBuildErrorPrefix << ": "
              << (made ? std::string("the window shell could not be created") : made.error()) << std::endl;
    shutdown();  // the next start must not find this one's socket
    return 1;
  }
  shell_ = std::move(*made);
  shell::trace_startup("shell-made");
  if (env_.make_updates) {
    updates_ = env_.make_updates(*this);
  } else {
    auto updates = make_update_control(*this, system::SkippedReleaseFile(env_.data_folder, *env_.files),
                                       updates::RolloutDrawFile(env_.data_folder, *env_.files));
    if (!updates) {
      std::cerr << kBuildErrorPrefix << ": " << updates.error() << std::endl;
      return 1;
    }
    updates_ = std::move(*updates);
  }

  shell_->register_asset_scheme([](const base::SchemeRequest& request) {
    return config::serve_local_asset(request.uri, config::kAssetOrigin);
  });
  shell_->register_call_scheme([this](const base::SchemeRequest& request, base::SchemeResponder respond) {
    bridge_->handle_request(request, std::move(respond));
  });
  shell_->register_page_message_handler([this](const base::PageMessage& message, base::ScriptRunner run) {
    bridge_->handle_page_message(message, std::move(run));
  });
  shell_->on_window_event(
      [this](const std::string& label, shell::WindowEvent event) { return on_window_event(label, event); });
  shell_->on_notification_clicked([this](const std::string& token) { on_notification_clicked(token); });
  single_instance_->start_listening([this](const LaunchMessage& message) { on_second_launch(message); });

  // 7. The run loop; the setup step runs once it is ready.
  const int status = shell_->run([this, hidden, &args] {
    if (auto done = setup(hidden, args); !done) {
      std::cerr << kSetupErrorPrefix << done.error() << std::endl;
      setup_failed_ = true;
      (void)shell_->request_exit(1);
      return;
    }
    // The update that started this process keeps it only after this.
    updates::send_start_report(env_.start_report_fd, updates::StartReport::Up);
  });

  // The way out: window state first (every regular exit), then the socket file.
  if (!setup_failed_) (void)window_state_->save(*shell_);
  shutdown();
  return setup_failed_ ? 1 : status;
}

Status App::setup(bool hidden, const std::vector<std::string>& args) {
  shell::trace_startup("setup-started");
  // 1. The main window, hidden, on the connecting page; its saved place is put back.
  shell::WebViewHandlers handlers;
  handlers.navigation = [this](const std::string& url) {
    return !lost_connection_->return_instead(*this, *attention_, url) &&
           portal::handle_navigation(*this, url);
  };
  handlers.new_window = [this](const std::string& url) { portal::handle_new_window(*this, url); };
  handlers.download_proposal = [paths = env_.paths](const std::string& suggested) {
    return portal::propose_download_path(system::downloads_folder(paths), suggested).string();
  };
  handlers.download_requested = [paths = env_.paths](const std::string& url, const std::string& proposed) {
    return portal::choose_download_destination(url, proposed, system::downloads_folder(paths));
  };
  handlers.download_finished = [this](const std::string& url, const std::optional<std::string>& path,
                                      bool success) {
    portal::download_finished(*shell_, url, path, success);
  };
  // Every reload goes through the connecting page, like the tray's.
  handlers.reload = [this] { portal::stale_page_reload(*this, *attention_); };
  handlers.context_menu = [](shell::ContextMenuItem item) {
    return decide_context_menu_item(item, config::build::kDevBuild);
  };
  handlers.zoom = [this](shell::ZoomChange change) { zoom_->change(find_main_window().get(), change); };
  handlers.load_failed = [this](const shell::LoadFailure& failure) {
    return lost_connection_->handle(*this, *attention_, failure);
  };
  auto options = main_window_options(std::move(handlers), bridge_->init_scripts("main"));
  options.zoom_percent = zoom_->current();
  options.spell_check_languages = env_.spell_check_languages;
  options.document_token_script = bridge::document_token_script;
  auto window = shell_->create_window(std::move(options));
  if (!window) return fail(window.error());
  shell::trace_startup("window-created");
  window_state_->apply(*shell_, **window);

  // 2. The start address for every later reload.
  portal::store_start_url(**window, *attention_);

  // 3. First run: start at login on, once.
  system::apply_first_run_default(*autostart_, env_.data_folder);

  // 4. The tray, with the check mark read after the first-run default.
  if (auto tray = build_tray(); !tray) return tray;

  // 5. Deep links: those of a later launch arrive as the new-URL event; those of this launch
  // are handled now and bring the window up even with --hidden.
  (void)bridge_->listen(std::string(kNewUrlEvent), [this](const std::string&, const std::string& payload) {
    auto urls = portal::parse_new_url_payload(payload);
    if (!urls) return;
    shell_->post([this, list = std::move(*urls)] { portal::handle_deep_links(*this, list); });
  });
  const auto launch = portal::launch_urls(args);
  if (!launch.empty()) {
    portal::handle_deep_links(*this, launch);
  } else if (!hidden) {
    show_main_window();
  }

  // 6, 7. The watchdog and the update schedule.
  start_background_tasks();
  shell::trace_startup("setup-done");
  return {};
}

Status App::build_tray() {
  const bool on = autostart_->is_enabled().value_or(false);
  auto icon = config::default_window_icon();
  if (icon.rgba.empty()) {
    std::cerr << kMissingIconMessage << std::endl;
    std::abort();
  }
  shell::TraySpec definition;
  definition.id = std::string(config::kTrayId);
  definition.icon = std::move(icon);
  definition.tooltip = std::string(config::kProductName);
  definition.menu = tray_menu_entries(on);
  definition.menu_on_left_click = false;
  definition.on_menu = [this](const std::string& id) { on_menu(id); };
  definition.on_click = [this](const shell::TrayClick& click) { on_tray_click(click); };
  definition.on_host_changed = [this](bool hosted) { on_tray_host_changed(hosted); };
  auto tray = shell_->create_tray(std::move(definition));
  if (!tray) return fail(tray.error());
  tray_ = *tray;
  return {};
}

void App::start_background_tasks() {
  // Folders that downloads of an earlier run (ended by a quit or a crash) left in Downloads.
  if (const auto downloads = system::downloads_folder(env_.paths))
    shell_->remove_download_leftovers(downloads->string());
  watchdog_ = std::thread([this] {
    while (env_.clock->sleep_for(portal::kWatchdogPause, stop_)) portal::watchdog_check(*this, *attention_);
  });
  if (updates_) updates_->start_schedule();
}

void App::show_main_window() { show_main_window(std::string()); }

void App::show_main_window(const std::string& activation_token) {
  portal::stale_page_check(*this, *attention_);
  if (auto window = find_main_window()) bring_window_forward(*window, activation_token);
}

std::shared_ptr<shell::Window> App::find_main_window() {
  return shell_ ? shell_->find_window(std::string(config::kMainWindowLabel)) : nullptr;
}

void App::quit(int status) {
  // From any thread, only through the UI loop: the way out (window state, socket, joining the
  // background threads) runs on the UI thread once the loop returns. A loop that has already
  // ended is on that way out.
  if (shell_) (void)shell_->request_exit(status);
}

Status App::emit_event(const std::string& name, const std::string& json_payload) {
  return bridge_->emit(name, json_payload);
}

void App::release_single_instance() {
  std::lock_guard lock(single_instance_mutex_);
  // Taken before the socket goes, so that no launch finds neither.
  if (!hand_off_) hand_off_ = HandOffLock::take(env_.lock_place);
  if (single_instance_) single_instance_->release();
}

void App::finish_hand_off() {
  std::lock_guard lock(single_instance_mutex_);
  hand_off_.reset();
}

bool App::retake_single_instance() {
  std::lock_guard lock(single_instance_mutex_);
  // Launches waiting for the hand-off decide once the socket is back (or could not be had).
  const auto ended = std::move(hand_off_);
  hand_off_.reset();
  if (stop_.stop_requested()) return false;
  // A released instance does not listen again: a new one takes the socket. It does not wait
  // for the hand-off this process holds itself.
  auto fresh = std::make_unique<SingleInstance>(env_.socket_path, env_.lock_place);
  if (fresh->check({env_.working_directory, {}}, false) != SingleInstance::Outcome::Primary) return false;
  fresh->start_listening([this](const LaunchMessage& message) { on_second_launch(message); });
  if (single_instance_) single_instance_->release();
  single_instance_ = std::move(fresh);
  return true;
}

void App::on_menu(const std::string& id) {
  if (id == tray_ids::kOpen) {
    show_main_window();
  } else if (id == tray_ids::kAlerts) {
    portal::open_portal_page(*this, kAlertsPath);
  } else if (id == tray_ids::kReport) {
    portal::open_portal_page(*this, kReportPath);
  } else if (id == tray_ids::kReload) {
    portal::stale_page_reload(*this, *attention_);
    show_main_window();
  } else if (id == tray_ids::kAutostart) {
    const bool mark = system::toggle_autostart(*autostart_);
    if (tray_) (void)tray_->set_checked(std::string(tray_ids::kAutostart), mark);
  } else if (id == tray_ids::kUpdate) {
    if (updates_) updates_->check_now();
  } else if (id == tray_ids::kQuit) {
    quit(0);
  }
}

void App::on_tray_click(const shell::TrayClick& click) {
  if (is_primary_click_release(click)) show_main_window();
}

bool App::on_window_event(const std::string& label, shell::WindowEvent event) {
  if (window_state_ && shell_) (void)window_state_->handle_window_event(*shell_, label, event);
  if (event != shell::WindowEvent::CloseRequested || label != config::kMainWindowLabel) return false;
  // The close is cancelled: the window only hides, or, with no tray to bring it back from,
  // is minimised and stays in the dock, the task list and the overview.
  if (auto window = shell_->find_window(label)) (void)(tray_hosted_ ? window->hide() : window->minimize());
  return true;
}

void App::on_tray_host_changed(bool hosted) {
  const bool before = tray_hosted_.exchange(hosted);
  if (tray_host_reported_ && before == hosted) return;
  tray_host_reported_ = true;
  std::cerr << (hosted ? kTrayHostedMessage : kNoTrayHostMessage) << std::endl;
}

void App::on_second_launch(const LaunchMessage& message) {
  // Through the UI thread's queue, so that a launch arriving while the setup step still runs
  // is handled once the window exists.
  shell_->post([this, args = message.args, token = message.activation_token] {
    show_main_window(token);
    // Deep links that started the second process reach this one as the new-URL event.
    const auto urls = portal::launch_urls(args);
    if (!urls.empty()) (void)emit_event(std::string(kNewUrlEvent), portal::new_url_payload(urls));
  });
}

void App::on_notification_clicked(const std::string& activation_token) {
  // Clicks are reported on the notification service's thread.
  if (shell_) shell_->post([this, token = activation_token] { show_main_window(token); });
}

void App::shutdown() {
  // A start that never reached the end of setup reports nothing: the closed pipe says so.
  if (env_.start_report_fd >= 0) ::close(env_.start_report_fd);
  env_.start_report_fd = -1;
  stop_.request_stop();
  if (updates_) updates_->stop();
  if (watchdog_.joinable()) watchdog_.join();
  std::lock_guard lock(single_instance_mutex_);
  if (single_instance_) single_instance_->release();
}

}  // namespace corvane::app
