// Bringing the one window to the front for a later start of the application,
// the way the desktop allows it. GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace app {

// `startup_id`: the later start's start-up token from its desktop (X11's
// DESKTOP_STARTUP_ID, Wayland's XDG_ACTIVATION_TOKEN), or empty.
void present_window(GtkWindow* window, const std::string& startup_id);

}  // namespace app
