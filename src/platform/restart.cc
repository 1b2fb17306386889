#include "platform/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"

namespace platform {

base::Status restart_as(const std::filesystem::path& program) {
  auto read = base::read_file_bytes("/proc/self/cmdline");
  const std::string raw = read.ok() ? std::move(*read) : std::string();
  std::vector<std::string> args;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) j = raw.size();
    args.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  if (args.empty()) args.push_back(program.string());
  args[0] = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Files other threads have open through std::fopen or fstreams lack
  // close-on-exec and would stay open in the new program: every descriptor is
  // marked close-on-exec (rather than closed, so a failed exec leaves this
  // process working).
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  execv(argv[0], argv.data());
  return base::err("could not restart the application: " + base::os_error(errno));
}

}  // namespace platform
