/* The floor of the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1 window can do. It loads
 * one small page from an app:// scheme with a filled #app-version (automation allowed with
 * --automation), prints the milliseconds from exec to its first "load-finished" and first layout,
 * then stays idle until killed. What the application costs beyond it is its own. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <time.h>

static double t0;
static double now_ms(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1e3 + t.tv_nsec / 1e6; }

static void serve(WebKitURISchemeRequest *req, gpointer data) {
  (void)data;
  const char *html = "<!doctype html><html><head><meta charset=utf-8><title>bare</title>"
                     "<style>body{font-family:sans-serif;margin:24px}</style></head>"
                     "<body><h1>Bare</h1><p id=app-version>v0.0.0</p></body></html>";
  GInputStream *s = g_memory_input_stream_new_from_data(html, -1, NULL);
  webkit_uri_scheme_request_finish(req, s, -1, "text/html");
  g_object_unref(s);
}

static GtkWidget *the_view;
static WebKitWebView *create_for_automation(WebKitAutomationSession *s, gpointer d) { (void)s; (void)d; return WEBKIT_WEB_VIEW(the_view); }
static void automation_started(WebKitWebContext *c, WebKitAutomationSession *s, gpointer d) {
  (void)c; (void)d;
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_automation_session_set_application_info(s, info);
  webkit_application_info_unref(info);
  g_signal_connect(s, "create-web-view", G_CALLBACK(create_for_automation), NULL);
}

static void changed(WebKitWebView *v, WebKitLoadEvent e, gpointer d) {
  (void)v; (void)d;
  if (e == WEBKIT_LOAD_FINISHED) { printf("load-finished %.1f\n", now_ms() - t0); fflush(stdout); }
}
static void painted(WebKitWebView *v, gpointer d) {
  (void)v; (void)d;
  if (webkit_web_view_is_loading(v) || 1) { printf("first-paint %.1f\n", now_ms() - t0); fflush(stdout); }
}

int main(int argc, char **argv) {
  /* exec time: from the environment if given (ms since boot, CLOCK_MONOTONIC), else now */
  const char *e = g_getenv("FLOOR_T0");
  t0 = e ? g_ascii_strtod(e, NULL) : now_ms();
  gtk_init(&argc, &argv);
  WebKitWebContext *ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "app", serve, NULL, NULL);
  if (g_getenv("FLOOR_DOCVIEWER")) webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  gboolean automation = argc > 1 && g_str_equal(argv[1], "--automation");
  if (automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(automation_started), NULL);
  }
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 720, 620);
  GtkWidget *v = automation ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-controlled-by-automation", TRUE, NULL))
                            : webkit_web_view_new();
  the_view = v;
  if (g_getenv("FLOOR_NOACCEL"))
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(v)), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(v, "load-changed", G_CALLBACK(changed), NULL);
  g_signal_connect(v, "ready-to-show", G_CALLBACK(painted), NULL);
  gtk_container_add(GTK_CONTAINER(w), v);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v), "app://localhost/index.html");
  gtk_widget_show_all(w);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_main();
  return 0;
}
