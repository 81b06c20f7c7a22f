#pragma once
// Page zoom of the main window: keys and Ctrl+scroll step it by 10 % between 30 % and 300 %,
// and the level is remembered across runs in a file of its own.
#include "shell/shell.h"
#include "system/zoom_file.h"

namespace corvane::app {

// The level after one change; a level off the steps (never written by us) is first brought
// onto the nearest step in the change's direction.
int next_zoom_percent(int percent, shell::ZoomChange change);

class PageZoom {
 public:
  explicit PageZoom(system::ZoomFile file) : file_(std::move(file)) {}

  // Reads the remembered level; called once before the main window is made.
  int load();
  int current() const { return percent_; }
  // Applies one change to the window and remembers the new level. UI thread only, like every
  // web-view handler. A failed write keeps the level for this run.
  void change(shell::Window* window, shell::ZoomChange change);

 private:
  system::ZoomFile file_;
  int percent_ = system::kZoomDefaultPercent;
};

}  // namespace corvane::app
