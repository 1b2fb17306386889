#include "docker/sandbox_locks.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace docker::container {

namespace {

// name_changes_mu guards the counter, the last change of each name and the
// changes of each name still under way.
std::mutex name_changes_mu;
uint64_t name_changes_counter = 0;
std::map<std::string, uint64_t>& last_name_change() {
  static std::map<std::string, uint64_t> last;
  return last;
}
std::map<std::string, int>& changes_under_way() {
  static std::map<std::string, int> live;
  return live;
}
void count_name_change(const std::string& name, int under_way) {
  std::lock_guard<std::mutex> lock(name_changes_mu);
  last_name_change()[name] = ++name_changes_counter;
  auto& live = changes_under_way();
  if ((live[name] += under_way) <= 0) live.erase(name);
}

}  // namespace

uint64_t name_change_serial() {
  std::lock_guard<std::mutex> lock(name_changes_mu);
  return name_changes_counter;
}

bool name_changed_since(const std::string& name, uint64_t serial) {
  std::lock_guard<std::mutex> lock(name_changes_mu);
  // A change that began before the pass noted the counter and has not ended
  // (an install between its create and its record) counts as well: its
  // container is listed, but nothing of it is settled yet.
  if (changes_under_way().count(name)) return true;
  auto it = last_name_change().find(name);
  return it != last_name_change().end() && it->second > serial;
}

NameChange::NameChange(std::string name) : name_(std::move(name)) { count_name_change(name_, +1); }
NameChange::~NameChange() { count_name_change(name_, -1); }

base::Result<SandboxLocks> SandboxLocks::take(std::vector<std::string> names, Names names_change,
                                              std::chrono::milliseconds limit) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  SandboxLocks held;
  auto locks = acquire_all(names, limit);  // in one order, by lock key
  if (!locks.ok()) return locks.take_error();
  held.locks_ = std::move(*locks);
  if (names_change == Names::Changed)
    for (const auto& name : names) held.changes_.push_back(std::make_unique<NameChange>(name));
  return held;
}

}  // namespace docker::container
