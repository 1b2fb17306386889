// The window shell: GTK 3 + WebKitGTK 4.1. It owns the AppContext, the one
// window "main", the app:// scheme that serves the embedded page, the page
// bridge, the plug-ins and the event facility. Everything here runs on the GTK
// main thread except AppHandle::emit, which may be called from any thread.
//
// Page-side API (defined by a script injected at document start, top frame only):
//   window.__TARNOW__ = {
//     core:   { invoke(cmd, args) -> Promise<json> (rejects with the message string) },
//     event:  { listen(event, handler) -> Promise<unlisten fn>, handler gets {event, payload} },
//     dialog: { ask(message, {title, kind, okLabel, cancelLabel}) -> Promise<bool>,
//               open({directory, multiple, title}) -> Promise<string|string[]|null>,
//               save(opts) -> Promise<string|null> },
//     shell:  { open(url), execute(program, args), spawn(program, args) } }
// The native message handler lives in an isolated script world, so page scripts
// reach it only through __TARNOW__.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "base/app_handle.h"
#include "base/dispatcher.h"
#include "base/result.h"
#include "platform/app_folder.h"  // resource_dir
#include "platform/single_instance.h"

namespace app {

// What a plug-in operation is handed: the parent window (a GtkWindow*, opaque
// here) and the page's arguments. It answers exactly once through `respond`.
struct PluginCall {
  void* parent_window = nullptr;
  nlohmann::json args;
};
using PluginFn = std::function<void(const PluginCall&, base::Responder respond)>;

struct PluginOperation {
  std::string name;        // "ask"
  std::string permission;  // checked against AllowedPluginCommands: "dialog:allow-message"
  PluginFn run;
};

struct Plugin {
  std::string name;  // the page-side facility: "shell", "dialog", "updater"
  std::vector<PluginOperation> operations;
};

// The shell-command plug-in (link opening, shell.open/execute/spawn), the
// dialog plug-in and the updater plug-in (its operations are the back end's
// update commands, check_for_updates and install_update).
Plugin shell_plugin();
Plugin dialog_plugin();
Plugin updater_plugin();

// Handles one page command call; false when the name is not handled.
using InvokeHandler = std::function<bool(const base::AppHandle& app, const std::string& name,
                                         nlohmann::json args, base::Responder respond)>;
using SetupFn = std::function<base::Status(const base::AppHandle& app)>;

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver create and drive the window
  // This user's one instance: a later start's knock on it presents the window.
  platform::single_instance::Instance* instance = nullptr;
};

class ShellBuilder {
 public:
  ShellBuilder& plugin(Plugin p);
  ShellBuilder& invoke_handler(InvokeHandler h);
  ShellBuilder& setup(SetupFn f);
  const std::vector<Plugin>& plugins() const { return plugins_; }

  // Builds the application from `ctx` and runs the event loop until the window
  // closes. Fails when GTK cannot start or the setup step fails.
  base::Status run(app::AppContext ctx, ShellOptions options);

 private:
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_;
  SetupFn setup_;
};

// Where the machine has no GPU (no DRM render node), WebKit's DMA-BUF
// renderer draws through Mesa's software rasteriser and, on such a display,
// advances no CSS animation or transition: the shared-memory renderer
// (WEBKIT_DISABLE_DMABUF_RENDERER=1) is taken instead, unless the environment
// already says. Called first thing in main, before any thread exists.
void choose_renderer();

// True for a link the shell hands to the user's default handler
// (http, https, mailto, tel; letter case of the scheme ignored).
bool is_external_link(const std::string& uri);
// True for an address of the application's own page origin, app://localhost/.
bool is_own_page(const std::string& uri);

}  // namespace app
