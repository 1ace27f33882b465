#ifndef ZORV_IDENTITY_H
#define ZORV_IDENTITY_H

// Router and destination identities and their hashes.

#include <string>
#include <vector>

#include "Tag.h"

namespace i2p {
namespace data {

using IdentHash = Tag<32>;

// Splits at every "," and keeps each piece that decodes to a whole 32-byte hash, in text order;
// other pieces are skipped with a warning.
std::vector<IdentHash> ParseIdentHashList(const std::string& text);

}  // namespace data
}  // namespace i2p

#endif
