// Test support for the sync module's unit tests: a temporary HOME and
// XDG_DATA_HOME (so no test touches the real SSH configuration or state
// file), an application handle that records its events, and a small fake
// sandbox file system answering the MCP exec calls through the fake runner.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/test_home.h"
#include "docker/inspect_fixture.h"
#include "platform/fake_runner.h"

namespace synctest {

using base::testing::read_file;
using base::testing::TempHome;
using base::testing::write_file;

// Events sent by the code under test, in order.
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::function<void(const std::string&)> on_event;  // called before recording

  base::AppHandle handle() {
    base::AppHandle app = base::headless_app_handle();
    app.emit = [this](const std::string& name, const nlohmann::json& payload) {
      if (on_event) on_event(name);
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(name, payload);
    };
    return app;
  }
  std::vector<std::pair<std::string, nlohmann::json>> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

// The mcp.json of each sandbox as the fake engine's exec sees it: the read
// script prints the file, the write script stores its standard input. The
// files are those of the containers the exec names, and the sandbox `name`
// of the methods is the container of the id the label look answers for it
// (docker::container::testing::labelled): an exec by the name reaches none.
class FakeSandboxFiles {
 public:
  void install(platform::FakeRunner& fake) {
    fake.on_call({"exec", "--user", "ubuntu"}, [this](const platform::Command& c) {
      std::lock_guard<std::mutex> lock(mu_);
      const std::string& target = c.args.at(3);
      if (auto it = read_failure_.find(target); it != read_failure_.end())
        return base::Result<platform::Output>(platform::FakeRunner::exit_with(1, "", it->second));
      auto it = files_.find(target);
      return base::Result<platform::Output>(platform::FakeRunner::ok(it == files_.end() ? "" : it->second));
    });
    fake.on_call({"exec", "-i", "--user", "ubuntu"}, [this](const platform::Command& c) {
      std::lock_guard<std::mutex> lock(mu_);
      const std::string& target = c.args.at(4);
      if (write_failure_) return base::Result<platform::Output>(platform::FakeRunner::exit_with(1, "", *write_failure_));
      files_[target] = c.stdin_data.value_or("");
      ++writes_[target];
      return base::Result<platform::Output>(platform::FakeRunner::ok());
    });
  }
  void set(const std::string& name, std::string content) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[id(name)] = std::move(content);
  }
  std::optional<std::string> get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(id(name));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  int writes(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_[id(name)];
  }
  void fail_reads(const std::string& name, std::string err) {
    std::lock_guard<std::mutex> lock(mu_);
    read_failure_[id(name)] = std::move(err);
  }
  void fail_writes(std::string err) {
    std::lock_guard<std::mutex> lock(mu_);
    write_failure_ = std::move(err);
  }

 private:
  static std::string id(const std::string& name) { return docker::container::testing::id_for(name); }

  std::mutex mu_;  // guards the four below, keyed by container id
  std::map<std::string, std::string> files_;
  std::map<std::string, int> writes_;
  std::map<std::string, std::string> read_failure_;
  std::optional<std::string> write_failure_;
};

}  // namespace synctest
