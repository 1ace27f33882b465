/*
 * Runs the HTTP server on loopback and checks it from the outside with raw sockets. Server starts
 * an HTTPServer on a free port over a fake state, Client writes chosen bytes and reads until close
 * or a deadline, and StatusOf reduces the reply to a number. The tests cover replies to good and
 * bad requests, the read timeout, the connection cap, accepting while descriptors are exhausted,
 * and the generated password file.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>

#include "Descriptors.h"
#include "FakeConsoleState.h"
#include "HTTPServer.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/LogCapture.h"

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A blocking loopback client with a bound on every wait.
class Client {
 public:
  explicit Client(uint16_t port) : m_Socket(m_Io) {
    m_Socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // A server that has answered and closed ends the write early; that is no failure here.
  void Send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(m_Socket, boost::asio::buffer(bytes), ec);
  }
  // Everything until the server closes, or what came within the limit.
  std::string ReadAll(std::chrono::milliseconds limit = 5000ms, bool* closed = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = m_Socket.native_handle();
    for (;;) {
      // Recomputed on each turn, so a trickle of bytes cannot stretch the limit. The value is cut
      // to whole milliseconds, and less than one left ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      // An orderly close (0) and a reset (-1) both count as closed; a timeout in poll leaves the
      // loop and reports false.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, size_t(n));
    }
    if (closed) *closed = false;
    return out;
  }

 private:
  // Declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context m_Io;
  tcp::socket m_Socket;
};

// Keeps a server running for one scope. The state pointer is borrowed: ownership moves into
// HTTPServer, so it must not be used once the server is gone.
struct Server {
  zorv_test::FakeConsoleState* state;
  std::unique_ptr<i2p::http::HTTPServer> server;
  uint16_t port = 0;
  explicit Server(std::chrono::milliseconds readTimeout = i2p::http::kReadTimeout) {
    auto s = std::make_unique<zorv_test::FakeConsoleState>();
    state = s.get();
    // Port 0 lets the system pick a free port; the real number is read back after Start.
    server = std::make_unique<i2p::http::HTTPServer>("127.0.0.1", 0, std::move(s));
    server->SetReadTimeout(readTimeout);
    server->Start();
    port = server->GetLocalEndpoint().port();
  }
  ~Server() { server->Stop(); }
};

// "HTTP/1.1 " takes 9 characters, so "HTTP/1.1 200 OK" yields characters 9 to 11, 200. An empty or
// foreign reply yields 0, which the tests read as no answer.
int StatusOf(const std::string& reply) {
  return reply.size() > 12 && reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

}  // namespace

// A header block of 100 lines beside the Host line, well under the size limit.
static std::string HundredHeaders() {
  std::string lines;
  for (int i = 0; i < 100; i++) lines += "X-Header-" + std::to_string(i) + ": value\r\n";
  return lines;
}

TEST(HTTPServer, AnswersAndCloses) {
  Server s;
  struct Case {
    std::vector<std::string> writes;
    int status;
  };
  // The two rows with sized filler sit on either side of the limit: the text around the filler is
  // 16 + 17 + 3 + 4 = 40 bytes, so the header blocks are exactly 8192 and 8193 bytes long. The
  // explicit length in the row with \0 keeps the NUL and what follows it, where a plain literal
  // would stop.
  const Case cases[] = {
      {{kRequest}, 200},
      {{"GET /?page=commands HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n\r\n"}, 200},  // two TCP writes
      {{"GET / HTTP/1.1\r\n", "Host: localhost\r\n", "\r\n"}, 200},
      {{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(8192 - 40, 'a') + "\r\n\r\n"}, 200},
      {{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(8193 - 40, 'a') + "\r\n\r\n"}, 431},
      {{"GET / HTTP/1.1\r\nX: " + std::string(10 * 1024 * 1024, 'b')}, 431},
      {{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HundredHeaders() + "\r\n"}, 200},
      {{"NONSENSE\r\n\r\n"}, 400},
      {{std::string("GET / HTTP/1.1\r\nHost: 127.0\0.0.1\r\n\r\n", 37)}, 400},
      {{"GET / HTTP/1.1\r\nHost: evil\r\n\r\n"}, 403},
  };
  // A new connection for each case, because the server closes after its reply. Refusals must carry
  // the same three protection headers as a 200.
  for (const auto& c : cases) {
    Client client(s.port);
    for (const auto& w : c.writes) {
      client.Send(w);
      std::this_thread::sleep_for(5ms);  // separate segments
    }
    bool closed = false;
    const std::string reply = client.ReadAll(5000ms, &closed);
    EXPECT_EQ(StatusOf(reply), c.status) << c.writes[0].substr(0, 60);
    EXPECT_TRUE(closed) << "no close after the reply";
    EXPECT_NE(reply.find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
    EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(reply.find("X-XSS-Protection: 1; mode=block\r\n"), std::string::npos);
  }
}

TEST(HTTPServer, SilentClientsAndTheConnectionCap) {
  Server s(300ms);
  {
    Client silent(s.port);
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.ReadAll(5000ms, &closed), "");
    EXPECT_TRUE(closed);
    const auto took = std::chrono::steady_clock::now() - start;
    // The server's 300 ms may start before this clock does, so the lower bound leaves 50 ms of
    // slack.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3000ms);
  }
  // a client that never completes its header block is closed at the deadline as well
  {
    Client slow(s.port);
    slow.Send("GET / HTTP/1.1\r\n");
    bool closed = false;
    EXPECT_EQ(slow.ReadAll(5000ms, &closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST(HTTPServer, ConnectionCap) {
  Server s;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < i2p::http::kMaxConnections; i++) idle.push_back(std::make_unique<Client>(s.port));
  // A connect can succeed before the server has counted it, so this waits up to 200 x 10 ms = 2 s
  // for the count.
  for (int i = 0; i < 200 && s.server->GetOpenConnections() < i2p::http::kMaxConnections; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server->GetOpenConnections(), i2p::http::kMaxConnections);
  {
    Client extra(s.port);
    extra.Send(kRequest);
    bool closed = false;
    // Status 0 means the connection over the cap was closed without an HTTP reply.
    EXPECT_EQ(StatusOf(extra.ReadAll(5000ms, &closed)), 0);
    EXPECT_TRUE(closed);
  }
  // Destroying a client closes its socket; once the server notices, a slot is free and a new
  // client must be served.
  idle.pop_back();
  for (int i = 0; i < 200 && s.server->GetOpenConnections() >= i2p::http::kMaxConnections; i++)
    std::this_thread::sleep_for(10ms);
  Client next(s.port);
  next.Send(kRequest);
  EXPECT_EQ(StatusOf(next.ReadAll()), 200);
}

// A connection queued while no descriptor is left: the console's accept waits instead of
// spinning, logs the failure once, and takes the connection once descriptors are free again.
TEST(HTTPServer, NoSpinWhileDescriptorsRunOut) {
  LogCapture log("error");
  Server s;
  {
    // a first request answered: the server's loop runs before anything runs out
    Client first(s.port);
    first.Send(kRequest);
    EXPECT_EQ(StatusOf(first.ReadAll()), 200);
  }
  const auto r = zorv_test::AcceptWithoutDescriptors(s.port, log);
  // Without real exhaustion the CPU figure below would prove nothing.
  ASSERT_TRUE(r.exhausted);
  ASSERT_GE(r.client, 0);
  std::printf("[ console ] CPU with descriptors exhausted: %.1f %% of a core\n", r.cpu * 100);
  EXPECT_LT(r.cpu, 0.10) << "the accept loop spins";
  // descriptors are free again: the queued connection is answered within the back-off
  ASSERT_EQ(send(r.client, kRequest.data(), kRequest.size(), 0), ssize_t(kRequest.size()));
  std::string reply;
  char buf[4096];
  pollfd p{r.client, POLLIN, 0};
  for (ssize_t n; poll(&p, 1, 5000) > 0 && (n = recv(r.client, buf, sizeof(buf), 0)) > 0;) reply.append(buf, size_t(n));
  close(r.client);
  EXPECT_EQ(StatusOf(reply), 200) << "the connection was not answered after the descriptors came back";
  // Stopped before the log is read, so the count is final. ~Server calls Stop again, so Stop has
  // to bear a second call.
  s.server->Stop();
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "HTTP Server: Error handling accept: "), 1u);  // once, not once per attempt
}

TEST(HTTPServer, GeneratedPasswordFile) {
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/zorv-console-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  i2p::config::BuildOptionTable();
  std::string a0 = "ferrowyn", a1 = "--http.auth=true";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  i2p::config::ReadCommandLine(2, argv);
  const std::string oldDataDir = i2p::fs::GetDataDirectoryCopy();
  i2p::fs::LocateDataDir(dir);
  std::string logText;
  {
    // Captured at debug level, so a password in a low-level message would be found too.
    LogCapture log("debug");
    Server s;
    logText = log.Text();
  }
  const std::string path = dir + "/" + i2p::http::kGeneratedPasswordFile;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string password;
  std::getline(std::ifstream(path), password);
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(i2p::config::GetOption<std::string>("http.pass"), password);
  EXPECT_EQ(logText.find(password), std::string::npos) << logText;
  EXPECT_NE(logText.find(path), std::string::npos) << logText;
  std::filesystem::remove_all(dir);
  // Data directory and options are global to the process; putting them back keeps later tests
  // independent.
  i2p::fs::LocateDataDir(oldDataDir);
  i2p::config::BuildOptionTable();
}
