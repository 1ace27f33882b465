#ifndef ZORV_FS_H
#define ZORV_FS_H

// The data directory, the certificates directory, paths below the data directory, a few file
// helpers and the hashed storage (many small files spread over one-character sub-directories).

#include <sys/types.h>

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
// The data directory itself only, as CreateDataDirs makes it (so that it can be locked before
// anything inside it is touched). File-system errors reach the caller.
void CreateDataDir();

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

// Owner read and write only: keys, tags, the pid and lock files.
constexpr mode_t kPrivateFileMode = 0600;
// Anyone may read (the process umask still applies): records and profiles.
constexpr mode_t kPublicFileMode = 0666;

// Replaces the file at path (through a symbolic link, the file it names) with the bytes, so
// that after a crash or a failure at any moment the file holds either its old content or the
// new one, never a part: the bytes go to a temporary file beside it (its name plus ".tmp"),
// which is flushed to the disk and renamed over it; then the directory is flushed. Two writers
// of one path must not run at once. On failure the temporary file is removed, the file is left
// as it was, errno tells why, and error (when given) holds the reason.
bool WriteFileAtomic(const std::string& path, const void* data, size_t len, mode_t mode = kPrivateFileMode,
                     std::string* error = nullptr);
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode = kPrivateFileMode,
                     std::string* error = nullptr);

// Fault injection for tests: called by every WriteFileAtomic with the path once half of the
// bytes are in the temporary file. Returning false fails that write there (as a full disk
// would, errno ENOSPC); a hook may also end the process there, which leaves the files as a
// crash at that moment would. An empty hook removes it.
using WriteFaultHook = std::function<bool(const std::string& path)>;
void SetWriteFaultHook(WriteFaultHook hook);

enum class ReadResult { eOk, eMissing, eError };
// Reads a whole regular file. eMissing: nothing is there (a dangling link counts as nothing);
// eError: something is there but cannot be read (a directory, no permission, an I/O error),
// error (when given) says why.
ReadResult ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, std::string* error = nullptr);

// Moves a damaged file aside, out of the way of its replacement but kept: renamed in its
// directory to its name plus ".damaged-" and the UTC time (YYYYMMDD-HHMMSS, and a counter
// when that name is taken), owner read and write only. Returns the new path, or an empty text
// with the reason in error.
std::string MoveAside(const std::string& path, std::string* error = nullptr);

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
