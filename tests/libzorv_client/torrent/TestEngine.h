#ifndef ZORV_TESTS_CLIENT_TORRENT_TEST_ENGINE_H
#define ZORV_TESTS_CLIENT_TORRENT_TEST_ENGINE_H

// A thin torrents engine for the peer wire's tests: its torrents, a loop standing for the
// destination's and a disk service standing for its disk thread (both run by the test, so
// every run is deterministic), the ".part" files and resume data of its torrents directory,
// and a record of the peers it was asked to connect to and the DHT pings it was asked for.
// Also a scripted byte stream that plays the remote peer.

#include <openssl/sha.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "torrent/Bencode.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerTransport.h"
#include "torrent/Torrent.h"
#include "torrent/TorrentsEngine.h"

namespace torrent_test {

using namespace i2p::torrents;
namespace fs = std::filesystem;

class TestEngine : public TorrentsEngine {
 public:
  // With a loop given (a destination's), connections run there and the test polls the disk.
  explicit TestEngine(fs::path dir, const i2p::data::IdentHash& local = i2p::data::IdentHash(),
                      boost::asio::io_context* loop = nullptr)
      : m_Dir(std::move(dir)), m_Loop(loop ? *loop : m_OwnLoop) {
    std::string id = std::string(PEER_ID_PREFIX) + local.ToBase64();
    std::memcpy(m_PeerId, id.data(), 20);
  }

  boost::asio::io_context& GetService() override { return m_Loop; }
  std::shared_ptr<i2p::client::I2PService> GetOwnerService() override { return nullptr; }
  std::shared_ptr<Torrent> FindTorrent(const InfoHash& ih) override {
    auto it = m_Torrents.find(ih);
    return it == m_Torrents.end() ? nullptr : it->second;
  }
  void ConnectToPeers(std::shared_ptr<Torrent> torrent, const IdentHashSet& peers, PeerConnectionOrigin origin) override {
    if (!torrent || torrent->IsComplete() || peers.empty()) return;
    IdentHashSet fresh;
    for (const auto& p : peers)
      if (!torrent->IsPeerConnected(p)) fresh.insert(p);
    connectRequests.push_back({torrent, fresh, origin});
    if (connector) connector(torrent, fresh, origin);
  }
  const uint8_t* GetPeerId() const override { return m_PeerId; }
  std::shared_ptr<TorrentsDHT> GetDHT() override { return nullptr; }
  uint16_t GetDHTPort() override { return dhtPort; }
  void SendDHTPing(const i2p::data::IdentHash& ident, uint16_t port) override { dhtPings.push_back({ident, port}); }
  boost::asio::io_context& DiskIOService() override { return m_Disk; }
  void PrepareTorrentFiles(std::shared_ptr<Torrent> torrent) override {
    bool allFinal = true;
    for (const auto& f : torrent->GetFiles()) {
      if (fs::exists(f->GetPath())) {
        f->SetPartial(false);
        continue;
      }
      allFinal = false;
      fs::create_directories(f->GetPath().parent_path());
      if (!fs::exists(f->GetDiskPath())) {
        std::ofstream(f->GetDiskPath(), std::ios::binary);
        fs::resize_file(f->GetDiskPath(), f->GetLength());
      }
    }
    if (allFinal) {
      torrent->SetComplete();
      return;
    }
    std::ifstream resume(torrent->GetResumePath(), std::ios::binary);
    std::vector<uint8_t> bits((std::istreambuf_iterator<char>(resume)), std::istreambuf_iterator<char>());
    if (!bits.empty() && torrent->SetBitfield(bits.data(), bits.size())) torrent->SetComplete();
  }
  void HandleMetadata(std::shared_ptr<Torrent> torrent, const uint8_t* info, size_t len) override {
    if (torrent->IsStopped()) return;
    torrent->ParseInfo(std::string_view(reinterpret_cast<const char*>(info), len));
    Register(torrent);
    metadataHandled++;
  }

  // Sets the data path and file paths under the directory and prepares the files.
  void Register(std::shared_ptr<Torrent> torrent) {
    m_Torrents[torrent->GetInfoHash()] = torrent;
    if (!torrent->HasMetadata()) return;
    torrent->SetDataPath((m_Dir / torrent->GetName()).string());
    for (const auto& f : torrent->GetFiles())
      Torrent::PrefixPath(*f, torrent->IsSingleFile() ? m_Dir.string() : torrent->GetDataPath());
    PrepareTorrentFiles(torrent);
  }

  // Runs the loop and the disk service until neither has work (bounded).
  void Run() {
    for (int i = 0; i < 1000; i++) {
      size_t n = m_Loop.poll();
      m_Loop.restart();
      n += m_Disk.poll();
      m_Disk.restart();
      if (!n) return;
    }
  }

  // Runs the disk jobs posted so far.
  size_t PollDisk() {
    size_t n = m_Disk.poll();
    m_Disk.restart();
    return n;
  }

  struct ConnectRequest {
    std::shared_ptr<Torrent> torrent;
    IdentHashSet peers;
    PeerConnectionOrigin origin;
  };
  std::vector<ConnectRequest> connectRequests;
  std::function<void(std::shared_ptr<Torrent>, const IdentHashSet&, PeerConnectionOrigin)> connector;
  std::vector<std::pair<i2p::data::IdentHash, uint16_t>> dhtPings;
  uint16_t dhtPort = 0;
  int metadataHandled = 0;

 private:
  fs::path m_Dir;
  boost::asio::io_context m_OwnLoop, m_Disk;
  boost::asio::io_context& m_Loop;
  std::map<InfoHash, std::shared_ptr<Torrent>> m_Torrents;
  uint8_t m_PeerId[20];
};

// The remote peer's side of a connection: bytes fed in reach the connection's receive, bytes
// the connection sends are kept; send completions can be held to keep piece sends pending.
class ScriptedTransport : public PeerTransport {
 public:
  ScriptedTransport(boost::asio::io_context& loop, const i2p::data::IdentHash& remote, bool incoming)
      : m_Loop(loop), m_Remote(remote), m_Incoming(incoming) {}

  void AsyncReceive(uint8_t* buf, size_t len, size_t minimum, int, ReceiveHandler handler) override {
    m_Pending = {buf, len, minimum, std::move(handler)};
    Deliver();
  }
  void AsyncSend(std::shared_ptr<const std::vector<uint8_t>> bytes, SendHandler handler) override {
    sent.insert(sent.end(), bytes->begin(), bytes->end());
    if (holdSends)
      m_HeldSends.push_back(std::move(handler));
    else
      boost::asio::post(m_Loop, [handler = std::move(handler)]() { handler({}); });
  }
  size_t ReadSome(uint8_t* buf, size_t len) override {
    size_t n = std::min(len, m_Inbox.size());
    std::copy(m_Inbox.begin(), m_Inbox.begin() + long(n), buf);
    m_Inbox.erase(m_Inbox.begin(), m_Inbox.begin() + long(n));
    return n;
  }
  bool IsPastOpen() const override { return closed; }
  bool IsOpen() const override { return !closed; }
  void Close() override { closed = true; }
  bool GetRemoteIdentHash(i2p::data::IdentHash& ident) const override {
    ident = m_Remote;
    return true;
  }
  bool IsIncoming() const override { return m_Incoming; }

  void Feed(const std::vector<uint8_t>& bytes) {
    m_Inbox.insert(m_Inbox.end(), bytes.begin(), bytes.end());
    Deliver();
  }
  void Feed(const std::string& bytes) { Feed(std::vector<uint8_t>(bytes.begin(), bytes.end())); }
  // Completes the oldest held send.
  bool CompleteSend() {
    if (m_HeldSends.empty()) return false;
    auto h = std::move(m_HeldSends.front());
    m_HeldSends.pop_front();
    boost::asio::post(m_Loop, [h = std::move(h)]() { h({}); });
    return true;
  }
  size_t HeldSends() const { return m_HeldSends.size(); }
  // Ends the waiting receive with operation-aborted, as a stream that its destination ended.
  void Abort() {
    if (!m_Pending.handler) return;
    Receive r = std::move(m_Pending);
    m_Pending = {};
    boost::asio::post(m_Loop, [h = std::move(r.handler)]() { h(boost::asio::error::operation_aborted, 0); });
  }
  bool HasPendingReceive() const { return bool(m_Pending.handler); }
  size_t LastMinimum() const { return m_LastMinimum; }
  // The minimum of the receive waiting now.
  size_t PendingMinimum() const { return m_Pending.minimum; }

  std::vector<uint8_t> sent;
  bool holdSends = false;
  bool closed = false;

 private:
  struct Receive {
    uint8_t* buf = nullptr;
    size_t len = 0, minimum = 0;
    ReceiveHandler handler;
  };
  void Deliver() {
    if (!m_Pending.handler || m_Inbox.empty() || m_Inbox.size() < m_Pending.minimum) return;
    Receive r = std::move(m_Pending);
    m_Pending = {};
    m_LastMinimum = r.minimum;
    size_t n = ReadSome(r.buf, r.len);
    boost::asio::post(m_Loop, [h = std::move(r.handler), n]() { h({}, n); });
  }

  boost::asio::io_context& m_Loop;
  i2p::data::IdentHash m_Remote;
  bool m_Incoming;
  std::deque<uint8_t> m_Inbox;
  Receive m_Pending;
  std::deque<SendHandler> m_HeldSends;
  size_t m_LastMinimum = 0;
};

// A torrent made in the test: content with a fixed seed, its info dictionary and metainfo.
struct MadeTorrent {
  std::string info, metainfo;
  std::vector<std::string> contents;  // per file
  InfoHash infoHash;
};

inline MadeTorrent MakeTorrent(const std::string& name, const std::vector<size_t>& fileSizes, uint64_t pieceLength,
                               uint32_t seed = 1) {
  MadeTorrent t;
  std::mt19937 random(seed);
  std::string all;
  for (size_t s : fileSizes) {
    std::string c(s, '\0');
    for (auto& ch : c) ch = char(random());
    all += c;
    t.contents.push_back(c);
  }
  std::string hashes;
  for (size_t off = 0; off < all.size(); off += pieceLength) {
    uint8_t h[20];
    SHA1(reinterpret_cast<const uint8_t*>(all.data() + off), std::min<size_t>(pieceLength, all.size() - off), h);
    hashes.append(reinterpret_cast<const char*>(h), 20);
  }
  std::string info = "d";
  if (fileSizes.size() > 1) {
    std::string files = "l";
    for (size_t i = 0; i < fileSizes.size(); i++)
      files += "d6:lengthi" + std::to_string(fileSizes[i]) + "e4:pathl" + CreateString("f" + std::to_string(i)) + "ee";
    info += "5:files" + files + "e";
  } else
    info += "6:length" + CreateInteger(int64_t(fileSizes[0]));
  info += "4:name" + CreateString(name) + "12:piece length" + CreateInteger(int64_t(pieceLength)) + "6:pieces" +
          CreateString(hashes) + "e";
  t.info = info;
  t.metainfo = CreateDictionary({{"info", info}});
  SHA1(reinterpret_cast<const uint8_t*>(info.data()), info.size(), t.infoHash.data());
  return t;
}

// Writes the content as final files under dir (a seed's data).
inline void WriteContent(const fs::path& dir, const std::string& name, const MadeTorrent& t) {
  if (t.contents.size() == 1) {
    std::ofstream(dir / name, std::ios::binary) << t.contents[0];
    return;
  }
  fs::create_directories(dir / name);
  for (size_t i = 0; i < t.contents.size(); i++)
    std::ofstream(dir / name / ("f" + std::to_string(i)), std::ios::binary) << t.contents[i];
}

// The frames our side sent after its handshake: (id, payload); keep-alives have id -1.
struct Frame {
  int id;
  std::vector<uint8_t> payload;
};
inline std::vector<Frame> Frames(const std::vector<uint8_t>& sent, size_t from) {
  std::vector<Frame> frames;
  size_t pos = from;
  while (pos + 4 <= sent.size()) {
    uint32_t len = (uint32_t(sent[pos]) << 24) | (uint32_t(sent[pos + 1]) << 16) | (uint32_t(sent[pos + 2]) << 8) |
                   sent[pos + 3];
    if (pos + 4 + len > sent.size()) break;
    if (!len)
      frames.push_back({-1, {}});
    else
      frames.push_back({sent[pos + 4], std::vector<uint8_t>(sent.begin() + long(pos) + 5,
                                                            sent.begin() + long(pos + 4 + len))});
    pos += 4 + len;
  }
  return frames;
}

inline std::vector<uint8_t> Message(uint8_t id, const std::vector<uint8_t>& payload = {}) {
  return BuildMessage(id, payload.data(), payload.size());
}
inline std::vector<uint8_t> Be32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (auto v : values)
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  return out;
}

}  // namespace torrent_test

#endif
