// The BitTorrent core's hot spots, each against a baseline measured in the same run:
// - piece verification: SHA-1 MB/s of Piece::VerifyHash against raw OpenSSL SHA-1 over the same
//   buffer, and how long one check of a 16 MiB and a 256 MiB piece holds the loop;
// - bencode: a 20 MB metainfo (a million hashes) and a 10,000-file list parsed into a torrent,
//   against one memchr pass over the same bytes (and python3-fastbencode's decode when present);
// - block choice: GetNextBlockToRequest per call at 10,000, 100,000 and 1,000,000 pieces against
//   one linear pass over the pieces.

#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "torrent/Bencode.h"
#include "torrent/Torrent.h"

using namespace i2p::torrents;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Builds a bencoded metainfo in memory. The info dictionary is put together by hand, with its keys
// in the sorted order bencode requires: "files" or "length", then "name", "piece length" and
// "pieces".
std::string Metainfo(size_t pieces, size_t files, uint64_t pieceLength) {
  std::string info = "d";
  uint64_t total = uint64_t(pieces) * pieceLength;
  if (files > 1) {
    std::string list = "l";
    uint64_t each = total / files;
    for (size_t i = 0; i < files; i++) {
      // The last file takes the remainder so that the lengths add up to the total: 1,000 pieces of
      // 16,384 bytes over 10,000 files give 1,638 bytes each and 5,638 for the last.
      uint64_t len = i + 1 == files ? total - each * (files - 1) : each;
      list += "d6:length" + CreateInteger(int64_t(len)) + "4:pathl" + CreateString("dir") +
              CreateString("file" + std::to_string(i)) + "ee";
    }
    info += "5:files" + list + "e";
  } else
    info += "6:length" + CreateInteger(int64_t(total));
  // One 20-byte SHA-1 per piece, so a million pieces make a 20,000,000-byte string.
  info += "4:name" + CreateString("bench") + "12:piece length" + CreateInteger(int64_t(pieceLength)) + "6:pieces" +
          CreateString(std::string(pieces * 20, 'h')) + "e";
  return CreateDictionary({{"info", info}});
}

void BenchSha1() {
  for (size_t mib : {16, 256}) {
    size_t len = mib << 20;
    uint8_t hash[20] = {};
    Piece piece(len, hash);
    piece.AllocateData();
    // Writing the whole buffer before the clock starts brings its pages into memory, so the raw
    // pass, which runs first, isn't charged for page faults.
    std::memset(const_cast<uint8_t*>(piece.GetData()), 0x5a, len);
    auto t0 = Clock::now();
    uint8_t raw[20];
    SHA1(piece.GetData(), len, raw);
    auto t1 = Clock::now();
    bool ok = piece.VerifyHash();
    auto t2 = Clock::now();
    // Rates use decimal megabytes although sizes are in MiB: 16 MiB counts as about 16.78 MB.
    double rawMBs = double(len) / 1e6 / Seconds(t0, t1), oursMBs = double(len) / 1e6 / Seconds(t1, t2);
    std::printf("sha1 %3zu MiB piece: ours %.0f MB/s, raw OpenSSL %.0f MB/s, ratio %.2f; the check holds the loop %.1f ms\n",
                mib, oursMBs, rawMBs, oursMBs / rawMBs, Seconds(t1, t2) * 1e3);
    (void)ok;
  }
}

// Returns the decode time that Python measures around bdecode alone, leaving out interpreter
// start-up and file reading, or -1 if the module can't be imported or no number comes back.
double FastbencodeSeconds(const std::string& bytes) {
  if (std::system("/usr/bin/python3 -c 'import fastbencode' >/dev/null 2>&1") != 0) return -1;
  std::string path = "/tmp/zorv-bench-bencode-" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  std::string cmd = "/usr/bin/python3 -c \"import time,fastbencode;d=open('" + path +
                    "','rb').read();t=time.perf_counter();fastbencode.bdecode(d);print(time.perf_counter()-t)\"";
  FILE* p = popen(cmd.c_str(), "r");
  double s = -1;
  if (p) {
    if (std::fscanf(p, "%lf", &s) != 1) s = -1;
    pclose(p);
  }
  std::remove(path.c_str());
  return s;
}

void BenchBencode() {
  struct Case {
    const char* name;
    size_t pieces, files;
  };
  for (const Case& c : {Case{"20 MB metainfo, 1,000,000 hashes", 1000000, 1}, Case{"10,000-file list", 1000, 10000}}) {
    std::string bytes = Metainfo(c.pieces, c.files, 16384);
    auto t0 = Clock::now();
    Torrent t(bytes);
    auto t1 = Clock::now();
    size_t colons = 0;
    // Stepping past each colon keeps it from being found again; after a colon in the last byte the
    // remaining length is 0, so memchr returns null and the loop ends.
    for (const char* p = bytes.data(); (p = static_cast<const char*>(std::memchr(p, ':', size_t(bytes.data() + bytes.size() - p))));
         p++)
      colons++;
    auto t2 = Clock::now();
    double fb = FastbencodeSeconds(bytes);
    // This ratio is baseline time over parse time, so 0.10 means parsing took ten times as long as
    // the scan.
    std::printf("bencode %s (%zu bytes, state %d, %zu pieces): ours %.1f ms, memchr pass %.1f ms (%zu colons), ratio %.2f",
                c.name, bytes.size(), t.GetErrorState(), t.GetNumPieces(), Seconds(t0, t1) * 1e3, Seconds(t1, t2) * 1e3,
                colons, Seconds(t1, t2) / Seconds(t0, t1));
    if (fb > 0)
      std::printf("; fastbencode %.1f ms, ours/fastbencode speed %.2f\n", fb * 1e3, fb / Seconds(t0, t1));
    else
      std::printf("; fastbencode not installed\n");
  }
}

void BenchBlockChoice() {
  for (size_t pieces : {10000, 100000, 1000000}) {
    Torrent t(Metainfo(pieces, 1, 16384));
    boost::dynamic_bitset<> peer(pieces);
    peer.set();
    const int calls = pieces >= 1000000 ? 3 : 20;
    auto t0 = Clock::now();
    for (int i = 0; i < calls; i++) {
      // Set anew each round, so every call starts from the same -1.
      int32_t suggested = -1;
      auto r = t.GetNextBlockToRequest(-1, suggested, peer, true);
      // An empty answer ends the run, since timing calls that choose no block would make the
      // figure meaningless.
      if (!r.length) std::abort();
    }
    auto t1 = Clock::now();
    // The sum is printed below, which keeps the compiler from dropping the baseline loop.
    uint64_t sum = 0;
    for (size_t i = 0; i < pieces; i++) sum += t.GetPiece(i)->IsComplete() + t.GetPiece(i)->GetAvailability();
    auto t2 = Clock::now();
    // Time per call over time per pass: 5 ms against 0.4 ms gives 12.5, above the limit of 10 that
    // prints "(finding)".
    double call = Seconds(t0, t1) / calls, pass = Seconds(t1, t2);
    std::printf("block choice at %zu pieces: %.3f ms a call, linear pass %.3f ms (%llu), ratio %.1f%s\n", pieces,
                call * 1e3, pass * 1e3, (unsigned long long)sum, call / pass, call / pass > 10 ? " (finding)" : "");
  }
}

}  // namespace

int main() {
  BenchSha1();
  BenchBencode();
  BenchBlockChoice();
  return 0;
}
