/*
 * Performs HTTPS GET requests through libcurl's easy interface, gathering the body in memory under
 * a size limit and turning libcurl failures into readable messages. get builds a Transfer on its
 * stack and hands it to the header and body callbacks. on_header resets the reason and body
 * whenever a status line arrives, so only the last response in a redirect chain survives. on_body
 * enforces max_body. After the transfer, oversize and whole-request time-outs are reported before
 * generic libcurl errors.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace platform::http {
namespace {

// libcurl's global setup must run before any easy handle is made; call_once keeps concurrent first
// calls from running it twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by both callbacks through the HEADERDATA and WRITEDATA pointers; it lives on get's
// stack for the whole perform call.
struct Transfer {
  const Request* request = nullptr;
  CURL* curl = nullptr;
  Response response;
  bool too_large = false;
};

// libcurl reports -1 when the server announced no Content-Length, which becomes nullopt here, as
// does a failed query.
std::optional<uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return std::nullopt;
  return static_cast<uint64_t>(length);
}

// Keeps the status line of the last response (redirects and 1xx come first).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  // Only status lines reset state, so any body bytes gathered from an earlier response in the
  // chain are dropped.
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // "HTTP/1.1 404 Not Found", "HTTP/2 204"
    size_t sp = line.find(' ');
    size_t sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
    // "HTTP/1.1 404 Not Found" has spaces at 8 and 12, giving reason "Not Found"; "HTTP/2 204" has
    // no second space, so the reason is empty.
    t->response.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    t->response.body.clear();
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const auto total = announced_length(t->curl);
  const uint64_t limit = t->request->max_body;
  // Aborts early when the announced length already exceeds the limit, otherwise when this chunk
  // would: limit 1000, 900 held, 200 arriving gives 1100, so the transfer stops.
  if ((total && *total > limit) || t->response.body.size() + n > limit) {
    // Lets get report the size limit instead of libcurl's generic write error.
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Reserves once, on the first chunk, when the final size is known.
  if (t->response.body.empty() && total) t->response.body.reserve(static_cast<size_t>(*total));
  t->response.body.append(data, n);
  // Reports this chunk's size and the announced total, nullopt if unknown, for progress display.
  if (t->request->on_chunk) t->request->on_chunk(n, total);
  return n;
}

// "3 minutes", "2 seconds", "1500 ms".
std::string spoken_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  auto unit = [](long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  // Picks the largest unit that divides evenly: 180000 gives "3 minutes", 2000 gives "2 seconds",
  // 1500 gives "1500 ms"; zero gives "0 minutes".
  if (ms % 60'000 == 0) return unit(ms / 60'000, "minute", "minutes");
  if (ms % 1000 == 0) return unit(ms / 1000, "second", "seconds");
  return std::to_string(ms) + " ms";
}

}  // namespace

base::Result<Response> get(const Request& request) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return base::err("could not start an HTTP request");
  Transfer t;
  t.request = &request;
  t.curl = curl;
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // The header list must outlive the perform call; it is freed only after it.
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Both the first URL and every redirect target must use https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  // Asks for unencoded content; whether libcurl decodes any encoding the server still applies
  // follows decode_content.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, request.decode_content ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
  // libcurl takes whole seconds here, so the time is rounded up with a floor of 1: 1500 ms gives 2
  // s, 0 gives 1 s.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, (request.low_speed_time.count() + 999) / 1000)));
  // A floor of 1 ms, since a zero time-out means no limit to libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, request.time_limit.count())));
  // The option takes a signed curl_off_t, so larger limits are not passed on and only on_body
  // enforces them.
  if (request.max_body <= static_cast<uint64_t>(INT64_MAX))
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: any thread
  // The buffer stays valid until cleanup because it lives on this stack frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  // Timing the perform call lets a whole-request time-out be told apart from connect and low-speed
  // aborts.
  const auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  long status = 0;
  // Read before cleanup, after which the handle is gone; it stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Covers both the callback's own abort and libcurl's check against MAXFILESIZE_LARGE.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return base::err("the response from " + request.url + " is larger than the limit of " +
                     std::to_string(request.max_body) + " bytes");
  // libcurl gives the same code for the connect time-out and the low-speed
  // abort; the whole request's limit is the one reached at its own time
  // (libcurl's timers may end it a little before our clock says so).
  if (rc == CURLE_OPERATION_TIMEDOUT && elapsed + std::chrono::milliseconds(100) >= request.time_limit)
    return base::err("error sending request for url (" + request.url + "): the server did not send the whole answer within " +
                     spoken_duration(request.time_limit) + " (" + std::to_string(t.response.body.size()) +
                     " bytes arrived)");
  if (rc != CURLE_OK) {
    // Prefers libcurl's detailed message from the error buffer, falling back to the generic text
    // for the code.
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    return base::err("error sending request for url (" + request.url + "): " + why);
  }
  // The status is filled in only on success; error paths return before it.
  t.response.status = status;
  return std::move(t.response);
}

// Returns the standard phrase for listed codes and an empty string for any other, such as 599.
std::string reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace platform::http
