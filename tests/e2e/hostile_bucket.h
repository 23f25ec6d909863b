#ifndef VYRA_TESTS_E2E_HOSTILE_BUCKET_H_
#define VYRA_TESTS_E2E_HOSTILE_BUCKET_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace vyra::testing {

// A release bucket over plain HTTP on 127.0.0.1 that answers each path the
// way the test scripts it, byte by byte: the listing it likes, bodies that
// never end or trickle. Every connection has a thread of its own; all end
// when the bucket goes.
class HostileBucket {
 public:
  // Writes the whole answer to `fd`; `open()` turns false once the client has
  // gone or the bucket is going.
  using Answer = std::function<void(int fd, const std::function<bool()>& open)>;

  HostileBucket() : socket_(LoopbackSocket::Listen(AF_INET)) {
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~HostileBucket() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
  }

  HostileBucket(const HostileBucket&) = delete;
  HostileBucket& operator=(const HostileBucket&) = delete;

  std::string url() const { return "http://" + socket_->address(); }
  int port() const { return socket_->port(); }

  void On(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(answer);
  }

  // How often `path` was asked for, and how many body bytes went out for it.
  int Requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_[path];
  }
  std::size_t Sent(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_[path];
  }

  // A complete answer.
  static Answer Body(int status, std::string body) {
    return [status, body](int fd, const std::function<bool()>&) {
      Send(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
  }

  // A body without a length that goes on until the client hangs up, or for
  // `at_most` bytes: a client that fails to stop fills no disk.
  Answer Endless(const std::string& path, std::size_t at_most = std::size_t{64} << 20) {
    return [this, path, at_most](int fd, const std::function<bool()>& open) {
      Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      const std::string chunk(64 * 1024, 'e');
      for (std::size_t sent = 0; sent < at_most && open() && Send(fd, chunk);
           sent += chunk.size()) {
        Count(path, chunk.size());
      }
    };
  }

  // A body that claims `length` bytes and sends one every `every`, hanging
  // up after `lasting`: a client that fails to give up still ends.
  Answer Trickle(const std::string& path, std::size_t length, std::chrono::milliseconds every,
                 std::chrono::seconds lasting = std::chrono::seconds(120)) {
    return [this, path, length, every, lasting](int fd, const std::function<bool()>& open) {
      const auto until = std::chrono::steady_clock::now() + lasting;
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                   "\r\nConnection: close\r\n\r\n");
      for (std::size_t i = 0;
           i < length && open() && std::chrono::steady_clock::now() < until && Send(fd, "t"); ++i) {
        Count(path, 1);
        std::this_thread::sleep_for(every);
      }
    };
  }

 private:
  static bool Send(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

  void Count(const std::string& path, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_[path] += bytes;
  }

  void Accept() {
    while (!stopping_) {
      pollfd waiting{socket_->fd(), POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      int fd = accept4(socket_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 50) <= 0) continue;
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const auto path_start = head.find(' ') + 1;
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    Answer answer = Body(404, "no such object");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_[path];
      if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
    }
    // The client has gone once its end reads as closed.
    auto open = [this, fd] {
      pollfd closed{fd, POLLIN | POLLRDHUP, 0};
      return !stopping_ && poll(&closed, 1, 0) == 0;
    };
    answer(fd, open);
    close(fd);
  }

  std::unique_ptr<LoopbackSocket> socket_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::size_t> sent_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_HOSTILE_BUCKET_H_
