// Apart from the shell, since the X11 headers define macros (Status, None)
// that clash with the back end's names.
#include "app/window_present.h"

#include <gdk/gdkx.h>

namespace app {

void present_window(GtkWindow* window, const std::string& startup_id) {
  // The token carries the time of the user's action, which lets the window
  // manager give the focus to a window that did not ask for it itself.
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (startup_id.empty() && gdk && GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk))) {
    // Without a token the user's last action in this window would be the
    // time of the request, and an X server ignores a focus change older than
    // the last one: the server's present time stands for the new start.
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk));
    return;
  }
  gtk_window_present(window);
}

}  // namespace app
