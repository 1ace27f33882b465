// The torrents engine's file jobs, run on its disk thread "TDiskIO": saving a torrent's
// ".torrent" file, preparing its data files (".part" while incomplete) and resume data, the
// renames that complete a download, deleting a removed torrent's files, closing idle files.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "torrent/PeerConnection.h"
#include "torrent/TorrentsTunnel.h"
#include "util/Log.h"

namespace i2p {
namespace torrents {

namespace fs = std::filesystem;

namespace {
// Appends to the whole path and replaces no extension, so "film.mkv" with ".part" becomes
// "film.mkv.part" and the final name can be had back by a plain rename.
std::string WithSuffix(const fs::path& path, const char* suffix) {
  std::string s = path.string();
  s += suffix;
  return s;
}
}  // namespace

// Truncates an older file of the same name. A failed open is only logged, so the caller can't tell
// that nothing was saved.
void TorrentsTunnel::SaveTorrentFile(const std::shared_ptr<Torrent>& torrent) {
  const std::string path = torrent->GetDataPath() + ".torrent";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    LogPrint(eLogError, "TorrentsTunnel: Can't open ", path);
    return;
  }
  f << torrent->CreateMetainfo();
}

// True only when the file was created here at its full size. An existing file is left untouched
// and gives false, like a failure.
bool TorrentsTunnel::CreateEmptyFile(const std::string& path, uint64_t size) {
  std::error_code ec;
  const fs::path p(path);
  if (fs::exists(p, ec)) return false;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      LogPrint(eLogError, "TorrentsTunnel: Can't create subdirs ", p.parent_path().string(), " : ", ec.message());
      return false;
    }
  }
  {
    // The inner scope closes the stream before resize_file works on the same path.
    std::ofstream f(p, std::ios::binary);
    if (!f) return false;
  }
  if (size) {
    fs::resize_file(p, size, ec);  // not written: the file stays sparse
    if (ec) {
      LogPrint(eLogError, "TorrentsTunnel: Can't resize file ", path, " to ", size, " : ", ec.message());
      return false;
    }
  }
  return true;
}

// Takes stock by file names first and then by the resume bitfield, so a restart continues where
// the last run ended. Torrents that are invalid or have no data path yet are left alone.
void TorrentsTunnel::PrepareTorrentFiles(std::shared_ptr<Torrent> torrent) {
  if (!torrent || torrent->GetErrorState() == eTorrentInvalid || torrent->GetDataPath().empty()) return;
  const std::string& p = torrent->GetDataPath();
  std::error_code ec;
  bool allFiles = true;
  if (torrent->GetFiles().empty())
    torrent->SetComplete();
  else {
    for (const auto& f : torrent->GetFiles()) {
      if (fs::exists(f->GetPath(), ec)) {
        f->SetPartial(false);
        continue;
      }
      const std::string part = WithSuffix(f->GetPath(), ".part");
      // An existing ".part" is kept as it is, since it may hold pieces from an earlier run that
      // the resume bitfield refers to.
      if (!fs::exists(part, ec)) CreateEmptyFile(part, f->GetLength());
      allFiles = false;
    }
    // decided from the names alone: a file already under its final name counts as complete
    if (allFiles) torrent->SetComplete();
  }
  const std::string resume = p + ".resume";
  if (!fs::exists(resume, ec)) return;
  // With every file under its final name the bitfield has no more use, so it is removed instead of
  // read.
  if (torrent->IsComplete()) {
    fs::remove(resume, ec);
    if (ec) LogPrint(eLogError, "TorrentsTunnel: Can't delete ", resume);
    return;
  }
  std::ifstream in(resume, std::ios::binary);
  std::vector<uint8_t> bits((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!bits.empty() && torrent->SetBitfield(bits.data(), bits.size())) CompleteDownload(torrent);
}

// Queues the renames even when called from PrepareTorrentFiles on the disk thread, so they run as
// a job of their own. The captured pointer keeps the torrent alive until then.
void TorrentsTunnel::CompleteDownload(std::shared_ptr<Torrent> torrent) {
  PostToDisk([this, torrent]() { RunCompleteDownload(torrent); });
}

// Can run more than once for a torrent. If the second of three renames fails, the first and third
// files are still renamed and marked, but the torrent isn't complete. The next run finds no
// ".part" for those two, logs that, marks them again and retries the second.
void TorrentsTunnel::RunCompleteDownload(const std::shared_ptr<Torrent>& torrent) {
  bool failed = false;
  std::error_code ec;
  for (const auto& f : torrent->GetFiles()) {
    const std::string part = WithSuffix(f->GetPath(), ".part");
    if (fs::exists(part, ec)) {
      // Closed first, so that no handle opened under the ".part" name is in use across the rename.
      f->Close();
      fs::rename(part, f->GetPath(), ec);
      if (ec) {
        LogPrint(eLogError, "TorrentsTunnel: Can't rename ", part);
        failed = true;
        continue;
      }
    } else
      LogPrint(eLogError, "TorrentsTunnel: ", part, " doesn't exist");
    f->MarkComplete();
  }
  if (failed) return;  // the torrents check posts the job again
  torrent->SetComplete();
  LogPrint(eLogInfo, "TorrentsTunnel: Download complete ", torrent->GetDataPath());
  // Trackers and peers belong to the engine's thread, so this part is posted back. Peers that have
  // all pieces have nothing to exchange with a complete torrent and are dropped.
  PostToEngine([this, torrent]() {
    RequestTrackers(torrent, eTrackerEventCompleted);
    for (auto& peer : torrent->GetPeers()) {
      const auto& pieces = peer->GetPeerPieces();
      if (pieces.all())  // an empty set counts as complete too
        peer->PostTerminate();
      else
        peer->ResetRates();
    }
  });
}

// The ".torrent" and ".resume" files always go; the data goes only with deleteLocalData.
void TorrentsTunnel::DeleteTorrentFiles(const std::shared_ptr<Torrent>& torrent, bool deleteLocalData) {
  const std::string& p = torrent->GetDataPath();
  if (p.empty()) return;  // a magnet without metadata has nothing on disk
  std::error_code ec;
  const std::string meta = p + ".torrent";
  // remove returns false both for a missing file and for an error; only ec tells them apart, so a
  // missing file isn't logged.
  if (!fs::remove(meta, ec) && ec) LogPrint(eLogError, "TorrentsTunnel: Can't delete ", meta);
  const std::string resume = p + ".resume";
  if (fs::exists(resume, ec)) {
    fs::remove(resume, ec);
    if (ec) LogPrint(eLogError, "TorrentsTunnel: Can't delete ", resume);
  }
  if (!deleteLocalData) return;
  for (auto& f : torrent->GetFiles()) f->Close();
  if (fs::exists(p, ec)) {
    // remove_all takes a single file as well as a directory tree.
    fs::remove_all(p, ec);
    if (ec) LogPrint(eLogError, "TorrentsTunnel: Can't delete ", p);
  }
  // An unfinished file at the data path itself has the suffix in its name, so removing p doesn't
  // reach it.
  const std::string part = p + ".part";
  if (fs::exists(part, ec)) {
    fs::remove(part, ec);
    if (ec) LogPrint(eLogError, "TorrentsTunnel: Can't delete ", part);
  }
}

// Compares by adding the timeout to the last access instead of subtracting it from now, which
// would wrap for a small now.
void TorrentsTunnel::CloseIdleFiles(const std::shared_ptr<Torrent>& torrent, uint64_t now) {
  for (auto& f : torrent->GetFiles())
    if (f->GetLastAccess() + TORRENTS_FILE_IDLE_TIMEOUT < now) f->Close();
}

}  // namespace torrents
}  // namespace i2p
