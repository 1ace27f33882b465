/*
 * Tests the NTP client at two levels: building and judging packets in memory, and whole exchanges
 * over loopback UDP. For the latter, a Responder thread records a request, builds an answer from
 * its transmit timestamp and sends it back, after which the test looks at the clock offset and the
 * log. The wall clock source and the clock offset are process-wide, so the NTPClientTest fixture
 * installs a fake clock and a known offset before a test and resets them afterwards. A test has to
 * set the responder's answer before it triggers the request that should receive it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/LogCapture.h"
#include "util/Timestamp.h"

using namespace i2p::util;
namespace ntp = i2p::util::ntp;

namespace {

using Packet = std::vector<uint8_t>;

void PutBE32(uint8_t* p, uint32_t v) {
  // Fills from the last byte backwards while shifting v down, which gives network byte order
  // whatever the host's own order is.
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
uint64_t GetBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// The cast keeps the sum modulo 2^32, as the wire field does. Unix time 2085978496 plus 2208988800
// is exactly 4294967296 and becomes 0, the start of era 1.
uint32_t UnixToNTPSeconds(uint64_t unixSeconds) { return uint32_t(unixSeconds + ntp::kSecondsFrom1900To1970); }

// A well-formed server reply (version 4, mode 4, stratum 2) to the request that carried
// the originate timestamp, with the server's clock at unixSeconds.
Packet GoodReply(uint64_t originate, uint64_t unixSeconds) {
  Packet p(ntp::kPacketSize, 0);
  // The header byte packs leap in the top two bits, version in the next three and mode in the low
  // three: 4 * 8 + 4 = 0x24. Tests replace or OR this byte to forge other headers.
  p[0] = (0 << 6) | (4 << 3) | 4;
  p[1] = 2;
  p[2] = 6;
  p[3] = 0xEC;
  const uint32_t s = UnixToNTPSeconds(unixSeconds);
  PutBE32(&p[16], s);  // reference
  // The client accepts a reply that returns its own transmit timestamp here, so a caller must pass
  // bytes 40 to 47 of the request.
  PutBE64(&p[24], originate);
  PutBE32(&p[32], s);  // receive
  PutBE32(&p[36], 0x12345678);
  PutBE32(&p[40], s);  // transmit
  PutBE32(&p[44], 0x23456789);
  return p;
}

const uint64_t kNow = 1772323200;  // 2026-03-01 00:00:00 UTC, the injected wall clock

// Atomic because the sync thread can read the clock while the test thread sets it. The unit is
// microseconds, hence the factor of a million.
std::atomic<uint64_t> g_FakeWallMicros{kNow * 1000000};
uint64_t FakeWall() { return g_FakeWallMicros.load(); }

// How the test responder answers one request.
struct Answer {
  std::function<Packet(const Packet& request)> reply;  // nothing sent when it returns no bytes
  bool fromOtherPort = false;                          // answer from a second socket
};

// An NTP responder on a loopback UDP socket, answering on its own thread.
class Responder {
 public:
  // Binds 127.0.0.1:preferredPort, or an ephemeral port when that cannot be had.
  explicit Responder(uint16_t preferredPort = 0) {
    m_Fd = OpenBound(preferredPort);
    if (m_Fd < 0 && preferredPort) m_Fd = OpenBound(0);
    // Without a socket no thread is started; Ok() then returns false and the destructor finds
    // nothing to join or close.
    if (m_Fd < 0) return;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // Asks the kernel for the bound port, since a request for port 0 or the fallback yields a
    // number not known beforehand.
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
    // Opened before the thread starts, because Serve reads m_OtherFd without a lock.
    m_OtherFd = OpenBound(0);
    m_Thread = std::thread([this] { Serve(); });
  }
  ~Responder() {
    // The order matters: the flag ends the loop, the join waits for it, and the sockets are closed
    // only then. Closing earlier would let the thread poll a descriptor that is gone or already
    // reused.
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
    if (m_Fd >= 0) close(m_Fd);
    if (m_OtherFd >= 0) close(m_OtherFd);
  }
  bool Ok() const { return m_Fd >= 0 && m_OtherFd >= 0; }
  uint16_t Port() const { return m_Port; }

  void SetAnswer(Answer a) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Answer = std::move(a);
  }
  // Returns a copy taken under the lock, so a caller can walk through it while the thread goes on
  // recording.
  std::vector<Packet> Requests() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Requests;
  }

 private:
  // Returns a loopback-bound UDP socket, which the caller then owns, or -1. Port 0 lets the kernel
  // pick a free port.
  static int OpenBound(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Serve() {
    while (!m_Stop) {
      pollfd pfd{m_Fd, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request goes unnoticed; without it the thread
      // would sleep until another packet came, and the join would hang.
      if (poll(&pfd, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      ssize_t n = recvfrom(m_Fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      Packet request(buf, buf + n);
      Answer answer;
      {
        // The request is recorded before its answer is sent, so a test that has received the
        // answer also finds the request in Requests(). Copying the answer lets the reply function
        // run after the lock is released.
        std::lock_guard<std::mutex> l(m_Mutex);
        m_Requests.push_back(request);
        answer = m_Answer;
      }
      // Covers a responder that was never given an answer: calling an empty std::function would
      // throw on this thread and end the process.
      if (!answer.reply) continue;
      Packet reply = answer.reply(request);
      if (reply.empty()) continue;
      // The answer goes to the sender's address either way; just the source port changes when the
      // second socket is used.
      sendto(answer.fromOtherPort ? m_OtherFd : m_Fd, reply.data(), reply.size(), 0,
             reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int m_Fd = -1, m_OtherFd = -1;
  uint16_t m_Port = 0;
  std::atomic<bool> m_Stop{false};
  std::mutex m_Mutex;
  Answer m_Answer;
  std::vector<Packet> m_Requests;
  std::thread m_Thread;
};

NTPTimeSync::Settings LoopbackSettings(uint16_t port) {
  NTPTimeSync::Settings s;
  s.servers = {"127.0.0.1"};
  s.port = port;
  s.replyChecks = 50;  // scaled wait: 50 x 10 ms instead of 10 x 1 s
  s.replyCheckIntervalMs = 10;
  return s;
}

// Holds the process-wide clock at kNow during a test. The starting offset of 7 is a marker that no
// successful exchange in these tests produces, so reading 7 afterwards means that nothing set the
// offset, not even to zero.
class NTPClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Set again for each test because EraOneServerTime moves the fake clock to 2036.
    g_FakeWallMicros = kNow * 1000000;
    SetWallClockSource(FakeWall);
    SetClockOffset(kUnchanged);
  }
  void TearDown() override {
    SetWallClockSource(nullptr);
    SetClockOffset(0);
  }
  static constexpr int64_t kUnchanged = 7;
};

}  // namespace

TEST(NTPPacket, RequestLayout) {
  uint8_t p[ntp::kPacketSize];
  // The non-zero fill makes any byte that BuildRequest leaves unwritten show up in the checks
  // below.
  std::memset(p, 0xAA, sizeof(p));
  ntp::BuildRequest(p, 0x0102030405060708ULL);
  EXPECT_EQ(p[0], 0x1B);  // leap 0, version 3, mode 3
  for (size_t i = 1; i < 40; i++) EXPECT_EQ(p[i], 0) << "byte " << i;
  EXPECT_EQ(GetBE64(p + 40), 0x0102030405060708ULL);
}

// The top bit of the 32-bit seconds selects the era: values from 0x80000000 up count from 1900,
// smaller ones from 2036. The result is signed because the lowest era 0 values lie before 1970:
// 0x80000000 gives 2147483648 - 2208988800 = -61505152.
TEST(NTPPacket, EraConversion) {
  struct Case {
    uint32_t ntpSeconds;
    int64_t unixSeconds;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, 2085978495},             // the last second of era 0: 2036-02-07 06:28:15
      {0x00000000u, 2085978496},             // era 1 begins
      {0x00000001u, 2085978497},
      {UnixToNTPSeconds(kNow), int64_t(kNow)},
      {uint32_t(ntp::kSecondsFrom1900To1970), 0},  // 1970
      {0x80000000u, 2147483648LL - 2208988800LL},  // 1968-01-20: before 1970, negative
      {0x7FFFFFFFu, 2147483647LL + 4294967296LL - 2208988800LL},  // late in era 1 (2104)
  };
  for (const auto& c : cases) EXPECT_EQ(ntp::NTPSecondsToUnix(c.ntpSeconds), c.unixSeconds) << c.ntpSeconds;
}

// A case spoils one aspect of a valid reply, so the status returned can be traced to that change.
// Extra bytes beyond 48 are accepted, fewer are not; strata 1 to 15 pass at their edges, while 0
// and 16 fail.
TEST(NTPPacket, ReplyChecks) {
  static constexpr uint64_t tx = 0x1122334455667788ULL;
  using Status = ntp::ReplyStatus;
  struct Case {
    const char* name;
    std::function<void(Packet&)> change;
    Status expect;
  };
  const Case cases[] = {
      {"well formed", [](Packet&) {}, Status::eOK},
      {"version 3 reply", [](Packet& p) { p[0] = (3 << 3) | 4; }, Status::eOK},
      {"with extension bytes", [](Packet& p) { p.resize(68, 0x5A); }, Status::eOK},
      {"47 bytes", [](Packet& p) { p.resize(47); }, Status::eTooShort},
      {"8 bytes", [](Packet& p) { p.resize(8); }, Status::eTooShort},
      {"empty", [](Packet& p) { p.clear(); }, Status::eTooShort},
      {"leap 3 (unsynchronised)", [](Packet& p) { p[0] |= 0xC0; }, Status::eBadLeap},
      {"leap 1 is fine", [](Packet& p) { p[0] |= 0x40; }, Status::eOK},
      {"client mode echoed", [](Packet& p) { p[0] = 0x1B; }, Status::eBadMode},
      {"broadcast mode", [](Packet& p) { p[0] = (4 << 3) | 5; }, Status::eBadMode},
      {"symmetric active mode", [](Packet& p) { p[0] = (4 << 3) | 1; }, Status::eBadMode},
      {"kiss-o'-death", [](Packet& p) { p[1] = 0; std::memcpy(&p[12], "RATE", 4); }, Status::eBadStratum},
      {"stratum 16", [](Packet& p) { p[1] = 16; }, Status::eBadStratum},
      {"stratum 15", [](Packet& p) { p[1] = 15; }, Status::eOK},
      {"stratum 1", [](Packet& p) { p[1] = 1; }, Status::eOK},
      {"originate differs", [](Packet& p) { p[31] ^= 1; }, Status::eBadOriginate},
      {"originate zero", [](Packet& p) { std::memset(&p[24], 0, 8); }, Status::eBadOriginate},
      {"receive seconds zero", [](Packet& p) { std::memset(&p[32], 0, 4); }, Status::eZeroTimestamp},
      {"transmit zero", [](Packet& p) { std::memset(&p[40], 0, 8); }, Status::eZeroTimestamp},
      {"all-zero payload after the header byte",
       [](Packet& p) {
         // Stratum and originate are put back after the wipe. Otherwise they would be faults of
         // their own, and the case would not show that zero timestamps are refused by themselves.
         std::memset(&p[1], 0, p.size() - 1);
         p[1] = 2;
         PutBE64(&p[24], tx);
       },
       Status::eZeroTimestamp},
      {"server time in 1985", [](Packet& p) { PutBE32(&p[32], UnixToNTPSeconds(473385600)); }, Status::eImplausibleTime},
      {"server time just before 2024", [](Packet& p) { PutBE32(&p[32], UnixToNTPSeconds(ntp::kEarliestServerTime - 1)); },
       Status::eImplausibleTime},
      {"server time 1968 (era 0, before 1970)", [](Packet& p) { PutBE32(&p[32], 0x80000000u); }, Status::eImplausibleTime},
  };
  for (const auto& c : cases) {
    Packet p = GoodReply(tx, kNow);
    c.change(p);
    uint64_t serverTime = 0;
    EXPECT_EQ(ntp::CheckReply(p.data(), p.size(), tx, &serverTime), c.expect) << c.name;
    // The time is compared just for accepted replies; for a refused one the test makes no demand
    // on the output.
    if (c.expect == Status::eOK) {
      EXPECT_EQ(serverTime, kNow) << c.name;
    }
  }
  // era 1: a small seconds value is after 2036, not before 1900
  Packet p = GoodReply(tx, kNow);
  // Changing the receive seconds alone moves the reported server time, so that is the field it is
  // taken from.
  PutBE32(&p[32], 100);
  uint64_t serverTime = 0;
  EXPECT_EQ(ntp::CheckReply(p.data(), p.size(), tx, &serverTime), Status::eOK);
  EXPECT_EQ(serverTime, 2085978496ULL + 100);
}

// Splitting is purely by comma, with no trimming. A trailing comma adds an empty entry, yet an
// empty string yields an empty list, not one empty entry.
TEST(NTPTimeSync, SplitServers) {
  struct Case {
    std::string value;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"a.example,b.example", {"a.example", "b.example"}},
      {"a,,b", {"a", "", "b"}},  // two commas in a row: three entries
      {"one", {"one"}},
      {" x , y", {" x ", " y"}},  // spaces are kept
      {"a,", {"a", ""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NTPTimeSync::SplitServers(c.value), c.servers) << '"' << c.value << '"';
}

// Every kind of reply against a responder on 127.0.0.1:123 (the "ntp" port; we run as root)
// or, where that port cannot be bound, on an ephemeral loopback port.
TEST_F(NTPClientTest, RepliesFromLoopbackResponder) {
  Responder responder(123);
  ASSERT_TRUE(responder.Ok()) << "cannot bind a loopback UDP socket: " << std::strerror(errno);
  if (responder.Port() != 123) std::cout << "port 123 taken or not allowed; responder on " << responder.Port() << "\n";
  // Uses the port actually bound, so the cases work the same after a fallback from 123.
  NTPTimeSync sync(LoopbackSettings(responder.Port()));

  auto originate = [](const Packet& req) { return req.size() >= 48 ? GetBE64(&req[40]) : 0; };
  // Makes a reply function that starts from a valid answer and then applies the change. The
  // captures are by value because the function outlives this call and runs later on the
  // responder's thread.
  auto reply = [&](std::function<void(Packet&)> change, int64_t serverOffset = 1000) {
    return [=](const Packet& req) {
      // A negative offset is converted to unsigned and wraps, and the addition wraps back: kNow
      // plus -500 gives kNow - 500.
      Packet p = GoodReply(originate(req), kNow + serverOffset);
      change(p);
      return p;
    };
  };
  struct Case {
    const char* name;
    Answer answer;
    bool updates;
    // The expected offset is server time minus the fake wall clock. It has a meaning when updates
    // is true; refused cases expect kUnchanged instead.
    int64_t offset;
  };
  const std::vector<Case> cases = {
      {"correct reply", {reply([](Packet&) {})}, true, 1000},
      {"server behind us", {reply([](Packet&) {}, -500)}, true, -500},
      {"short reply (8 bytes)", {reply([](Packet& p) { p.resize(8); })}, false, 0},
      {"short reply (47 bytes)", {reply([](Packet& p) { p.resize(47); })}, false, 0},
      {"zero receive timestamp", {reply([](Packet& p) { std::memset(&p[32], 0, 8); })}, false, 0},
      {"all-zero reply", {[](const Packet&) { return Packet(48, 0); }}, false, 0},
      {"wrong mode (client)", {reply([](Packet& p) { p[0] = 0x1B; })}, false, 0},
      {"wrong source port", {reply([](Packet&) {}), true}, false, 0},
      {"originate not ours", {reply([](Packet& p) { p[30] ^= 0xFF; })}, false, 0},
      {"kiss-o'-death", {reply([](Packet& p) { p[1] = 0; })}, false, 0},
      {"leap 3", {reply([](Packet& p) { p[0] |= 0xC0; })}, false, 0},
      {"implausible offset (two years)", {reply([](Packet&) {}, 2 * 365 * 86400)}, false, 0},
      {"no reply at all", {[](const Packet&) { return Packet(); }}, false, 0},
  };
  for (const auto& c : cases) {
    // A preceding successful case leaves its own offset behind, so the marker is restored before
    // the next exchange.
    SetClockOffset(kUnchanged);
    responder.SetAnswer(c.answer);
    const size_t before = responder.Requests().size();
    EXPECT_EQ(sync.Request("127.0.0.1"), c.updates) << c.name;
    // A reply 1000 seconds ahead must give 1000, not 1007 or 993: the new offset replaces the old
    // one and is measured from the unadjusted wall clock.
    EXPECT_EQ(GetClockOffset(), c.updates ? c.offset : kUnchanged) << c.name;
    // An increase of exactly one shows that a refused or missing answer does not make the client
    // send again.
    ASSERT_EQ(responder.Requests().size(), before + 1) << c.name << ": one request per exchange";
  }
  // every request: 48 bytes, 0x1B, zero up to a random, non-zero transmit timestamp
  auto requests = responder.Requests();
  std::vector<uint64_t> stamps;
  for (const auto& r : requests) {
    ASSERT_EQ(r.size(), ntp::kPacketSize);
    EXPECT_EQ(r[0], 0x1B);
    for (size_t i = 1; i < 40; i++) ASSERT_EQ(r[i], 0) << "byte " << i;
    stamps.push_back(GetBE64(&r[40]));
    EXPECT_NE(stamps.back(), 0u);
  }
  // Sorting brings equal stamps together, so adjacent_find detects a repeat between any two
  // requests, not just consecutive ones.
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end()) << "transmit timestamps repeat";
}

TEST_F(NTPClientTest, EraOneServerTime) {
  // After 2036-02-07 the NTP seconds wrap; a server there sends small values.
  Responder responder;
  ASSERT_TRUE(responder.Ok());
  // One day into era 1, so the wire seconds are 86400 for the local time and 86442 for the
  // server's. Reading them as era 0 would place the server in 1900.
  const uint64_t wall = 2085978496ULL + 86400;  // 2036-02-08 06:28:16
  g_FakeWallMicros = wall * 1000000;
  responder.SetAnswer({[&](const Packet& req) { return GoodReply(GetBE64(&req[40]), wall + 42); }});
  NTPTimeSync sync(LoopbackSettings(responder.Port()));
  EXPECT_TRUE(sync.Request("127.0.0.1"));
  EXPECT_EQ(GetClockOffset(), 42);
}

TEST_F(NTPClientTest, RefusedRequestsAreLogged) {
  struct Case {
    const char* name;
    std::string server;
    bool ipv4, ipv6;
    // The text includes the log level, so a message with the right words at another level does not
    // count.
    const char* line;
  };
  const Case cases[] = {
      {"empty server entry", "", true, false, "/error - Timestamp: Couldn't resolve address "},
      {"IPv4 server, IPv6-only router", "127.0.0.1", false, true,
       "/error - Timestamp: can't find compatible address for 127.0.0.1"},
      {"IPv6 server, IPv4-only router", "::1", true, false, "/error - Timestamp: can't find compatible address for ::1"},
      {"malformed reply", "127.0.0.1", true, false, "/warn - Timestamp: Reply from 127.0.0.1 refused: not a server reply"},
  };
  Responder responder;
  ASSERT_TRUE(responder.Ok());
  responder.SetAnswer({[](const Packet& req) {
    Packet p = GoodReply(GetBE64(&req[40]), kNow);
    // 0x1B is the client's own header byte with mode 3, so the packet looks like an echoed request
    // even though its timestamps are valid.
    p[0] = 0x1B;
    return p;
  }});
  for (const auto& c : cases) {
    LogCapture log;
    auto settings = LoopbackSettings(responder.Port());
    settings.ipv4 = c.ipv4;
    settings.ipv6 = c.ipv6;
    // A new object per case, since the address family flags are passed in at construction.
    NTPTimeSync sync(settings);
    EXPECT_FALSE(sync.Request(c.server)) << c.name;
    EXPECT_EQ(GetClockOffset(), kUnchanged) << c.name;
    EXPECT_EQ(LogCapture::Count(log.StopAndRead(), c.line), 1u) << c.name;
  }
}

// Shows that supportedFamilies is consulted again for a later request instead of being remembered
// from construction or from the first call.
TEST_F(NTPClientTest, FamiliesAreAskedAtEveryRequest) {
  Responder responder;
  ASSERT_TRUE(responder.Ok());
  responder.SetAnswer({[](const Packet& req) { return GoodReply(GetBE64(&req[40]), kNow + 5); }});
  bool v4 = false;
  auto settings = LoopbackSettings(responder.Port());
  // v4 is captured by reference, so changing the local variable below alters what the existing
  // sync object is told.
  settings.supportedFamilies = [&v4] { return NTPTimeSync::Settings::Families{v4, true, false}; };
  NTPTimeSync sync(settings);
  EXPECT_FALSE(sync.Request("127.0.0.1")) << "IPv4 not supported yet";
  EXPECT_EQ(GetClockOffset(), kUnchanged);
  // The request was turned down before anything was sent; a reply being ignored would have left a
  // recorded request here.
  EXPECT_TRUE(responder.Requests().empty());
  v4 = true;  // the router gained an IPv4 transport
  EXPECT_TRUE(sync.Request("127.0.0.1"));
  EXPECT_EQ(GetClockOffset(), 5);
}

namespace {
// Reads thread names from Linux's /proc, one directory per thread of this process. The kernel
// keeps at most 15 characters of a name, so a longer one would never match.
bool HasThread(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(entry.path() / "comm");
    std::string n;
    if (std::getline(f, n) && n == name) return true;
  }
  return false;
}

// A joined thread can stay listed for a moment while the kernel finishes its exit: true once
// no thread has the name, within a bound.
bool ThreadGone(const std::string& name) {
  // Up to 200 waits of 10 ms, about two seconds. The name is looked up once more afterwards, so
  // running out of tries is still reported as false.
  for (int i = 0; i < 200 && HasThread(name); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !HasThread(name);
}
}  // namespace

TEST_F(NTPClientTest, StartSyncsAtOnceOnTimesyncThread) {
  Responder responder;
  ASSERT_TRUE(responder.Ok());
  responder.SetAnswer({[](const Packet& req) { return GoodReply(GetBE64(&req[40]), kNow - 321); }});
  LogCapture log;
  NTPTimeSync sync(LoopbackSettings(responder.Port()));
  sync.Start();
  EXPECT_TRUE(sync.IsRunning());
  // The exchange runs on the other thread, so checking the offset straight after Start would race
  // with it. The log line serves as the signal that the reply was handled.
  ASSERT_TRUE(log.WaitFor("Timestamp: 127.0.0.1 time offset from system time is -321 seconds"));
  EXPECT_EQ(GetClockOffset(), -321);
  EXPECT_TRUE(HasThread("Timesync"));
  sync.Start();  // already running: no second thread
  sync.Stop();
  EXPECT_FALSE(sync.IsRunning());
  EXPECT_TRUE(ThreadGone("Timesync"));
  // A second Stop must do nothing; the single stopping line counted below confirms it, as the
  // single starting line does for the repeated Start.
  sync.Stop();
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "/info - Timestamp: NTP time sync starting"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "/info - Timestamp: NTP request to 127.0.0.1"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "/info - Timestamp: NTP time sync stopping"), 1u);
  // One request in total also shows that neither the second Start nor Stop triggered another
  // exchange.
  EXPECT_EQ(responder.Requests().size(), 1u) << "the next request waits for the interval";
}

TEST_F(NTPClientTest, EmptyServerListNeverStarts) {
  LogCapture log;
  NTPTimeSync sync(NTPTimeSync::Settings{});
  sync.Start();
  EXPECT_FALSE(sync.IsRunning());
  EXPECT_TRUE(ThreadGone("Timesync"));
  // Stop has to cope with an object that has no thread, because Start gave up on the empty list.
  sync.Stop();
  EXPECT_EQ(LogCapture::Count(log.StopAndRead(), "/warn - Timestamp: No NTP server found"), 1u);
}

TEST_F(NTPClientTest, EmptyEntryChosenLogsResolveError) {
  LogCapture log;
  NTPTimeSync::Settings s;
  // One empty entry still makes a list of one, so unlike an empty list it lets Start go ahead, and
  // the failure appears at name resolution.
  s.servers = {""};
  NTPTimeSync sync(s);
  sync.Start();
  EXPECT_TRUE(log.WaitFor("Timestamp: Couldn't resolve address "));
  sync.Stop();
  EXPECT_EQ(GetClockOffset(), kUnchanged);
}

TEST_F(NTPClientTest, StopDuringTheWaitEndsWithTheWait) {
  Responder responder;  // never answers
  ASSERT_TRUE(responder.Ok());
  auto settings = LoopbackSettings(responder.Port());
  // The reply wait lasts about 10 x 30 ms = 300 ms, long enough for Stop to fall inside it and
  // short enough to sit through.
  settings.replyChecks = 10;
  settings.replyCheckIntervalMs = 30;
  NTPTimeSync sync(settings);
  sync.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Seeing the request arrive proves that the sync thread has sent it and is now waiting for a
  // reply. Calling Stop sooner could end the thread before the wait under test begins. The
  // deadline keeps a client that sends nothing from hanging the test.
  while (responder.Requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(responder.Requests().size(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  sync.Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The bound is far above the 300 ms wait, to tolerate a slow machine, and still catches a Stop
  // that waits for the next sync interval.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(ThreadGone("Timesync"));
  EXPECT_EQ(GetClockOffset(), kUnchanged);
}
