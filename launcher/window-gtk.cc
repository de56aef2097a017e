// The window on Linux: a GTK 3 window holding a WebKitGTK web-view.
#include "launcher/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>


namespace kelvarn {
namespace {

struct WindowState {
  const WindowSpec* spec = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* question = nullptr;  // the close question while it is open
  bool closing = false;  // set once closing is decided, so the question is asked only once
};

bool have_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool ask_before_closing(WindowState* st, GtkWidget* parent) {
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "Close Brevane?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "A job that is still running is stopped when the window closes.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Close", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  st->question = dialog;
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  st->question = nullptr;
  gtk_widget_destroy(dialog);
  // A terminate request or Ctrl+C while the question was open closes without asking.
  return answer == GTK_RESPONSE_ACCEPT || st->closing;
}

gboolean on_delete(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  if (st->closing || !st->spec->confirm_close) return FALSE;
  if (!ask_before_closing(st, widget)) return TRUE;  // keep the window
  st->closing = true;
  return FALSE;
}

gboolean on_stop_signal(gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  st->closing = true;
  if (st->question != nullptr) {
    // The question runs its own loop inside the window's close handler: end that loop, and
    // the handler goes on to close the window.
    gtk_dialog_response(GTK_DIALOG(st->question), GTK_RESPONSE_ACCEPT);
  } else if (st->window != nullptr) {
    gtk_widget_destroy(st->window);
  }
  return G_SOURCE_CONTINUE;  // removed with the other one after the loop
}

void on_destroy(GtkWidget* /*widget*/, gpointer data) {
  static_cast<WindowState*>(data)->window = nullptr;
  gtk_main_quit();
}

bool run_gtk_window(const WindowSpec& spec) {
  if (!have_display()) return false;
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;

  WindowState st;
  st.spec = &spec;
  st.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(st.window);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  GdkGeometry limits{};
  limits.min_width = spec.min_width;
  limits.min_height = spec.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (!spec.icon.empty() && std::filesystem::is_regular_file(spec.icon))
    gtk_window_set_icon_from_file(win, spec.icon.c_str(), nullptr);

  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(st.window), view);

  g_signal_connect(st.window, "delete-event", G_CALLBACK(on_delete), &st);
  g_signal_connect(st.window, "destroy", G_CALLBACK(on_destroy), &st);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  gtk_widget_show_all(st.window);

  // Ctrl+C in the terminal or a terminate request closes the window without asking; the
  // caller may have blocked these signals for its other threads, so this thread takes them.
  const guint int_source = g_unix_signal_add(SIGINT, on_stop_signal, &st);
  const guint term_source = g_unix_signal_add(SIGTERM, on_stop_signal, &st);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  gtk_main();

  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  g_source_remove(int_source);
  g_source_remove(term_source);
  if (spec.on_closed) spec.on_closed();
  return true;
}

}  // namespace
}  // namespace kelvarn

extern "C" __attribute__((visibility("default"))) bool kelvarn_window_run(const kelvarn::WindowSpec* spec) {
  return spec != nullptr && kelvarn::run_gtk_window(*spec);
}
