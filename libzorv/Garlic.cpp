/*
 * Sweeps stale session-tag files out of the data directory by comparing each file's last write
 * time in "tags" with the system clock.
 */
#include "Garlic.h"

#include <chrono>
#include <string>
#include <vector>

#include "FS.h"

namespace i2p {
namespace garlic {

GarlicDestination::GarlicDestination() = default;
GarlicDestination::~GarlicDestination() = default;

void GarlicDestination::CleanUpTagsFiles() {
  std::vector<std::string> files;
  i2p::fs::ListFiles(i2p::fs::JoinDataDir("tags"), files);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A file written exactly 960 seconds ago already counts as expired.
  for (const auto& path : files)
    if (i2p::fs::LastWriteTime(path) + INCOMING_TAGS_EXPIRATION_TIMEOUT <= now) i2p::fs::RemoveFile(path);
}

}  // namespace garlic
}  // namespace i2p
