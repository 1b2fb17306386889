// A process runner for tests against a shared engine: every command goes to
// the real runner unchanged, but the listing of labelled containers keeps only
// the containers whose names start with this run's prefix, so the passes of a
// test never repair, rewrite or configure anybody else's sandboxes.
#pragma once

#include <memory>
#include <string>

#include "base/text.h"
#include "docker/container.h"
#include "platform/process.h"

namespace synctest {

class EngineView : public platform::ProcessRunner {
 public:
  explicit EngineView(std::string prefix) : prefix_(std::move(prefix)), real_(platform::make_posix_runner()) {}

  base::Result<platform::Output> run(const platform::Command& cmd) override {
    auto r = real_->run(cmd);
    if (!r.ok() || !is_listing(cmd)) return r;
    platform::Output o = *r;
    std::string kept;
    for (std::string_view line : text::lines(o.out))
      if (text::trim(line).substr(0, prefix_.size()) == prefix_) kept += std::string(line) + "\n";
    o.out = kept;
    return o;
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real_->spawn_detached(cmd); }
  platform::ProcessRunner& real() { return *real_; }

 private:
  static bool is_listing(const platform::Command& cmd) {
    if (cmd.args.empty() || cmd.args[0] != "ps") return false;
    for (const auto& a : cmd.args)
      if (a == std::string("label=") + docker::container::SANDBOX_LABEL) return true;
    return false;
  }
  std::string prefix_;
  std::unique_ptr<platform::ProcessRunner> real_;
};

}  // namespace synctest
