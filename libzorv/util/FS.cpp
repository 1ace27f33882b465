#include "util/FS.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "util/Log.h"

namespace stdfs = std::filesystem;

namespace i2p {
namespace fs {

const std::string dirSep = "/";

namespace {
const std::string appName = "zorv";
std::string dataDir;
std::string certsDir;
bool dataDirIsDefault = false;
// The data directory holds keys, the log and the network database: owner only.
constexpr stdfs::perms kDataDirPerms = stdfs::perms::owner_all;
}  // namespace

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
    certsDir = dataDir + dirSep + "certificates";
    return;
  }
  certsDir = option;
  if (certsDir.back() == '/') certsDir.pop_back();
}

const std::string& GetCertificatesDirectory() { return certsDir; }

bool CreateDataDirs(const std::function<void()>& cleanUpTags) {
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
  const std::string destinations = dataDir + dirSep + "destinations";
  if (!stdfs::exists(destinations)) stdfs::create_directory(destinations);
  const std::string tags = dataDir + dirSep + "tags";
  if (!stdfs::exists(tags))
    stdfs::create_directory(tags);
  else if (cleanUpTags)
    cleanUpTags();
  return true;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec)) || stdfs::exists(path, ec);
}

bool ListFiles(const std::string& dir, std::vector<std::string>& files) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return false;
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

std::string CreatePrivateFile(const std::string& path) {
  { std::ofstream f(path, std::ofstream::app); }
  std::error_code ec;
  stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write, stdfs::perm_options::replace, ec);
  if (ec) LogPrint(eLogWarning, "FS: Can't restrict access to ", path, ": ", ec.message());
  return path;
}

bool HashedStorage::Init(const char* chars, size_t count) {
  try {
    if (!stdfs::exists(m_Root)) stdfs::create_directories(m_Root);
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

void HashedStorage::Iterate(const std::function<void(const std::string&)>& visitor) {
  if (!stdfs::exists(m_Root)) return;
  for (const auto& entry : stdfs::recursive_directory_iterator(m_Root))
    if (entry.is_regular_file()) visitor(entry.path().string());
}

}  // namespace fs
}  // namespace i2p
