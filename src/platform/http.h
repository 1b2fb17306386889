// HTTPS GET into memory over libcurl: the updater's one way to the network.
// TLS trusts the operating system's certificate store; a request may add a CA
// file of its own (tests only). Every request is bounded: a connect time-out
// (it covers the TLS handshake), a low-speed abort, an overall time limit and
// a size limit on the body. No content coding is asked for. Stateless; any
// thread, any number of requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::http {

struct Request {
  std::string url;                   // https only; redirects are followed (https only)
  std::vector<std::string> headers;  // "Accept: application/json"
  std::string user_agent;
  std::optional<std::filesystem::path> ca_file;  // trusted instead of the system store
  std::chrono::milliseconds connect_timeout{30'000};
  // Aborts when fewer than `low_speed_bytes` a second arrive for this long.
  std::chrono::milliseconds low_speed_time{30'000};
  long low_speed_bytes = 1;
  // The whole request, from connecting to the last byte of the body.
  std::chrono::milliseconds time_limit{180'000};
  // The request asks for the body as it is ("Accept-Encoding: identity"). A
  // server that codes it anyway (Content-Encoding) has it decoded when this
  // is set, and otherwise handed over exactly as sent: the bytes of a signed
  // file are the file, whatever its label.
  bool decode_content = false;
  uint64_t max_body = 1 << 20;  // a longer body (announced or received) fails the request
  // Called for each chunk of the body received: its size and the total the
  // server announced, if it did.
  std::function<void(size_t chunk, std::optional<uint64_t> total)> on_chunk;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's phrase as the server sent it
  std::string body;
};

// Fails on a transport error (with libcurl's text) or a body over the limit;
// any status is a response.
base::Result<Response> get(const Request& request);

// The standard reason phrase of an HTTP status ("Not Found" for 404), or "".
std::string reason_phrase(long status);

}  // namespace platform::http
