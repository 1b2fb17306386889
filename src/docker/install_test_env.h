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

namespace docker::container::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// HOME and XDG_DATA_HOME point into a fresh folder for the life of the object.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "tbtest-sandbox-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(home());
    fs::create_directories(data());
    fs::create_directories(resources());
    save("HOME", old_home_);
    save("XDG_DATA_HOME", old_data_);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
  }
  ~TempHome() {
    restore("HOME", old_home_);
    restore("XDG_DATA_HOME", old_data_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  fs::path home() const { return root_ / "home"; }
  fs::path data() const { return root_ / "data"; }
  fs::path resources() const { return root_ / "resources"; }

  // The headless handle, its resources taken from resources().
  base::AppHandle app() const {
    base::AppHandle h = base::headless_app_handle();
    fs::path dir = resources();
    h.resource_dir = [dir] { return dir; };
    return h;
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }

  fs::path root_;
  std::optional<std::string> old_home_, old_data_;
};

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
