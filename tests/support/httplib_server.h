// A cpp-httplib server for tests: loopback, a port the system picks, its
// own threads, stopped and joined when it goes.  It is bound when made and
// serves from start(): the routes, and whatever their handlers read, are
// set up before, because its threads read them without a lock.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace ferrox::test {

class HttplibServer {
 public:
  HttplibServer() {
    // Enough workers for every connection of a test to be served at once,
    // and no idle keep-alive connections holding one back at the end.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  ~HttplibServer() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  HttplibServer(const HttplibServer&) = delete;
  HttplibServer& operator=(const HttplibServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ferrox::test
