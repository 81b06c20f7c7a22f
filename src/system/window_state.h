#pragma once
// Remembers each window's size and place: loads the records at start-up, puts a window's
// record back when it is created, follows its moves and resizes, and writes every record
// when the application exits.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/result.h"
#include "shell/shell.h"
#include "system/file_system.h"
#include "system/window_record.h"
#include "system/window_state_file.h"

namespace corvane::system {

class WindowStateService {
 public:
  // `data_folder` holds the state file; when it cannot be found nothing is loaded or saved.
  WindowStateService(Result<std::filesystem::path> data_folder, FileSystem& files,
                     StateFlags flags = kRegisteredStateFlags);

  // Reads the state file. Any fault (no folder, no file, unreadable, too large, invalid)
  // leaves no saved state.
  void load();

  // Puts the saved record back on a window that was just created, or starts a record from
  // the window as it is. A failing step ends the restore where it got to.
  void apply(shell::Shell& shell, shell::Window& window);

  // Window events. A window being restored, or minimized, does not change its record.
  void on_moved(shell::Window& window);
  void on_resized(shell::Window& window);
  void on_close_requested(shell::Window& window);
  // Routes one event of the shell's window-event stream; never cancels a close.
  bool handle_window_event(shell::Shell& shell, const std::string& label, shell::WindowEvent event);

  // Refreshes every open window's record and writes all records, replacing the file.
  Status save(shell::Shell& shell);

  WindowStateCache snapshot() const;
  Result<std::filesystem::path> state_file() const;

 private:
  // Held while a record is being applied. Event handlers only try it, and a handler running
  // inside the restore on the same thread must see it busy, which std::mutex cannot promise.
  class RestoringLock {
   public:
    void lock();
    bool try_lock();
    void unlock();

   private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
  };

  Status restore(shell::Shell& shell, shell::Window& window, const WindowRecord& record);
  // Caller holds cache_mutex_. Takes back a size recorded from a maximized or full-screen
  // window whose state was told only after its size (see on_resized).
  void drop_size_of_a_fixed_state(const std::string& label, const shell::WindowSnapshot& state,
                                  WindowRecord& r);
  WindowRecord record_from(shell::Window& window) const;
  // Caller holds cache_mutex_.
  Status refresh(shell::Window& window, WindowRecord& record);
  bool has(StateFlags flag) const { return (flags_ & flag) != 0; }

  Result<std::filesystem::path> data_folder_;
  FileSystem& files_;
  StateFlags flags_;
  RestoringLock restoring_;  // always taken before cache_mutex_
  mutable std::mutex cache_mutex_;
  WindowStateCache cache_;
  // Per label, the size the record held before the latest recorded resize, and that resize.
  struct SizeChange {
    base::Size before;
    base::Size after;
  };
  std::map<std::string, SizeChange> last_size_change_;  // under cache_mutex_
};

}  // namespace corvane::system
