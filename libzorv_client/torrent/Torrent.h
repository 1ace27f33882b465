#ifndef ZORV_CLIENT_TORRENT_TORRENT_H
#define ZORV_CLIENT_TORRENT_TORRENT_H

// One torrent of the torrents engine: its metainfo (parsed from a .torrent file or from info
// bytes that a peer delivered), its pieces and content files with the resume bitfield, what
// each tracker last said about it, and the registry of its live peer connections.
//
// Threads: the engine mutates a torrent on its destination's thread and reads and writes piece
// data and files on its disk thread; only the piece data buffers are shared (see TorrentPiece.h).

#include <boost/dynamic_bitset.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/Identity.h"
#include "torrent/TorrentPiece.h"

namespace i2p {
namespace torrents {

class PeerConnection;

// Limits of a metainfo.
constexpr uint64_t TORRENT_MAX_LENGTH = uint64_t(1) << 48;  // bytes of content
constexpr uint64_t TORRENT_MIN_PIECE_LENGTH = 16384;
constexpr uint64_t TORRENT_MAX_PIECE_LENGTH = 268435456;
constexpr uint64_t TORRENT_MAX_PIECES = 1048576;
constexpr size_t TORRENT_MAX_FILES = 10000;
// Tracker intervals.
constexpr int32_t TRACKER_DEFAULT_INTERVAL = 15000;        // ms, a new record's
constexpr int64_t TRACKER_MIN_INTERVAL = 15;               // s
constexpr int64_t TRACKER_MAX_INTERVAL = 86400;            // s
constexpr int64_t TRACKER_MAX_BACKOFF_BASE = 43200000;     // ms, doubled at most from here

enum TorrentErrorState : int32_t { eTorrentValid = 0, eTorrentInvalid = 1, eTorrentUnsupportedVersion = 2 };
// Torrent status for the RPC server.
constexpr int TORRENT_STATUS_STOPPED = 0, TORRENT_STATUS_DOWNLOADING = 4, TORRENT_STATUS_SEEDING = 6;

using InfoHash = std::array<uint8_t, 20>;

struct IdentHashHasher {
  size_t operator()(const i2p::data::IdentHash& h) const { return size_t(h.GetLL()); }
};
using IdentHashSet = std::unordered_set<i2p::data::IdentHash, IdentHashHasher>;

struct TrackerState {
  IdentHashSet peers;
  int32_t interval = TRACKER_DEFAULT_INTERVAL;  // ms
  uint64_t nextAnnounce = 0;                    // monotonic ms
  int32_t complete = 0, incomplete = 0;
  uint64_t lastResponse;  // wall-clock s
  std::string error;
  TrackerState();
};

class Torrent {
 public:
  Torrent();
  // From metainfo bytes; malformed ones leave error state 1.
  explicit Torrent(std::string_view metainfo);
  // Known only by its info hash (a magnet link) until ParseInfo succeeds.
  explicit Torrent(const InfoHash& infoHash);
  Torrent(const Torrent&) = delete;
  Torrent& operator=(const Torrent&) = delete;

  size_t ParseInfo(std::string_view info);
  size_t ParseFiles(std::string_view list);
  static std::string SanitizeName(std::string_view name);
  std::string CreateMetainfo() const;
  std::string GetInfoHashUrlEncoded() const;
  static void AppendHexByte(uint8_t byte, std::string& text, const char* digits);

  const std::string& GetName() const { return m_Name; }
  // A name, a piece length, and a length or files.
  bool IsValid() const { return !m_Name.empty() && m_PieceLength && (m_TotalLength || !m_Files.empty()); }
  void SetName(const std::string& name) { m_Name = name; }
  const std::string& GetAnnounce() const { return m_Announce; }
  void SetAnnounce(const std::string& url) { m_Announce = url; }
  int32_t GetAnnounceTrackerIndex() const { return m_AnnounceTrackerIndex; }
  void SetAnnounceTrackerIndex(int32_t i) { m_AnnounceTrackerIndex = i; }
  const std::string& GetDataPath() const { return m_DataPath; }
  void SetDataPath(const std::string& path) { m_DataPath = path; }
  uint64_t GetTotalLength() const { return m_TotalLength; }
  bool HasMetadata() const { return m_TotalLength != 0; }
  uint64_t GetPieceLength() const { return m_PieceLength; }
  const std::vector<uint8_t>& GetInfoBytes() const { return m_InfoBytes; }
  const InfoHash& GetInfoHash() const { return m_InfoHash; }
  size_t GetNumPieces() const { return m_Pieces.size(); }
  Piece* GetPiece(size_t index) { return index < m_Pieces.size() ? m_Pieces[index].get() : nullptr; }
  bool IsComplete() const { return m_Complete; }
  bool IsStopped() const { return m_Stopped; }
  void SetStopped(bool stopped) { m_Stopped = stopped; }
  bool IsSingleFile() const { return m_SingleFile; }
  const std::vector<std::shared_ptr<TorrentFile>>& GetFiles() const { return m_Files; }
  uint64_t GetUploaded() const { return m_Uploaded; }
  void AddUploaded(uint64_t n) { m_Uploaded += n; }
  uint64_t GetDownloaded() const { return m_Downloaded; }
  void AddDownloaded(uint64_t n) { m_Downloaded += n; }
  int32_t GetErrorState() const { return m_ErrorState; }
  // The engine's schedule times and the last DHT announce answer (monotonic s).
  uint64_t GetNextMaintenanceTime() const { return m_EngineTimes[0]; }
  void SetNextMaintenanceTime(uint64_t t) { m_EngineTimes[0] = t; }
  uint64_t GetEngineTime(int i) const { return m_EngineTimes[i]; }
  void SetEngineTime(int i, uint64_t t) { m_EngineTimes[i] = t; }
  uint64_t GetLastDHTAnnounceTime() const { return m_EngineTimes[3]; }
  void SetLastDHTAnnounceTime(uint64_t t) { m_EngineTimes[3] = t; }

  // Pieces, files and resume data.
  struct BlockRequest {
    int32_t piece = -1;
    uint64_t offset = 0, length = 0;  // length 0: none
  };
  // The seed of each block choice's random draw; the monotonic clock in microseconds by default.
  void SetBlockChoiceSeed(std::function<uint64_t()> seed) { m_BlockChoiceSeed = std::move(seed); }
  BlockRequest GetNextBlockToRequest(int32_t currentPiece, int32_t& suggestedPiece,
                                     const boost::dynamic_bitset<>& peerPieces, bool skipDownloading);
  BlockRequest GetNextBlockToRequest(PeerConnection& peer, bool skipDownloading);
  std::vector<FileRange> GetPieceFileRanges(size_t index);
  // (bitfield bytes, 0 no piece, 1 all pieces, 2 some)
  std::pair<std::vector<uint8_t>, int> GetBitfield() const;
  bool SetBitfield(const uint8_t* bytes, size_t len);
  std::string GetResumePath() const { return m_DataPath + ".resume"; }
  void SaveResume();
  void SetComplete();
  bool Cleanup(uint64_t now);
  void ResetAvailability();
  void AddAvailability(const boost::dynamic_bitset<>& peerPieces);
  bool HasNeededPieces(const boost::dynamic_bitset<>& peerPieces) const;
  uint64_t GetLeftUntilDone() const;
  std::vector<uint64_t> GetFilesBytesCompleted() const;
  static void PrefixPath(TorrentFile& file, const std::string& dataPath);
  // The save job of a verified piece (disk thread): writes its ranges, then the resume file. A
  // failed write logs, leaves the piece out of the resume file and returns false: the engine
  // then resets the piece on the destination's thread.
  bool SavePiece(size_t index);
  // The data of a piece that is not in memory, read from its files and checked (disk thread).
  bool LoadPiece(size_t index);

  // Trackers.
  void ParseTrackerResponse(int32_t tracker, std::string_view reply);
  void SetTrackerResponse(int32_t tracker, int64_t intervalSeconds, const uint8_t* peers, size_t len,
                          int32_t seeders, int32_t leechers);
  void SetTrackerError(int32_t tracker, const std::string& text) { Tracker(tracker).error = text; }
  void SetTrackerInterval(int32_t tracker, int32_t ms) { Tracker(tracker).interval = ms; }
  uint64_t GetTrackerNextAnnounce(int32_t tracker) const;
  void SetTrackerNextAnnounce(int32_t tracker, uint64_t ms) { Tracker(tracker).nextAnnounce = ms; }
  const TrackerState* GetTrackerState(int32_t tracker) const;
  IdentHashSet GetTrackerPeers(int32_t tracker);
  IdentHashSet GetAllTrackerPeers();

  // Peer registry.
  bool AddPeer(const std::shared_ptr<PeerConnection>& peer);
  void RemovePeer(const PeerConnection& peer);
  bool IsPeerConnected(const i2p::data::IdentHash& ident);
  std::vector<std::shared_ptr<PeerConnection>> GetPeers();
  int GetStatus() const;
  uint64_t GetDownloadRate();
  uint64_t GetUploadRate();
  int GetNumPeersSendingToUs();
  int GetNumPeersGettingFromUs();

 private:
  void Init();
  void SetError(int32_t state) { m_ErrorState = state; }
  // the pieces of the info, one per 20-byte hash; an error unless there is one for each
  void MakePieces(std::string_view hashes);
  void AddFile(const std::string& path, uint64_t length);
  TrackerState& Tracker(int32_t tracker);
  std::vector<uint8_t> BuildBitfield(int64_t exclude) const;
  void WriteResume(const std::vector<uint8_t>& bits, int state);

  std::string m_Name, m_Announce;
  int32_t m_AnnounceTrackerIndex;
  std::string m_DataPath;
  uint64_t m_TotalLength, m_PieceLength;
  std::vector<uint8_t> m_InfoBytes;
  InfoHash m_InfoHash;
  std::vector<std::unique_ptr<Piece>> m_Pieces;
  std::vector<TrackerState> m_Trackers;
  std::unordered_map<i2p::data::IdentHash, std::weak_ptr<PeerConnection>, IdentHashHasher> m_Peers;
  std::atomic<bool> m_Complete{false};  // set on the disk thread, read on the engine and RPC threads
  bool m_Stopped, m_SingleFile;
  std::vector<std::shared_ptr<TorrentFile>> m_Files;
  uint64_t m_Uploaded, m_Downloaded;
  uint64_t m_EngineTimes[4];
  int32_t m_ErrorState;
  std::function<uint64_t()> m_BlockChoiceSeed;
};

}  // namespace torrents
}  // namespace i2p

#endif
