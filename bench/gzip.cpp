// Gzip wrappers against raw zlib calls on the same buffers. Each figure is the raw calls' time
// divided by the wrapper's time for the same work (1.00: as fast; above 1: faster), best of
// several interleaved rounds.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/Gzip.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kRounds = 41;
constexpr size_t kBytesPerRound = 2u << 20;  // work per timed round, whatever the payload size

// Mixes words with random bytes, about one step in four, so the data compresses but not
// completely. The fixed seed gives the same bytes on each run, and the final resize cuts off a
// word that ran past n.
Bytes Payload(size_t n) {
  static const char* words[] = {"tunnel ", "router ", "lease ", "set ", "garlic ", "clove ", "hop ", "\n",
                                "0x1F8B ", "netdb ",  "floodfill "};
  std::mt19937 rng(42);
  Bytes b;
  while (b.size() < n) {
    if (rng() % 4 == 0) {
      b.push_back(uint8_t(rng()));
      continue;
    }
    // The 11 must match the number of entries in words; a larger value would read past the array.
    const char* w = words[rng() % 11];
    b.insert(b.end(), w, w + strlen(w));
  }
  b.resize(n);
  return b;
}

// Both sides are called through std::function, so the call overhead is the same for each.
double Seconds(const std::function<void()>& f, size_t iterations) {
  auto start = Clock::now();
  for (size_t i = 0; i < iterations; i++) f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times both sides alternately and keeps each side's best round.
double Ratio(const std::function<void()>& ours, const std::function<void()>& raw, size_t payload) {
  // Keeps the bytes per round roughly constant: 2,097,152 / 1,024 gives 2,048 calls, and a
  // 60,000-byte payload gets 34. The inner max avoids a division by zero, the outer one guarantees
  // at least one call for payloads above 2 MiB.
  size_t iterations = std::max<size_t>(1, kBytesPerRound / std::max<size_t>(payload, 1));
  double bestOurs = 1e9, bestRaw = 1e9;
  for (int r = 0; r < kRounds; r++) {
    bestRaw = std::min(bestRaw, Seconds(raw, iterations));
    bestOurs = std::min(bestOurs, Seconds(ours, iterations));
  }
  // Raw time over wrapper time: 2.0 ms against 1.6 ms gives 1.25, the wrapper being faster.
  return bestRaw / bestOurs;
}

volatile size_t g_Sink;  // keeps results alive

// Owns one zlib stream that is set up once and reset for each member, so the timed calls do not
// pay for allocating its tables.
struct RawDeflate {
  z_stream s;
  RawDeflate() {
    memset(&s, 0, sizeof(s));
    // 31 is 15 + 16: the largest window, 32 KiB, plus zlib's flag for a gzip header and trailer.
    // RawInflate uses the same value to expect that format.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  }
  ~RawDeflate() { deflateEnd(&s); }
  // Compresses in a single call, so out must hold the whole member; when it does not, deflate
  // stops short of Z_STREAM_END and the result is 0.
  size_t Run(const Bytes& in, Bytes& out) {
    deflateReset(&s);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = uInt(in.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) return 0;
    // Byte 9 of a gzip header names the operating system, and 0xFF means unknown. The trailer's
    // checksum covers only the uncompressed data, so changing it afterwards keeps the member
    // valid.
    out[9] = 0xFF;
    return out.size() - s.avail_out;
  }
};

struct RawInflate {
  z_stream s;
  RawInflate() {
    memset(&s, 0, sizeof(s));
    inflateInit2(&s, 31);
  }
  ~RawInflate() { inflateEnd(&s); }
  // Needs an output buffer for the whole content, since a member that does not reach its end in
  // one call returns 0.
  size_t Run(const uint8_t* in, size_t len, Bytes& out) {
    inflateReset(&s);
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = uInt(len);
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    if (inflate(&s, Z_NO_FLUSH) != Z_STREAM_END) return 0;
    return out.size() - s.avail_out;
  }
  // the same loop as a stream reader: 16 KiB rounds written to a stream
  void RunToStream(const uint8_t* in, size_t len, std::ostream& os) {
    inflateReset(&s);
    std::vector<uint8_t> buf(16384);
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = uInt(len);
    int err;
    // A full buffer means more output may be waiting, so the loop goes on until a round leaves
    // room or the stream ends. For 60,000 bytes that is three full rounds of 16,384 and one of
    // 10,848.
    do {
      s.next_out = buf.data();
      s.avail_out = uInt(buf.size());
      err = inflate(&s, Z_NO_FLUSH);
      // Z_BUF_ERROR is negative but only says that no progress was possible, so it is not treated
      // as corrupt data. Other errors return, leaving what was already written in the stream.
      if (err < 0 && err != Z_BUF_ERROR) return;
      os.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size() - s.avail_out));
    } while (!s.avail_out && err != Z_STREAM_END);
  }
};

}  // namespace

int main() {
  printf("%-28s %8s %10s\n", "operation", "payload", "raw/ours");
  double worst = 1e9;
  for (size_t size : {size_t(1024), size_t(16384), size_t(60000)}) {
    const Bytes data = Payload(size);
    // The spare 1,024 bytes leave room for headers and for data that hardly shrinks; back needs
    // exactly the original size.
    Bytes out(size + 1024), back(size);

    i2p::util::GzipDeflater ourDeflater;
    RawDeflate rawDeflater;
    double r = Ratio([&] { g_Sink = ourDeflater.Deflate(data.data(), data.size(), out.data(), out.size()); },
                     [&] { g_Sink = rawDeflater.Run(data, out); }, size);
    printf("%-28s %8zu %10.3f\n", "deflate", size, r);
    worst = std::min(worst, r);

    size_t memberLen = rawDeflater.Run(data, out);
    // Copied out of out, because later rows overwrite that buffer while the inflate rows still
    // read this member.
    Bytes member(out.begin(), out.begin() + long(memberLen));
    i2p::util::GzipInflater ourInflater;
    RawInflate rawInflater;
    r = Ratio([&] { g_Sink = ourInflater.Inflate(member.data(), member.size(), back.data(), back.size()); },
              [&] { g_Sink = rawInflater.Run(member.data(), member.size(), back); }, size);
    printf("%-28s %8zu %10.3f\n", "inflate", size, r);
    worst = std::min(worst, r);

    // Two adjacent pieces of the same data, 341 and 683 bytes for a 1,024-byte payload. The raw
    // side compresses it as one buffer, so the row includes the cost of the split.
    i2p::util::GzipBufferList parts{{data.data(), size / 3}, {data.data() + size / 3, size - size / 3}};
    r = Ratio([&] { g_Sink = ourDeflater.DeflateBuffers(parts, out.data(), out.size()); },
              [&] { g_Sink = rawDeflater.Run(data, out); }, size);
    printf("%-28s %8zu %10.3f\n", "deflate, two buffers", size, r);
    worst = std::min(worst, r);

    r = Ratio(
        [&] {
          i2p::util::GzipInflater fresh;  // a stream reader starts one inflater per download
          std::ostringstream os;
          fresh.InflateToStream(member.data(), member.size(), os);
          g_Sink = size_t(os.tellp());
        },
        [&] {
          // Constructed inside the timed call, so the raw side pays for the stream's setup just as
          // the wrapper does.
          RawInflate fresh;
          std::ostringstream os;
          fresh.RunToStream(member.data(), member.size(), os);
          g_Sink = size_t(os.tellp());
        },
        size);
    printf("%-28s %8zu %10.3f\n", "inflate to stream", size, r);
    worst = std::min(worst, r);

    // stored members against zlib's level-0 (stored) compressor; not counted in the minimum,
    // since the two do different amounts of work
    if (size <= i2p::util::kGzipMaxStoredLength) {
      z_stream s0;
      memset(&s0, 0, sizeof(s0));
      // Set up outside the timing and only reset within it. The stream must outlive Ratio, since
      // the lambda uses it by reference, so deflateEnd comes afterwards.
      deflateInit2(&s0, 0, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
      r = Ratio([&] { g_Sink = i2p::util::GzipWrapStored(data.data(), data.size(), out.data(), out.size()); },
                [&] {
                  deflateReset(&s0);
                  s0.next_in = const_cast<Bytef*>(data.data());
                  s0.avail_in = uInt(data.size());
                  s0.next_out = out.data();
                  s0.avail_out = uInt(out.size());
                  g_Sink = size_t(deflate(&s0, Z_FINISH));
                },
                size);
      deflateEnd(&s0);
      printf("%-28s %8zu %10.3f\n", "stored wrap vs level 0", size, r);
      // Wraps once more to get the length, which the timed calls leave only in g_Sink.
      size_t stored = i2p::util::GzipWrapStored(data.data(), data.size(), out.data(), out.size());
      Bytes storedMember(out.begin(), out.begin() + long(stored));
      r = Ratio([&] { g_Sink = ourInflater.Inflate(storedMember.data(), stored, back.data(), back.size()); },
                [&] { g_Sink = rawInflater.Run(storedMember.data(), stored, back); }, size);
      printf("%-28s %8zu %10.3f\n", "stored inflate fast path", size, r);
    }
  }
  // The target is only printed; the exit status stays 0 whatever the ratio.
  printf("minimum ratio over wrapper-vs-raw rows: %.3f (target >= 0.95)\n", worst);
  return 0;
}
