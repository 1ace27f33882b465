// The torrents engine's disk path against its two baselines, on the same pieces in one run:
// - engine: every 16 KiB block of a piece requested and added as a peer connection adds it,
//   the piece's SHA-1 checked, and its save job posted to the engine's disk thread "TDiskIO",
//   which writes it into the torrent's sparse ".part" files and rewrites the resume file, as
//   the peer connections do; timed until the disk thread has run every job;
// - raw OpenSSL SHA-1 of the same pieces, one thread;
// - plain sequential pwrite of the same pieces into sparse files of the same layout, one thread.
// Printed as MB/s and as ratios (engine / SHA-1, engine / pwrite), with the CPU seconds of
// each thread; the best of several rounds of each, every round in a fresh folder.
//
//   bench_torrents_disk [MiB] [rounds] [folder]     (default 256 MiB, 3 rounds, $TMPDIR or /tmp)

#include <fcntl.h>
#include <openssl/sha.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "torrent/Bencode.h"
#include "torrent/Torrent.h"
#include "torrent/TorrentsTunnel.h"
#include "util/Log.h"

using namespace i2p::torrents;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPieceLength = 256 * 1024;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Three files in sub-folders: a half, a quarter and the rest of the bytes.
struct Layout {
  std::vector<std::pair<std::string, uint64_t>> files;
  explicit Layout(uint64_t total) {
    files = {{"disc1/a.bin", total / 2}, {"disc2/deep/b.bin", total / 4}, {"notes/c.bin", 0}};
    files[2].second = total - files[0].second - files[1].second;
  }
};

std::string Metainfo(const std::vector<uint8_t>& content, const Layout& layout) {
  std::string hashes;
  for (uint64_t at = 0; at < content.size(); at += kPieceLength) {
    uint8_t h[20];
    SHA1(content.data() + at, std::min<uint64_t>(kPieceLength, content.size() - at), h);
    hashes.append(reinterpret_cast<const char*>(h), 20);
  }
  std::string list = "l";
  for (const auto& [rel, len] : layout.files) {
    std::string path = "l";
    for (size_t start = 0; start <= rel.size();) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      path += CreateString(rel.substr(start, slash - start));
      start = slash + 1;
    }
    list += "d6:length" + CreateInteger(int64_t(len)) + "4:path" + path + "ee";
  }
  list += "e";
  const std::string info = "d5:files" + list + "4:name" + CreateString("album") + "12:piece length" +
                           CreateInteger(int64_t(kPieceLength)) + "6:pieces" + CreateString(hashes) + "e";
  return CreateDictionary({{"info", info}});
}

// Where the engine's time went in its best round: the adding and checking of blocks (the
// peer's thread) and the save jobs, each a piece's writes and a resume rewrite (the disk
// thread).
struct EngineTimes {
  double total = 0, blocks = 0, saves = 0;
  double blocksCpu = 0, diskCpu = 0;  // CPU seconds of the two threads
};

// The engine's path; the seconds from the first block to the disk thread's last job.
EngineTimes EnginePath(const std::string& metainfo, const std::vector<uint8_t>& content, const fs::path& dir) {
  auto torrent = std::make_shared<Torrent>(metainfo);
  if (!torrent->IsValid()) {
    std::fprintf(stderr, "the benchmark's metainfo does not parse\n");
    std::exit(1);
  }
  const fs::path data = dir / torrent->GetName();
  torrent->SetDataPath(data.string());
  for (const auto& f : torrent->GetFiles()) {
    f->SetPath(data / f->GetPath());
    if (!TorrentsTunnel::CreateEmptyFile(f->GetPath().string() + ".part", f->GetLength())) {
      std::fprintf(stderr, "can't create %s.part\n", f->GetPath().c_str());
      std::exit(1);
    }
  }
  class TorrentsTunnel::DiskIOService disk;  // the class, hidden by the engine's accessor of that name
  disk.StartThread();
  size_t failed = 0;
  EngineTimes times;
  double diskCpu0 = 0;
  boost::asio::post(disk.GetIOService(), [&diskCpu0] { diskCpu0 = ThreadCpuSeconds(); });
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = Clock::now();
  for (size_t index = 0; index < torrent->GetNumPieces(); index++) {
    Piece* piece = torrent->GetPiece(index);
    const uint8_t* src = content.data() + index * kPieceLength;
    bool last = false;
    for (auto [offset, length] = piece->GetNextBlock(); length; std::tie(offset, length) = piece->GetNextBlock())
      last = piece->AddBlock(src + offset, length, offset);
    if (!last || !piece->VerifyHash()) {
      failed++;
      continue;
    }
    piece->SetVerified(true);
    boost::asio::post(disk.GetIOService(), [torrent, index, &failed, &times] {
      const auto s0 = Clock::now();
      if (!torrent->SavePiece(index)) failed++;
      times.saves += Seconds(s0, Clock::now());
    });
  }
  times.blocks = Seconds(t0, Clock::now());
  times.blocksCpu = ThreadCpuSeconds() - cpu0;
  std::promise<void> drained;
  boost::asio::post(disk.GetIOService(), [&drained, &times, &diskCpu0, torrent] {
    for (const auto& f : torrent->GetFiles()) f->Close();  // the streams' last bytes reach the files
    times.diskCpu = ThreadCpuSeconds() - diskCpu0;
    drained.set_value();
  });
  drained.get_future().wait();
  const auto t1 = Clock::now();
  disk.StopThread();
  if (failed) {
    std::fprintf(stderr, "%zu pieces failed their check or their save\n", failed);
    std::exit(1);
  }
  times.total = Seconds(t0, t1);
  return times;
}

double Sha1Only(const std::vector<uint8_t>& content, double& cpu) {
  uint8_t h[20], x = 0;
  const double c0 = ThreadCpuSeconds();
  const auto t0 = Clock::now();
  for (uint64_t at = 0; at < content.size(); at += kPieceLength) {
    SHA1(content.data() + at, std::min<uint64_t>(kPieceLength, content.size() - at), h);
    x ^= h[0];
  }
  const auto t1 = Clock::now();
  cpu = ThreadCpuSeconds() - c0;
  asm volatile("" : : "r"(x));  // keeps the digests alive
  return Seconds(t0, t1);
}

double PwriteOnly(const std::vector<uint8_t>& content, const Layout& layout, const fs::path& dir, double& cpu) {
  std::vector<int> fds;
  for (const auto& [rel, len] : layout.files) {
    const fs::path p = dir / "album" / (rel + ".part");
    fs::create_directories(p.parent_path());
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(len)) != 0) {
      std::fprintf(stderr, "can't create %s\n", p.c_str());
      std::exit(1);
    }
    fds.push_back(fd);
  }
  const double c0 = ThreadCpuSeconds();
  const auto t0 = Clock::now();
  size_t file = 0;
  uint64_t fileStart = 0;
  for (uint64_t at = 0; at < content.size();) {
    while (at >= fileStart + layout.files[file].second) fileStart += layout.files[file++].second;
    const uint64_t n = std::min(
        {kPieceLength - at % kPieceLength, fileStart + layout.files[file].second - at, uint64_t(content.size() - at)});
    if (pwrite(fds[file], content.data() + at, n, off_t(at - fileStart)) != ssize_t(n)) {
      std::fprintf(stderr, "pwrite failed\n");
      std::exit(1);
    }
    at += n;
  }
  for (int fd : fds) close(fd);
  const auto t1 = Clock::now();
  cpu = ThreadCpuSeconds() - c0;
  return Seconds(t0, t1);
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = fs::path(argc > 3 ? argv[3]
                                 : tmp    ? tmp
                                          : "/tmp") /
                        ("bench-torrents-disk-" + std::to_string(getpid()));
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  const uint64_t total = mib << 20;
  std::vector<uint8_t> content(total);
  std::mt19937_64 gen(7);
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    const uint64_t w = gen();
    std::memcpy(content.data() + i, &w, 8);
  }
  const Layout layout(total);
  const std::string metainfo = Metainfo(content, layout);

  double sha1 = 1e9, write = 1e9, sha1Cpu = 0, writeCpu = 0;
  EngineTimes best;
  best.total = 1e9;
  for (int r = 0; r < rounds; r++) {
    const fs::path e = base / ("engine" + std::to_string(r)), w = base / ("pwrite" + std::to_string(r));
    fs::create_directories(e);
    fs::create_directories(w);
    // the engine first in even rounds, last in odd ones: whichever runs first finds the page
    // cache and the free memory as the previous round left them
    auto engineRound = [&] {
      const EngineTimes t = EnginePath(metainfo, content, e);
      if (t.total < best.total) best = t;
    };
    if (r % 2 == 0) engineRound();
    double cpu = 0;
    if (const double t = Sha1Only(content, cpu); t < sha1) sha1 = t, sha1Cpu = cpu;
    if (const double t = PwriteOnly(content, layout, w, cpu); t < write) write = t, writeCpu = cpu;
    if (r % 2 == 1) engineRound();
    fs::remove_all(e);
    fs::remove_all(w);
  }
  fs::remove_all(base);
  const double mb = double(total) / 1e6, engine = best.total;
  std::printf("torrents disk path: %llu MiB in %llu KiB pieces, 3 files, best of %d rounds\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(kPieceLength >> 10), rounds);
  std::printf("  engine (blocks, SHA-1 check, TDiskIO save + resume): %8.1f MB/s\n", mb / engine);
  std::printf("  raw OpenSSL SHA-1:                                    %8.1f MB/s (CPU %.3f s)\n", mb / sha1, sha1Cpu);
  std::printf("  sequential pwrite:                                    %8.1f MB/s (CPU %.3f s)\n", mb / write,
              writeCpu);
  std::printf("  engine's best round: %.3f s; blocks added and checked %.3f s; save jobs %.3f s\n", best.total,
              best.blocks, best.saves);
  std::printf("  CPU seconds of that round: peer's thread %.3f, TDiskIO %.3f\n", best.blocksCpu, best.diskCpu);
  std::printf("  ratio engine / SHA-1:  %.2f (target >= 0.8)\n", sha1 / engine);
  std::printf("  ratio engine / pwrite: %.2f (target >= 0.8)\n", write / engine);
  return 0;
}
