#include "app/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "app/window_bridge_script.h"
#include "app/window_present.h"

namespace app {
namespace {

constexpr const char* kScheme = "app";
constexpr const char* kHost = "localhost";
constexpr const char* kOrigin = "app://localhost/";

// The one shell of the process. Created by ShellBuilder::run and never freed,
// so that detached tasks that still hold the handle can post to it safely.
// Every member is touched on the GTK main thread only.
struct Shell {
  explicit Shell(app::AppContext c) : ctx(std::move(c)) {}
  app::AppContext ctx;
  std::vector<Plugin> plugins;
  InvokeHandler invoke;
  SetupFn setup;
  ShellOptions options;
  base::AppHandle handle;
  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* pages = nullptr;  // the window's child: the view, or the failure text in its place
  bool setup_done = false;
  // The page loaded again after its web process ended: when (monotonic
  // microseconds; 0 before the first), and whether that load is still under way.
  gint64 reloaded_at = 0;
  bool reload_loading = false;
  guint knock_watch = 0;  // the instance socket's source while the window stands
  std::string failure;  // set when start-up must end the event loop with an error
  int next_listener = 1;
};

Shell* g_shell = nullptr;

// Open once the window's first page load has ended (or the window is gone).
// Set on the GTK main thread, waited for on any other; never freed, like the
// shell, since detached tasks may still wait on it while the process ends.
struct FirstPageLatch {
  std::mutex mu;  // guards `open`
  std::condition_variable opened;
  bool open = false;

  void set() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    opened.notify_all();
  }
  void wait(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu);
    opened.wait_for(lock, bound, [this] { return open; });
  }
};

FirstPageLatch& first_page() {
  static FirstPageLatch* latch = new FirstPageLatch;
  return *latch;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the GTK main thread, later (never inline).
void post_to_main(std::function<void()> fn) {
  auto* owned = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---------------------------------------------------------------------------
// Replies. A reply may be answered from any thread; the WebKit objects are
// touched on the main thread only, and an unanswered reply is rejected when
// its last owner goes away, so the page never waits for ever.

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;  // the context of the message; values of the answer are made in it
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    if (!answered) send(nlohmann::ordered_json{{"ok", false}, {"error", "the call was dropped without an answer"}});
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The answer keeps the key order of the records it carries.
  void send(const nlohmann::ordered_json& envelope) {
    answered = true;
    const std::string text = envelope.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(jsc, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

using ReplyPtr = std::shared_ptr<PendingReply>;

ReplyPtr make_reply(WebKitScriptMessageReply* r, JSCContext* c) {
  return ReplyPtr(new PendingReply(r, c), [](PendingReply* p) {
    if (on_main_thread()) {
      delete p;
    } else {
      post_to_main([p] { delete p; });
    }
  });
}

nlohmann::ordered_json envelope(const base::Answer& answer) {
  if (answer.ok()) return {{"ok", true}, {"value", *answer}};
  return {{"ok", false}, {"error", answer.error()}};
}

// A responder callable from any thread, any number of times (the first wins).
base::Responder responder_for(ReplyPtr reply) {
  return [reply](const base::Answer& answer) {
    auto env = std::make_shared<nlohmann::ordered_json>(envelope(answer));
    post_to_main([reply, env] {
      if (!reply->answered) reply->send(*env);
    });
  };
}

void reject_now(const ReplyPtr& reply, const std::string& message) {
  reply->send({{"ok", false}, {"error", message}});
}

// ---------------------------------------------------------------------------
// Page files.

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  Shell* s = g_shell;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> body;
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(parsed);
    if (host && text::ascii_iequals(host, kHost)) body = s->ctx.assets.lookup(path);
    g_uri_unref(parsed);
  }
  int status = 200;
  const char* reason = "OK";
  std::string type;
  if (body) {
    type = app::content_type_for(path);
    if (type.rfind("text/", 0) == 0 || type == "application/json") type += "; charset=utf-8";
  } else {
    status = 404;
    reason = "Not Found";
    body = "not found";
    type = "text/plain; charset=utf-8";
  }
  // The stream reads the decompressed text where it lies: no second copy.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", s->ctx.config.security.csp.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------
// The bridge.

// A message member that must be text: nothing when it is missing or of
// another type (the page may post any JSON at all).
std::optional<std::string> text_member(const nlohmann::json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void reject_member(const ReplyPtr& reply, const char* key) {
  reject_now(reply, std::string("bridge call refused: malformed message: `") + key + "` must be a string");
}

void handle_plugin_call(Shell* s, const nlohmann::json& msg, const ReplyPtr& reply) {
  const auto plugin_name = text_member(msg, "plugin");
  if (!plugin_name) return reject_member(reply, "plugin");
  const auto op_name = text_member(msg, "op");
  if (!op_name) return reject_member(reply, "op");
  const std::string& plugin = *plugin_name;
  const std::string& op = *op_name;
  for (const auto& p : s->plugins) {
    if (p.name != plugin) continue;
    for (const auto& o : p.operations) {
      if (o.name != op) continue;
      // The sender was checked to be the main window's own page.
      if (!s->ctx.allows(o.permission, s->ctx.config.window.label, true)) {
        reject_now(reply, plugin + "." + op + " not allowed: the permission " + o.permission + " is not granted");
        return;
      }
      PluginCall call{s->window, msg.contains("args") ? msg["args"] : nlohmann::json::object()};
      o.run(call, responder_for(reply));
      return;
    }
  }
  reject_now(reply, "plugin operation " + plugin + "." + op + " not found");
}

void handle_message(Shell* s, const nlohmann::json& msg, const ReplyPtr& reply) {
  if (!msg.is_object()) return reject_now(reply, "bridge call refused: malformed message");
  const auto kind_member = text_member(msg, "t");
  if (!kind_member) return reject_member(reply, "t");
  const std::string& kind = *kind_member;
  if (kind == "invoke") {
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
      reject_now(reply, "invalid command name: expected a string");
      return;
    }
    const std::string name = msg["cmd"].get<std::string>();
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    bool handled = s->invoke && s->invoke(s->handle, name, std::move(args), responder_for(reply));
    if (!handled) reject_now(reply, base::command_not_found_message(name));
  } else if (kind == "listen") {
    if (!msg.contains("event") || !msg["event"].is_string()) {
      reject_now(reply, "listen: the event name must be a string");
      return;
    }
    if (!s->ctx.allows("core:event:allow-listen", s->ctx.config.window.label, true)) {
      reject_now(reply, "event.listen not allowed: the permission core:event:allow-listen is not granted");
      return;
    }
    reply->send({{"ok", true}, {"value", s->next_listener++}});
  } else if (kind == "plugin") {
    handle_plugin_call(s, msg, reply);
  } else {
    reject_now(reply, "unknown bridge message");
  }
}

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* raw,
                           gpointer) {
  Shell* s = g_shell;
  ReplyPtr reply = make_reply(raw, jsc_value_get_context(value));
  // Only the main window's web view, showing our own page, may call; the relay
  // that posts here lives in an isolated world injected into the top frame only.
  const char* uri = s->view ? webkit_web_view_get_uri(s->view) : nullptr;
  if (content != s->content || !uri || !is_own_page(uri)) {
    reject_now(reply, "bridge call refused: not from the application's own page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reject_now(reply, "bridge call refused: malformed message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  nlohmann::json msg = base::parse_json_or_discarded(std::string_view(text, std::strlen(text)));
  g_free(text);
  if (msg.is_discarded()) {
    reject_now(reply, "bridge call refused: malformed message");
    return TRUE;
  }
  // Nothing a message holds may end the application from the GTK main thread:
  // whatever a handler throws is the call's error.
  try {
    handle_message(s, msg, reply);
  } catch (const std::exception& e) {
    if (!reply->answered) reject_now(reply, std::string("bridge call failed: ") + e.what());
  } catch (...) {
    if (!reply->answered) reject_now(reply, "bridge call failed");
  }
  return TRUE;
}

void emit_on_main(const std::string& event, const nlohmann::ordered_json& payload) {
  Shell* s = g_shell;
  if (!s || !s->view) return;
  nlohmann::ordered_json detail = {{"event", event}, {"payload", payload}};
  const std::string inner = detail.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  // A JSON string literal of the detail text; ASCII only, so also valid JS.
  const std::string script =
      "window.__tarnowEmit && window.__tarnowEmit(" + nlohmann::json(inner).dump(-1, ' ', true) + ");";
  webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Later starts of the application knock on this instance's socket.

struct PendingKnock {
  explicit PendingKnock(int fd) : reader(fd) {}
  platform::single_instance::KnockReader reader;
  guint watch = 0;
  guint timer = 0;
};

constexpr guint kKnockReadMs = 2000;  // a knock that sends no request in this time is dropped

gboolean on_knock_readable(gint, GIOCondition, gpointer data) {
  auto* knock = static_cast<PendingKnock*>(data);
  const auto step = knock->reader.read_some();
  if (step == platform::single_instance::KnockReader::Step::More) return G_SOURCE_CONTINUE;
  if (step == platform::single_instance::KnockReader::Step::Present && g_shell->window) {
    present_window(GTK_WINDOW(g_shell->window), knock->reader.startup_id());
    knock->reader.answer();
  }
  g_source_remove(knock->timer);
  delete knock;
  return G_SOURCE_REMOVE;
}

gboolean on_knock_timeout(gpointer data) {
  auto* knock = static_cast<PendingKnock*>(data);
  g_source_remove(knock->watch);
  delete knock;
  return G_SOURCE_REMOVE;
}

gboolean on_knock(gint, GIOCondition, gpointer) {
  Shell* s = g_shell;
  if (!s->options.instance) return G_SOURCE_REMOVE;
  for (int fd; (fd = s->options.instance->accept_one()) >= 0;) {
    auto* knock = new PendingKnock(fd);
    knock->watch = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_knock_readable, knock);
    knock->timer = g_timeout_add(kKnockReadMs, on_knock_timeout, knock);
  }
  return G_SOURCE_CONTINUE;
}

// The window is going away: later starts wait for this process to end
// instead of knocking on it.
void stop_answering_knocks(Shell* s) {
  if (s->knock_watch) g_source_remove(s->knock_watch);
  s->knock_watch = 0;
  if (s->options.instance) s->options.instance->stop_listening();
}

// ---------------------------------------------------------------------------
// Links and navigation.

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (is_external_link(target)) {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        std::fprintf(stderr, "failed to open %s: %s\n", target.c_str(), error ? error->message : "unknown error");
        g_clear_error(&error);
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_page(target)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// A web process that ends.

std::string page_url(const Shell* s) { return std::string(kOrigin) + s->ctx.config.window.url; }

// A page loaded again after its web process ended that ends again before it
// has finished loading, or this soon after the reload, would only end again.
constexpr gint64 kEndsAgainWithinUs = 30 * G_USEC_PER_SEC;

constexpr const char* kPageEndedText =
    "Trang của ứng dụng đã dừng đột ngột ngay sau khi được tải lại. Vui lòng đóng và mở lại ứng dụng.";

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was ended";
  }
}

// The window shows the failure text in place of the view, which stays (events
// and automation still find it) but is no longer shown.
void show_page_ended(Shell* s, const char* why) {
  std::fprintf(stderr, "the page's web process %s right after the page was loaded again; the window says so\n", why);
  s->reload_loading = false;
  if (!s->pages) return;
  GtkWidget* text = gtk_stack_get_child_by_name(GTK_STACK(s->pages), "ended");
  if (!text) {
    text = gtk_label_new(kPageEndedText);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
    gtk_widget_set_margin_start(text, 24);
    gtk_widget_set_margin_end(text, 24);
    gtk_widget_show(text);
    gtk_stack_add_named(GTK_STACK(s->pages), text, "ended");
  }
  gtk_stack_set_visible_child(GTK_STACK(s->pages), text);
}

// The view of a web process that ended keeps its last picture and runs no
// script: the page is loaded again in a new one. One that ends again soon
// would only end again: the window says so rather than stand frozen or reload
// without end.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  Shell* s = g_shell;
  const gint64 now = g_get_monotonic_time();
  const bool again = s->reloaded_at != 0 && (s->reload_loading || now - s->reloaded_at < kEndsAgainWithinUs);
  if (again) {
    show_page_ended(s, (std::string(termination_text(reason)) + " again").c_str());
    return;
  }
  std::fprintf(stderr, "the page's web process %s; loading the page again\n", termination_text(reason));
  s->reloaded_at = now;
  s->reload_loading = true;
  webkit_web_view_load_uri(view, page_url(s).c_str());
}

// ---------------------------------------------------------------------------
// The window.

WebKitWebView* new_web_view(Shell* s, bool automation) {
  s->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(s->content, kBridgeHandler, kBridgeWorld);
  g_signal_connect(s->content, "script-message-with-reply-received::tarnow", G_CALLBACK(on_script_message), nullptr);
  WebKitUserScript* api = webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(s->content, relay);
  webkit_user_content_manager_add_script(s->content, api);
  webkit_user_script_unref(relay);
  webkit_user_script_unref(api);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->web_context, "user-content-manager",
                                            s->content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // A failed load ends with "finished" too.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     g_shell->reload_loading = false;
                     first_page().set();
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

void run_setup_once(Shell* s) {
  if (s->setup_done) return;
  s->setup_done = true;
  if (!s->setup) return;
  if (auto r = s->setup(s->handle); !r) {
    s->failure = "the setup step failed: " + r.error();
    gtk_main_quit();
  }
}

void create_main_window(Shell* s, WebKitWebView* view) {
  const auto& w = s->ctx.config.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(w.width), static_cast<int>(w.height));
  if (w.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), w.focus);
  // The pixels belong to the AppContext, which lives as long as the process.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(s->ctx.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                             32 * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->view = nullptr;
                     g_shell->window = nullptr;
                     g_shell->pages = nullptr;
                     first_page().set();
                     stop_answering_knocks(g_shell);
                     gtk_main_quit();
                   }),
                   nullptr);
  s->pages = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(s->pages), GTK_WIDGET(view), "page");
  gtk_container_add(GTK_CONTAINER(window), s->pages);
  s->window = window;
  s->view = view;
}

// The one window is made, and its page starts loading, before the loop runs,
// also under automation: the driver's session is set up while the web process
// starts and the page loads, and is then handed the window that exists. The
// load is asked for before the window is shown: it starts the web process,
// which then comes up while the window is realised and mapped instead of
// after.
void open_main_window(Shell* s) {
  create_main_window(s, new_web_view(s, s->options.automation));
  webkit_web_view_load_uri(s->view, page_url(s).c_str());
  if (s->ctx.config.window.visible) gtk_widget_show_all(s->window);
  gtk_widget_grab_focus(GTK_WIDGET(s->view));
}

gboolean on_ready(gpointer) {
  run_setup_once(g_shell);
  return G_SOURCE_REMOVE;
}

// One window: every request gets the same view (none once it was closed).
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) { return g_shell->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  Shell* s = g_shell;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->ctx.package.name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(s->ctx.package.version.major),
                                      static_cast<guint64>(s->ctx.package.version.minor),
                                      static_cast<guint64>(s->ctx.package.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

base::AppHandle shell_handle() {
  base::AppHandle h;
  h.app_data_dir = []() -> std::optional<std::filesystem::path> {
    if (auto d = base::user_data_dir()) return *d / base::kAppIdentifier;
    return std::nullopt;
  };
  h.resource_dir = [] { return platform::resource_dir(); };
  h.emit = [](const std::string& event, const nlohmann::ordered_json& payload) {
    if (on_main_thread()) {
      emit_on_main(event, payload);
      return;
    }
    post_to_main([event, payload] { emit_on_main(event, payload); });
  };
  h.wait_for_first_page = [](std::chrono::milliseconds bound) { first_page().wait(bound); };
  return h;
}

}  // namespace

void choose_renderer() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

bool is_external_link(const std::string& uri) {
  const std::string lower = text::ascii_lower(uri);
  for (const char* prefix : {"http://", "https://", "mailto:", "tel:"}) {
    const std::string p = prefix;
    if (lower.size() > p.size() && lower.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

bool is_own_page(const std::string& uri) {
  // "app://localhost/..." exactly: a longer host such as app://localhost.evil/
  // or user info (app://x@localhost/) does not match the prefix.
  return uri.rfind(kOrigin, 0) == 0;
}

ShellBuilder& ShellBuilder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler h) {
  invoke_ = std::move(h);
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupFn f) {
  setup_ = std::move(f);
  return *this;
}

base::Status ShellBuilder::run(app::AppContext ctx, ShellOptions options) {
  if (g_shell) return base::err("the application is already running");
  if (!gtk_init_check(nullptr, nullptr)) return base::err("failed to initialise GTK (no display?)");
  g_set_application_name(ctx.config.product_name.c_str());

  g_shell = new Shell(std::move(ctx));
  Shell* s = g_shell;
  s->plugins = std::move(plugins_);
  s->invoke = std::move(invoke_);
  s->setup = std::move(setup_);
  s->options = options;
  s->handle = shell_handle();
  s->web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(s->web_context, kScheme, serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(s->web_context, TRUE);
    g_signal_connect(s->web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  open_main_window(s);
  if (options.instance && options.instance->listener() >= 0)
    s->knock_watch = g_unix_fd_add(options.instance->listener(), G_IO_IN, on_knock, nullptr);
  g_idle_add(on_ready, nullptr);
  gtk_main();
  if (!s->failure.empty()) return base::err(s->failure);
  return {};
}

}  // namespace app
