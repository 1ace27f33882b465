// The SAM bridge against the router's own paths, in one router in this process whose
// destinations run zero-hop tunnels, in the same run. The SAM applications are clients of this
// program over loopback TCP and UDP (HELLO, SESSION CREATE with zero-hop tunnel options, then
// the commands); the sessions' destinations and the baseline's are given each other's lease
// sets, as a lookup would bring them.
//  1. 100 MiB through one stream in data mode (STREAM CONNECT to STREAM ACCEPT), against a
//     client tunnel to a server tunnel in front of a TCP source of this program. Both are read
//     by the same reader to the close; the count and a checksum of the bytes are compared with
//     what the source wrote. Taken in turn, three times each, the best of each.
//  2. 1 KiB datagrams per second from one session to another (RAW and DATAGRAM sent to the
//     bridge's UDP port, DATAGRAM SEND on the control connection; received on a UDP forward of
//     this program and checked), against two of the router's own destinations sending the
//     same datagrams with datagram destinations made as the bridge makes them (gzip on).
//     Fresh destinations and sessions per row: a one-way flood may count on one send tag set
//     (65,534 messages). At most 256 unread by the receiver, 3 s or 24,000 messages, twice
//     each in turn; what has not arrived 0.5 s after the last progress counts as lost.
//  3. NAMING LOOKUP of a .b32.i2p name the session knows, one at a time, against PING on the
//     same connection; and the CPU of this process over 5 s with 200 idle connections after
//     HELLO, against 5 s without them.
// The bridge runs its sessions on its own thread, as with sam.singlethread (the default):
// there one thread carries both ends of a datagram row, where the baseline has a thread per
// destination. ZORV_BENCH_SAM_OWN_THREADS=1 gives each session's destination a thread of its
// own; an argument "stream" or "datagrams" runs that part alone (for a profile).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/Blinding.h"
#include "destination/Datagram.h"
#include "sam/SAMBridge.h"
#include "tunnels/ClientTunnel.h"
#include "tunnels/ServerTunnel.h"
#include "util/Log.h"
#include "loopback_socket.h"
#include "message_window.h"
#include "zero_hop_router.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adler-style checksum with 64-bit sums, over bytes as they come.
struct Checksum {
  uint64_t a = 1, b = 0;
  void Add(const uint8_t* p, size_t n) {
    while (n) {
      const size_t k = std::min<size_t>(n, 4096);
      for (size_t i = 0; i < k; i++) {
        a += p[i];
        b += a;
      }
      a %= 65521;
      b %= 65521;
      p += k;
      n -= k;
    }
  }
  uint64_t Value() const { return (b << 16) | a; }
};

using benchsock::WriteAll;

// One connection to a listener of this program: lines, then raw bytes.
class Conn {
 public:
  explicit Conn(uint16_t port) : m_Fd(benchsock::ConnectLoopback(port, 60)) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool Valid() const { return m_Fd >= 0; }
  int Fd() const { return m_Fd; }
  void Close() {
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
  }
  bool Send(const std::string& s) {
    return Valid() && WriteAll(m_Fd, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // The next line without its line feed; empty when the peer closed or the time ran out.
  std::string ReadLine() {
    char buf[4096];
    size_t lf;
    while ((lf = m_Pending.find('\n')) == std::string::npos) {
      const ssize_t n = ::recv(m_Fd, buf, sizeof(buf), 0);
      if (n <= 0) return "";
      m_Pending.append(buf, size_t(n));
    }
    std::string line = m_Pending.substr(0, lf);
    m_Pending.erase(0, lf + 1);
    return line;
  }
  std::string Command(const std::string& line) { return Send(line + "\n") ? ReadLine() : ""; }
  // Everything to the peer's close into the checksum; the byte count, or -1 on a read error.
  int64_t ReadToEnd(Checksum& sum) {
    int64_t total = int64_t(m_Pending.size());
    sum.Add(reinterpret_cast<const uint8_t*>(m_Pending.data()), m_Pending.size());
    m_Pending.clear();
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(m_Fd, buf.data(), buf.size(), 0);
      if (n < 0) return -1;
      if (n == 0) return total;
      sum.Add(buf.data(), size_t(n));
      total += n;
    }
  }
  // n bytes, the pending ones first.
  bool ReadExactly(size_t n) {
    char buf[256];
    while (m_Pending.size() < n) {
      const ssize_t r = ::recv(m_Fd, buf, sizeof(buf), 0);
      if (r <= 0) return false;
      m_Pending.append(buf, size_t(r));
    }
    m_Pending.erase(0, n);
    return true;
  }

 private:
  int m_Fd;
  std::string m_Pending;
};

const char kHello[] = "HELLO VERSION MIN=3.0 MAX=3.3";
const char kHelloOk[] = "HELLO REPLY RESULT=OK VERSION=3.3";
const char kZeroHop[] = " SIGNATURE_TYPE=7 inbound.length=0 outbound.length=0 inbound.quantity=2 outbound.quantity=2";

// A session on its own control connection, ready (its destination has a lease set).
struct Session {
  std::string id;
  std::unique_ptr<Conn> control;
  std::shared_ptr<i2p::client::ClientDestination> dest;
  std::string pub;  // the destination in Base64
};

bool CreateSession(i2p::client::SAMBridge& bridge, Session& s, const std::string& id, const std::string& style,
                   const std::string& extra = "") {
  s.id = id;
  s.control = std::make_unique<Conn>(bridge.GetTCPEndpoint().port());
  if (!s.control->Valid() || s.control->Command(kHello) != kHelloOk) return false;
  const std::string reply =
      s.control->Command("SESSION CREATE STYLE=" + style + " ID=" + id + " DESTINATION=TRANSIENT" + kZeroHop + extra);
  if (reply.rfind("SESSION STATUS RESULT=OK DESTINATION=", 0) != 0) {
    std::fprintf(stderr, "sam: SESSION CREATE %s: %s\n", id.c_str(), reply.c_str());
    return false;
  }
  auto session = bridge.FindSession(id);
  s.dest = session ? session->GetLocalDestination() : nullptr;
  if (!s.dest) return false;
  s.pub = s.dest->GetIdentity()->ToBase64();
  return true;
}

// ---------------------------------------------------------------------------------------
// 1. One stream

const uint8_t kRequest[] = {'g', 'o', '\r', '\n'};  // the reader speaks first on both paths

struct StreamFigure {
  double mbps = 0;
  bool ok = false;
};

// A TCP source on loopback: each connection gets the request read, then the data, then the close.
class Source {
 public:
  explicit Source(const Bytes& data) : m_Data(data) {
    m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_Fd, 8) != 0 ||
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    m_Port = ntohs(addr.sin_port);
    m_Thread = std::thread([this] {
      for (;;) {
        const int c = ::accept(m_Fd, nullptr, nullptr);
        if (c < 0) return;
        uint8_t req[sizeof(kRequest)];
        size_t got = 0;
        while (got < sizeof(req)) {
          const ssize_t n = ::recv(c, req + got, sizeof(req) - got, 0);
          if (n <= 0) break;
          got += size_t(n);
        }
        if (got == sizeof(req)) WriteAll(c, m_Data.data(), m_Data.size());
        ::shutdown(c, SHUT_WR);
        ::close(c);
      }
    });
  }
  ~Source() {
    ::shutdown(m_Fd, SHUT_RDWR);
    if (m_Thread.joinable()) m_Thread.join();
    ::close(m_Fd);
  }
  uint16_t Port() const { return m_Port; }

 private:
  const Bytes& m_Data;
  int m_Fd = -1;
  uint16_t m_Port = 0;
  std::thread m_Thread;
};

// Sends the request on an open connection, reads to the close, checks count and checksum.
StreamFigure ReadAndCheck(Conn& c, Clock::time_point start, const Bytes& expected, uint64_t expectedSum,
                          const char* what) {
  StreamFigure f;
  if (!c.Send(std::string(reinterpret_cast<const char*>(kRequest), sizeof(kRequest)))) return f;
  Checksum sum;
  const int64_t n = c.ReadToEnd(sum);
  const double seconds = Since(start);
  if (n != int64_t(expected.size()) || sum.Value() != expectedSum) {
    std::fprintf(stderr, "sam: %s: %lld bytes with checksum %016llx, expected %zu with %016llx\n", what, (long long)n,
                 (unsigned long long)sum.Value(), expected.size(), (unsigned long long)expectedSum);
    return f;
  }
  f.mbps = double(n) / seconds / 1e6;
  f.ok = true;
  return f;
}

StreamFigure ThroughTunnels(uint16_t clientPort, const Bytes& expected, uint64_t sum) {
  const auto start = Clock::now();
  Conn c(clientPort);
  if (!c.Valid()) return {};
  return ReadAndCheck(c, start, expected, sum, "client tunnel");
}

// STREAM ACCEPT on the accepting session, STREAM CONNECT from the other; the acceptor's
// application answers the request with the data and closes.
StreamFigure ThroughSAM(uint16_t port, const Session& acceptor, const Session& connector, const Bytes& data,
                        uint64_t sum) {
  Conn accept(port);
  if (!accept.Valid() || accept.Command(kHello) != kHelloOk) return {};
  const std::string accepted = accept.Command("STREAM ACCEPT ID=" + acceptor.id + " SILENT=false");
  if (accepted != "STREAM STATUS RESULT=OK") {
    std::fprintf(stderr, "sam: STREAM ACCEPT: %s\n", accepted.c_str());
    return {};
  }
  std::thread server([&] {
    // the peer's destination line, then the request
    const std::string peer = accept.ReadLine();
    if (peer.rfind(connector.pub, 0) != 0) {
      std::fprintf(stderr, "sam: the accepted stream names another peer: %.60s\n", peer.c_str());
    } else if (accept.ReadExactly(sizeof(kRequest))) {
      WriteAll(accept.Fd(), data.data(), data.size());
    }
    ::shutdown(accept.Fd(), SHUT_WR);
    accept.Close();
  });
  const auto start = Clock::now();
  Conn connect(port);
  StreamFigure f;
  if (connect.Valid() && connect.Command(kHello) == kHelloOk) {
    const std::string status =
        connect.Command("STREAM CONNECT ID=" + connector.id + " DESTINATION=" + acceptor.pub + " SILENT=false");
    if (status == "STREAM STATUS RESULT=OK")
      f = ReadAndCheck(connect, start, data, sum, "SAM stream");
    else
      std::fprintf(stderr, "sam: STREAM CONNECT: %s\n", status.c_str());
  }
  connect.Close();
  ::shutdown(accept.Fd(), SHUT_RDWR);
  server.join();
  return f;
}

// ---------------------------------------------------------------------------------------
// 2. Datagrams

using benchrate::Figure;
using benchrate::Measure;

// A UDP socket on loopback that counts the datagrams ending in the payload (a forward of
// a repliable datagram has the source's line in front) and the others.
class UDPReceiver {
 public:
  explicit UDPReceiver(const Bytes& payload) : m_Payload(payload) {
    m_Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    m_Port = ntohs(addr.sin_port);
    m_Thread = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        const ssize_t n = ::recv(m_Fd, buf.data(), buf.size(), 0);
        if (n <= 0 || m_Stop) return;
        if (size_t(n) >= m_Payload.size() &&
            std::memcmp(buf.data() + size_t(n) - m_Payload.size(), m_Payload.data(), m_Payload.size()) == 0)
          good++;
        else
          bad++;
      }
    });
  }
  ~UDPReceiver() {
    m_Stop = true;
    ::shutdown(m_Fd, SHUT_RDWR);
    // a datagram to itself wakes the reader where shutdown does not
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_Port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
    if (m_Thread.joinable()) m_Thread.join();
    ::close(m_Fd);
  }
  uint16_t Port() const { return m_Port; }
  std::atomic<uint64_t> good{0}, bad{0};

 private:
  const Bytes& m_Payload;
  int m_Fd = -1;
  uint16_t m_Port = 0;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};

enum class Via { UDPRaw, UDPDatagram, TCPDatagram };

struct DatagramRow {
  const char* name;
  Figure base, sam;
  uint64_t bad = 0;
};

bool RunDatagramRow(benchrouter::Router& router, i2p::client::SAMBridge& bridge, Via via, int index, DatagramRow& row) {
  const size_t size = 1024;
  const uint64_t window = 256;
  const bool raw = via == Via::UDPRaw;
  Bytes payload(size);
  RAND_bytes(payload.data(), int(size));
  const std::string n = std::to_string(index);
  // the baseline: two of the router's destinations, datagram destinations as the bridge makes them
  auto a = router.AddDestination("dga" + n), b = router.AddDestination("dgb" + n);
  if (!benchrouter::WaitFor([&] { return a->IsReady() && b->IsReady(); }, std::chrono::seconds(60)) ||
      !benchrouter::Router::GiveLeaseSet(a, b) || !benchrouter::Router::GiveLeaseSet(b, a)) {
    std::fprintf(stderr, "sam: the datagram destinations are not ready\n");
    return false;
  }
  auto da = a->CreateDatagramDestination(true, 1), db = b->CreateDatagramDestination(true, 1);
  std::atomic<uint64_t> dgReceived{0};
  db->SetReceiver([&](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t* buf, size_t len,
                      const i2p::util::Mapping*) { dgReceived += len == size && !memcmp(buf, payload.data(), size); },
                  0);
  db->SetRawReceiver([&](uint16_t, uint16_t, const uint8_t* buf,
                         size_t len) { dgReceived += len == size && !memcmp(buf, payload.data(), size); },
                     0);
  // the SAM sessions: the receiver forwards to a UDP socket of this program
  UDPReceiver forward(payload);
  const std::string style = raw ? "RAW" : "DATAGRAM";
  Session sa, sb;
  if (!CreateSession(bridge, sa, "dsa" + n, style) ||
      !CreateSession(bridge, sb, "dsb" + n, style, " HOST=127.0.0.1 PORT=" + std::to_string(forward.Port())) ||
      !benchrouter::Router::GiveLeaseSet(*sa.dest, *sb.dest) ||
      !benchrouter::Router::GiveLeaseSet(*sb.dest, *sa.dest)) {
    std::fprintf(stderr, "sam: the datagram sessions are not ready\n");
    return false;
  }
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto bridgeUDP = bridge.GetUDPEndpoint();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bridgeUDP.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string udpFrame = "3.0 " + sa.id + " " + sb.pub + "\n";
  udpFrame.append(reinterpret_cast<const char*>(payload.data()), size);
  std::string tcpFrame = "DATAGRAM SEND DESTINATION=" + sb.pub + " SIZE=" + std::to_string(size) + "\n";
  tcpFrame.append(reinterpret_cast<const char*>(payload.data()), size);
  auto samSend = [&] {
    if (via == Via::TCPDatagram) return sa.control->Send(tcpFrame);
    return ::sendto(udp, udpFrame.data(), udpFrame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           ssize_t(udpFrame.size());
  };
  // warm-up: a repliable datagram each way opens the ratchet sessions
  benchrouter::OnLoop(a->GetService(), [&] {
    if (raw)
      da->SendRawDatagramTo(payload.data(), size, b->GetIdentHash());
    else
      da->SendDatagramTo(payload.data(), size, b->GetIdentHash());
    return true;
  });
  samSend();
  if (raw) {
    // A raw datagram names no sender: the receiver answers nothing, and every one of a
    // one-way flood would be a new session, of which the receiver accepts one per 200 ms.
    // One raw datagram back, as a request-reply protocol would send, answers the sender's.
    benchrouter::WaitFor([&] { return dgReceived > 0 && forward.good > 0; }, std::chrono::seconds(10));
    benchrouter::OnLoop(b->GetService(), [&] {
      db->SendRawDatagramTo(payload.data(), size, a->GetIdentHash());
      return true;
    });
    std::string back = "3.0 " + sb.id + " " + sa.pub + "\n";
    back.append(reinterpret_cast<const char*>(payload.data()), size);
    ::sendto(udp, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  benchrouter::WaitFor([&] { return dgReceived > 0 && forward.good > 0; }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto baseSend = [&] {
    boost::asio::post(a->GetService(), [&, raw] {
      if (raw)
        da->SendRawDatagramTo(payload.data(), size, b->GetIdentHash());
      else
        da->SendDatagramTo(payload.data(), size, b->GetIdentHash());
    });
    return true;
  };
  for (int round = 0; round < 2; round++) {
    auto d = Measure(baseSend, dgReceived, window);
    if (d.perSecond > row.base.perSecond) row.base = d;
    auto s = Measure(samSend, forward.good, window);
    if (s.perSecond > row.sam.perSecond) row.sam = s;
  }
  benchrouter::OnLoop(a->GetService(), [] { return true; });  // the posted sends have run
  row.bad = forward.bad;
  ::close(udp);
  db->ResetReceiver(0);
  db->ResetRawReceiver(0);
  sa.control->Close();
  sb.control->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return row.base.perSecond > 0 && row.sam.perSecond > 0;
}

// ---------------------------------------------------------------------------------------
// 3. Lookups and idle connections

// Request-reply round trips per second on one connection for 2 s; 0 when a reply is wrong.
double RoundTrips(Conn& c, const std::string& line, const std::string& expected) {
  uint64_t n = 0;
  const auto start = Clock::now();
  while (Since(start) < 2.0) {
    const std::string reply = c.Command(line);
    if (reply != expected) {
      std::fprintf(stderr, "sam: %s: %.100s\n", line.c_str(), reply.c_str());
      return 0;
    }
    n++;
  }
  return double(n) / Since(start);
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's CPU over 5 s, as a share of one core.
double IdleCPU() {
  const double c0 = CPUSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return (CPUSeconds() - c0) / Since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // "stream" or "datagrams" (for a profile): only that part, with the lookups or not
  const std::string only = argc > 1 ? argv[1] : "";
  // ZORV_BENCH_LOG=info (or debug) keeps the router's log in its data directory
  const char* logLevel = getenv("ZORV_BENCH_LOG");
  benchrouter::Router router(logLevel ? logLevel : "none");
  if (!router.IsStarted()) {
    std::fprintf(stderr, "sam: the router did not start\n");
    return 1;
  }
  if (!logLevel) i2p::log::GetLogWriter().SetLogLevelByName("none");
  // the bridge as the client services start it: its own thread, sessions on it (sam.singlethread);
  // ZORV_BENCH_SAM_OWN_THREADS=1: each session's destination on a thread of its own
  const bool ownThreads = getenv("ZORV_BENCH_SAM_OWN_THREADS") != nullptr;
  auto bridge = std::make_unique<i2p::client::SAMBridge>("127.0.0.1", 0, 0, !ownThreads);
  bridge->Start();
  const uint16_t port = bridge->GetTCPEndpoint().port();

  // 1. one stream
  if (only.empty() || only == "stream") {
    const size_t size = size_t(100) << 20;
    Bytes data(size);
    RAND_bytes(data.data(), int(size));
    Checksum whole;
    whole.Add(data.data(), data.size());
    const uint64_t sum = whole.Value();
    StreamFigure tunnel, sam;
    Session acceptor, connector;
    {
      auto client = router.AddDestination("client"), site = router.AddDestination("site");
      if (!benchrouter::WaitFor([&] { return client->IsReady() && site->IsReady(); }, std::chrono::seconds(60)) ||
          !benchrouter::Router::GiveLeaseSet(client, site)) {
        std::fprintf(stderr, "sam: the tunnel destinations are not ready\n");
        return 1;
      }
      if (!CreateSession(*bridge, acceptor, "accept", "STREAM") ||
          !CreateSession(*bridge, connector, "connect", "STREAM") ||
          !benchrouter::Router::GiveLeaseSet(*connector.dest, *acceptor.dest) ||
          !benchrouter::Router::GiveLeaseSet(*acceptor.dest, *connector.dest)) {
        std::fprintf(stderr, "sam: the stream sessions are not ready\n");
        return 1;
      }
      Source source(data);
      auto server =
          std::make_shared<i2p::client::I2PServerTunnel>("source", "127.0.0.1", source.Port(), site, 0, false);
      auto clientTunnel = std::make_shared<i2p::client::I2PClientTunnel>(
          "client", i2p::data::MakeB32Address(site->GetIdentHash()), "127.0.0.1", 0, client, 0);
      server->Start();
      clientTunnel->Start();
      // taken in turn, so that neither path has the warm-up to itself
      for (int round = 0; round < 3; round++) {
        auto t = ThroughTunnels(clientTunnel->GetLocalEndpoint().port(), data, sum);
        if (!t.ok) return 1;
        tunnel.mbps = std::max(tunnel.mbps, t.mbps);
        auto s = ThroughSAM(port, acceptor, connector, data, sum);
        if (!s.ok) return 1;
        sam.mbps = std::max(sam.mbps, s.mbps);
      }
      clientTunnel->Stop();
      server->Stop();
    }
    std::printf("100 MiB through one stream (one router, zero-hop tunnels), best of 3, bytes checked\n");
    std::printf("  client tunnel to server tunnel:         %9.1f MB/s\n", tunnel.mbps);
    std::printf("  SAM STREAM CONNECT to STREAM ACCEPT:    %9.1f MB/s\n", sam.mbps);
    std::printf("  ratio SAM / tunnel pair:                %9.4f\n", sam.mbps / tunnel.mbps);
    std::fflush(stdout);

    // 3a. lookups, on the connecting session's control connection
    const std::string b32 = i2p::data::MakeB32Address(acceptor.dest->GetIdentHash());
    double ping = 0, lookup = 0;
    for (int round = 0; round < 2; round++) {
      ping = std::max(ping, RoundTrips(*connector.control, "PING bench", "PONG bench"));
      lookup = std::max(lookup, RoundTrips(*connector.control, "NAMING LOOKUP NAME=" + b32,
                                           "NAMING REPLY RESULT=OK NAME=" + b32 + " VALUE=" + acceptor.pub));
    }
    connector.control->Close();
    acceptor.control->Close();
    std::printf("one request at a time on a session's control connection, best of 2 x 2 s\n");
    std::printf("  PING:                                   %9.0f/s\n", ping);
    std::printf("  NAMING LOOKUP of a known .b32.i2p name: %9.0f/s\n", lookup);
    std::printf("  ratio lookup / PING:                    %9.4f\n", ping ? lookup / ping : 0.0);
    std::fflush(stdout);
  }

  // 2. datagrams
  if (only.empty() || only == "datagrams") {
    std::vector<DatagramRow> rows = {{"RAW over UDP          ", {}, {}, 0},
                                     {"DATAGRAM over UDP     ", {}, {}, 0},
                                     {"DATAGRAM SEND over TCP", {}, {}, 0}};
    for (size_t i = 0; i < rows.size(); i++)
      if (!RunDatagramRow(router, *bridge, Via(i), int(i), rows[i])) return 1;
    std::printf("1 KiB datagrams per second between two sessions / two destinations (zero-hop tunnels), sessions %s\n",
                ownThreads ? "each on its own thread" : "on the bridge's thread");
    for (auto& r : rows)
      std::printf(
          "  %s: SAM %7.0f/s (%llu read, %llu lost, %llu wrong)   own destinations %7.0f/s (%llu read, "
          "%llu lost)   ratio %.4f\n",
          r.name, r.sam.perSecond, (unsigned long long)r.sam.received, (unsigned long long)r.sam.lost,
          (unsigned long long)r.bad, r.base.perSecond, (unsigned long long)r.base.received,
          (unsigned long long)r.base.lost, r.sam.perSecond / r.base.perSecond);
    std::fflush(stdout);
  }

  // 3b. idle connections
  if (!only.empty()) return 0;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle0 = IdleCPU();
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 200; i++) {
    idle.push_back(std::make_unique<Conn>(port));
    if (idle.back()->Command(kHello) != kHelloOk) {
      std::fprintf(stderr, "sam: idle connection %d: no HELLO reply\n", i);
      return 1;
    }
  }
  const size_t held = bridge->GetNumSockets();
  const double idle200 = IdleCPU();
  std::printf("CPU of the whole process (router, bridge, this program) over 5 s, share of one core\n");
  std::printf("  without connections:                    %9.4f\n", idle0);
  std::printf("  with 200 idle connections after HELLO:  %9.4f  (the bridge holds %zu sockets)\n", idle200, held);
  std::printf("  difference:                             %9.4f\n", idle200 - idle0);
  idle.clear();
  bridge->Stop();
  bridge.reset();
  return 0;
}
