/*
 * Supplies wall-clock, network and monotonic time, formats UTC dates, and runs an NTP client that
 * corrects network time. Readers add one process-wide atomic offset to the wall clock, while
 * monotonic time never sees it. The client's thread runs an event loop in which a sync picks a
 * server, makes one blocking exchange and, if still running, arms a timer for the next. A reply
 * must pass the packet checks before its time is compared with the uncorrected wall clock and the
 * difference stored as the offset.
 */
#include "util/Timestamp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/Log.h"
#include "util/NetIface.h"
#include "util/ThreadName.h"

namespace i2p {
namespace util {

namespace {

std::atomic<int64_t> g_ClockOffset{0};
std::atomic<ClockSource> g_WallClock{nullptr};
std::atomic<ClockSource> g_MonotonicClock{nullptr};

uint64_t SystemWallMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adds in signed arithmetic so that a negative offset moves the time back: 100 with -30 gives 70.
uint64_t AddSigned(uint64_t value, int64_t delta) {
  return static_cast<uint64_t>(static_cast<int64_t>(value) + delta);
}

}  // namespace

void SetWallClockSource(ClockSource source) { g_WallClock.store(source); }
void SetMonotonicClockSource(ClockSource source) { g_MonotonicClock.store(source); }

uint64_t WallClockMicroseconds() {
  // The pointer is loaded once, so a source removed by another thread between the test and the
  // call cannot turn into a null call.
  ClockSource src = g_WallClock.load();
  return src ? src() : SystemWallMicroseconds();
}

// The offset is kept in seconds and scaled to the unit returned: an offset of 5 adds 5000 here.
uint64_t NowMilliseconds() { return AddSigned(WallClockMicroseconds() / 1000, GetClockOffset() * 1000); }

uint64_t NowSeconds() { return AddSigned(WallClockMicroseconds() / 1000000, GetClockOffset()); }

// The offset is cut to whole minutes before it is added: 90 seconds add 1, and 59 add nothing.
uint32_t NowMinutes() {
  return static_cast<uint32_t>(AddSigned(WallClockMicroseconds() / 60000000, GetClockOffset() / 60));
}

uint64_t MonotonicMicroseconds() {
  ClockSource src = g_MonotonicClock.load();
  return src ? src() : SteadyMicroseconds();
}

uint64_t MonotonicMilliseconds() { return MonotonicMicroseconds() / 1000; }

uint64_t MonotonicSeconds() { return MonotonicMicroseconds() / 1000000; }

uint64_t ClockSeed() { return MonotonicMicroseconds(); }

// The buffer must hold kDateStringSize bytes. The tm fields count years from 1900 and months from
// 0, hence the additions below: 1704067200 gives year 124, month 0, day 1 and the text "20240101".
void FormatDateString(uint64_t secondsSinceEpoch, char* date) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Bounded to the eight digits the string holds (a year past 9999 could not be written whole).
  const int year = std::clamp(tm.tm_year + 1900, 0, 9999), month = std::clamp(tm.tm_mon + 1, 1, 12),
            day = std::clamp(tm.tm_mday, 1, 31);
  std::snprintf(date, kDateStringSize, "%04i%02i%02i", year, month, day);
}

void CurrentDateString(char* date) { FormatDateString(NowSeconds(), date); }

// Unix time gives every UTC day exactly 86400 seconds, so the addition lands on the next date at
// any hour.
void TomorrowDateString(char* date) { FormatDateString(NowSeconds() + 86400, date); }

int64_t GetClockOffset() { return g_ClockOffset.load(); }
void SetClockOffset(int64_t offset) { g_ClockOffset.store(offset); }
// One atomic step, so adjustments made by several threads at once are all counted; a separate load
// and store could lose one.
void AdjustClockOffset(int64_t delta) { g_ClockOffset.fetch_add(delta); }

namespace ntp {

namespace {

constexpr size_t kOriginateOffset = 24;
constexpr size_t kReceiveOffset = 32;
constexpr size_t kTransmitOffset = 40;

uint64_t ReadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Fills from the last byte backwards, taking the low byte each time, so ReadBE64 returns the same
// value on a host of either byte order.
void WriteBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

void BuildRequest(uint8_t* packet, uint64_t transmitTimestamp) {
  std::memset(packet, 0, kPacketSize);
  packet[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
  WriteBE64(packet + kTransmitOffset, transmitTimestamp);
}

// Widened to 64 bits first so the subtraction can go below zero. With the top bit set, 3913056000
// becomes 1704067200; with it clear, 2^32 is added, so 0 becomes 2085978496.
int64_t NTPSecondsToUnix(uint32_t seconds) {
  const int64_t s = seconds;
  if (seconds & 0x80000000u) return s - int64_t(kSecondsFrom1900To1970);
  return s + (int64_t(1) << 32) - int64_t(kSecondsFrom1900To1970);
}

const char* ReplyStatusText(ReplyStatus status) {
  switch (status) {
    case ReplyStatus::eOK:
      return "ok";
    case ReplyStatus::eTooShort:
      return "reply too short";
    case ReplyStatus::eBadLeap:
      return "server clock not synchronised";
    case ReplyStatus::eBadMode:
      return "not a server reply";
    case ReplyStatus::eBadStratum:
      return "bad stratum";
    case ReplyStatus::eBadOriginate:
      return "reply does not match our request";
    case ReplyStatus::eZeroTimestamp:
      return "zero timestamp";
    case ReplyStatus::eImplausibleTime:
      return "implausible server time";
  }
  return "unknown";
}

// The length test comes first because the later reads reach byte 47. serverTime may be null, and
// it is written only when every check has passed.
ReplyStatus CheckReply(const uint8_t* buf, size_t len, uint64_t transmitTimestamp, uint64_t* serverTime) {
  if (len < kPacketSize) return ReplyStatus::eTooShort;
  // Byte 0 packs leap (2 bits), version (3) and mode (3): 0x24 is leap 0, version 4, mode 4, which
  // passes. The version is not checked.
  const unsigned leap = buf[0] >> 6, mode = buf[0] & 0x07, stratum = buf[1];
  if (leap == 3) return ReplyStatus::eBadLeap;
  if (mode != 4) return ReplyStatus::eBadMode;
  if (stratum < 1 || stratum > 15) return ReplyStatus::eBadStratum;  // 0 is a Kiss-o'-Death
  if (ReadBE64(buf + kOriginateOffset) != transmitTimestamp) return ReplyStatus::eBadOriginate;
  const uint32_t receiveSeconds = ReadBE32(buf + kReceiveOffset);
  if (!receiveSeconds || !ReadBE64(buf + kTransmitOffset)) return ReplyStatus::eZeroTimestamp;
  const int64_t t = NTPSecondsToUnix(receiveSeconds);
  if (t < int64_t(kEarliestServerTime)) return ReplyStatus::eImplausibleTime;
  if (serverTime) *serverTime = static_cast<uint64_t>(t);
  return ReplyStatus::eOK;
}

}  // namespace ntp

// Largest datagram read from the server: the 48-byte header plus room for extension fields
// and a MAC, which are ignored.
static constexpr size_t kMaxNTPReplySize = 1024;

// "a,,b" gives "a", "" and "b". After a trailing comma start equals the length, where substr is
// still valid and yields one last empty item.
std::vector<std::string> NTPTimeSync::SplitServers(const std::string& list) {
  std::vector<std::string> servers;
  if (list.empty()) return servers;  // names no server at all
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    servers.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return servers;
}

// The timer is built from the service, so the service must stay declared first; the timer is then
// also destroyed before it.
struct NTPTimeSync::Loop {
  boost::asio::io_context service;
  boost::asio::steady_timer timer{service};
};

NTPTimeSync::NTPTimeSync(Settings settings)
    : m_Settings(std::move(settings)), m_IsRunning(false), m_Loop(std::make_unique<Loop>()) {}

// The thread uses this object, so it has to be joined before the members are destroyed.
NTPTimeSync::~NTPTimeSync() { Stop(); }

void NTPTimeSync::Start() {
  if (m_Settings.servers.empty()) {
    LogPrint(eLogWarning, "Timestamp: No NTP server found");
    return;
  }
  if (m_IsRunning) return;
  // Set before the thread exists, since Run would leave its loop at once on finding the flag
  // clear.
  m_IsRunning = true;
  LogPrint(eLogInfo, "Timestamp: NTP time sync starting");
  // Queued before the thread starts, so that run() finds work instead of returning immediately.
  boost::asio::post(m_Loop->service, [this] { Sync(); });
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void NTPTimeSync::Stop() {
  if (m_IsRunning) {
    LogPrint(eLogInfo, "Timestamp: NTP time sync stopping");
    // The flag is cleared before the loop is stopped. In the other order, Run could see it still
    // set, restart the loop and wait on the pending timer while the join below blocks.
    m_IsRunning = false;
    m_Loop->service.stop();
  }
  // The thread may have ended by itself (an empty server list clears the running flag).
  if (m_Thread) {
    // A sync in progress is not interrupted, so this can wait for name resolution and all the
    // reply checks of Request.
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread = nullptr;
  }
  m_Loop->timer.cancel();  // the thread is gone: the timer is ours now
}

void NTPTimeSync::Run() {
  SetThreadName("Timesync");
  while (m_IsRunning) {
    try {
      m_Loop->service.run();
      // A loop whose run() has returned stays stopped until restarted. This also lets Start work
      // again after Stop.
      if (m_IsRunning) m_Loop->service.restart();
    } catch (const std::exception& ex) {
      LogPrint(eLogError, "Timestamp: NTP time sync exception: ", ex.what());
    }
  }
}

void NTPTimeSync::Sync() {
  if (m_Settings.servers.empty()) {
    m_IsRunning = false;
    return;
  }
  const std::string& server = m_Settings.servers[static_cast<size_t>(std::rand()) % m_Settings.servers.size()];
  LogPrint(eLogInfo, "Timestamp: NTP request to ", server);
  Request(server);
  // The result of Request is not looked at: after a failed exchange the next try also waits the
  // full interval, with a newly picked server. The pending timer is what keeps run() from
  // returning.
  if (m_IsRunning) {
    m_Loop->timer.expires_after(std::chrono::hours(m_Settings.syncIntervalHours));
    m_Loop->timer.async_wait([this](const boost::system::error_code& ec) {
      // A cancelled wait must not start another exchange.
      if (ec != boost::asio::error::operation_aborted) Sync();
    });
  }
}

// Blocks until a datagram arrives or the checks run out, about 10 seconds with the default
// settings, plus the time for name resolution. Failures are logged and leave the offset as it was.
bool NTPTimeSync::Request(const std::string& server) {
  using boost::asio::ip::udp;
  boost::asio::io_context ctx;  // private and short-lived: nothing else runs on it
  boost::system::error_code ec;
  udp::resolver resolver(ctx);
  udp::resolver::results_type results;
  // An empty name would resolve to the local host: it names no server.
  if (!server.empty())
    results = resolver.resolve(server, std::to_string(m_Settings.port), udp::resolver::numeric_service, ec);
  if (server.empty() || ec || results.empty()) {
    LogPrint(eLogError, "Timestamp: Couldn't resolve address ", server);
    return false;
  }
  const Settings::Families families = m_Settings.supportedFamilies
                                          ? m_Settings.supportedFamilies()
                                          : Settings::Families{m_Settings.ipv4, m_Settings.ipv6, m_Settings.mesh};
  std::optional<udp::endpoint> endpoint;
  // Takes the first usable address in the resolver's order. Yggdrasil addresses are IPv6 in form
  // but depend on the mesh flag, not on the ipv6 one.
  for (const auto& entry : results) {
    const auto addr = entry.endpoint().address();
    bool usable;
    if (addr.is_v4())
      usable = families.ipv4 && !addr.is_unspecified();
    else
      usable = !addr.is_unspecified() && (IsYggdrasilAddress(addr) ? families.mesh : families.ipv6);
    if (usable) {
      endpoint = entry.endpoint();
      break;
    }
  }
  if (!endpoint) {
    LogPrint(eLogError, "Timestamp: can't find compatible address for ", server);
    return false;
  }
  udp::socket socket(ctx);
  socket.open(endpoint->protocol(), ec);
  if (ec) {
    LogPrint(eLogError, "Timestamp: Couldn't open UDP socket");
    return false;
  }
  bool updated = false;
  try {
    uint64_t transmitTimestamp = 0;
    // Zero is drawn again, because a reply with a blank originate field would match it in
    // CheckReply.
    while (!transmitTimestamp) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&transmitTimestamp), sizeof(transmitTimestamp)) != 1)
        throw std::runtime_error("no random bytes for the request");
    }
    uint8_t request[ntp::kPacketSize];
    ntp::BuildRequest(request, transmitTimestamp);
    socket.send_to(boost::asio::buffer(request), *endpoint);
    // Polling available() first means receive_from is called only when data is waiting, so a
    // silent server cannot block the thread forever.
    bool ready = socket.available() > 0;
    for (int i = 0; !ready && i < m_Settings.replyChecks; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(m_Settings.replyCheckIntervalMs));
      ready = socket.available() > 0;
    }
    if (ready) {
      uint8_t reply[kMaxNTPReplySize];
      udp::endpoint sender;
      // Only one datagram is read per exchange; if it is from another sender or is refused, the
      // offset stays unchanged until a later request.
      size_t len = socket.receive_from(boost::asio::buffer(reply), sender);
      if (sender == *endpoint) {
        uint64_t serverTime = 0;
        auto status = ntp::CheckReply(reply, len, transmitTimestamp, &serverTime);
        if (status == ntp::ReplyStatus::eOK) {
          // Measured against the raw wall clock, not NowSeconds, so the result replaces the old
          // offset instead of adding to it. A server at 1704067300 and a local clock at 1704067200
          // give 100, however often this is repeated.
          const int64_t offset =
              static_cast<int64_t>(serverTime) - static_cast<int64_t>(WallClockMicroseconds() / 1000000);
          if (offset > ntp::kMaxClockOffset || offset < -ntp::kMaxClockOffset)
            LogPrint(eLogWarning, "Timestamp: ", server, " time offset ", offset, " seconds is implausible, ignored");
          else {
            SetClockOffset(offset);
            updated = true;
            LogPrint(eLogInfo, "Timestamp: ", server, " time offset from system time is ", offset, " seconds");
          }
        } else
          LogPrint(eLogWarning, "Timestamp: Reply from ", server, " refused: ", ntp::ReplyStatusText(status));
      } else
        LogPrint(eLogDebug, "Timestamp: Datagram from ", sender, " is not from ", server, ", ignored");
    }
  } catch (const std::exception& ex) {
    LogPrint(eLogError, "Timestamp: NTP error: ", ex.what());
  }
  // Reached after success and after an exception alike; the error_code form keeps a failed close
  // from throwing.
  socket.close(ec);
  return updated;
}

}  // namespace util
}  // namespace i2p
