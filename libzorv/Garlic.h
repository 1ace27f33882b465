#ifndef ZORV_GARLIC_H
#define ZORV_GARLIC_H

// Garlic endpoints: the base of the router context and of every local destination.

#include <cstdint>

namespace i2p {
namespace garlic {

// Incoming ElGamal session tags expire after this many seconds; so do their files in "tags".
constexpr int64_t INCOMING_TAGS_EXPIRATION_TIMEOUT = 960;

class GarlicDestination {
 public:
  GarlicDestination();
  virtual ~GarlicDestination();

  // Removes the session-tag files of the data directory's "tags" that have expired.
  static void CleanUpTagsFiles();
};

}  // namespace garlic
}  // namespace i2p

#endif
