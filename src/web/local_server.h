#pragma once
// The local page's HTTP/1.1 server: the library's connection threads read each complete request
// into a queue and send back the answer that the `web_server` thread gives it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvat::web {

// Bodies beyond this are refused by the server itself (413); the page's forms are tiny.
inline constexpr std::size_t MAX_REQUEST_BODY = 65'536;
inline constexpr int WEB_LISTEN_BACKLOG = 128;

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

// One received request; its connection thread waits until it is answered or the server stops.
class IncomingRequest {
 public:
  struct Shared;
  IncomingRequest(std::shared_ptr<Shared> shared, WebRequest request);
  const WebRequest& request() const { return request_; }
  // Hands the answer to the connection thread; only the first answer counts.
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
  // Stops listening; requests still waiting are answered 503; the accept thread and the
  // connection threads end on their own.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Starts the accept thread (without a name) and returns once it accepts connections.
  Status start();
  // The next complete request, waiting at most `timeout`. A failure of the accept loop is
  // reported once.
  ReceiveResult receive(std::chrono::milliseconds timeout);

 private:
  struct Core;
  LocalServer(std::shared_ptr<Core> core, std::uint16_t port);
  std::shared_ptr<Core> core_;
  std::uint16_t port_;
};

}  // namespace korvat::web
