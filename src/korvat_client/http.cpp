/*
 * Sends one HTTP request through a libcurl easy handle and hands back the answer. send_request
 * checks the headers and builds their list, then sets the TLS, proxy, timeout and body options. It
 * points every libcurl callback at a single Transfer record, which the callbacks fill:
 * write_header collects headers, write_body keeps the body in memory up to the limit or passes it
 * to the request's sink, read_body pulls upload bytes, and check_cancel polls the cancel hook.
 * With a stop token the easy handle runs inside a multi handle, so cancelling the token can also
 * end the wait for the network.
 */
#include "korvat_client/http.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace korvat::korvat_client {
namespace {

// Lowers ASCII letters only; every other byte, UTF-8 included, passes unchanged, so header name
// comparison does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Blanks and tabs are trimmed at both ends, and CR and LF at the back too, because each header
// line libcurl hands over ends in "\r\n": "  text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// call_once makes curl_global_init run exactly once, even when several threads send their first
// request at the same moment.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Owns the curl_slist, and copying is deleted so the list is freed only once. When
// curl_slist_append fails, append keeps the old head, so the lines added so far are still freed by
// the destructor.
struct HeaderList {
  curl_slist* head = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(head); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(head, line.c_str());
    if (next == nullptr) return false;
    head = next;
    return true;
  }
};

// Every callback gets this record as its user pointer; it lives on send_request's stack for the
// whole perform. The three error texts let send_request report what a hook said instead of
// libcurl's generic abort text, and limit_hit marks a write error that came from cutting the body
// short rather than from a failure.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::optional<std::string> reader_error;
  std::optional<std::string> sink_error;
  std::optional<std::string> cancel_error;
  bool limit_hit = false;
};

int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (auto why = t->request->cancel()) {
    t->cancel_error = std::move(*why);
    return 1;  // CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

// The reader's count is clamped to the buffer size, so an overstated count cannot make libcurl
// read past the buffer; a count of 0 ends the body.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto r = t->request->body_reader(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), size * count));
  if (!r.ok()) {
    t->reader_error = r.error().message;
    return CURL_READFUNC_ABORT;
  }
  return std::min(*r, size * count);
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // With a sink, returning 0 instead of n is what tells libcurl the write failed and ends the
  // transfer.
  if (t->request->body_sink) {
    auto s = t->request->body_sink(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
    if (!s.ok()) {
      t->sink_error = s.error().message;
      return 0;
    }
    return n;
  }
  std::string& body = t->response.body;
  // The room left is the limit minus what is already kept, with min holding it at zero. Example:
  // limit 10, 8 bytes kept, a 5-byte chunk gives room 2, so 2 bytes are appended and the flag is
  // set.
  const size_t room = t->request->max_response_body - std::min(body.size(), t->request->max_response_body);
  if (n > room) {
    body.append(data, room);
    t->response.body_too_long = true;
    t->limit_hit = true;
    return 0;  // ends the transfer; the answer is still handed back
  }
  body.append(data, n);
  return n;
}

// libcurl passes one line per call: the status line, each header, and the blank line that closes
// the head. A line with no colon, such as that blank line, is skipped.
size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx or a proxy's CONNECT answer): its headers start afresh.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Repeated names are all kept in arrival order, so header() returns the first one.
    t->response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                     std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// curl_easy_perform, but the wait for the network also ends when `stop` is cancelled.
CURLcode perform_until_stopped(CURL* h, const ShutdownToken& stop, bool& stopped) {
  // A private multi handle is used because curl_multi_poll can be woken by curl_multi_wakeup,
  // which curl_easy_perform offers no way to do.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  {
    // Cancelling the token wakes a curl_multi_poll that is waiting, so the loop sees is_cancelled
    // at once instead of after the poll's 1000 ms timeout.
    const auto wake = stop.on_cancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running != 0) {
      // The check comes before each curl_multi_perform, so a token cancelled beforehand stops the
      // loop before the first perform call, and nothing is sent.
      if (stop.is_cancelled()) {
        stopped = true;
        break;
      }
      // A failure of the multi interface itself has no easy-handle code of its own, so it is
      // reported as CURLE_RECV_ERROR.
      if (curl_multi_perform(m, &running) != CURLM_OK ||
          (running != 0 && curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK)) {
        code = CURLE_RECV_ERROR;
        break;
      }
    }
  }
  // The DONE message carries the easy handle's own result, for example CURLE_OPERATION_TIMEDOUT,
  // and that replaces code. The handle is removed here so the caller can still query it and then
  // clean it up.
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  curl_multi_remove_handle(m, h);
  return code;
}

// An empty value counts as unset, so http_proxy="" falls through to HTTP_PROXY.
const char* env_value(const EnvLookup& getenv, const char* name) {
  const char* v = getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

// A linear scan that returns the first match, ignoring case.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Allows only the token characters HTTP defines for field names: letters, digits and the listed
// symbols.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!tchar || c == 0) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  // Rejects CR, LF and the other C0 controls except tab, plus DEL, so a value cannot end its
  // header line and start another. Bytes from 0x80 up pass.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

ProxySettings proxy_from_environment(std::string_view url, const EnvLookup& getenv) {
  ProxySettings out;
  const auto sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep);
  const char* names_http[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  const char* names_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  const char* const* names = iequals(scheme, "https") ? names_https : names_http;
  for (int i = 0; i < 4; ++i) {
    if (const char* v = env_value(getenv, names[i])) {
      out.proxy = v;
      break;
    }
  }
  if (const char* v = env_value(getenv, "no_proxy")) out.no_proxy = v;
  else if (const char* w = env_value(getenv, "NO_PROXY")) out.no_proxy = w;
  return out;
}

Result<HttpResponse> send_request(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("Failed to create HTTP client");
  CURL* h = curl.get();

  // Build the header list first: a value that would split the request is refused unsent.
  HeaderList list;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return make_error(fmt::format("Invalid HTTP header name: {}", name));
    if (!is_valid_header_value(value)) return make_error(fmt::format("Invalid HTTP header value for {}", name));
    if (iequals(name, "Content-Type")) has_content_type = true;
    // libcurl drops a "Name:" line with nothing but blanks after the colon (its way to remove a
    // header); "Name;" sends it with an empty value, which is what a blank value reads as.
    if (!list.append(trim_ows(value).empty() ? name + ";" : name + ": " + value))
      return make_error("Out of memory");
  }
  if (request.method == HttpMethod::Post) {
    // An empty "Content-Type:" line removes the form type libcurl would add to a POST on its own.
    if (!has_content_type && !list.append("Content-Type:")) return make_error("Out of memory");
    // No "Expect: 100-continue" round trip before the body.
    if (!list.append("Expect:")) return make_error("Out of memory");
  }

  Transfer t;
  t.request = &request;
  // libcurl writes its detailed failure text into this buffer, which must stay alive until perform
  // returns.
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed; a 3xx answer comes back as a response like any other status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (list.head != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.head);

  // libcurl alone reads only the lower-case http_proxy; the environment's upper-case names count too.
  const ProxySettings proxy = proxy_from_environment(request.url, [](const char* n) { return std::getenv(n); });
  // An empty proxy string switches libcurl's proxy off, even when its own environment lookup would
  // find one, so only the variables read above decide the proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  // The connect timeout is always set. The total and low-speed limits are set only when present,
  // so UPLOAD_TIMEOUTS, for example, aborts only after less than 1024 bytes per second for 60 s.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  if (request.timeouts.total)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total->count()));
  if (request.timeouts.low_speed) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.timeouts.low_speed->bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeouts.low_speed->time.count()));
  }

  if (request.method == HttpMethod::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.body_reader) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      // A length of -1 tells libcurl the size is unknown, and it then sends the body chunked.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       request.body_length ? static_cast<curl_off_t>(*request.body_length) : curl_off_t{-1});
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      // The explicit size sends every byte, NULs included, instead of measuring the body as a C
      // string.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (request.cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // The xferinfo callback is only called once progress reporting is switched on.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  bool stopped = false;
  const CURLcode code = request.stop ? perform_until_stopped(h, *request.stop, stopped) : curl_easy_perform(h);
  // Checked before the result code, so a request that the stop ended always fails with
  // REQUEST_STOPPED_TEXT.
  if (stopped) return make_error(std::string(REQUEST_STOPPED_TEXT));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // A write error from the body limit is not a failure: the shortened body comes back with
  // body_too_long set. For other failures, a hook's own text is reported first, then libcurl's
  // detailed buffer, then its generic text for the code.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.limit_hit)) {
    if (t.cancel_error) return make_error(*t.cancel_error);
    if (t.reader_error) return make_error(*t.reader_error);
    if (t.sink_error) return make_error(*t.sink_error);
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    return make_error(std::move(text));
  }
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace korvat::korvat_client
