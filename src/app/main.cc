// Start-up: this user's one instance claimed (a later start hands over to the
// first and ends); what an earlier run's children left running ended; the
// shell's builder with its plug-ins, the command dispatcher and the setup
// step; the configuration built on a thread of its own with an 8 MiB stack;
// then the event loop until the window closes.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "app/background.h"
#include "app/commands.h"
#include "app/config.h"
#include "app/window.h"
#include "base/app_handle.h"
#include "base/dispatcher.h"
#include "base/tasks.h"
#include "platform/app_folder.h"
#include "platform/child_groups.h"
#include "platform/single_instance.h"

namespace {

constexpr size_t kConfigStackSize = 8 * 1024 * 1024;
constexpr std::chrono::seconds kShutdownGrace{2};

struct ConfigJob {
  std::optional<app::AppContext> ctx;
  bool failed = false;
};

void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->ctx.emplace(app::build_app_context(app::PageAssets::embedded()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread 'config' failed: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    std::fprintf(stderr, "thread 'config' failed\n");
    job->failed = true;
  }
  return nullptr;
}

// Builds the AppContext on a fresh thread with an 8 MiB stack and waits for it;
// ends the process with status 101 when that thread cannot run or fails.
app::AppContext build_config_on_own_thread() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kConfigStackSize) == 0 &&
                 pthread_create(&thread, &attr, build_config, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.ctx) {
    std::fputs("building the application configuration failed during its creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.ctx);
}

namespace single_instance = platform::single_instance;

// How long a later start waits for the first one to answer: it may still be
// starting, or ending after its window closed.
constexpr std::chrono::seconds kInstanceWait{10};

single_instance::Claim claim_instance() {
  auto dir = base::user_data_dir();
  if (!dir) return {single_instance::Claim::Kind::Unguarded, nullptr, "no home or data folder"};
  // The desktop's token for this start lets the first window take the focus.
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  if (!token || !*token) token = std::getenv("DESKTOP_STARTUP_ID");
  return single_instance::claim(*dir / base::kAppIdentifier, token ? token : "", kInstanceWait);
}

// How long a start waits for what an earlier run's children left running to
// end once killed; a process stuck in the kernel is looked for again next start.
constexpr std::chrono::seconds kLeftoverWait{5};

// A crashed run's engine programs die with it, but what they started (a
// wrapper's real engine) does not: it is ended before this run, and its
// start-up recovery above all, acts on the engine. Then this run's children
// are recorded in turn.
void take_over_children() {
  namespace child_groups = platform::child_groups;
  auto dir = base::user_data_dir();
  if (!dir) return;
  const auto app_dir = *dir / base::kAppIdentifier;
  auto left = child_groups::end_leftovers(app_dir, kLeftoverWait);
  if (!left) {
    std::fprintf(stderr, "not looking for what an earlier run left running: %s\n", left.error().c_str());
    return;
  }
  if (left->ended)
    std::fprintf(stderr, "ended %d process group(s) that an earlier run left running\n", left->ended);
  for (const auto& line : left->left) std::fprintf(stderr, "%s\n", line.c_str());
  if (left->still_running)
    std::fprintf(stderr, "%d process group(s) that an earlier run left running did not end within %lld s\n",
                 left->still_running, static_cast<long long>(kLeftoverWait.count()));
  if (auto recorded = child_groups::record_in(app_dir); !recorded)
    std::fprintf(stderr, "not recording child processes: %s\n", recorded.error().c_str());
}

// Read by the updater in a package's program, never by this one.
[[gnu::used]] const char kVersionStamp[] = TARNOW_PROGRAM_VERSION_STAMP TARNOW_VERSION "\n";

}  // namespace

int main(int argc, char** argv) {
  app::choose_renderer();
  app::ShellOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;

  // One application per desktop user: a later start brings the first one's
  // window forward and ends here, before anything else has begun.
  auto instance = claim_instance();
  if (instance.kind == single_instance::Claim::Kind::Knocked) return 0;
  if (instance.kind == single_instance::Claim::Kind::Unanswered) {
    std::fprintf(stderr, "the application is already running: %s\n", instance.reason.c_str());
    return 1;
  }
  if (instance.kind == single_instance::Claim::Kind::Unguarded)
    std::fprintf(stderr, "running without the one-instance check: %s\n", instance.reason.c_str());
  options.instance = instance.instance.get();
  take_over_children();

  app::ShellBuilder builder;
  builder.plugin(app::shell_plugin()).plugin(app::dialog_plugin()).plugin(app::updater_plugin());

  // Built once and kept for the process: task commands refer to it.
  auto table = std::make_shared<const base::CommandTable>(app::build_command_table());
  builder.invoke_handler([table](const base::AppHandle& app, const std::string& name, nlohmann::json args,
                                 base::Responder respond) {
    return base::command_dispatcher(*table, app, name, std::move(args), std::move(respond));
  });
  builder.setup(app::setup_hook);

  app::AppContext ctx = build_config_on_own_thread();
  auto ran = builder.run(std::move(ctx), options);

  // The window is closed. Stop the loop and let running commands end; one
  // still busy after the grace time (an engine call that takes long) is left
  // to the end of the process, which therefore skips the destructors of the
  // process-wide objects such a task may still use. Every change was saved
  // when it was made.
  base::process_tasks().shut_down(kShutdownGrace);
  if (!ran) std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
  std::fflush(nullptr);
  std::_Exit(ran ? 0 : 101);
}
