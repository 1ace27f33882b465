// The piece side of a torrent: block choice, the mapping of pieces onto content files, the
// bitfield and resume file, saving and loading pieces, the maintenance pass and the progress
// figures.

#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <system_error>
#include <tuple>

#include "torrent/Torrent.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

// Tries the peer's current piece, then the suggested one, then the rarest. The first two are not
// checked against peerPieces, so the caller must know that the peer has them. A suggestion is used
// up once it is considered, but survives when the current piece still yields a block.
Torrent::BlockRequest Torrent::GetNextBlockToRequest(int32_t currentPiece, int32_t& suggestedPiece,
                                                     const boost::dynamic_bitset<>& peerPieces,
                                                     bool skipDownloading) {
  // Asking has a side effect: a block that is returned is already marked as requested, so a result
  // with a length must be handed out. The index must be in range.
  auto ask = [this](int32_t index) -> BlockRequest {
    auto [offset, length] = m_Pieces[size_t(index)]->GetNextBlock();
    return {index, offset, length};
  };
  if (currentPiece >= 0 && size_t(currentPiece) < m_Pieces.size()) {
    auto r = ask(currentPiece);
    if (r.length) return r;
  }
  int32_t suggested = suggestedPiece;
  suggestedPiece = -1;
  if (suggested >= 0 && size_t(suggested) < m_Pieces.size() && !m_Pieces[size_t(suggested)]->IsComplete() &&
      !m_Pieces[size_t(suggested)]->IsDownloading()) {
    auto r = ask(suggested);
    if (r.length) return r;
  }
  // Drawn once per call, since both passes below must see the same random numbers.
  const uint32_t seed = uint32_t(m_BlockChoiceSeed ? m_BlockChoiceSeed() : i2p::util::MonotonicMicroseconds());
  // rarest first, ties in random order, then by index. One pass finds the first choice, which
  // nearly always has a block to ask for; only when it has none are the candidates heaped and
  // taken in order (the same draws again from the same seed). Sorting them all on every
  // request cost a torrent of 100,000 pieces 90 ms a request.
  using Candidate = std::tuple<uint64_t, uint32_t, size_t>;
  const size_t n = std::min(m_Pieces.size(), peerPieces.size());
  auto forEachCandidate = [&](auto&& f) {
    std::mt19937 random(seed);
    for (size_t i = 0; i < n; i++) {
      const auto& p = m_Pieces[i];
      // The filter runs before the draw, so the sequence depends on which pieces pass. A piece
      // that refuses a request changes neither its complete nor its downloading flag, so the
      // second pass repeats the first.
      if (p->IsComplete() || !peerPieces[i] || (skipDownloading && p->IsDownloading())) continue;
      f(Candidate(p->GetAvailability(), random(), i));
    }
  };
  bool found = false;
  Candidate best;
  forEachCandidate([&](const Candidate& c) {
    // Tuples compare from left to right: (1, 900, 7) beats (2, 5, 3) on availability alone.
    if (!found || c < best) best = c;
    found = true;
  });
  if (!found) return {};
  if (auto r = ask(int32_t(std::get<2>(best))); r.length) return r;
  std::vector<Candidate> candidates;
  forEachCandidate([&](const Candidate& c) {
    // The best one has just refused. The index makes each tuple unique, so exactly that piece is
    // left out.
    if (c != best) candidates.push_back(c);
  });
  // std::greater turns the default max-heap into a min-heap, so the smallest tuple is popped
  // first.
  std::make_heap(candidates.begin(), candidates.end(), std::greater<Candidate>());
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), std::greater<Candidate>());
    auto r = ask(int32_t(std::get<2>(candidates.back())));
    if (r.length) return r;
    candidates.pop_back();
  }
  return {};
}

// Treats the files as one run of bytes. With pieces of 16384 bytes and files of 20000 and 30000,
// piece 1 starts at 16384 and gives {file 0, 16384, 0, 3616} and {file 1, 0, 3616, 12768}. An
// index out of range gives no ranges.
std::vector<FileRange> Torrent::GetPieceFileRanges(size_t index) {
  std::vector<FileRange> ranges;
  if (index >= m_Pieces.size()) return ranges;
  uint64_t position = uint64_t(index) * m_PieceLength;
  size_t f = 0;
  // Leaves position as the offset within file f. The <= also steps over empty files and over a
  // file that ends exactly where the piece starts.
  for (; f < m_Files.size() && m_Files[f]->GetLength() <= position; f++) position -= m_Files[f]->GetLength();
  if (f == m_Files.size()) return ranges;
  uint64_t remaining = m_Pieces[index]->GetLength(), pieceOffset = 0;
  for (; f < m_Files.size() && remaining; f++) {
    auto& file = m_Files[f];
    // Renews the flag on each mapping, so the disk name used by the transfer follows the state of
    // the torrent.
    file->SetPartial(!m_Complete);
    uint64_t inFile = file->GetLength() - position;
    if (inFile < remaining) {
      ranges.push_back({file, position, pieceOffset, inFile});
      pieceOffset += inFile;
      remaining -= inFile;
      position = 0;
    } else {
      ranges.push_back({file, position, pieceOffset, remaining});
      remaining = 0;
    }
  }
  if (remaining) LogPrint(eLogError, "Torrents: Piece ", index, " is beyond files");
  return ranges;
}

std::vector<uint8_t> Torrent::BuildBitfield(int64_t exclude) const {
  std::vector<uint8_t> bits((m_Pieces.size() + 7) / 8, 0);
  // The highest bit comes first: piece 10 is bit 0x20 of byte 1. An exclude of -1 matches no
  // piece.
  for (size_t i = 0; i < m_Pieces.size(); i++)
    if (m_Pieces[i]->IsComplete() && int64_t(i) != exclude) bits[i / 8] |= uint8_t(0x80 >> (i % 8));
  return bits;
}

namespace {
// Counting bits works because BuildBitfield leaves the spare bits of the last byte zero. A torrent
// without pieces gives 0, not 1.
int BitfieldState(const std::vector<uint8_t>& bits, size_t pieces) {
  size_t set = 0;
  for (auto b : bits) set += size_t(__builtin_popcount(b));
  if (!set) return 0;
  return set == pieces ? 1 : 2;
}
}  // namespace

std::pair<std::vector<uint8_t>, int> Torrent::GetBitfield() const {
  auto bits = BuildBitfield(-1);
  int state = BitfieldState(bits, m_Pieces.size());
  return {std::move(bits), state};
}

// Only adds pieces and never clears one. Bytes missing from a short bitfield count as zeros, and
// no data is hashed. With no pieces the result is true.
bool Torrent::SetBitfield(const uint8_t* bytes, size_t len) {
  bool all = true;
  for (size_t i = 0; i < m_Pieces.size(); i++) {
    if (i / 8 < len && (bytes[i / 8] & (0x80 >> (i % 8)))) m_Pieces[i]->MarkComplete();
    if (!m_Pieces[i]->IsComplete()) all = false;
  }
  return all;
}

void Torrent::WriteResume(const std::vector<uint8_t>& bits, int state) {
  const std::string path = GetResumePath();
  if (state == 0) return;
  // With all pieces present the resume file is removed instead of written. Removing a file that
  // doesn't exist sets no error, so nothing is logged then.
  if (state == 1) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) LogPrint(eLogError, "Torrents: Can't delete resume file \"", path, "\" : ", ec.message());
    return;
  }
  // written whole under another name, then renamed over the old file: a crash while writing
  // leaves the old resume data, not an empty file
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) {
      LogPrint(eLogError, "Torrents: Can't open resume file \"", tmp, "\"");
      return;
    }
    f.write(reinterpret_cast<const char*>(bits.data()), std::streamsize(bits.size()));
    // The write may only have filled the stream's buffer; the flush brings out an error such as a
    // full disk before the old file is replaced.
    if (!f.flush()) {
      LogPrint(eLogError, "Torrents: Can't write resume file \"", tmp, "\"");
      return;
    }
  }
  // The stream was closed at the end of the block above, so the rename acts on a finished file.
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) LogPrint(eLogError, "Torrents: Can't rename resume file \"", tmp, "\" : ", ec.message());
}

void Torrent::SaveResume() {
  auto [bits, state] = GetBitfield();
  WriteResume(bits, state);
}

bool Torrent::SavePiece(size_t index) {
  Piece* piece = GetPiece(index);
  if (!piece) return false;
  bool ok = true;
  // A failed range does not stop the loop; the others are still written, but the piece counts as
  // failed.
  for (const auto& r : GetPieceFileRanges(index))
    if (!piece->SaveBytes(r)) ok = false;
  if (ok) {
    SaveResume();
    return true;
  }
  // the piece is not on disk: the resume file must not claim it
  LogPrint(eLogError, "Torrents: Failed to save piece ", index);
  // The piece is still marked complete in memory, so it has to be left out by hand. If it was the
  // last of several, the state is thereby 2 and the resume file is kept, not deleted.
  auto bits = BuildBitfield(int64_t(index));
  WriteResume(bits, BitfieldState(bits, m_Pieces.size()));
  return false;
}

bool Torrent::LoadPiece(size_t index) {
  Piece* piece = GetPiece(index);
  if (!piece) return false;
  // Held over all ranges and the hash check, so the maintenance pass can't free the buffer between
  // them.
  piece->SetInUse(true);
  bool ok = true;
  // Bytes in memory that were never verified are read again from disk.
  if (!piece->GetData() || !piece->IsVerified()) {
    for (const auto& r : GetPieceFileRanges(index))
      if (!piece->LoadBytes(r)) ok = false;
    if (ok && !piece->VerifyHash()) {
      LogPrint(eLogError, "Torrents: Corrupted piece ", index);
      ok = false;
    }
    piece->SetVerified(ok);
  }
  piece->SetInUse(false);
  if (!ok) {
    LogPrint(eLogError, "Torrents: Failed to load piece ", index);
    // Must follow the release of the in-use flag, because Cleanup keeps the buffer of a piece in
    // use.
    piece->Cleanup();
  }
  return ok;
}

// Marks the pieces without hashing them. Closing the files makes the next transfer open them under
// their final names.
void Torrent::SetComplete() {
  m_Complete = true;
  for (auto& p : m_Pieces) p->MarkComplete();
  for (auto& f : m_Files) {
    f->SetPartial(false);
    f->Close();
  }
}

bool Torrent::Cleanup(uint64_t now) {
  GetPeers();  // prunes the registry
  // Without metainfo there are no pieces to check, and the loop below would report the torrent as
  // complete.
  if (!m_TotalLength) return false;
  bool all = true;
  for (auto& p : m_Pieces) {
    // The time must be in monotonic seconds, like the activity times. A piece last active at 100
    // is cleaned from 123 on; a stopped torrent doesn't wait.
    if (m_Stopped || p->GetLastActivity() + TORRENT_PIECE_IDLE_TIMEOUT < now) p->Cleanup();
    if (!p->IsComplete()) all = false;
  }
  return all;
}

void Torrent::ResetAvailability() {
  for (auto& p : m_Pieces) p->SetAvailability(0);
}

// Counts one peer, so a recount starts with ResetAvailability and calls this once per peer.
// Complete pieces are skipped because they are not candidates for a request.
void Torrent::AddAvailability(const boost::dynamic_bitset<>& peerPieces) {
  size_t n = std::min(m_Pieces.size(), peerPieces.size());
  for (size_t i = 0; i < n; i++)
    if (peerPieces[i] && !m_Pieces[i]->IsComplete()) m_Pieces[i]->SetAvailability(m_Pieces[i]->GetAvailability() + 1);
}

bool Torrent::HasNeededPieces(const boost::dynamic_bitset<>& peerPieces) const {
  size_t n = std::min(m_Pieces.size(), peerPieces.size());
  for (size_t i = 0; i < n; i++)
    if (peerPieces[i] && !m_Pieces[i]->IsComplete()) return true;
  return false;
}

// Counts whole pieces only, so the received blocks of an unfinished piece still count as left. The
// comparison keeps the unsigned subtraction from wrapping.
uint64_t Torrent::GetLeftUntilDone() const {
  if (m_Complete) return 0;
  uint64_t have = 0;
  for (const auto& p : m_Pieces)
    if (p->IsComplete()) have += p->GetLength();
  return have >= m_TotalLength ? 0 : m_TotalLength - have;
}

// Walks pieces and files together; position is where the piece starts within file f, and done is
// what that file has so far. With pieces of 16384, files of 20000 and 30000 and only piece 1
// complete, the file boundary splits it into 3616 and 12768, which is the result.
std::vector<uint64_t> Torrent::GetFilesBytesCompleted() const {
  std::vector<uint64_t> result;
  if (m_Files.empty() || m_Pieces.empty()) return result;
  size_t f = 0;
  uint64_t done = 0, position = 0;
  for (const auto& p : m_Pieces) {
    bool complete = p->IsComplete();
    uint64_t end = position + m_PieceLength;
    uint64_t fileLength = m_Files[f]->GetLength();
    if (end < fileLength) {
      if (complete) done += m_PieceLength;
      position = end;
      continue;
    }
    if (complete) done += fileLength - position;
    result.push_back(done);
    uint64_t rest = end - fileLength;
    f++;
    // Files that lie wholly inside this piece share its fate: full length or 0.
    while (f < m_Files.size() && m_Files[f]->GetLength() <= rest) {
      result.push_back(complete ? m_Files[f]->GetLength() : 0);
      rest -= m_Files[f]->GetLength();
      f++;
    }
    // Keeps f in range for the next round, and ends the walk at the last file even though the last
    // piece is counted here at full length.
    if (f == m_Files.size()) break;
    done = complete ? rest : 0;
    position = rest;
  }
  return result;
}

// Meant to run once per file: with a relative dataPath, a second call would add the prefix again.
void Torrent::PrefixPath(TorrentFile& file, const std::string& dataPath) {
  file.SetPath(std::filesystem::path(dataPath) / file.GetPath());
}

}  // namespace torrents
}  // namespace i2p
