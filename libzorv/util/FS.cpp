/*
 * Holds the process-wide paths of the data and certificates directories and does the file work
 * around them: replacing, reading, renaming, listing and removing files, and spreading small files
 * over sub-directories. LocateDataDir has to run first, since the certificates default,
 * CreateDataDir and JoinDataDir build on the string it stores. Those strings have no lock, so they
 * must be set before other threads read them; the write hook has its own mutex. WriteFileAtomic
 * and ReadWholeFile report failures through their results, while std::filesystem calls made
 * without an error_code throw.
 */
#include "util/FS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "util/Log.h"

namespace stdfs = std::filesystem;

namespace i2p {
namespace fs {

const std::string dirSep = "/";

namespace {
const std::string appName = "zorv";
std::string dataDir;
std::string certsDir;
// Set by LocateDataDir; lets CreateDataDir tell a default path, whose parents it may create on
// Linux, from a configured one.
bool dataDirIsDefault = false;
// The data directory holds keys, the log and the network database: owner only.
constexpr stdfs::perms kDataDirPerms = stdfs::perms::owner_all;
// Symbolic links followed at most before a write gives up on resolving them.
constexpr int kMaxSymlinkDepth = 40;
// Largest file ReadWholeFile takes; the files read whole are keys and records of a few KB.
constexpr size_t kMaxWholeFileSize = 16 * 1024 * 1024;

std::mutex g_WriteFaultHookMutex;
WriteFaultHook g_WriteFaultHook;

std::string ErrorMessage(int err) { return std::system_category().message(err); }

// The file a path names once symbolic links are followed; the path itself when it is none.
std::string ResolveLinks(const std::string& path) {
  stdfs::path p(path);
  for (int i = 0; i < kMaxSymlinkDepth; i++) {
    std::error_code ec;
    // A missing file is not a link and ends the loop, so a dangling link resolves to the absent
    // file it names, which the write then creates.
    if (!stdfs::is_symlink(stdfs::symlink_status(p, ec))) break;
    stdfs::path target = stdfs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's own directory: /a/link pointing to ../b/f gives
    // /a/../b/f.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p.string();
}

// A bare file name has no parent part; "." stands in, as opening an empty path would fail.
std::string DirectoryOf(const std::string& path) {
  const std::string parent = stdfs::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// Flushes a directory's entries (a rename in it) to the disk; failures are not fatal.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool WriteAll(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    // write may take only part of the bytes: if 60 of 100 go out, the next round offers the other
    // 40. EINTR means none were taken, so repeating is harmless.
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

bool CallWriteFaultHook(const std::string& path) {
  WriteFaultHook hook;
  {
    // The hook is copied under the lock but called after its release, so a hook may itself call
    // SetWriteFaultHook without a deadlock.
    std::lock_guard<std::mutex> l(g_WriteFaultHookMutex);
    hook = g_WriteFaultHook;
  }
  return !hook || hook(path);
}
}  // namespace

void SetWriteFaultHook(WriteFaultHook hook) {
  std::lock_guard<std::mutex> l(g_WriteFaultHookMutex);
  g_WriteFaultHook = std::move(hook);
}

bool WriteFileAtomic(const std::string& path, const void* data, size_t len, mode_t mode, std::string* error) {
  // Renaming onto a symbolic link would replace the link itself, hence the resolved name. The
  // temporary file sits beside it because rename cannot cross file systems.
  const std::string target = ResolveLinks(path);
  const std::string tmp = target + ".tmp";
  // Callers pass the error number as a value because cleanup and building the message can change
  // errno; it is restored last.
  auto fail = [&](const char* what, const std::string& name, int err) {
    if (error) *error = std::string(what) + " " + name + ": " + ErrorMessage(err);
    errno = err;
    return false;
  };
  ::unlink(tmp.c_str());  // left by a crash, perhaps with other permissions
  // O_EXCL insists on a new file, so its permissions come from mode and the umask, not from a
  // leftover or from the file being replaced.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail("Can't create", tmp, errno);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // With 5 bytes the hook runs after 2, with 3 still to come; with 0 or 1 it runs before any byte
  // is written.
  const size_t half = len / 2;
  bool ok = WriteAll(fd, bytes, half);
  if (ok && !CallWriteFaultHook(target)) {
    errno = ENOSPC;
    ok = false;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  ok = ok && WriteAll(fd, bytes + half, len - half) && ::fsync(fd) == 0;
  int err = errno;
  // close can report a late write error; it counts only when nothing failed earlier, so the first
  // cause is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail("Can't write", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail("Can't replace", target, err);
  }
  SyncDirectory(DirectoryOf(target));
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode, std::string* error) {
  return WriteFileAtomic(path, data.data(), data.size(), mode, error);
}

ReadResult ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, std::string* error) {
  // Cleared first, so a missing file or an error leaves no old bytes with the caller.
  data.clear();
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return ReadResult::eError;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing parent directory also gives ENOENT and so counts as missing; other failures, such
    // as denied permission, are errors.
    if (errno == ENOENT) return ReadResult::eMissing;
    return fail(ErrorMessage(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(ErrorMessage(err));
  }
  // Opening a directory for reading succeeds, so it has to be caught here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
  }
  if (size_t(st.st_size) > kMaxWholeFileSize) {
    ::close(fd);
    return fail("is larger than " + std::to_string(kMaxWholeFileSize) + " bytes");
  }
  data.resize(size_t(st.st_size));
  size_t got = 0;
  for (;;) {
    // The buffer must have room, since a read of 0 bytes returns 0 and would look like the end. A
    // 10-byte file fills its 10 bytes, grows to 4106, gets 0 from the next read and is trimmed
    // back to 10.
    if (got == data.size()) data.resize(got + 4096);  // grew since the stat
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      data.clear();
      return fail(ErrorMessage(err));
    }
    if (n == 0) break;
    got += size_t(n);
    // Checked again because the file may have grown past the size fstat gave.
    if (got > kMaxWholeFileSize) {
      ::close(fd);
      data.clear();
      return fail("is larger than " + std::to_string(kMaxWholeFileSize) + " bytes");
    }
  }
  ::close(fd);
  data.resize(got);
  return ReadResult::eOk;
}

std::string MoveAside(const std::string& path, std::string* error) {
  const std::time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
  const std::string base = path + ".damaged-" + stamp;
  std::string aside = base;
  std::error_code ec;
  // rename would silently overwrite a file of that name, so "-1", "-2" and so on are tried;
  // symlink_status makes a dangling link count as taken.
  for (int n = 1; stdfs::exists(stdfs::symlink_status(aside, ec)); n++) aside = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (error) *error = "Can't rename " + path + " to " + aside + ": " + ErrorMessage(errno);
    return std::string();
  }
  // rename moved the link itself, but chmod would follow it and change the file it points to.
  if (!stdfs::is_symlink(stdfs::symlink_status(aside, ec))) ::chmod(aside.c_str(), kPrivateFileMode);
  SyncDirectory(DirectoryOf(aside));
  return aside;
}

std::string DefaultDataDir(const std::string& home) {
#if defined(__APPLE__)
  return home + "/Library/Application Support/" + appName;
#else
  return home + "/." + appName;
#endif
}

void LocateDataDir(const std::string& option, bool /*isService*/) {
  dataDirIsDefault = option.empty();
  if (!dataDirIsDefault) {
    dataDir = option;
    return;
  }
  const char* home = std::getenv("HOME");
  dataDir = DefaultDataDir(home ? home : "");
}

const std::string& GetDataDirectory() { return dataDir; }
std::string GetDataDirectoryCopy() { return dataDir; }

void SetCertificatesDirectory(const std::string& option) {
  if (option.empty()) {
    // Built from the data directory as it is now; a later LocateDataDir does not move it.
    certsDir = dataDir + dirSep + "certificates";
    return;
  }
  certsDir = option;
  if (certsDir.back() == '/') certsDir.pop_back();
}

const std::string& GetCertificatesDirectory() { return certsDir; }

void CreateDataDir() {
  // An existing directory keeps its permissions. Parents created on the way are not narrowed
  // either, only the last directory.
  if (!stdfs::exists(dataDir)) {
#if defined(__APPLE__)
    stdfs::create_directory(dataDir);
#else
    // The Linux default may lack its parents (a fresh HOME); a configured directory must
    // have its parent.
    if (dataDirIsDefault)
      stdfs::create_directories(dataDir);
    else
      stdfs::create_directory(dataDir);
#endif
    stdfs::permissions(dataDir, kDataDirPerms, stdfs::perm_options::replace);
  }
}

namespace {

// A folder of the data directory, readable by its owner only like the directory itself.
void CreatePrivateDirectory(const std::string& path, bool parents = false) {
  if (parents)
    stdfs::create_directories(path);
  else
    stdfs::create_directory(path);
  stdfs::permissions(path, kDataDirPerms, stdfs::perm_options::replace);
}

}  // namespace

bool CreateDataDirs(const std::function<void()>& cleanUpTags) {
  // Comes first because the folders below are made without their parents. A new "tags" has nothing
  // to clean, so the callback runs only for an existing one.
  CreateDataDir();
  const std::string destinations = dataDir + dirSep + "destinations";
  if (!stdfs::exists(destinations)) CreatePrivateDirectory(destinations);
  const std::string tags = dataDir + dirSep + "tags";
  if (!stdfs::exists(tags))
    CreatePrivateDirectory(tags);
  else if (cleanUpTags)
    cleanUpTags();
  return true;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // The first test does not follow the link, so a dangling one exists too and RemoveFile can
  // delete it.
  return stdfs::exists(stdfs::symlink_status(path, ec)) || stdfs::exists(path, ec);
}

bool ListFiles(const std::string& dir, std::vector<std::string>& files) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return false;
  // Appends to files, without descending into sub-directories. A failure to open or advance ends
  // the walk, yet the result stays true with what was found; increment resets ec, so an entry
  // whose type can't be read is just skipped.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  return true;
}

int64_t LastWriteTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

bool RemoveFile(const std::string& path) {
  if (!Exists(path)) return false;
  return stdfs::remove(path);
}

bool MakeDirectory(const std::string& path) {
  if (stdfs::is_directory(path)) return true;
  return stdfs::create_directory(path);
}

// Opening for append creates a missing file and keeps the content of an existing one. The path is
// returned even when access could not be restricted.
std::string CreatePrivateFile(const std::string& path) {
  { std::ofstream f(path, std::ofstream::app); }
  std::error_code ec;
  stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write, stdfs::perm_options::replace, ec);
  if (ec) LogPrint(eLogWarning, "FS: Can't restrict access to ", path, ": ", ec.message());
  return path;
}

// Makes one sub-directory per character: prefix "r" with "ab" gives "ra" and "rb". PathFor picks
// the directory by an ident's first character, so chars must cover every one that can occur, after
// its replacement of slashes.
bool HashedStorage::Init(const char* chars, size_t count) {
  try {
    if (!stdfs::exists(m_Root)) CreatePrivateDirectory(m_Root, true);
    for (size_t i = 0; i < count; i++) {
      std::string dir = m_Root + dirSep + m_DirPrefix + chars[i];
      if (!stdfs::exists(stdfs::symlink_status(dir))) stdfs::create_directory(dir);
    }
    return true;
  } catch (const stdfs::filesystem_error& e) {
    LogPrint(eLogCritical, "FS: Can't init storage ", m_Root, ": ", e.code().message());
    return false;
  }
}

// With root /d/n, prefixes "r" and "x-" and suffix "dat", ident "a/b" gives /d/n/ra/x-a-b.dat.
// Replacing slashes keeps the ident a single path component, but "a/b" and "a-b" then share one
// file.
std::string HashedStorage::PathFor(const std::string& ident) const {
  std::string safe = ident;
  for (auto& c : safe)
    if (c == '/') c = '-';
  for (auto& c : safe)
    if (c == '\\') c = '-';
  std::string path = m_Root;
  path += dirSep;
  path += m_DirPrefix;
  if (!safe.empty()) path += safe[0];
  path += dirSep;
  path += m_FilePrefix;
  path += safe;
  path += ".";
  path += m_Suffix;
  return path;
}

void HashedStorage::Remove(const std::string& ident) {
  const std::string path = PathFor(ident);
  if (stdfs::exists(path)) stdfs::remove(path);
}

void HashedStorage::Traverse(std::vector<std::string>& files) {
  Iterate([&files](const std::string& path) { files.push_back(path); });
}

// Visits regular files at any depth, in no fixed order, by full path and not by ident. Names are
// not matched against prefix or suffix, so a leftover ".tmp" is visited too.
void HashedStorage::Iterate(const std::function<void(const std::string&)>& visitor) {
  if (!stdfs::exists(m_Root)) return;
  for (const auto& entry : stdfs::recursive_directory_iterator(m_Root))
    if (entry.is_regular_file()) visitor(entry.path().string());
}

}  // namespace fs
}  // namespace i2p
