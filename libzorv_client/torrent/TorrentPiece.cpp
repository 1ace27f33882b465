/*
 * Keeps a piece's bytes in memory while its blocks arrive, and moves them to and from content
 * files. GetNextBlock marks a free block as requested, and AddBlock accepts data for requested
 * blocks alone, turning the piece complete with the last one. Completion is not verification:
 * VerifyHash only compares, and the caller records the outcome with SetVerified. SaveBytes and
 * LoadBytes then transfer one file range at a time through a stream that TorrentFile opens on
 * first use. Cleanup can drop a complete piece's buffer, after which its bytes have to be loaded
 * again.
 */
#include "torrent/TorrentPiece.h"

#include <openssl/sha.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

namespace {

// A piece is filled block by block into fresh memory: page by page, the faults of a large
// buffer cost more than the copies into it. Large buffers are mapped with their pages
// populated in one call instead.
constexpr uint64_t kMappedPieceBuffer = 64 * 1024;

// The length decides the kind of memory: 65535 bytes come from new[], 65536 from mmap. Either way
// a failure throws std::bad_alloc.
uint8_t* NewPieceBuffer(uint64_t length) {
  if (length < kMappedPieceBuffer) return new uint8_t[length];
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

// Must get the length the buffer was made with, since that alone tells a heap buffer from a
// mapping. Null is accepted.
void DeletePieceBuffer(uint8_t* buf, uint64_t length) {
  if (!buf) return;
  if (length < kMappedPieceBuffer)
    delete[] buf;
  else
    munmap(buf, length);
}

}  // namespace

std::filesystem::path TorrentFile::GetDiskPath() const {
  if (!m_Partial) return m_Path;
  std::filesystem::path p = m_Path;
  p += ".part";
  return p;
}

// Keeps one stream open across transfers. The name and mode are fixed when it opens, so a change
// of m_Partial takes effect only after Close. A complete file is opened for reading alone.
bool TorrentFile::Open() {
  uint64_t now = i2p::util::MonotonicSeconds();
  if (!m_Stream.is_open()) {
    auto mode = std::ios::binary | std::ios::in;
    if (m_Partial) mode |= std::ios::out;  // never creates: out with in keeps a missing file missing
    m_Stream.clear();
    m_Stream.open(GetDiskPath(), mode);
    if (!m_Stream.is_open()) {
      LogPrint(eLogError, "Torrents: Can't open file \"", GetDiskPath().string(), "\" : ",
               std::error_code(errno, std::generic_category()).message());
      return false;
    }
    m_LastFlush = now;
  }
  if (now > m_LastFlush + TORRENT_FILE_FLUSH_INTERVAL) {
    m_Stream.flush();
    m_LastFlush = now;
  }
  m_LastAccess = now;
  // An earlier failed transfer is still visible here: an open stream in a failed state is not
  // reopened, and Close is what clears it.
  return m_Stream.good();
}

bool TorrentFile::Write(uint64_t offset, const uint8_t* buf, uint64_t len) {
  if (!Open()) return false;
  m_Stream.seekp(std::streamoff(offset));
  m_Stream.write(reinterpret_cast<const char*>(buf), std::streamsize(len));
  // Flushed at once so that an error in handing over the buffered bytes shows in this result and
  // not in a later call.
  m_Stream.flush();
  return m_Stream.good();
}

bool TorrentFile::Read(uint64_t offset, uint8_t* buf, uint64_t len) {
  if (!Open()) return false;
  m_Stream.seekg(std::streamoff(offset));
  m_Stream.read(reinterpret_cast<char*>(buf), std::streamsize(len));
  return m_Stream.good() && uint64_t(m_Stream.gcount()) == len;
}

void TorrentFile::Close() {
  if (m_Stream.is_open()) m_Stream.close();
  m_Stream.clear();
}

// Closes the stream so that the next Open uses the name without ".part". The file on disk is not
// renamed here.
void TorrentFile::MarkComplete() {
  m_Partial = false;
  Close();
}

Piece::Piece(uint64_t length, const uint8_t* hash)
    : m_Length(length) {
  std::memcpy(m_Hash.data(), hash, 20);
}

Piece::~Piece() { DeletePieceBuffer(m_Data.exchange(nullptr), m_Length); }

std::pair<uint64_t, uint64_t> Piece::GetNextBlock() {
  if (m_Complete) return {0, 0};
  if (!m_BlockStates) m_BlockStates = std::make_unique<std::vector<int32_t>>(GetNumBlocks(), eBlockFree);
  auto& states = *m_BlockStates;
  for (size_t i = 0; i < states.size(); i++)
    if (states[i] == eBlockFree) {
      states[i] = eBlockRequested;
      m_LastActivity = i2p::util::MonotonicSeconds();
      m_Downloading = true;
      uint64_t offset = i * TORRENT_BLOCK_SIZE;
      // The last block may be short: a piece of 40000 bytes has 3 blocks, and the third is {32768,
      // 7232}.
      return {offset, std::min(TORRENT_BLOCK_SIZE, m_Length - offset)};
    }
  return {0, 0};
}

bool Piece::AddBlock(const uint8_t* data, uint64_t length, uint64_t offset) {
  // Comparing the length with what is left after the offset avoids a sum that could overflow. The
  // offset test has to come first, or the subtraction would wrap.
  if (!data || !length || offset > m_Length || length > m_Length - offset || m_Complete) return false;
  size_t block = size_t(offset / TORRENT_BLOCK_SIZE);
  switch (GetBlockState(block)) {
    case eBlockReceived:
      LogPrint(eLogWarning, "Torrents: Duplicated piece block ", block);
      return false;
    case eBlockRequested: {
      // A requested state can only come from an existing vector, so the pointer is not null here.
      auto& states = *m_BlockStates;
      if (!m_Data.load()) AllocateData();
      std::memcpy(m_Data.load() + offset, data, length);
      states[block] = eBlockReceived;
      if (std::all_of(states.begin(), states.end(), [](int32_t s) { return s == eBlockReceived; })) {
        LogPrint(eLogDebug, "Torrents: piece complete");
        // Destroys the vector behind states, so the reference must not be used after this call.
        MarkComplete();
        return true;
      }
      return false;
    }
    default:
      // A block that was released while its request was under way is free again, so its data is
      // dropped and it has to be requested anew.
      LogPrint(eLogWarning, "Torrents: Late or unsolicited piece block ", block);
      return false;
  }
}

bool Piece::VerifyHash() const {
  const uint8_t* data = m_Data.load();
  if (!data) return false;
  uint8_t digest[20];
  SHA1(data, m_Length, digest);
  return std::memcmp(digest, m_Hash.data(), 20) == 0;
}

bool Piece::IsOffsetAvailable(uint64_t offset) const {
  if (offset >= m_Length) return false;
  return GetBlockState(size_t(offset / TORRENT_BLOCK_SIZE)) == eBlockReceived;
}

bool Piece::IsBlockReceived(int64_t block) const {
  if (block < 0 || uint64_t(block) >= GetNumBlocks()) return false;
  return GetBlockState(size_t(block)) == eBlockReceived;
}

// Taking the piece into use restarts its idle time; letting go does not.
void Piece::SetInUse(bool inUse) {
  m_InUse = inUse;
  if (inUse) m_LastActivity = i2p::util::MonotonicSeconds();
}

void Piece::AllocateData() { SetData(NewPieceBuffer(m_Length)); }

// The new pointer is published before the old buffer is freed. Every buffer passed in must be
// m_Length bytes, because that length selects how it is freed later.
void Piece::SetData(uint8_t* buf) { DeletePieceBuffer(m_Data.exchange(buf), m_Length); }

// Received blocks and their bytes stay, so a piece that changes peers resumes where it stopped.
void Piece::ReleaseRequestedBlocks() {
  m_Downloading = false;
  if (!m_BlockStates) return;
  for (auto& s : *m_BlockStates)
    if (s == eBlockRequested) s = eBlockFree;
}

void Piece::ReleaseBlock(uint64_t offset) {
  if (!m_BlockStates || offset >= m_Length) return;
  auto& state = (*m_BlockStates)[size_t(offset / TORRENT_BLOCK_SIZE)];
  if (state == eBlockRequested) state = eBlockFree;
}

// Forgets received blocks as well and frees the buffer without looking at the in-use flag, so no
// disk job may be using the piece.
void Piece::Reset() {
  m_BlockStates.reset();
  m_Complete = false;
  m_Downloading = false;
  m_Verified = false;
  SetData(nullptr);
}

// A complete piece gives up only its buffer and stays complete. An incomplete one keeps its
// buffer, which is the only place its received blocks exist, and gives up its pending requests.
void Piece::Cleanup() {
  if (m_Complete) {
    if (!m_InUse && m_Data.load()) {
      SetData(nullptr);
      m_Verified = false;
      LogPrint(eLogDebug, "Torrents: piece's data deleted");
    }
  } else
    ReleaseRequestedBlocks();
}

void Piece::MarkComplete() {
  m_Complete = true;
  m_BlockStates.reset();
  m_Downloading = false;
}

bool Piece::SaveBytes(const FileRange& range) {
  // Set before the pointer is read, so that Cleanup on the other thread sees the flag and keeps
  // the buffer.
  SetInUse(true);
  bool ok = false;
  const uint8_t* data = m_Data.load();
  if (data && range.pieceOffset <= m_Length && range.length <= m_Length - range.pieceOffset &&
      range.file->Write(range.fileOffset, data + range.pieceOffset, range.length)) {
    LogPrint(eLogDebug, "Torrents: Saved bytes ", range.fileOffset, " - ", range.fileOffset + range.length - 1,
             " to \"", range.file->GetDiskPath().string(), "\"");
    ok = true;
  }
  SetInUse(false);
  return ok;
}

bool Piece::LoadBytes(const FileRange& range) {
  if (range.pieceOffset > m_Length || range.length > m_Length - range.pieceOffset) return false;
  // The buffer is taken out of m_Data during the read, so other threads see no half-loaded bytes.
  // An existing one is reused, which lets several ranges fill one piece in turn. It is put back on
  // failure too, or it would leak.
  uint8_t* data = m_Data.exchange(nullptr);
  if (!data) data = NewPieceBuffer(m_Length);
  bool ok = range.file->Read(range.fileOffset, data + range.pieceOffset, range.length);
  SetData(data);
  if (ok)
    LogPrint(eLogDebug, "Torrents: Loaded bytes ", range.fileOffset, " - ", range.fileOffset + range.length - 1,
             " from \"", range.file->GetDiskPath().string(), "\"");
  else
    LogPrint(eLogError, "Torrents: Failed to load bytes ", range.fileOffset, " - ",
             range.fileOffset + range.length - 1, " from \"", range.file->GetDiskPath().string(), "\"");
  return ok;
}

}  // namespace torrents
}  // namespace i2p
