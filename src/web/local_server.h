#pragma once
// The local page's HTTP/1.1 server: one thread reads every connection's request without
// blocking on any of them, checks each request head (the access token) before it reads a body,
// queues the complete requests and writes back the answer that the `web_server` thread gives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/shutdown_token.h"

namespace korvat::web {

// Bodies beyond this are refused by the server itself (413); the page's forms are tiny.
inline constexpr std::size_t MAX_REQUEST_BODY = 65'536;
// A request line and headers beyond this are refused (431).
inline constexpr std::size_t MAX_REQUEST_HEAD = 16'384;
inline constexpr int WEB_LISTEN_BACKLOG = 128;
// Connections open at once. Beyond it a new connection is taken only by dropping one that has
// no request to hand over yet (the one that has waited longest), so silent or half-sent
// connections never keep a real request out; while every open connection holds a request,
// new ones wait in the listen backlog.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 256;
// The longest a connection may take to send its whole request.
inline constexpr std::chrono::seconds REQUEST_READ_TIMEOUT{5};
// The longest an answer may take to be taken by the client.
inline constexpr std::chrono::seconds ANSWER_WRITE_TIMEOUT{5};
// After an answer, what the client still sends is read and dropped this long, so that closing
// with unread bytes does not reset the connection before the client has read the answer.
inline constexpr std::chrono::milliseconds LINGER_TIMEOUT{1000};
// At a stop, the longest the answers already given may take to be written and taken.
inline constexpr std::chrono::milliseconds STOP_ANSWER_TIMEOUT{1000};

struct WebRequest {
  std::string method;
  std::string target;  // exactly as received: path and query, not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the bytes as received (chunked bodies already joined)
};

struct WebResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Looks at a request before its body is read: an answer refuses it at once (the body is never
// read), nothing lets it through.
using RequestCheck = std::function<std::optional<WebResponse>(const WebRequest& head)>;

// One received request; its connection waits until it is answered or the server stops.
class IncomingRequest {
 public:
  struct Shared;
  IncomingRequest(std::shared_ptr<Shared> shared, WebRequest request);
  const WebRequest& request() const { return request_; }
  // Hands the answer to the server thread; only the first answer counts.
  void respond(WebResponse response);

 private:
  friend class LocalServer;
  std::shared_ptr<Shared> shared_;
  WebRequest request_;
  bool answered_ = false;  // guarded by the shared mutex
  WebResponse response_;
};

enum class ReceiveStatus { Received, TimedOut, Failed };

struct ReceiveResult {
  ReceiveStatus status = ReceiveStatus::TimedOut;
  std::shared_ptr<IncomingRequest> request;  // when Received
  std::string error;                         // when Failed
};

class LocalServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port) with a backlog of 128; not yet accepting.
  static Result<std::unique_ptr<LocalServer>> bind(std::uint16_t port);
  // Stops listening and ends the server thread. The answers already given are written first
  // (for at most STOP_ANSWER_TIMEOUT); requests still waiting are answered 503.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Starts the server thread (without a name) and returns once it accepts connections.
  Status start();
  // Every request head passes `check` before its body is read or it is queued; heads wait
  // until a check is set.
  void set_request_check(RequestCheck check);
  // A receive that waits ends as soon as `token` is cancelled.
  void wake_on_cancel(const ShutdownToken& token);
  // The next complete request, waiting at most `timeout` (nothing: until a request, a failure
  // or the cancellation given to wake_on_cancel). A failure of the server thread is reported
  // once.
  ReceiveResult receive(std::optional<std::chrono::milliseconds> timeout);

 private:
  struct Core;
  LocalServer(std::shared_ptr<Core> core, std::uint16_t port);
  std::shared_ptr<Core> core_;
  std::uint16_t port_;
};

}  // namespace korvat::web
