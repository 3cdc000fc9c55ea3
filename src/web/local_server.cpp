#include "web/local_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "platform/loopback_socket.h"
#include "runtime/thread_util.h"

namespace korvat::web {

struct IncomingRequest::Shared {
  std::mutex mutex;
  std::condition_variable arrived;   // web_server waits here for requests
  std::condition_variable answered;  // connection threads wait here for answers
  std::deque<std::shared_ptr<IncomingRequest>> queue;
  bool closed = false;
  std::optional<std::string> failure;  // reported once by receive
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
  shared_->answered.notify_all();
}

namespace {

// The library binds its own sockets with address reuse and a backlog of 5; the page's socket is
// made by the platform layer instead and handed over here.
class PageHttpServer final : public httplib::Server {
 public:
  void adopt_listening_socket(std::intptr_t handle) {
    svr_sock_ = static_cast<socket_t>(handle);
  }
};

bool has_handler_for(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" ||
         method == "PATCH" || method == "DELETE" || method == "OPTIONS";
}

}  // namespace

struct LocalServer::Core {
  PageHttpServer http;
  std::shared_ptr<IncomingRequest::Shared> shared = std::make_shared<IncomingRequest::Shared>();
  platform::TcpListener listener;

  // Runs on a connection thread: queue the request, wait for web_server's answer.
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    WebRequest request{req.method, req.target, {}, req.body};
    request.headers.reserve(req.headers.size());
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    auto incoming = std::make_shared<IncomingRequest>(shared, std::move(request));

    auto lock = lock_unpoisoned(shared->mutex);
    if (shared->closed) {
      res.status = 503;
      return;
    }
    shared->queue.push_back(incoming);
    shared->arrived.notify_one();
    shared->answered.wait(lock, [&] { return incoming->answered_ || shared->closed; });
    if (!incoming->answered_) {
      res.status = 503;
      return;
    }
    WebResponse answer = std::move(incoming->response_);
    lock.unlock();
    res.status = answer.status;
    res.set_content(std::move(answer.body), answer.content_type.c_str());
  }
};

LocalServer::LocalServer(std::shared_ptr<Core> core, std::uint16_t port)
    : core_(std::move(core)), port_(port) {}

Result<std::unique_ptr<LocalServer>> LocalServer::bind(std::uint16_t port) {
  auto listener = platform::listen_tcp_loopback(port, WEB_LISTEN_BACKLOG);
  if (!listener) return listener.take_error();
  auto core = std::make_shared<Core>();
  core->listener = std::move(*listener);
  Core* c = core.get();
  auto handler = [c](const httplib::Request& req, httplib::Response& res) { c->dispatch(req, res); };
  const std::string any = ".*";
  c->http.Get(any, handler);  // HEAD comes here too
  c->http.Post(any, handler);
  c->http.Put(any, handler);
  c->http.Patch(any, handler);
  c->http.Delete(any, handler);
  c->http.Options(any, handler);
  // Methods the library parses but has no handler list for (CONNECT, TRACE) must still meet the
  // token check, so they are queued before the library's routing answers them.
  c->http.set_pre_routing_handler([c](const httplib::Request& req, httplib::Response& res) {
    if (has_handler_for(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    c->dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  c->http.set_payload_max_length(MAX_REQUEST_BODY);
  // One request per connection: a stopped server leaves no open connection behind that a
  // browser could still send to, and no connection thread waiting out a keep-alive.
  c->http.set_keep_alive_max_count(1);
  const std::uint16_t bound = core->listener.port();
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(core), bound));
}

Status LocalServer::start() {
  auto core = core_;
  const std::intptr_t handle = core->listener.release();
  try {
    std::thread([core, handle] {
      core->http.adopt_listening_socket(handle);
      const bool clean = core->http.listen_after_bind();
      {
        auto lock = lock_unpoisoned(core->shared->mutex);
        if (!core->shared->closed)
          core->shared->failure = clean ? "the server stopped accepting connections"
                                        : "accepting a connection failed";
      }
      core->shared->arrived.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  // stop() acts only on a running server, so do not hand the server out before it runs.
  while (!core->http.is_running()) {
    {
      auto lock = lock_unpoisoned(core->shared->mutex);
      if (core->shared->failure) return make_error(*core->shared->failure);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

ReceiveResult LocalServer::receive(std::chrono::milliseconds timeout) {
  auto& shared = *core_->shared;
  auto lock = lock_unpoisoned(shared.mutex);
  shared.arrived.wait_for(lock, timeout, [&] { return !shared.queue.empty() || shared.failure; });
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
  std::deque<std::shared_ptr<IncomingRequest>> dropped;
  {
    auto lock = lock_unpoisoned(core_->shared->mutex);
    core_->shared->closed = true;
    dropped.swap(core_->shared->queue);
  }
  core_->shared->answered.notify_all();
  // Closes the listening socket; the accept thread then ends after its connection threads.
  core_->http.stop();
}

}  // namespace korvat::web
