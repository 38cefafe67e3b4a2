// A small HTTP/1.1 server on 127.0.0.1 for tests: one connection at a time,
// one request per connection, answers made by a handler. It never listens on
// anything but loopback and stops when destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A whole response, status line included.
inline std::string http_response(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// The constructor binds and listens before it starts the thread, so port() and base() are usable
// at once and an early client waits in the listen queue. The handler runs on the server's thread,
// so whatever it shares with the test needs its own locking.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const HttpRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    // The order matters: run() has to see stop_ before join can return, and the socket is closed
    // only once the thread no longer polls it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    // Bounded: a test never needs more than a few dozen connections.
    for (int served = 0; served < 256 && !stop_;) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is how often an idle server looks at stop_. A timeout goes round again
      // without counting towards the 256 connections.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++served;
      serve(c);
      ::close(c);
    }
  }

  static bool read_some(int c, std::string& buf) {
    pollfd p{c, POLLIN, 0};
    // False means two seconds of silence, an error or a closed peer. The limit applies to one
    // read, not to the whole request.
    if (::poll(&p, 1, 2000) <= 0) return false;
    char tmp[4096];
    const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int c) {
    std::string buf;
    std::size_t head_end;
    // A read may run past the blank line, and those extra bytes become the start of the body. A
    // client that stops earlier gets no answer and is not recorded.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_some(c, buf)) return;
    HttpRequest req;
    const std::string head = buf.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    const std::string first = head.substr(0, pos);
    req.method = first.substr(0, first.find(' '));
    // The target lies between the first and last space: in "GET /a HTTP/1.1" they are at 3 and 6,
    // so 2 characters are taken.
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // pos stays on the line break before the header to be read. The head was cut before its final
    // blank line, so the last header finds no next break and takes the rest.
    while (pos != std::string::npos && pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header keeps its last value.
        req.headers[name] = value;
      }
      pos = next;
    }
    req.body = buf.substr(head_end + 4);
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      const std::size_t want = std::stoul(it->second);
      while (req.body.size() < want)
        if (!read_some(c, req.body)) break;
    }
    {
      // Recording comes before the answer, so a client that has its response finds its request in
      // requests(). The lock is released before the handler runs, which may therefore call
      // requests() itself.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    const std::string answer = handler_(req);
    std::size_t sent = 0;
    while (sent < answer.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the test process.
      const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<HttpRequest> seen_;
  std::thread thread_;
};

}  // namespace quillmar::testing
