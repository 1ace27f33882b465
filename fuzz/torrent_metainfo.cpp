// Metainfo files and info dictionaries from outside: parsing never crashes, and a torrent that
// comes out valid has a name, its pieces cover its length, and its files add up to it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "torrent/Torrent.h"

using namespace i2p::torrents;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int asInfo = 0; asInfo < 2; asInfo++) {
    std::unique_ptr<Torrent> made = asInfo ? std::make_unique<Torrent>(InfoHash{}) : std::make_unique<Torrent>(in);
    Torrent& t = *made;
    if (asInfo) t.ParseInfo(in);
    if (t.GetErrorState() != 0) continue;
    if (!t.HasMetadata()) continue;
    if (t.GetName().empty()) abort();
    uint64_t covered = 0, files = 0;
    for (size_t i = 0; i < t.GetNumPieces(); i++) covered += t.GetPiece(i)->GetLength();
    for (const auto& f : t.GetFiles()) files += f->GetLength();
    if (covered != t.GetTotalLength() || files != t.GetTotalLength()) abort();
    for (size_t i = 0; i < t.GetNumPieces() && i < 64; i++) {
      uint64_t inRanges = 0;
      for (const auto& r : t.GetPieceFileRanges(i)) inRanges += r.length;
      if (inRanges != t.GetPiece(i)->GetLength()) abort();
    }
    t.CreateMetainfo();
  }
  return 0;
}
