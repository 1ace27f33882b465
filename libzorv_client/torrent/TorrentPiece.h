#ifndef ZORV_CLIENT_TORRENT_TORRENT_PIECE_H
#define ZORV_CLIENT_TORRENT_TORRENT_PIECE_H

// One piece of a torrent with its 16384-byte blocks and its bytes in memory, one content file
// (named with ".part" while the torrent is incomplete), and the range of a piece that lies in
// one file.
//
// Threads: block states belong to the destination's thread; the data buffer is exchanged
// atomically, and the in-use flag keeps the destination's thread from freeing a buffer that the
// disk thread is writing out or reading into. The complete flag is read by the disk thread too
// (the resume file's bits), and the verified flag is set by both, so both are atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace i2p {
namespace torrents {

constexpr uint64_t TORRENT_BLOCK_SIZE = 16384;
// A piece (or an idle request of one) untouched this long gives back its memory or its blocks.
constexpr uint64_t TORRENT_PIECE_IDLE_TIMEOUT = 22;  // s
// An open content file is flushed at most this often.
constexpr uint64_t TORRENT_FILE_FLUSH_INTERVAL = 30;  // s

enum BlockState : int32_t { eBlockFree = 0, eBlockReceived = 1, eBlockRequested = 2 };

class TorrentFile {
 public:
  TorrentFile(const std::filesystem::path& path, uint64_t length) : m_Path(path), m_Length(length) {}
  const std::filesystem::path& GetPath() const { return m_Path; }
  void SetPath(const std::filesystem::path& path) { m_Path = path; }
  uint64_t GetLength() const { return m_Length; }
  bool IsPartial() const { return m_Partial; }
  void SetPartial(bool partial) { m_Partial = partial; }
  // The name on disk: the path, with ".part" while partial.
  std::filesystem::path GetDiskPath() const;

  // Both report whether the file was open and healthy before the transfer; a failed transfer
  // leaves the stream failed until the file is closed and opened again.
  bool Write(uint64_t offset, const uint8_t* buf, uint64_t len);
  bool Read(uint64_t offset, uint8_t* buf, uint64_t len);
  void Close();
  void MarkComplete();
  bool IsOpen() const { return m_Stream.is_open(); }
  uint64_t GetLastAccess() const { return m_LastAccess; }

 private:
  bool Open();

  std::filesystem::path m_Path;
  uint64_t m_Length;
  bool m_Partial = true;
  std::fstream m_Stream;
  uint64_t m_LastAccess = 0, m_LastFlush = 0;
};

struct FileRange {
  std::shared_ptr<TorrentFile> file;
  uint64_t fileOffset, pieceOffset, length;
};

class Piece {
 public:
  Piece(uint64_t length, const uint8_t* hash);
  ~Piece();
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  uint64_t GetLength() const { return m_Length; }
  const uint8_t* GetHash() const { return m_Hash.data(); }
  size_t GetNumBlocks() const { return size_t((m_Length + TORRENT_BLOCK_SIZE - 1) / TORRENT_BLOCK_SIZE); }
  bool IsComplete() const { return m_Complete; }
  bool IsDownloading() const { return m_Downloading; }
  bool IsInUse() const { return m_InUse; }
  uint64_t GetLastActivity() const { return m_LastActivity; }
  void SetLastActivity(uint64_t ts) { m_LastActivity = ts; }
  uint64_t GetAvailability() const { return m_Availability; }
  void SetAvailability(uint64_t a) { m_Availability = a; }
  const uint8_t* GetData() const { return m_Data.load(); }
  // The bytes in memory passed the SHA-1 check (after their last block arrived or after a
  // load); only such data is served to peers.
  bool IsVerified() const { return m_Verified; }
  void SetVerified(bool verified) { m_Verified = verified; }

  // (offset, length) of the first free block, now requested; length 0 when none is free.
  std::pair<uint64_t, uint64_t> GetNextBlock();
  // true when this block completed the piece.
  bool AddBlock(const uint8_t* data, uint64_t length, uint64_t offset);
  bool VerifyHash() const;
  bool IsOffsetAvailable(uint64_t offset) const;
  bool IsBlockReceived(int64_t block) const;
  void SetInUse(bool inUse);
  void AllocateData();
  void SetData(uint8_t* buf);  // takes ownership of a buffer of AllocateData's kind, or none
  void ReleaseRequestedBlocks();
  // The block holding the offset goes back to free when it is requested (a rejected request).
  void ReleaseBlock(uint64_t offset);
  void Reset();
  void Cleanup();
  // Marks every block received (from the resume file or a complete torrent).
  void MarkComplete();
  int32_t GetBlockState(size_t block) const {
    return m_Complete ? eBlockReceived : m_BlockStates ? (*m_BlockStates)[block] : eBlockFree;
  }

  bool SaveBytes(const FileRange& range);
  bool LoadBytes(const FileRange& range);

 private:
  uint64_t m_Length;
  std::atomic<uint8_t*> m_Data{nullptr};
  std::array<uint8_t, 20> m_Hash;
  // Made on the first request, so that a torrent of many large pieces costs memory only for
  // the pieces in transfer; null with m_Complete clear means every block is free.
  std::unique_ptr<std::vector<int32_t>> m_BlockStates;
  std::atomic<bool> m_Complete{false};
  std::atomic<bool> m_InUse{false};
  bool m_Downloading = false;
  std::atomic<bool> m_Verified{false};
  uint64_t m_LastActivity = 0;
  uint64_t m_Availability = 0;
};

}  // namespace torrents
}  // namespace i2p

#endif
