// A cpp-httplib server for tests: loopback, a port the system picks, its
// own threads, stopped and joined when it goes.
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
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttplibServer() {
    server_.stop();
    thread_.join();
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
