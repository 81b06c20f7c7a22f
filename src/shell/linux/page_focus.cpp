#include "shell/linux/page_focus.h"

#include <gtk/gtk.h>

#include <string>

namespace corvane::shell::linux_backend {
namespace {

constexpr const char* kWorld = "corvane-focus";
constexpr const char* kPendingMoveKey = "corvane-focus-move";

// Focusable the way Tab reaches it: in order of a positive tabindex, then in document order.
// Nothing focused yet (a new page): its first such element; a page without one gets the focus on
// its body. After a load, that element is titled with the page's title for a moment: Orca
// announces no page load in an application that is not a browser, but it reads the description
// (the title) of what it comes to.
constexpr const char* kScript =
    "(function (move, titled) {"
    "  const reachable = (e) => e.tabIndex >= 0 && !e.disabled && !e.closest('[inert]') &&"
    "    e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';"
    "  const order = () => {"
    "    const all = Array.from(document.querySelectorAll('a[href], area[href], button, input, select,"
    " textarea, iframe, summary, [tabindex], [contenteditable]')).filter(reachable);"
    "    return all.filter((e) => e.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex)"
    "      .concat(all.filter((e) => e.tabIndex === 0));"
    "  };"
    "  const active = document.activeElement;"
    "  const none = !active || active === document.body || active === document.documentElement;"
    "  if (move !== 0 || none) {"
    "    const stops = order();"
    "    const target = move < 0 ? stops[stops.length - 1] : stops[0];"
    "    if (target) {"
    "      if (target === active) target.blur();"
    "      if (titled && none && document.title && !target.hasAttribute('title')"
    "          && !target.hasAttribute('aria-describedby')) {"
    "        const title = document.title;"
    "        target.setAttribute('title', title);"
    "        const untitle = () => { if (target.getAttribute('title') === title) "
    "target.removeAttribute('title'); };"
    "        target.addEventListener('blur', untitle, {once: true});"
    "        setTimeout(untitle, 2000);"
    "      }"
    "      target.focus({preventScroll: move === 0}); return;"
    "    }"
    "  }"
    "  if (!none) { active.blur(); active.focus({preventScroll: true}); return; }"
    "  const body = document.body;"
    "  if (!body) return;"
    "  const marked = body.hasAttribute('tabindex');"
    "  if (!marked) body.tabIndex = -1;"
    "  body.focus({preventScroll: true});"
    "  if (!marked) body.removeAttribute('tabindex');"
    "})";

// `move` 1 focuses the page's first focusable element, -1 its last, 0 what was focused (or the
// first); `loaded` after a page load. In a world of its own: the page's scripts cannot change
// what it calls.
std::string page_focus_script(int move, bool loaded) {
  return std::string(kScript) + "(" +
         (move > 0   ? "1"
          : move < 0 ? "-1"
                     : "0") +
         (loaded ? ", true)" : ", false)");
}

void refocus(WebKitWebView* view, int move, bool loaded = false) {
  const std::string script = page_focus_script(move, loaded);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

int pending_move(WebKitWebView* view) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kPendingMoveKey));
}

void set_pending_move(WebKitWebView* view, int move) {
  g_object_set_data(G_OBJECT(view), kPendingMoveKey, GINT_TO_POINTER(move));
}

// The focus chain comes into the view: by Tab or Shift+Tab from the window's other controls,
// or wrapping around from the page's own last (or first) element. Taken here rather than by the
// engine, which then lets the next Tab leave the page from wherever it is.
gboolean on_focus(GtkWidget* widget, GtkDirectionType direction, gpointer) {
  if (gtk_widget_is_focus(widget)) return FALSE;
  if (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) return FALSE;
  set_pending_move(WEBKIT_WEB_VIEW(widget), direction == GTK_DIR_TAB_FORWARD ? 1 : -1);
  gtk_widget_grab_focus(widget);
  return TRUE;
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(widget);
  const int move = pending_move(view);
  set_pending_move(view, 0);
  refocus(view, move);
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // A new page in a view that has the focus: what a browser announces, its title and content.
  if (event == WEBKIT_LOAD_FINISHED && gtk_widget_has_focus(GTK_WIDGET(view))) refocus(view, 0, true);
}

void on_menu_dismissed(WebKitWebView* view, gpointer) {
  // The menu held the keyboard; the view never lost the focus, so no focus-in follows.
  if (gtk_widget_has_focus(GTK_WIDGET(view))) refocus(view, 0);
}

}  // namespace

void attach_page_focus(WebKitWebView* view) {
  // GTK reports no focus of a redundant object: the view's own container, which has no name, no
  // state and nothing to read, is never a screen reader's stop; the page inside it is.
  atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(view)), ATK_ROLE_REDUNDANT_OBJECT);
  g_signal_connect(view, "focus", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "context-menu-dismissed", G_CALLBACK(on_menu_dismissed), nullptr);
}

}  // namespace corvane::shell::linux_backend
