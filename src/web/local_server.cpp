#include "web/local_server.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/text.h"
#include "platform/loopback_socket.h"
#include "runtime/thread_util.h"

namespace korvat::web {

struct IncomingRequest::Shared {
  std::mutex mutex;
  std::condition_variable arrived;  // web_server waits here for requests
  std::deque<std::shared_ptr<IncomingRequest>> queue;
  bool closed = false;
  bool cancelled = false;              // the token given to wake_on_cancel
  std::optional<std::string> failure;  // reported once by receive
  std::shared_ptr<const RequestCheck> check;
  platform::SocketWaker waker;  // wakes the server thread: an answer, a check, the stop
};

IncomingRequest::IncomingRequest(std::shared_ptr<Shared> shared, WebRequest request)
    : shared_(std::move(shared)), request_(std::move(request)) {}

void IncomingRequest::respond(WebResponse response) {
  {
    auto lock = lock_unpoisoned(shared_->mutex);
    if (answered_) return;
    answered_ = true;
    response_ = std::move(response);
  }
  shared_->waker.wake();
}

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string serialize(const WebResponse& response, bool with_body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nDate: {:%a, %d %b %Y %H:%M:%S} GMT\r\nServer: korvat-agent\r\n",
                                response.status, reason_phrase(response.status), fmt::gmtime(std::time(nullptr)));
  if (!response.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", response.content_type);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
  if (with_body) out += response.body;
  return out;
}

// An answer the server gives on its own, without the web_server thread.
WebResponse own_answer(int status) {
  return WebResponse{status, "text/plain; charset=UTF-8", std::string(reason_phrase(status))};
}

const std::string* find_header(const WebRequest& request, std::string_view name) {
  for (const auto& [k, v] : request.headers)
    if (ascii_iequals(k, name)) return &v;
  return nullptr;
}

// A byte of a token (a method, a header name).
bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Visible ASCII only: a browser sends anything else in a target percent-encoded.
bool is_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Tabs, spaces, visible ASCII and bytes from 0x80 up; no other control byte.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

struct FieldLine {
  std::string_view name;
  std::string_view value;  // without the blanks around it
};

// A field line of the head or of a trailer section: a token, a colon and a value without
// control bytes but tabs; nothing when the line is not one.
std::optional<FieldLine> read_field_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const FieldLine field{line.substr(0, colon), trim_spaces_and_tabs(line.substr(colon + 1))};
  // A line folded onto the next one starts with a blank, which no name holds.
  if (!is_token(field.name) || !is_field_value(field.value)) return std::nullopt;
  return field;
}

// Calls `fn` with each trimmed element of a comma-separated field value; stops when it
// returns false, and then returns false itself.
template <class Fn>
bool for_each_element(std::string_view value, Fn fn) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (!fn(trim_spaces_and_tabs(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// How the body of a request is delimited.
struct Framing {
  bool chunked = false;
  bool other_coding = false;  // a transfer coding besides chunked, which the server cannot undo
  std::uint64_t length = 0;   // without chunks
};

// The body's framing from Transfer-Encoding and Content-Length; false when two readers could
// read it two ways (400).
bool read_framing(const WebRequest& request, Framing& framing) {
  int encodings = 0;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "Transfer-Encoding")) {
      if (++encodings > 1) return false;
      std::string_view last;
      if (!for_each_element(value, [&](std::string_view coding) {
            if (!last.empty()) framing.other_coding = true;
            last = coding;
            return !coding.empty();
          }))
        return false;
      // Only chunks tell where such a body ends.
      if (!ascii_iequals(last, "chunked")) return false;
      framing.chunked = true;
    } else if (ascii_iequals(name, "Content-Length")) {
      // The same length repeated is one length; two lengths are no length.
      if (!for_each_element(value, [&](std::string_view digits) {
            if (digits.empty() ||
                !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; }))
              return false;
            // Leading zeros are not digits of the value; more than 18 that are could overflow.
            const std::string_view significant =
                digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
            if (significant.size() > 18) return false;
            std::uint64_t n = 0;
            for (const char d : significant) n = n * 10 + static_cast<std::uint64_t>(d - '0');
            if (length && *length != n) return false;
            length = n;
            return true;
          }))
        return false;
    }
  }
  // Chunks decide when both are given.
  if (!framing.chunked && length) framing.length = *length;
  return true;
}

// The request line and the header lines, checked as HTTP/1.1 writes them; 0 when they are
// good, else the status of the refusal.
int parse_head(std::string_view head, WebRequest& request, Framing& framing) {
  std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return 400;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || !is_target(target)) return 400;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7]))
    return 400;
  // Any other 1.x is answered as 1.1.
  if (version[5] != '1') return 505;
  const bool http_1_0 = version[7] == '0';
  request.method = std::string(method);
  request.target = std::string(target);
  int hosts = 0;
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto field =
        read_field_line(head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start));
    if (!field) return 400;
    if (ascii_iequals(field->name, "Host")) ++hosts;
    request.headers.emplace_back(std::string(field->name), std::string(field->value));
  }
  if (hosts > 1 || (hosts == 0 && !http_1_0)) return 400;
  return read_framing(request, framing) ? 0 : 400;
}

enum class HeadEnd { NeedMore, Found, Bad };

// Looks for the blank line that ends the head from `scanned` on, refusing a CR or LF that is
// not part of a CR LF pair; `end` is then the length of the head without its blank line.
HeadEnd find_head_end(std::string_view in, std::size_t& scanned, std::size_t& end) {
  for (std::size_t i = scanned; i < in.size(); ++i) {
    if (in[i] == '\r') {
      if (i + 1 == in.size()) {
        scanned = i;
        return HeadEnd::NeedMore;
      }
      if (in[i + 1] != '\n') return HeadEnd::Bad;
    } else if (in[i] == '\n') {
      if (i == 0 || in[i - 1] != '\r') return HeadEnd::Bad;
      if (i >= 3 && in[i - 2] == '\n' && in[i - 3] == '\r') {
        end = i - 3;
        scanned = i + 1;
        return HeadEnd::Found;
      }
    }
  }
  scanned = in.size();
  return HeadEnd::NeedMore;
}

enum class LineEnd { NeedMore, Found, Bad };

// The CR LF that ends the line starting at `from` (`eol` is then the CR's place); a CR or LF
// outside such a pair is refused at once, so a line ended another way never waits for more.
LineEnd find_line_end(std::string_view in, std::size_t from, std::size_t& eol) {
  for (std::size_t i = from; i < in.size(); ++i) {
    if (in[i] == '\n') return LineEnd::Bad;
    if (in[i] != '\r') continue;
    if (i + 1 == in.size()) return LineEnd::NeedMore;
    if (in[i + 1] != '\n') return LineEnd::Bad;
    eol = i;
    return LineEnd::Found;
  }
  return LineEnd::NeedMore;
}

// A chunk's size line without its CR LF: hexadecimal digits, then extensions ";name" or
// ";name=value" (a token or a quoted string), blanks allowed only around ';' and '='. The size
// stops growing past the cap; nothing when the line is not one.
std::optional<std::size_t> read_chunk_size(std::string_view line) {
  std::size_t i = 0;
  std::size_t size = 0;
  for (; i < line.size() && hex_value(line[i]) >= 0; ++i)
    if (size <= MAX_REQUEST_BODY) size = size * 16 + static_cast<std::size_t>(hex_value(line[i]));
  // Every form ends in a digit, a token or a quote: never in a blank.
  if (i == 0 || line.back() == ' ' || line.back() == '\t') return std::nullopt;
  const auto at = [&](char c) { return i < line.size() && line[i] == c; };
  const auto skip_blanks = [&] {
    while (at(' ') || at('\t')) ++i;
  };
  const auto take_token = [&] {
    const std::size_t start = i;
    while (i < line.size() && is_token_char(line[i])) ++i;
    return i > start;
  };
  // A tab, a space or visible ASCII but the quote and the backslash, or a byte from 0x80 up;
  // after a backslash also those two.
  const auto quotable = [](char c, bool escaped) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f && (escaped || (c != '"' && c != '\\')));
  };
  const auto take_quoted = [&] {
    if (!at('"')) return false;
    for (++i; i < line.size(); ++i) {
      if (line[i] == '"') {
        ++i;
        return true;
      }
      const bool escaped = line[i] == '\\';
      if (escaped && ++i == line.size()) return false;
      if (!quotable(line[i], escaped)) return false;
    }
    return false;
  };
  while (i < line.size()) {
    skip_blanks();
    if (!at(';')) return std::nullopt;
    ++i;
    skip_blanks();
    if (!take_token()) return std::nullopt;
    skip_blanks();
    if (at('=')) {
      ++i;
      skip_blanks();
      if (!(at('"') ? take_quoted() : take_token())) return std::nullopt;
    }
  }
  return size;
}

enum class Phase { Head, Checking, Body, Queued, Writing, Lingering };

struct Connection {
  platform::TcpStream stream;
  Phase phase = Phase::Head;
  SteadyClock::time_point accepted;
  SteadyClock::time_point deadline;
  std::string in;  // received, not yet parsed
  std::size_t head_scanned = 0;  // how far `in` has been searched for the end of the head
  WebRequest request;
  // Body framing.
  Framing framing;  // as the head gives it
  bool chunked = false;
  std::size_t remaining = 0;  // bytes of the body or of the current chunk still to come
  enum class Chunk { Size, Data, DataEnd, Trailer } chunk = Chunk::Size;
  std::size_t trailer_bytes = 0;  // of the trailer section so far
  std::shared_ptr<IncomingRequest> pending;
  std::string out;
  std::size_t sent = 0;
  bool done = false;  // to be closed
};

// Has no complete request yet: such a connection may be dropped to make room.
bool waits_for_request(const Connection& c) { return c.phase == Phase::Head || c.phase == Phase::Body; }

enum class BodyStep { NeedMore, Complete, Bad, TooLarge };

// A chunk's size line with its extensions; the page's own requests never send extensions.
constexpr std::size_t MAX_CHUNK_LINE = 1024;

// Moves what `in` holds of the body into the request.
BodyStep take_body(Connection& c) {
  if (!c.chunked) {
    const std::size_t n = std::min(c.remaining, c.in.size());
    c.request.body.append(c.in, 0, n);
    c.in.erase(0, n);
    c.remaining -= n;
    return c.remaining == 0 ? BodyStep::Complete : BodyStep::NeedMore;
  }
  std::size_t pos = 0;
  BodyStep step = BodyStep::NeedMore;
  while (step == BodyStep::NeedMore) {
    if (c.chunk == Connection::Chunk::Data) {
      const std::size_t n = std::min(c.remaining, c.in.size() - pos);
      c.request.body.append(c.in, pos, n);
      pos += n;
      c.remaining -= n;
      if (c.remaining > 0) break;
      c.chunk = Connection::Chunk::DataEnd;
      continue;
    }
    std::size_t eol = 0;
    const LineEnd end = find_line_end(c.in, pos, eol);
    if (end == LineEnd::Bad) return BodyStep::Bad;
    // A line is held to its cap whether it came whole or in pieces; the trailer section as a
    // whole to the head's.
    const std::size_t length = (end == LineEnd::NeedMore ? c.in.size() : eol) - pos;
    if (c.chunk == Connection::Chunk::Trailer ? c.trailer_bytes + length > MAX_REQUEST_HEAD
                                              : length > MAX_CHUNK_LINE)
      return BodyStep::Bad;
    if (end == LineEnd::NeedMore) break;
    if (c.chunk == Connection::Chunk::Trailer) c.trailer_bytes += length + 2;
    const std::string_view line(c.in.data() + pos, eol - pos);
    pos = eol + 2;
    if (c.chunk == Connection::Chunk::DataEnd) {
      if (!line.empty()) step = BodyStep::Bad;
      c.chunk = Connection::Chunk::Size;
    } else if (c.chunk == Connection::Chunk::Trailer) {
      // Trailer fields are checked as header fields are, and then dropped.
      if (line.empty()) step = BodyStep::Complete;
      else if (!read_field_line(line)) return BodyStep::Bad;
    } else {
      const std::optional<std::size_t> size = read_chunk_size(line);
      if (!size) return BodyStep::Bad;
      if (*size > MAX_REQUEST_BODY - c.request.body.size()) return BodyStep::TooLarge;
      c.remaining = *size;
      c.chunk = *size == 0 ? Connection::Chunk::Trailer : Connection::Chunk::Data;
    }
  }
  c.in.erase(0, pos);
  return step;
}

}  // namespace

struct LocalServer::Core {
  std::shared_ptr<IncomingRequest::Shared> shared = std::make_shared<IncomingRequest::Shared>();
  platform::TcpListener listener;
  std::thread thread;
  std::list<Connection> connections;
  SteadyClock::time_point accept_paused_until{};
  bool stopping = false;
  SteadyClock::time_point stop_deadline{};
  ShutdownToken::Subscription cancel_subscription;

  void run();
  void accept_new(SteadyClock::time_point now);
  bool make_room(SteadyClock::time_point now);
  bool can_make_room() const;
  void read_from(Connection& c, SteadyClock::time_point now);
  void parse(Connection& c, SteadyClock::time_point now);
  void check_head(Connection& c, const RequestCheck& check, SteadyClock::time_point now);
  void queue(Connection& c);
  void answer(Connection& c, const WebResponse& response, SteadyClock::time_point now);
  void write_to(Connection& c, SteadyClock::time_point now);
  void report(std::string failure) {
    auto lock = lock_unpoisoned(shared->mutex);
    if (!shared->failure) shared->failure = std::move(failure);
    shared->arrived.notify_all();
  }
};

void LocalServer::Core::answer(Connection& c, const WebResponse& response, SteadyClock::time_point now) {
  // A head refused before its method was read still answers a HEAD without a body.
  const bool head = c.request.method == "HEAD" || (c.phase == Phase::Head && c.in.starts_with("HEAD "));
  c.out = serialize(response, !head);
  c.sent = 0;
  c.phase = Phase::Writing;
  c.deadline = now + ANSWER_WRITE_TIMEOUT;
  write_to(c, now);
}

void LocalServer::Core::write_to(Connection& c, SteadyClock::time_point now) {
  while (c.sent < c.out.size()) {
    const platform::SocketIo io = c.stream.send(c.out.data() + c.sent, c.out.size() - c.sent);
    if (io.kind == platform::SocketIo::Kind::WouldBlock) return;
    if (io.kind != platform::SocketIo::Kind::Done) {
      c.done = true;
      return;
    }
    c.sent += io.bytes;
  }
  c.stream.shutdown_send();
  c.phase = Phase::Lingering;
  c.deadline = now + LINGER_TIMEOUT;
}

void LocalServer::Core::queue(Connection& c) {
  c.phase = Phase::Queued;
  c.pending = std::make_shared<IncomingRequest>(shared, std::move(c.request));
  {
    auto lock = lock_unpoisoned(shared->mutex);
    shared->queue.push_back(c.pending);
  }
  shared->arrived.notify_one();
  // The method is still needed for the answer (no body for HEAD).
  c.request.method = c.pending->request().method;
}

void LocalServer::Core::check_head(Connection& c, const RequestCheck& check, SteadyClock::time_point now) {
  if (auto refused = check(c.request)) {
    answer(c, *refused, now);
    return;
  }
  if (c.framing.other_coding) return answer(c, own_answer(501), now);
  c.chunked = c.framing.chunked;
  if (!c.chunked) {
    if (c.framing.length > MAX_REQUEST_BODY) return answer(c, own_answer(413), now);
    c.remaining = static_cast<std::size_t>(c.framing.length);
  }
  // Without a length or chunks an HTTP/1.1 request has no body.
  c.phase = Phase::Body;
  const std::string* expect = find_header(c.request, "Expect");
  if (expect != nullptr && ascii_iequals(*expect, "100-continue") && (c.chunked || c.remaining > 0) &&
      c.in.empty()) {
    static constexpr std::string_view go_ahead = "HTTP/1.1 100 Continue\r\n\r\n";
    // The connection has sent nothing else yet, so its buffer takes these few bytes at once.
    const platform::SocketIo io = c.stream.send(go_ahead.data(), go_ahead.size());
    if (io.kind != platform::SocketIo::Kind::Done || io.bytes != go_ahead.size()) {
      c.done = true;
      return;
    }
  }
  parse(c, now);
}

void LocalServer::Core::parse(Connection& c, SteadyClock::time_point now) {
  if (c.phase == Phase::Head) {
    if (c.head_scanned == 0) {
      // Empty lines before the request line are skipped.
      std::size_t blank = 0;
      while (c.in.compare(blank, 2, "\r\n") == 0) blank += 2;
      c.in.erase(0, blank);
    }
    std::size_t end = 0;
    switch (find_head_end(c.in, c.head_scanned, end)) {
      case HeadEnd::Bad: return answer(c, own_answer(400), now);
      case HeadEnd::NeedMore:
        if (c.in.size() > MAX_REQUEST_HEAD) answer(c, own_answer(431), now);
        return;
      case HeadEnd::Found: break;
    }
    if (end > MAX_REQUEST_HEAD) return answer(c, own_answer(431), now);
    if (const int refused = parse_head(std::string_view(c.in).substr(0, end), c.request, c.framing))
      return answer(c, own_answer(refused), now);
    c.in.erase(0, end + 4);
    c.phase = Phase::Checking;
    return;  // the check runs in the loop, once one is set
  }
  if (c.phase != Phase::Body) return;
  switch (take_body(c)) {
    case BodyStep::NeedMore: return;
    case BodyStep::Complete: return queue(c);
    case BodyStep::Bad: return answer(c, own_answer(400), now);
    case BodyStep::TooLarge: return answer(c, own_answer(413), now);
  }
}

void LocalServer::Core::read_from(Connection& c, SteadyClock::time_point now) {
  char buffer[16'384];
  for (int turns = 0; turns < 8 && !c.done; ++turns) {
    const platform::SocketIo io = c.stream.receive(buffer, sizeof buffer);
    if (io.kind == platform::SocketIo::Kind::WouldBlock) return;
    // A body the end of the stream cuts short is never completed; a half-closed client still
    // reads the answer.
    if (io.kind == platform::SocketIo::Kind::Closed && c.phase == Phase::Body)
      return answer(c, own_answer(400), now);
    if (io.kind != platform::SocketIo::Kind::Done) {
      c.done = true;
      return;
    }
    if (c.phase == Phase::Lingering) continue;  // dropped
    c.in.append(buffer, io.bytes);
    parse(c, now);
    if (c.phase != Phase::Head && c.phase != Phase::Body) return;
  }
}

bool LocalServer::Core::make_room(SteadyClock::time_point now) {
  // Lingering connections have had their answer; then the ones waiting longest for a request.
  // Each is read once more first, so a request that has arrived meanwhile is kept.
  for (const bool lingering : {true, false}) {
    const auto wanted = [lingering](const Connection& c) {
      return c.done || (lingering ? c.phase == Phase::Lingering : waits_for_request(c));
    };
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (!wanted(*it)) continue;
      if (!it->done) read_from(*it, now);
      if (wanted(*it)) {
        connections.erase(it);
        return true;
      }
    }
  }
  return false;
}

bool LocalServer::Core::can_make_room() const {
  return std::any_of(connections.begin(), connections.end(), [](const Connection& c) {
    return c.done || c.phase == Phase::Lingering || waits_for_request(c);
  });
}

void LocalServer::Core::accept_new(SteadyClock::time_point now) {
  while (true) {
    // Room is made only for a connection that really waits; when none can be made the
    // connections stay in the listen backlog.
    const bool full = connections.size() >= MAX_OPEN_CONNECTIONS;
    if (full && !can_make_room()) return;
    auto next = listener.accept();
    if (!next) {
      report("accepting a connection failed: " + next.error().message);
      accept_paused_until = now + std::chrono::seconds(1);
      return;
    }
    if (!*next) return;
    // Every other connection may have progressed past being droppable: then the cap is
    // passed by this one rather than closing it unread.
    if (full) make_room(now);
    Connection& c = connections.emplace_back();
    c.stream = std::move(**next);
    c.accepted = now;
    c.deadline = now + REQUEST_READ_TIMEOUT;
    // A request already sent is read before a newer connection could drop this one.
    read_from(c, now);
  }
}

void LocalServer::Core::run() {
  std::vector<platform::SocketWait> waits;
  std::vector<Connection*> waited;
  while (true) {
    const SteadyClock::time_point now = SteadyClock::now();
    std::shared_ptr<const RequestCheck> check;
    {
      auto lock = lock_unpoisoned(shared->mutex);
      if (shared->closed && !stopping) {
        stopping = true;
        stop_deadline = now + STOP_ANSWER_TIMEOUT;
      }
      check = shared->check;
      for (Connection& c : connections) {
        if (c.phase == Phase::Queued && c.pending->answered_) {
          WebResponse response = std::move(c.pending->response_);
          c.pending.reset();
          lock.unlock();
          answer(c, response, now);
          lock.lock();
        }
      }
    }
    if (stopping) {
      // Stopped: the answers given are written; requests still waiting get 503 and those
      // still being read are dropped.
      for (Connection& c : connections) {
        if (c.phase == Phase::Queued || c.phase == Phase::Checking) answer(c, own_answer(503), now);
        else if (c.phase == Phase::Head || c.phase == Phase::Body) c.done = true;
      }
    }
    for (Connection& c : connections)
      if (check && c.phase == Phase::Checking && !c.done) check_head(c, *check, now);
    connections.remove_if([&](const Connection& c) {
      const bool timed = c.phase != Phase::Queued && c.phase != Phase::Checking && c.deadline <= now;
      return c.done || timed;
    });
    if (stopping && (connections.empty() || now >= stop_deadline)) break;

    waits.clear();
    waited.clear();
    waits.push_back({shared->waker.native_handle(), true});
    const bool accepting = !stopping && now >= accept_paused_until &&
                           (connections.size() < MAX_OPEN_CONNECTIONS || can_make_room());
    if (accepting) waits.push_back({listener.native_handle(), true});
    std::optional<SteadyClock::time_point> wake_at;
    if (stopping) wake_at = stop_deadline;
    else if (now < accept_paused_until) wake_at = accept_paused_until;
    for (Connection& c : connections) {
      if (c.phase == Phase::Queued || c.phase == Phase::Checking) continue;
      waits.push_back({c.stream.native_handle(), c.phase != Phase::Writing, c.phase == Phase::Writing});
      waited.push_back(&c);
      if (!wake_at || c.deadline < *wake_at) wake_at = c.deadline;
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (wake_at)
      timeout = std::chrono::ceil<std::chrono::milliseconds>(std::max(*wake_at - now, SteadyClock::duration::zero()));
    if (auto waited_ok = platform::wait_sockets(waits, timeout); !waited_ok) {
      report("waiting for connections failed: " + waited_ok.error().message);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const SteadyClock::time_point after = SteadyClock::now();
    if (waits[0].readable) shared->waker.drain();
    const std::size_t first = accepting ? 2 : 1;
    for (std::size_t i = 0; i < waited.size(); ++i) {
      const platform::SocketWait& w = waits[first + i];
      Connection& c = *waited[i];
      if (w.broken && !w.readable) c.done = true;
      else if (c.phase == Phase::Writing && w.writable) write_to(c, after);
      else if (w.readable) read_from(c, after);
    }
    if (accepting && (waits[1].readable || waits[1].broken)) accept_new(after);
  }
  connections.clear();
}

LocalServer::LocalServer(std::shared_ptr<Core> core, std::uint16_t port) : core_(std::move(core)), port_(port) {}

Result<std::unique_ptr<LocalServer>> LocalServer::bind(std::uint16_t port) {
  auto listener = platform::listen_tcp_loopback(port, WEB_LISTEN_BACKLOG);
  // The address is in the text: the user is told which port to free or to choose instead.
  if (!listener) return make_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, listener.error().message));
  if (!listener->set_nonblocking()) return make_error("the listening socket cannot be made non-blocking");
  auto waker = platform::SocketWaker::create();
  if (!waker) return waker.take_error();
  auto core = std::make_shared<Core>();
  core->listener = std::move(*listener);
  core->shared->waker = std::move(*waker);
  const std::uint16_t bound = core->listener.port();
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(core), bound));
}

Status LocalServer::start() {
  try {
    core_->thread = std::thread([core = core_.get()] { core->run(); });
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  return {};
}

void LocalServer::set_request_check(RequestCheck check) {
  {
    auto lock = lock_unpoisoned(core_->shared->mutex);
    core_->shared->check = std::make_shared<const RequestCheck>(std::move(check));
  }
  core_->shared->waker.wake();
}

void LocalServer::wake_on_cancel(const ShutdownToken& token) {
  core_->cancel_subscription = token.on_cancel([shared = core_->shared] {
    {
      auto lock = lock_unpoisoned(shared->mutex);
      shared->cancelled = true;
    }
    shared->arrived.notify_all();
  });
}

ReceiveResult LocalServer::receive(std::optional<std::chrono::milliseconds> timeout) {
  auto& shared = *core_->shared;
  auto lock = lock_unpoisoned(shared.mutex);
  const auto ready = [&] { return !shared.queue.empty() || shared.failure || shared.cancelled; };
  if (timeout) shared.arrived.wait_for(lock, *timeout, ready);
  else shared.arrived.wait(lock, ready);
  if (!shared.queue.empty()) {
    ReceiveResult r{ReceiveStatus::Received, std::move(shared.queue.front()), {}};
    shared.queue.pop_front();
    return r;
  }
  if (shared.failure) {
    ReceiveResult r{ReceiveStatus::Failed, nullptr, std::move(*shared.failure)};
    shared.failure.reset();
    return r;
  }
  return {};
}

LocalServer::~LocalServer() {
  {
    auto lock = lock_unpoisoned(core_->shared->mutex);
    core_->shared->closed = true;
    core_->shared->queue.clear();
  }
  core_->shared->arrived.notify_all();
  core_->shared->waker.wake();
  if (core_->thread.joinable()) core_->thread.join();
  // The listening socket closes with the core.
  core_->listener = platform::TcpListener();
}

}  // namespace korvat::web
