#include "shell/linux/find_bar.h"

#include <gdk/gdkkeysyms.h>

namespace corvane::shell::linux_backend {
namespace {

constexpr const char* kPlaceholderText = "Find in page";
constexpr const char* kPreviousTooltip = "Previous match (Shift+Enter)";
constexpr const char* kNextTooltip = "Next match (Enter)";
constexpr const char* kCloseTooltip = "Close (Esc)";
// What a screen reader calls the field and the buttons, which show only icons.
constexpr const char* kEntryName = "Find in page";
constexpr const char* kPreviousName = "Previous match";
constexpr const char* kNextName = "Next match";
constexpr const char* kCloseName = "Close find bar";
constexpr guint32 kFindOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// More matches than this are not counted one by one.
constexpr guint kMaxMatches = 10000;

void set_accessible_name(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

// Reached by Tab; a click leaves the keys with the search field.
GtkWidget* icon_button(const char* icon, const char* name, const char* tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, tooltip);
  set_accessible_name(button, name);
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

}  // namespace

std::string find_status_text(unsigned current, unsigned total, bool searched) {
  if (!searched) return "";
  if (total == 0) return kNoMatchesText;
  if (current == 0) return std::to_string(total) + (total == 1 ? " match" : " matches");
  return std::to_string(current > total ? total : current) + " of " + std::to_string(total);
}

unsigned next_match_position(unsigned current, unsigned total, bool backwards) {
  if (total == 0) return 0;
  if (current == 0 || current > total) return backwards ? total : 1;
  if (backwards) return current == 1 ? total : current - 1;
  return current == total ? 1 : current + 1;
}

FindBar::FindBar(WebKitWebView* view)
    : view_(view),
      controller_(webkit_web_view_get_find_controller(view)),
      bar_(gtk_search_bar_new()),
      entry_(gtk_search_entry_new()),
      status_(gtk_label_new("")) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // Narrow at least, so that an open bar never widens a window at its minimum size.
  gtk_entry_set_width_chars(GTK_ENTRY(entry_), 12);
  gtk_entry_set_max_width_chars(GTK_ENTRY(entry_), 28);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), kPlaceholderText);
  gtk_label_set_width_chars(GTK_LABEL(status_), 10);
  gtk_label_set_xalign(GTK_LABEL(status_), 0);
  set_accessible_name(entry_, kEntryName);
  GtkWidget* previous = icon_button("go-up-symbolic", kPreviousName, kPreviousTooltip);
  GtkWidget* next = icon_button("go-down-symbolic", kNextName, kNextTooltip);
  // Our own: the bar's built-in close button has no name a screen reader can read.
  GtkWidget* close = icon_button("window-close-symbolic", kCloseName, kCloseTooltip);
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  // GTK 3 has no live region. A screen reader speaks a notification as it shows, wherever its
  // own focus is (the search moves it into the page, to the match), so the count is one.
  atk_object_set_role(gtk_widget_get_accessible(status_), ATK_ROLE_NOTIFICATION);
  gtk_box_pack_start(GTK_BOX(row), entry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);
  // The count's place is kept while it is hidden (nothing counted yet), so nothing moves.
  GtkWidget* status_place = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  int status_width = 0;
  gtk_widget_show(status_);  // a hidden widget measures 0
  gtk_widget_get_preferred_width(status_, nullptr, &status_width);
  gtk_widget_set_size_request(status_place, status_width, -1);
  gtk_box_pack_start(GTK_BOX(status_place), status_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), status_place, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(bar_), row);
  gtk_search_bar_connect_entry(GTK_SEARCH_BAR(bar_), GTK_ENTRY(entry_));
  gtk_widget_show_all(row);
  gtk_widget_hide(status_);
  // Hidden while closed: the window's content is then the view alone, as before the bar existed.
  gtk_widget_set_no_show_all(bar_, TRUE);

  g_signal_connect_swapped(entry_, "search-changed",
                           G_CALLBACK(+[](FindBar* self) { self->search_changed(); }), this);
  g_signal_connect(entry_, "key-press-event", G_CALLBACK(on_entry_key), this);
  g_signal_connect_swapped(entry_, "next-match", G_CALLBACK(+[](FindBar* self) { self->step(false); }), this);
  g_signal_connect_swapped(entry_, "previous-match", G_CALLBACK(+[](FindBar* self) { self->step(true); }),
                           this);
  g_signal_connect_swapped(next, "clicked", G_CALLBACK(+[](FindBar* self) { self->step(false); }), this);
  g_signal_connect_swapped(previous, "clicked", G_CALLBACK(+[](FindBar* self) { self->step(true); }), this);
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(+[](FindBar* self) {
                             gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(self->bar_), FALSE);
                           }),
                           this);
  g_signal_connect_swapped(bar_, "notify::search-mode-enabled", G_CALLBACK(+[](FindBar* self) {
                             if (!gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(self->bar_))) self->closed();
                           }),
                           this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<FindBar*>(self)->page_changed();
                   }),
                   this);
  g_signal_connect(controller_, "found-text", G_CALLBACK(on_found), this);
  g_signal_connect(controller_, "failed-to-find-text", G_CALLBACK(on_failed), this);
  g_signal_connect(controller_, "counted-matches", G_CALLBACK(on_counted), this);
}

void FindBar::open() {
  const bool was_open = gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar_)) != FALSE;
  gtk_widget_show(bar_);
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar_), TRUE);
  // The bar's revealer maps the field only at the next layout, but it takes the focus now, and
  // GTK refuses (with a critical warning) to hand key events to an unrealized widget, such as
  // the releases of the keys that opened the bar.
  gtk_widget_realize(entry_);
  gtk_widget_grab_focus(entry_);
  gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
  // The last text comes back highlighted, ready to be typed over.
  if (!was_open && gtk_entry_get_text_length(GTK_ENTRY(entry_)) > 0) search_changed();
}

void FindBar::search_changed() {
  text_ = gtk_entry_get_text(GTK_ENTRY(entry_));
  pending_.clear();
  current_ = 0;
  total_ = 0;
  searched_ = false;
  if (text_.empty()) {
    webkit_find_controller_search_finish(controller_);
    update_status();
    return;
  }
  pending_.push_back(Step::First);
  webkit_find_controller_search(controller_, text_.c_str(), kFindOptions, kMaxMatches);
  webkit_find_controller_count_matches(controller_, text_.c_str(), kFindOptions, kMaxMatches);
}

void FindBar::step(bool backwards) {
  if (text_.empty()) {
    // A new page since the last search: Enter searches it afresh.
    if (gtk_entry_get_text_length(GTK_ENTRY(entry_)) > 0) search_changed();
    return;
  }
  pending_.push_back(backwards ? Step::Previous : Step::Next);
  if (backwards)
    webkit_find_controller_search_previous(controller_);
  else
    webkit_find_controller_search_next(controller_);
  // The page may have changed since the count.
  webkit_find_controller_count_matches(controller_, text_.c_str(), kFindOptions, kMaxMatches);
}

void FindBar::page_changed() {
  // The matches were those of the old page; the bar stays open with its text.
  pending_.clear();
  text_.clear();
  current_ = 0;
  total_ = 0;
  searched_ = false;
  update_status();
}

void FindBar::closed() {
  pending_.clear();
  webkit_find_controller_search_finish(controller_);
  // The entry keeps its text for the next open.
  text_.clear();
  current_ = 0;
  total_ = 0;
  searched_ = false;
  update_status();
  gtk_widget_hide(bar_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void FindBar::update_status() {
  const std::string text = find_status_text(current_, total_, searched_);
  if (text == gtk_label_get_text(GTK_LABEL(status_))) return;
  gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  // Shown (again), so that a screen reader announces it; hidden while there is nothing to say,
  // or it would announce an empty notification as the bar opens.
  gtk_widget_hide(status_);
  if (!text.empty()) gtk_widget_show(status_);
}

gboolean FindBar::on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<FindBar*>(data);
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      if (modifiers == 0 || modifiers == GDK_SHIFT_MASK) {
        self->step(modifiers == GDK_SHIFT_MASK);
        return TRUE;
      }
      return FALSE;
    case GDK_KEY_Escape:
      gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(self->bar_), FALSE);
      return TRUE;
    default:
      return FALSE;
  }
}

void FindBar::on_found(WebKitFindController*, guint count, gpointer data) {
  auto* self = static_cast<FindBar*>(data);
  if (self->pending_.empty()) return;
  const Step step = self->pending_.front();
  self->pending_.pop_front();
  self->searched_ = true;
  // Before the first count: the search's own, so that the bar never shows "No matches" for a hit.
  if (self->total_ == 0) self->total_ = count;
  if (step == Step::First)
    self->current_ = 1;
  else
    self->current_ = next_match_position(self->current_, self->total_, step == Step::Previous);
  self->update_status();
}

void FindBar::on_failed(WebKitFindController*, gpointer data) {
  auto* self = static_cast<FindBar*>(data);
  if (self->pending_.empty()) return;
  self->pending_.pop_front();
  self->searched_ = true;
  self->current_ = 0;
  self->total_ = 0;
  self->update_status();
}

void FindBar::on_counted(WebKitFindController*, guint count, gpointer data) {
  auto* self = static_cast<FindBar*>(data);
  if (self->text_.empty()) return;
  self->total_ = count;
  self->searched_ = true;
  if (self->current_ > count) self->current_ = count;
  self->update_status();
}

}  // namespace corvane::shell::linux_backend
