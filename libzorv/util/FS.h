#ifndef ZORV_FS_H
#define ZORV_FS_H

// The data directory, the certificates directory, paths below the data directory, a few file
// helpers and the hashed storage (many small files spread over one-character sub-directories).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace i2p {
namespace fs {

extern const std::string dirSep;

// Data directory: the option value when not empty, otherwise the platform's default for the
// user (HOME/.zorv on Linux, HOME/Library/Application Support/zorv on macOS). The second
// argument (the `service` option) has no effect.
void LocateDataDir(const std::string& option, bool isService = false);
const std::string& GetDataDirectory();
std::string GetDataDirectoryCopy();
// The platform default for a given HOME value (empty when unset).
std::string DefaultDataDir(const std::string& home);

void SetCertificatesDirectory(const std::string& option);
const std::string& GetCertificatesDirectory();

// Creates the data directory (owner-only access; on Linux missing parents of the default
// directory too) and its "destinations" and "tags" sub-directories; an existing "tags" is
// cleaned of expired session-tag files instead, by cleanUpTags (the garlic layer owns that
// file format). File-system errors reach the caller.
bool CreateDataDirs(const std::function<void()>& cleanUpTags = nullptr);

inline void AppendPathPart(std::string& s, std::string_view part) {
  s += dirSep;
  s += part;
}

template <typename... Parts>
std::string JoinDataDir(const Parts&... parts) {
  std::string s = GetDataDirectory();
  (AppendPathPart(s, std::string_view(parts)), ...);
  return s;
}

bool Exists(const std::string& path);
bool ListFiles(const std::string& dir, std::vector<std::string>& files);
int64_t LastWriteTime(const std::string& path);
bool RemoveFile(const std::string& path);
bool MakeDirectory(const std::string& path);
std::string CreatePrivateFile(const std::string& path);

class HashedStorage {
 public:
  HashedStorage(const char* name, const char* dirPrefix, const char* filePrefix, const char* suffix)
      : m_Name(name), m_DirPrefix(dirPrefix), m_FilePrefix(filePrefix), m_Suffix(suffix) {}

  void SetRoot(const std::string& base) { m_Root = base + dirSep + m_Name; }
  const std::string& GetRoot() const { return m_Root; }
  bool Init(const char* chars, size_t count);
  std::string PathFor(const std::string& ident) const;
  void Remove(const std::string& ident);
  void Traverse(std::vector<std::string>& files);
  void Iterate(const std::function<void(const std::string&)>& visitor);

 private:
  std::string m_Root, m_Name, m_DirPrefix, m_FilePrefix, m_Suffix;
};

}  // namespace fs
}  // namespace i2p

#endif
