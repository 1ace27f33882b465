// The torrent object and its metainfo: the .torrent file, the info dictionary with its file
// list and piece hashes, the name sanitiser, and the texts derived from the metainfo.

#include "torrent/Torrent.h"

#include <openssl/sha.h>

#include <cstring>
#include <unordered_set>

#include "torrent/Bencode.h"
#include "util/Log.h"

namespace i2p {
namespace torrents {

Torrent::Torrent() { Init(); }

// Reads a whole .torrent file. Errors are not thrown but kept in the error state, so it must be
// checked after construction. The info hash is computed by ParseInfo from the bytes themselves.
Torrent::Torrent(std::string_view metainfo) {
  Init();
  size_t n = ParseDictionary(metainfo, [this](std::string_view key, std::string_view rest) -> size_t {
    if (key == "info") return ParseInfo(rest);
    if (key == "announce") {
      std::string_view s;
      size_t len = ExtractString(rest, s);
      if (len) m_Announce = std::string(s);
      return len;
    }
    return 0;
  });
  if (!n) SetError(eTorrentInvalid);
}

// For a torrent known only by its hash: it counts as valid, but has no info bytes, files or pieces
// yet.
Torrent::Torrent(const InfoHash& infoHash) {
  Init();
  m_InfoHash = infoHash;
}

// Must run before any parsing, since it sets the error state to valid and would wipe an error
// found earlier. A torrent counts as single-file until a "files" key is met.
void Torrent::Init() {
  m_AnnounceTrackerIndex = -1;
  m_TotalLength = m_PieceLength = 0;
  m_InfoHash.fill(0);
  m_Complete = false;
  m_Stopped = false;
  m_SingleFile = true;
  m_Uploaded = m_Downloaded = 0;
  for (auto& t : m_EngineTimes) t = 0;
  m_ErrorState = eTorrentValid;
}

// Collects the values first and judges them after the loop, so the result does not hang on key
// order. Returns the bytes the dictionary took, or 0 if it is malformed; a well-formed but
// unacceptable one still returns its length and leaves the error state set.
size_t Torrent::ParseInfo(std::string_view info) {
  int64_t version = 0;
  // the hashes are checked against the lengths once the whole dictionary is read: a key that
  // comes after them (a length after the file list, a second piece length) could change both
  std::string_view hashes;
  size_t n = ParseDictionary(info, [this, &version, &hashes](std::string_view key, std::string_view rest) -> size_t {
    if (key == "name") {
      std::string_view s;
      size_t len = ExtractString(rest, s);
      if (!len) return 0;
      m_Name = SanitizeName(s);
      if (m_Name.empty() && !s.empty()) {
        LogPrint(eLogError, "Torrents: Unsafe name in torrent: ", s);
        SetError(eTorrentInvalid);  // the data path would be the torrents directory itself
        return 0;
      }
      return len;
    }
    if (key == "files") return ParseFiles(rest);
    int64_t v;
    if (key == "length") {
      size_t len = ExtractInteger(rest, v);
      if (!len) return 0;
      if (v < 0 || uint64_t(v) > TORRENT_MAX_LENGTH) {
        LogPrint(eLogError, "Torrents: Invalid length ", v);
        v = 0;
      }
      // with a file list the length is the sum of the files, whatever else the info says
      if (m_SingleFile) m_TotalLength = uint64_t(v);
      return len;
    }
    if (key == "meta version") {
      size_t len = ExtractInteger(rest, v);
      // The first non-zero version counts, but "pieces" sets it to 1 whatever was read. A torrent
      // with meta version 2 and v1 hashes is thus handled as version 1, and one without "pieces"
      // is refused unless it states version 1.
      if (len && !version) version = v;
      return len;
    }
    if (key == "piece length") {
      size_t len = ExtractInteger(rest, v);
      if (!len) return 0;
      if (v < int64_t(TORRENT_MIN_PIECE_LENGTH) || v > int64_t(TORRENT_MAX_PIECE_LENGTH)) {
        LogPrint(eLogError, "Torrents: Invalid piece length ", v);
        // Stored as 0, which MakePieces turns into an invalid torrent.
        v = 0;
      }
      m_PieceLength = uint64_t(v);
      return len;
    }
    if (key == "pieces") {
      size_t len = ExtractString(rest, hashes);
      if (!len) {
        LogPrint(eLogError, "Torrents: Pieces is not a string");
        SetError(eTorrentInvalid);
        return 0;
      }
      version = 1;
      return len;
    }
    return 0;
  });
  if (!n) {
    SetError(eTorrentInvalid);
    m_Stopped = true;
    return 0;
  }
  // Comes before the two checks below, which report only if no earlier error is set, so the first
  // cause is kept.
  if (version == 1) MakePieces(hashes);
  if (m_ErrorState == eTorrentValid && version != 1) {
    LogPrint(eLogError, "Torrents: Torrent version ", version, " is not supprted");
    SetError(eTorrentUnsupportedVersion);
  }
  if (m_ErrorState == eTorrentValid && m_Name.empty()) {
    LogPrint(eLogError, "Torrents: Torrent without name");
    SetError(eTorrentInvalid);
  }
  // A single file is named after the torrent. It is added only now because both its name and its
  // length must have been read.
  if (m_SingleFile && !m_Name.empty()) AddFile(m_Name, m_TotalLength);
  // Keeps exactly the n bytes of the dictionary as they came. The hash is taken over these bytes,
  // and encoding the values anew could give different bytes and another hash.
  m_InfoBytes.assign(info.begin(), info.begin() + n);
  SHA1(m_InfoBytes.data(), m_InfoBytes.size(), m_InfoHash.data());
  if (m_ErrorState != eTorrentValid) m_Stopped = true;
  return n;
}

// Rounds the piece count up: 100000 bytes in pieces of 32768 make 4 pieces and need 80 bytes of
// hashes, and the last piece holds 1696 bytes.
void Torrent::MakePieces(std::string_view hashes) {
  m_Pieces.clear();
  if (m_PieceLength && m_TotalLength) {
    uint64_t count = (m_TotalLength + m_PieceLength - 1) / m_PieceLength;
    if (count > TORRENT_MAX_PIECES) {
      LogPrint(eLogError, "Torrents: Too many pieces ", count);
      SetError(eTorrentInvalid);
    } else if (hashes.size() != count * 20) {
      // every piece needs its hash, or its bytes could never be checked
      LogPrint(eLogError, "Torrents: Invalid pieces length ", hashes.size(), " for ", count, " pieces");
      SetError(eTorrentInvalid);
    }
  } else
    SetError(eTorrentInvalid);
  if (m_PieceLength && hashes.size() >= 20) {
    const uint8_t* h = reinterpret_cast<const uint8_t*>(hashes.data());
    size_t left = hashes.size();
    // Ends when either the data or the hashes run out, so no hash is read past the end of the
    // string.
    for (uint64_t offset = 0; offset < m_TotalLength && left >= 20; offset += m_PieceLength, h += 20, left -= 20)
      m_Pieces.push_back(std::make_unique<Piece>(std::min(m_PieceLength, m_TotalLength - offset), h));
  }
}

// Switches to several files and drops any total or list read before, so an earlier "length" does
// not add to the sum.
size_t Torrent::ParseFiles(std::string_view list) {
  m_SingleFile = false;
  m_TotalLength = 0;
  m_Files.clear();
  std::unordered_set<std::string> paths;
  return ParseList(list, [this, &paths](std::string_view element) -> size_t {
    uint64_t length = 0;
    std::string path;
    size_t n = ParseDictionary(element, [&](std::string_view key, std::string_view rest) -> size_t {
      if (key == "length") {
        int64_t v;
        size_t len = ExtractInteger(rest, v);
        if (!len) return 0;
        if (v < 0 || uint64_t(v) > TORRENT_MAX_LENGTH) {
          LogPrint(eLogError, "Torrents: Invalid file length ", v);
          v = 0;
        }
        length = uint64_t(v);
        return len;
      }
      if (key == "path") {
        std::vector<std::string_view> components;
        size_t len = ParseStringList(rest, components);
        if (!len) return 0;
        // Components are joined with '/', the sole source of slashes in the path because
        // SanitizeName replaces those inside a component: "docs" and "a/b.txt" become
        // docs/a_b.txt. An unsafe component clears the path, which makes the entry fail below.
        for (auto c : components) {
          std::string safe = SanitizeName(c);
          if (safe.empty()) {
            LogPrint(eLogError, "Torrents: Unsafe path component in torrent: ", c);
            path.clear();
            return 0;
          }
          if (!path.empty()) path += '/';
          path += safe;
        }
        return len;
      }
      return 0;
    });
    // A bad entry marks the whole torrent invalid, yet its length is still returned so that the
    // list can be read on.
    if (n && length && !path.empty()) {
      if (m_Files.size() >= TORRENT_MAX_FILES)
        SetError(eTorrentInvalid);
      else if (!paths.insert(path).second) {
        // two entries that sanitise to one path would share one file on disk
        LogPrint(eLogError, "Torrents: Duplicate file path in torrent: ", path);
        SetError(eTorrentInvalid);
      } else
        AddFile(path, length);
      // The sum is tested before it is stored, so m_TotalLength stays within the limit.
      if (m_TotalLength + length > TORRENT_MAX_LENGTH)
        SetError(eTorrentInvalid);
      else
        m_TotalLength += length;
    } else
      SetError(eTorrentInvalid);
    return n;
  });
}

void Torrent::AddFile(const std::string& path, uint64_t length) {
  m_Files.push_back(std::make_shared<TorrentFile>(path, length));
}

// An empty result means that the name is refused. Reserved characters are replaced instead, so
// "../x" becomes ".._x" and cannot leave its directory.
std::string Torrent::SanitizeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return {};
  std::string out(name);
  for (auto& c : out) {
    // The unsigned cast lets UTF-8 bytes from 0x80 up pass. This test must precede strchr, which
    // would find a zero byte at the end of its own string.
    if (uint8_t(c) < 0x20) return {};
    if (std::strchr("\"*/:<>?\\|", c)) c = '_';
  }
  return out;
}

// Inserts the stored info bytes unchanged, so the written file keeps the same info hash. Without
// info the result is empty.
std::string Torrent::CreateMetainfo() const {
  if (m_InfoBytes.empty()) return {};
  std::string announce = CreateString(m_Announce);
  std::string_view info(reinterpret_cast<const char*>(m_InfoBytes.data()), m_InfoBytes.size());
  return CreateDictionary({{"announce", announce}, {"info", info}});
}

// Writes the high half first, so 0x1f gives "1f"; digits must hold 16 characters.
void Torrent::AppendHexByte(uint8_t byte, std::string& text, const char* digits) {
  text += digits[byte >> 4];
  text += digits[byte & 0x0F];
}

// Escapes all 20 bytes, even those that are plain letters, which gives the fixed 60 characters
// reserved.
std::string Torrent::GetInfoHashUrlEncoded() const {
  std::string out;
  out.reserve(60);
  for (auto b : m_InfoHash) {
    out += '%';
    AppendHexByte(b, out, "0123456789abcdef");
  }
  return out;
}

}  // namespace torrents
}  // namespace i2p
