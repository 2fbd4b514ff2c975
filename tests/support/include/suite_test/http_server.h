// A local HTTP server for tests: python3's http.server on 127.0.0.1 serving one folder, started
// in a child process and stopped with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "suite_test/wait.h"

namespace test_http {

// Picks a free loopback port, forks a child that becomes the Python server, and polls the port
// until a connection succeeds. The constructor returns in every case, so a caller must check
// ready() before it uses Url(). The destructor stops the child and reaps it, which ties the
// server's life to the object.
class Server {
 public:
  explicit Server(const std::string& folder) {
    port_ = FreePort();
    if (port_ <= 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      std::string port = std::to_string(port_);
      execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1", "--directory",
             folder.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers copied from the parent, which
      // must run only there.
      _exit(127);
    }
    // Ready once it accepts connections; python starts slowly on a loaded machine, so allow 60 s
    // unless the child has already died.
    suite_test::eventually(
        [&] {
          ready_ = Connects();
          int st = 0;
          if (ready_ || waitpid(pid_, &st, WNOHANG) != pid_) return ready_;
          // The child has been reaped, so its id is forgotten and the destructor will not signal
          // it. Returning true ends the polling while ready_ stays false.
          pid_ = -1;
          return true;
        },
        "the HTTP server to accept connections", std::chrono::seconds(60));
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  static int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then tells which port it took.
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(s);
    return port;
  }
  bool Connects() const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
  }
  int port_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_http
