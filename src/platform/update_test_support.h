// Test support for the updater (tests and the benchmark only): a CA and a
// certificate for 127.0.0.1 made with openssl, an HTTPS server of our own on
// 127.0.0.1 (OpenSSL, one thread per connection) that answers from a route
// table and can stall, minisign keys and signatures made with Debian's
// `minisign`, and gzip-compressed tar archives of any shape (libarchive).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/test_home.h"
#include "platform/app_folder.h"
#include "platform/process.h"

namespace update_testing {

namespace fs = std::filesystem;

inline std::string run_or_throw(platform::Command cmd) {
  cmd.stdin_data = "";
  auto out = platform::runner().run(cmd);
  if (!out || !out->success())
    throw std::runtime_error(cmd.program + " failed: " + (out ? out->err : out.error()));
  return out->out;
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A CA and a server certificate for 127.0.0.1 signed by it, in `dir`.
struct TestCa {
  fs::path dir, ca_cert, server_cert, server_key;
  explicit TestCa(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    ca_cert = dir / "ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "ext.cnf";
    base::testing::write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    auto openssl = [](std::vector<std::string> args) {
      platform::Command c;
      c.program = "openssl";
      c.args = std::move(args);
      run_or_throw(c);
    };
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             ca_key.string(), "-out", ca_cert.string(), "-days", "2", "-subj", "/CN=Tarnow test CA"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey", ca_key.string(),
             "-CAcreateserial", "-out", server_cert.string(), "-days", "2", "-extfile", ext.string()});
  }
};

// A minisign key pair made with `minisign -G`; signs files with `minisign -S`.
struct MinisignKey {
  fs::path pub, sec;
  explicit MinisignKey(const fs::path& dir) {
    fs::create_directories(dir);
    pub = dir / "key.pub";
    sec = dir / "key.sec";
    platform::Command c;
    c.program = "minisign";
    c.args = {"-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()};
    run_or_throw(c);
  }
  // base64 of the public-key file, as the updater settings carry it.
  std::string pubkey_b64() const { return base64(base::testing::read_file(pub)); }
  // base64 of the signature file of `bytes`: prehashed, or plain (legacy) form.
  std::string sign_b64(const std::string& bytes, bool prehashed = true) const {
    const fs::path file = sec.parent_path() / "signed.bin";
    base::testing::write_file(file, bytes);
    platform::Command c;
    c.program = "minisign";
    c.args = {"-S", "-s", sec.string(), "-m", file.string(), "-t", "tarnow test package"};
    if (!prehashed) c.args.push_back("-l");
    run_or_throw(c);
    return base64(base::testing::read_file(file.string() + ".minisig"));
  }
};

// Opens the writer `a` so that what it writes is appended to `out`, with no
// padding after the stream.
inline void open_into(struct archive* a, std::string& out) {
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
}

struct TarEntry {
  std::string path;
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string content;  // file content, or link target
  unsigned mode = 0644;
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  open_into(a, out);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.mode);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
    }
    archive_write_header(a, ae);
    if (e.kind == TarEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The marker file of an application folder of `version`, as the install writes it.
inline std::string marker_text(const std::string& version) {
  return "This is an installed application folder of Tarnow Belfry Ruvavaz (us.halvorix.tarnow).\n"
         "The application updates itself by replacing this whole folder.\n"
         "version: " + version + "\n";
}

// A program that prints `version` and carries it as the real one does.
inline std::string program_of(const std::string& version) {
  return "#!/bin/sh\necho " + version + "\nexit 0" + std::string(platform::kProgramVersionStamp) + version + "\n";
}

// An application folder's content as a package holds it under its top folder:
// a program that prints `version`, the updater's module, bin/open, resources/
// and the marker naming `version`.
inline std::vector<TarEntry> app_folder_entries(const std::string& top, const std::string& version) {
  return {{top + "/", TarEntry::Dir, "", 0755},
          {top + "/tarnow-belfry", TarEntry::File, program_of(version), 0755},
          {top + "/tarnow-belfry-update.so", TarEntry::File, "module " + version + "\n", 0644},
          {top + "/tarnow-belfry.app-folder", TarEntry::File, marker_text(version), 0644},
          {top + "/bin/", TarEntry::Dir, "", 0755},
          {top + "/bin/open", TarEntry::File, "#!/bin/sh\n", 04755},
          {top + "/resources/Dockerfile", TarEntry::File, "FROM ubuntu:24.04\n", 0644}};
}

// app_folder_entries without the entries whose path (below the top folder)
// begins with one of `left_out`.
inline std::vector<TarEntry> app_folder_without(const std::string& top, const std::string& version,
                                                const std::vector<std::string>& left_out) {
  std::vector<TarEntry> out;
  for (auto& e : app_folder_entries(top, version)) {
    bool keep = true;
    for (const auto& l : left_out) keep = keep && e.path.compare(0, top.size() + 1 + l.size(), top + "/" + l) != 0;
    if (keep) out.push_back(std::move(e));
  }
  return out;
}

// `bytes` compressed as one gzip stream (as a Content-Encoding: gzip body is).
inline std::string gzip(const std::string& bytes) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  open_into(a, out);
  struct archive_entry* ae = archive_entry_new();
  archive_entry_set_pathname(ae, "data");
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_entry_set_size(ae, static_cast<la_int64_t>(bytes.size()));
  archive_write_header(a, ae);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct Route {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  bool stall_body = false;   // send the headers, then nothing
  bool unannounced = false;  // no Content-Length: the body ends with the connection
  std::string content_encoding = "";  // sent as Content-Encoding when not empty; `body` goes as it is
  // Not zero: the body goes one byte at a time, this long apart.
  std::chrono::milliseconds trickle{0};
};

struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

// HTTPS on 127.0.0.1 with the TestCa's certificate. Unknown paths answer 404.
class HttpsServer {
 public:
  explicit HttpsServer(const TestCa& ca, bool stall_handshake = false) : stall_handshake_(stall_handshake) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, ca.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test certificate");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpsServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    SSL_CTX_free(ctx_);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void route(const std::string& path, Route r) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(r);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void wait_for_stop() {
    std::unique_lock<std::mutex> lock(mu_);
    stop_cv_.wait(lock, [this] { return stopping_; });
  }

  void serve(int fd) {
    if (stall_handshake_) {
      wait_for_stop();
      ::close(fd);
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) answer(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  void answer(SSL* ssl) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    size_t line_end = in.find("\r\n");
    std::string first = in.substr(0, line_end);
    size_t a = first.find(' '), b = first.find(' ', a + 1);
    req.path = first.substr(a + 1, b - a - 1);
    for (size_t pos = line_end + 2; pos < in.size();) {
      size_t end = in.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string h = in.substr(pos, end - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      req.headers[name] = value;
      pos = end + 2;
    }
    Route r{404, "Not Found", "not found"};
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
      if (auto it = routes_.find(req.path); it != routes_.end()) r = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    if (r.status != 204 && !r.unannounced) head += "Content-Length: " + std::to_string(r.stall_body ? r.body.size() + 1000 : r.body.size()) + "\r\n";
    if (!r.content_encoding.empty()) head += "Content-Encoding: " + r.content_encoding + "\r\n";
    head += "Connection: close\r\n\r\n";
    write_all(ssl, head);
    if (r.stall_body) {
      wait_for_stop();
      return;
    }
    if (r.trickle.count() > 0) {
      for (char c : r.body) {
        if (SSL_write(ssl, &c, 1) <= 0) return;
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_cv_.wait_for(lock, r.trickle, [this] { return stopping_; })) return;
      }
      return;
    }
    write_all(ssl, r.body);
  }

  static void write_all(SSL* ssl, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int n = SSL_write(ssl, s.data() + off, static_cast<int>(std::min<size_t>(s.size() - off, 1 << 20)));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  bool stall_handshake_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards routes_, seen_, connections_, stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> connections_;
};

}  // namespace update_testing
