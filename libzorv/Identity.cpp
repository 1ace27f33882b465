/*
 * Turns comma-separated text into ident hashes, letting the decoded byte count decide which pieces
 * are kept.
 */
#include "Identity.h"

#include "Log.h"

namespace i2p {
namespace data {

std::vector<IdentHash> ParseIdentHashList(const std::string& text) {
  std::vector<IdentHash> hashes;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    // After a trailing comma pos equals the text's length; substr then returns an empty piece
    // instead of throwing.
    const std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    IdentHash h;
    if (h.FromBase64(piece) == IdentHash::size())
      hashes.push_back(h);
    else
      LogPrint(eLogWarning, "Identity: Skipped ident hash '", piece, "': not 32 bytes of Base64");
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return hashes;
}

}  // namespace data
}  // namespace i2p
