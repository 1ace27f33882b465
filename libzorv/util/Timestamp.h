#ifndef ZORV_TIMESTAMP_H
#define ZORV_TIMESTAMP_H

// Network time and monotonic time of the router, and the NTP client that corrects the
// network time.
//
// Network time = wall-clock time + ClockOffset (seconds). The NTP client stores the offset,
// the SSU2 transport adds to it; every thread reads it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace i2p {
namespace util {

// Wall-clock and monotonic time in microseconds. Tests install their own sources; nullptr
// puts the system clocks back. A source must be callable from any thread.
using ClockSource = uint64_t (*)();
void SetWallClockSource(ClockSource source);
void SetMonotonicClockSource(ClockSource source);
uint64_t WallClockMicroseconds();

uint64_t NowMilliseconds();
uint64_t NowSeconds();
uint32_t NowMinutes();
uint64_t MonotonicMicroseconds();
uint64_t MonotonicMilliseconds();
uint64_t MonotonicSeconds();
uint64_t ClockSeed();

// Dates are "YYYYMMDD" (UTC) plus the terminating zero, in a buffer of 9 bytes.
constexpr size_t kDateStringSize = 9;
void FormatDateString(uint64_t secondsSinceEpoch, char* date);
void CurrentDateString(char* date);
void TomorrowDateString(char* date);

// The process-wide clock offset in seconds.
int64_t GetClockOffset();
void SetClockOffset(int64_t offset);
void AdjustClockOffset(int64_t delta);

// NTP packets (RFC 5905). The request is 48 bytes: byte 0 = 0x1B (no leap warning, version 3,
// client mode), a random transmit timestamp in bytes 40..47, zero elsewhere. The reply must
// echo that timestamp as its originate timestamp.
namespace ntp {

constexpr size_t kPacketSize = 48;
constexpr uint64_t kSecondsFrom1900To1970 = 2208988800ULL;
// A server time before this moment (2024-01-01 UTC) cannot be right.
constexpr uint64_t kEarliestServerTime = 1704067200ULL;
// Offsets beyond this (one year) are taken for a broken or forged reply, not for our clock.
constexpr int64_t kMaxClockOffset = 365LL * 86400;

// Fills the 48-byte request; transmitTimestamp goes into bytes 40..47 (big-endian).
void BuildRequest(uint8_t* packet, uint64_t transmitTimestamp);

// Converts the 32-bit seconds of an NTP timestamp to Unix seconds: a value with the top bit
// clear lies in era 1 (from 2036-02-07), one with the top bit set in era 0 (from 1968-01-20,
// so the result may be negative).
int64_t NTPSecondsToUnix(uint32_t seconds);

enum class ReplyStatus {
  eOK,
  eTooShort,
  eBadLeap,
  eBadMode,
  eBadStratum,
  eBadOriginate,
  eZeroTimestamp,
  eImplausibleTime
};
const char* ReplyStatusText(ReplyStatus status);

// Checks a reply to the request that carried transmitTimestamp. On eOK, *serverTime is the
// receive timestamp's seconds in Unix time.
ReplyStatus CheckReply(const uint8_t* buf, size_t len, uint64_t transmitTimestamp, uint64_t* serverTime);

}  // namespace ntp

class NTPTimeSync {
 public:
  struct Settings {
    std::vector<std::string> servers;  // "nettime.ntpservers", split at every ","
    int syncIntervalHours = 72;        // "nettime.ntpsyncinterval"
    uint16_t port = 123;               // the "ntp" service
    // Address families that the router's own RouterInfo supports (NTCP2/SSU2 over IPv4,
    // over IPv6, and the mesh transport). When supportedFamilies is set it is asked at every
    // request instead, so a change of the router's transports is seen.
    bool ipv4 = true;
    bool ipv6 = false;
    bool mesh = false;
    struct Families {
      bool ipv4, ipv6, mesh;
    };
    std::function<Families()> supportedFamilies;
    // Wait for a reply: check, then up to replyChecks times sleep replyCheckIntervalMs and
    // check again.
    int replyChecks = 10;
    int replyCheckIntervalMs = 1000;
  };

  // Splits a "nettime.ntpservers" value at every ","; empty items are kept, spaces too. An
  // empty value gives an empty list.
  static std::vector<std::string> SplitServers(const std::string& list);

  explicit NTPTimeSync(Settings settings);
  ~NTPTimeSync();
  NTPTimeSync(const NTPTimeSync&) = delete;
  NTPTimeSync& operator=(const NTPTimeSync&) = delete;

  void Start();
  void Stop();
  bool IsRunning() const { return m_IsRunning; }

  // One exchange with the server, on the calling thread: true when ClockOffset was set.
  bool Request(const std::string& server);

 private:
  void Run();
  void Sync();

  Settings m_Settings;
  std::atomic<bool> m_IsRunning;
  std::unique_ptr<std::thread> m_Thread;
  struct Loop;  // the event loop and its timer, kept out of this widely included header
  std::unique_ptr<Loop> m_Loop;
};

}  // namespace util
}  // namespace i2p

#endif
