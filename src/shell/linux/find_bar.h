#pragma once
// Find in page: a search bar above the web view over WebKit's find controller. Enter goes to the
// next match, Shift+Enter to the previous one, the bar counts "n of m", and Esc closes it and
// clears the highlight. While the bar has the focus its keys never reach the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <string>

namespace corvane::shell::linux_backend {

inline constexpr const char* kNoMatchesText = "No matches";

// "n of m", "No matches", or "" while nothing is searched for.
std::string find_status_text(unsigned current, unsigned total, bool searched);

// The position after a move to the next (or previous) of `total` matches, wrapping around.
unsigned next_match_position(unsigned current, unsigned total, bool backwards);

class FindBar {
 public:
  // UI thread. Builds the bar, hidden; widget() goes above `view` in the window.
  explicit FindBar(WebKitWebView* view);
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  GtkWidget* widget() const { return bar_; }
  // Shows the bar (or focuses it again) with its text selected.
  void open();

 private:
  enum class Step { First, Next, Previous };

  void search_changed();
  void step(bool backwards);
  void page_changed();
  void closed();
  void update_status();

  static gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static void on_found(WebKitFindController*, guint count, gpointer self);
  static void on_failed(WebKitFindController*, gpointer self);
  static void on_counted(WebKitFindController*, guint count, gpointer self);

  WebKitWebView* view_;
  WebKitFindController* controller_;
  GtkWidget* bar_;
  GtkWidget* entry_;
  GtkWidget* status_;
  std::string text_;          // what is searched for now
  std::deque<Step> pending_;  // searches sent, oldest first, each answered once
  unsigned current_ = 0;      // 1-based, 0: none yet
  unsigned total_ = 0;
  bool searched_ = false;
};

}  // namespace corvane::shell::linux_backend
