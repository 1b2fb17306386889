// The process groups of the children that ProcessRunner::run waits for,
// recorded in the application-data folder so that the start after a crash
// can end what that run's children left running: the parent-death signal
// ends a child, not what the child started (a wrapper's real engine). Each
// run records in a file of its own, "children/<boot id>.<pid>.<start time>",
// of fixed slots: the first holds the run's token, a random value that every
// recorded child gets in its environment (kTokenVariable) and passes on to
// what it starts; each child, before its exec, writes "<pid> <start time>
// <session>\n" into the slot the runner took for it, which the runner clears
// before reaping it. No file is made or removed per child. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::child_groups {

inline constexpr const char* kFolder = "children";
// The environment variable that carries a run's token to its children.
inline constexpr const char* kTokenVariable = "TARNOW_RUN_TOKEN";

// What end_leftovers did with the groups of the runs that have ended.
struct Leftovers {
  int ended = 0;          // groups of which something ran, killed and gone now
  int still_running = 0;  // groups killed but not gone within the bound; their records stay
  // One line for each process of this user in a recorded group that was
  // left running because nothing proves it the ended run's.
  std::vector<std::string> left;
};

// Ends what ended runs recorded under `app_dir`/children left running, and
// waits for it, at most `bound`: a process of a recorded group gets SIGKILL
// only when its environment (/proc/<pid>/environ) holds that run's token,
// which only the run's children and what they started carry. Pids, groups
// and start times prove nothing once the recorded leader is gone (a later
// job of the session may have taken its pid and group); they only rule out
// at once a group whose id went to another (another session, a leader that
// is not the recorded one, a process older than it) and another user's
// processes. Every other process of the groups is left, with a line in
// `left`. The records of a run still going (this one, another instance) are
// left as they are. A folder that is not the user's alone
// (base::check_own_folder) is refused; a missing one holds nothing.
base::Result<Leftovers> end_leftovers(const std::filesystem::path& app_dir, std::chrono::milliseconds bound);

// From now on, every child that run() starts is recorded under
// `app_dir`/children (made mode 700 when missing). A folder that is not the
// user's alone is refused, and nothing is recorded.
base::Status record_in(const std::filesystem::path& app_dir);
// Records nothing from now on (tests).
void stop_recording();

// The file this run records its children in; nullptr when it records none.
// Valid for the life of the process.
const std::string* recording_file();

// One child's place in the record file: `size` bytes at `offset` of `fd`,
// where the child writes its line, NUL-padded. The file's first slot is the
// run's token, "token <32 hex digits>\n", NUL-padded.
inline constexpr size_t kSlotSize = 64;
struct RunFile;
struct Slot {
  int fd = -1;
  off_t offset = 0;
  RunFile* file = nullptr;
  size_t index = 0;
  const char* token_entry = nullptr;  // "TARNOW_RUN_TOKEN=<token>", for the child's environment
};
// A free slot of this run's record file; nothing while this run records none.
std::optional<Slot> take_slot();
// Clears the slot and makes it free again: once its child has ended, before
// it is reaped, so that the slot never names a pid that went to another.
void give_back(const Slot& slot);

// The facts of a process that tell it apart from a later one of the same
// pid, from /proc/<pid>/stat; nothing when it cannot be read (gone).
struct ProcessFacts {
  pid_t pgid = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // clock ticks after boot
  char state = '?';              // 'Z' and 'X': ended, not reaped yet
};
std::optional<ProcessFacts> facts_of(pid_t pid);
// This boot's id (/proc/sys/kernel/random/boot_id); empty when unreadable.
const std::string& boot_id();
// The name of the folder of a run's records: "<boot id>.<pid>.<start>".
std::string run_name(const std::string& boot, pid_t pid, unsigned long long start);
// The first slot of a record file, holding the run's token.
std::string token_slot(const std::string& token);

}  // namespace platform::child_groups
