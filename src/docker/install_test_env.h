// Test support for the sandbox tests: a temporary HOME and XDG data folder
// (never the user's own ~/.ssh/config or state file), the image template
// copied into a resource folder, and a loopback server that behaves like sshd
// or like an engine's port proxy. Test-only; one fixture per test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/app_handle.h"
#include "base/test_home.h"

namespace docker::container::testing {

namespace fs = std::filesystem;

using base::testing::read_file;
using base::testing::TempHome;
using base::testing::write_file;

// Listens on 127.0.0.1 (a port of the system's choice). The first
// `close_first` connections are closed at once, as a port proxy does while
// nothing listens behind it; later ones get an SSH identification line,
// after `preamble`.
class LoopbackServer {
 public:
  explicit LoopbackServer(int close_first = 0, std::string preamble = "")
      : close_first_(close_first), preamble_(std::move(preamble)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int n = ++accepted_;
      if (n > close_first_) {
        std::string hello = preamble_ + "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
        (void)!::write(c, hello.data(), hello.size());
        // sshd keeps the line open while it waits for the client's.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  int close_first_;
  std::string preamble_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace docker::container::testing
