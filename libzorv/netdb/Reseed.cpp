/*
 * Fills the router table from a signed bundle or a plain ZIP archive, taken from disk or
 * downloaded. RunBootstrap picks the source; a download passes through FetchAndReadSU3 to one of
 * two fetchers, which connect and leave the HTTP exchange to ExchangeRequest. Bytes then flow
 * through ReadSU3Stream, VerifySU3 and ProcessZIPStream, which hands each unpacked entry to the
 * database callbacks, and AgeCheck may discard the result. Signer certificates must be loaded
 * before a bundle is verified, because VerifySU3 looks up its key by signer name. Network steps
 * are asynchronous calls that RunStep drives to an end or a deadline, so the calling thread blocks
 * throughout.
 */
#include "netdb/Reseed.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "util/Config.h"
#include "crypto/Crypto.h"
#include "util/FS.h"
#include "util/HTTP.h"
#include "util/Log.h"
#include "util/NetIface.h"
#include "router/RouterContext.h"  // upward: reseeding picks servers by the transports the own record supports
#include "data/RouterInfo.h"
#include "util/Socks5.h"
#include "util/Timestamp.h"

namespace i2p {
namespace data {

// The reseeder's transport bits are those of a RouterInfo.
static_assert(RESEED_TRANSPORT_NTCP2_V4 == RouterInfo::eNTCP2V4 && RESEED_TRANSPORT_NTCP2_V6 == RouterInfo::eNTCP2V6 &&
              RESEED_TRANSPORT_SSU2_V4 == RouterInfo::eSSU2V4 && RESEED_TRANSPORT_SSU2_V6 == RouterInfo::eSSU2V6 &&
              RESEED_TRANSPORT_MESH == RouterInfo::eNTCP2V6Mesh);

namespace {

constexpr uint32_t ZIP_HEADER_SIGNATURE = 0x04034b50;
constexpr uint32_t ZIP_CENTRAL_DIRECTORY_HEADER_SIGNATURE = 0x02014b50;
constexpr uint16_t ZIP_BIT_FLAG_DATA_DESCRIPTOR = 0x0008;
const uint8_t ZIP_DATA_DESCRIPTOR_SIGNATURE[4] = {0x50, 0x4B, 0x07, 0x08};
// Largest output of raw deflate per input byte (the format's own bound is 1032:1).
constexpr uint64_t DEFLATE_MAX_RATIO = 1033;
// Bytes read per read call of a download.
constexpr size_t RESEED_READ_CHUNK = 1024;
// Largest response head of an HTTP CONNECT proxy.
constexpr size_t RESEED_MAX_PROXY_REPLY = 65536;
// Bytes hashed per step while verifying a bundle.
constexpr size_t SU3_HASH_CHUNK = 65536;

const char SU3_MAGIC[7] = {'I', '2', 'P', 's', 'u', '3', 0};

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// A short read leaves the missing bytes zero and sets the stream's fail state, so the value means
// something only while the stream is still good. Bytes 01 02 give 0x0102, or 258. At most 8 bytes
// fit the buffer.
uint64_t ReadBE(std::istream& s, int bytes) {
  uint8_t buf[8] = {};
  s.read(reinterpret_cast<char*>(buf), bytes);
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | buf[i];
  return v;
}

// The loop runs from the last byte down, so file bytes 50 4B 03 04 give 0x04034b50, the form in
// which the ZIP signatures above are written. As with ReadBE, callers must check the stream, not
// the value, for a short read.
uint64_t ReadLE(std::istream& s, int bytes) {
  uint8_t buf[8] = {};
  s.read(reinterpret_cast<char*>(buf), bytes);
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | buf[i];
  return v;
}

// True when at least n more bytes can be read from the stream's position.
bool HasBytes(std::istream& s, uint64_t n) {
  // A stream that has already failed reports a position of -1, which counts as having no bytes.
  // The position is put back after measuring, so a caller can read on from where it was.
  auto cur = s.tellg();
  if (cur < 0) return false;
  s.seekg(0, std::ios::end);
  auto end = s.tellg();
  s.seekg(cur);
  return end >= cur && uint64_t(end - cur) >= n;
}

// Leaves the stream right after the data-descriptor signature; false when the stream ends.
bool SeekDataDescriptor(std::istream& s) {
  // Counts how many signature bytes in a row have matched. The bytes are consumed on the way, so
  // the caller has to remember its position and seek back to read the entry's data.
  int matched = 0;
  while (s.good()) {
    char c;
    if (!s.get(c)) break;
    if (uint8_t(c) == ZIP_DATA_DESCRIPTOR_SIGNATURE[matched]) {
      if (++matched == 4) return true;
    } else
      matched = 0;
  }
  return false;
}

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// An RSA public key from a big-endian modulus and the exponent 65537.
EvpPkeyPtr MakeRSAPublicKey(const uint8_t* modulus, size_t len) {
  // The builder keeps a reference to the number rather than a copy, so n has to live until
  // OSSL_PARAM_BLD_to_param has run. A failure at any step leaves pkey null and the result empty,
  // which the caller must test. The exponent is borrowed from the crypto module and is not freed
  // here.
  BIGNUM* n = BN_bin2bn(modulus, int(len), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* pkey = nullptr;
  if (n && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, i2p::crypto::GetRSAPublicExponent()) &&
      (params = OSSL_PARAM_BLD_to_param(bld))) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  return EvpPkeyPtr(pkey);
}

// State of one asynchronous step, shared with its handler so that an abandoned step never
// writes into a finished caller's frame.
struct StepState {
  bool done = false;
  ErrorCode ec;
};

// Starts one asynchronous step and runs the loop until it completes or the deadline passes;
// then cancel is called (it closes the socket) and the loop runs until the step has ended.
template <typename Start, typename Cancel>
ErrorCode RunStep(boost::asio::io_context& io, Clock::time_point deadline, Start start, Cancel cancel) {
  // The handler holds its own reference to the state, so a completion that arrives after RunStep
  // has returned still writes into live memory.
  auto state = std::make_shared<StepState>();
  start([state](const ErrorCode& ec) {
    state->ec = ec;
    state->done = true;
  });
  // The context stops itself when it runs out of work, as happens after a finished step, and a
  // stopped context runs nothing until it is restarted. If nothing ran and the context is stopped,
  // no handler is left to wait for and the loop ends early.
  while (!state->done && Clock::now() < deadline) {
    if (io.stopped()) io.restart();
    if (!io.run_one_until(deadline) && io.stopped()) break;
  }
  // Callers' handlers write to local variables captured by reference, so the cancelled step is run
  // to its end before returning. The wait stops once a whole second passes with no handler run.
  // The result is timed_out even if the step completes during this wait, since cancel has already
  // closed the socket or stopped the resolver.
  if (!state->done) {
    cancel();
    while (!state->done) {
      if (io.stopped()) io.restart();
      if (!io.run_one_for(std::chrono::seconds(1))) break;
    }
    return boost::asio::error::timed_out;
  }
  return state->ec;
}

// Other 3xx codes, such as 303 and 308, are not followed: ExchangeRequest treats them like any
// status other than 200 and the download fails.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 307; }

// The URL in absolute form without user information: the request target and its log text.
std::string PublicUrlText(http::HTTPUrl url) {
  // The URL is a by-value copy, so the caller's own object keeps the user and password that
  // ExchangeRequest later turns into a header.
  url.user.clear();
  url.pass.clear();
  return url.ToString();
}

}  // namespace

std::string RedactUrl(const std::string& url) {
  size_t authority = url.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < authority || at >= end) return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

// The callbacks in db may be left unset; the code tests each one before calling it. Without
// addRouterInfo nothing is counted as added, and without supportedTransports the router's own
// record is asked.
Reseeder::Reseeder(ReseedDatabase db_, ReseedLimits limits_) : db(std::move(db_)), limits(limits_) {}

// ---------------------------------------------------------------------------------------
// Signer certificates

void Reseeder::LoadSignerCertificates() {
  // Files are chosen by the .crt ending alone. A certificate that cannot be used is logged by
  // AddSignerCertificate and does not stop the others from loading.
  std::string dir = i2p::fs::GetCertificatesDirectory() + i2p::fs::dirSep + "reseed";
  std::vector<std::string> files;
  if (!i2p::fs::ListFiles(dir, files)) {
    LogPrint(eLogWarning, "Reseed: Can't load reseed certificates from ", dir);
    return;
  }
  int numCertificates = 0;
  for (const auto& file : files) {
    if (file.size() >= 4 && file.compare(file.size() - 4, 4, ".crt") == 0) {
      AddSignerCertificate(file);
      numCertificates++;
    } else
      LogPrint(eLogWarning, "Reseed: Ignoring file ", file);
  }
  LogPrint(eLogInfo, "Reseed: ", numCertificates, " certificates loaded");
}

void Reseeder::AddSignerCertificate(const std::string& path) {
  X509* cert = nullptr;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (!cert) {
    LogPrint(eLogCritical, "Reseed: Can't open certificate file ", path);
    return;
  }
  char name[100];
  name[0] = 0;
  // The one-line form separates fields with slashes, so /O=x/CN=a@b yields the signer a@b: the
  // text after CN= up to the next slash or the end. This string must equal the signer id inside a
  // bundle byte for byte, as VerifySU3 uses it as the map key.
  X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name) - 1);
  std::string issuer(name), signer;
  bool found = false;
  size_t pos = issuer.find("CN=");
  if (pos != std::string::npos) {
    pos += 3;
    size_t end = issuer.find('/', pos);
    signer = issuer.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    found = true;
  }
  std::array<uint8_t, RESEED_SIGNER_KEY_LENGTH> key{};
  bool haveKey = false;
  // The public key is borrowed from the certificate and must not be freed, but the modulus n is a
  // fresh allocation and must be. The modulus is copied into key before X509_free, after which
  // nothing of the certificate may be used. A key that is not RSA has no such parameter, so
  // haveKey stays false.
  if (EVP_PKEY* pkey = X509_get0_pubkey(cert)) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) && n)
      haveKey = i2p::crypto::BNToFixedBuffer(n, key.data(), key.size());
    BN_free(n);
  }
  X509_free(cert);
  if (!haveKey) {
    LogPrint(eLogError, "Reseed: Can't extract RSA key from ", path);
    return;
  }
  // A later certificate with the same CN replaces the earlier key, so there is one key per signer
  // name.
  if (found)
    signerKeys[signer] = key;
  else
    LogPrint(eLogError, "Reseed: Can't find CN field in ", path);
}

// ---------------------------------------------------------------------------------------
// SU3 container

int Reseeder::ReadSU3File(const std::string& path) {
  std::ifstream s(path, std::ios::binary);
  if (!s.is_open()) {
    LogPrint(eLogCritical, "Reseed: Can't open file ", path);
    return 0;
  }
  return ReadSU3Stream(s);
}

// Reads the fixed 40-byte header field by field, then the version text and signer id, so the
// content starts at 40 plus both lengths: with a 16-byte version and a 19-byte signer id, at
// offset 75. The reads must keep this order and these widths, since every later offset depends on
// them. Returns the number of routers added, with 0 for failure.
int Reseeder::ReadSU3Stream(std::istream& s, bool fromNetwork) {
  char magic[7] = {};
  s.read(magic, 7);
  if (!s || std::memcmp(magic, SU3_MAGIC, 7) != 0) {
    LogPrint(eLogError, "Reseed: Unexpected SU3 magic number");
    return 0;
  }
  s.seekg(1, std::ios::cur);  // format version
  uint16_t signatureType = uint16_t(ReadBE(s, 2));
  uint16_t signatureLength = uint16_t(ReadBE(s, 2));
  s.seekg(1, std::ios::cur);  // unused
  uint8_t versionLength = uint8_t(ReadBE(s, 1));
  s.seekg(1, std::ios::cur);  // unused
  uint8_t signerIdLength = uint8_t(ReadBE(s, 1));
  uint64_t contentLength = ReadBE(s, 8);
  // The length is bounded before anything is computed from it, because VerifySU3 adds it to the
  // header size and the signature length, and a huge value could wrap those sums.
  if (contentLength > SU3_MAX_CONTENT_LENGTH) {
    LogPrint(eLogError, "Reseed: SU3 content length too large: ", contentLength);
    return 0;
  }
  s.seekg(1, std::ios::cur);  // unused
  uint8_t fileType = uint8_t(ReadBE(s, 1));
  if (fileType != 0) {  // ZIP
    LogPrint(eLogError, "Reseed: Can't handle file type ", int(fileType));
    return 0;
  }
  s.seekg(1, std::ios::cur);  // unused
  uint8_t contentType = uint8_t(ReadBE(s, 1));
  if (contentType != 3) {  // reseed data
    LogPrint(eLogError, "Reseed: Unexpected content type ", int(contentType));
    return 0;
  }
  s.seekg(12, std::ios::cur);        // unused
  s.seekg(versionLength, std::ios::cur);  // version text
  std::string signerId(signerIdLength, '\0');
  s.read(signerId.data(), signerIdLength);

  // A downloaded bundle is verified whatever the configuration says; reseed.verify decides only
  // for a local file. The position taken here, just past the signer id, is both the end of the
  // header and the start of the ZIP data.
  bool verify = fromNetwork;
  if (!verify) i2p::config::QueryOption("reseed.verify", verify);
  if (verify) {
    if (!s || !VerifySU3(s, signerId, signatureType, signatureLength, s.tellg(), contentLength)) {
      LogPrint(eLogCritical, "Reseed: SU3 verification failed");
      return 0;
    }
  }
  return ProcessZIPStream(s, contentLength);
}

// Expects the container to begin at stream position 0, since hashing restarts there. Verification
// needs the whole container in the stream: header, content and then the signature directly behind
// the content.
bool Reseeder::VerifySU3(std::istream& s, const std::string& signerId, uint16_t sigType, uint16_t sigLength,
                         std::streamoff headerEnd, uint64_t contentLength) {
  auto it = signerKeys.find(signerId);
  if (it == signerKeys.end()) {
    LogPrint(eLogWarning, "Reseed: Certificate for ", signerId, " not loaded");
    return false;
  }
  if (sigType != SU3_SIGNATURE_TYPE_RSA_SHA512_4096 || sigLength < 64) {
    LogPrint(eLogWarning, "Reseed: Signature type ", sigType, " is not supported");
    return false;
  }
  // Full PKCS#1 v1.5 verification with SHA-512 (padding, DigestInfo and digest) over every
  // byte from the start of the container to the end of its content.
  bool ok = false;
  // With a 75-byte header and 1000 bytes of content, bytes 0 to 1074 are signed and the signature
  // starts at byte 1075. Checking that all of it is present comes first, so a shortened bundle is
  // refused before any hashing.
  uint64_t signedLength = uint64_t(headerEnd) + contentLength;
  s.seekg(0, std::ios::beg);
  if (s && HasBytes(s, signedLength + sigLength)) {
    EvpPkeyPtr key = MakeRSAPublicKey(it->second.data(), it->second.size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (key && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha512(), nullptr, key.get()) == 1) {
      std::vector<char> buf(SU3_HASH_CHUNK);
      uint64_t left = signedLength;
      bool readOk = true;
      // The content is fed in pieces so that a large bundle needs no buffer of its own size. The
      // loop leaves the stream exactly at the signature, which is why the signature can be read
      // next without a seek.
      while (left > 0 && readOk) {
        size_t n = size_t(std::min<uint64_t>(left, buf.size()));
        s.read(buf.data(), std::streamsize(n));
        readOk = bool(s) && EVP_DigestVerifyUpdate(md, buf.data(), n) == 1;
        left -= n;
      }
      std::vector<uint8_t> signature(sigLength);
      s.read(reinterpret_cast<char*>(signature.data()), sigLength);
      if (readOk && s)
        ok = EVP_DigestVerifyFinal(md, signature.data(), signature.size()) == 1;
    }
    EVP_MD_CTX_free(md);
  }
  if (!ok) LogPrint(eLogWarning, "Reseed: SU3 signature verification failed");
  // Reading may have left the stream at its end or in a failed state. Clearing it and going back
  // to the end of the header lets ReadSU3Stream pass the same stream straight on to the ZIP
  // reader.
  s.clear();
  s.seekg(headerEnd, std::ios::beg);
  return ok;
}

// ---------------------------------------------------------------------------------------
// ZIP archive

int Reseeder::ReadZIPFile(const std::string& path) {
  std::ifstream s(path, std::ios::binary);
  if (!s.is_open()) {
    LogPrint(eLogCritical, "Reseed: Can't open file ", path);
    return 0;
  }
  // The whole file counts as content here, whereas in a bundle the content length stops the reader
  // short of the signature.
  s.seekg(0, std::ios::end);
  auto len = s.tellg();
  s.seekg(0, std::ios::beg);
  return ProcessZIPStream(s, len > 0 ? uint64_t(len) : 0);
}

// Walks the local file headers from the current position instead of using the central directory,
// whose first signature marks the normal end. contentLength is counted from that starting
// position. Entries that fail to decompress or do not match their CRC are logged and passed over,
// and the walk goes on with the next one.
int Reseeder::ProcessZIPStream(std::istream& s, uint64_t contentLength) {
  auto start = s.tellg();
  if (!s.good() || start < 0) return 0;
  int numFiles = 0;
  do {
    uint32_t signature = uint32_t(ReadLE(s, 4));
    if (!s || signature != ZIP_HEADER_SIGNATURE) {
      if (!s || signature != ZIP_CENTRAL_DIRECTORY_HEADER_SIGNATURE)
        LogPrint(eLogWarning, "Reseed: Missing zip central directory header");
      break;
    }
    s.seekg(2, std::ios::cur);  // version needed
    uint16_t bitFlag = uint16_t(ReadLE(s, 2));
    uint16_t compressionMethod = uint16_t(ReadLE(s, 2));
    s.seekg(4, std::ios::cur);  // modification time and date
    uint32_t crc32 = uint32_t(ReadLE(s, 4));
    uint64_t compressedSize = ReadLE(s, 4);
    uint64_t uncompressedSize = ReadLE(s, 4);
    uint16_t fileNameLength = uint16_t(ReadLE(s, 2));
    uint16_t extraFieldLength = uint16_t(ReadLE(s, 2));
    if (!s.good()) {
      LogPrint(eLogError, "Reseed: Truncated zip local file header");
      return numFiles;
    }
    // The length comes from the archive, so it is bounded before the string is allocated. The name
    // itself is used only for the log, not to choose a path.
    if (fileNameLength > ZIP_MAX_FILE_NAME_LENGTH) {
      LogPrint(eLogError, "Reseed: SU3 fileNameLength too large: ", fileNameLength);
      return numFiles;
    }
    std::string localFileName(fileNameLength, '\0');
    s.read(localFileName.data(), fileNameLength);
    s.seekg(extraFieldLength, std::ios::cur);
    // With this flag the sizes and CRC stand behind the data, so the descriptor is searched for
    // first and the stream then returns to the start of the data. The clear is needed because a
    // descriptor cut off by the end of the stream sets the fail state, and the seek would then do
    // nothing. A descriptor giving 1000 bytes makes 1004 to read here, and the skip of 12 at the
    // end of the loop completes its 16 bytes.
    if (bitFlag & ZIP_BIT_FLAG_DATA_DESCRIPTOR) {
      auto pos = s.tellg();
      if (!SeekDataDescriptor(s)) {
        LogPrint(eLogError, "Reseed: SU3 archive data descriptor not found");
        return numFiles;
      }
      crc32 = uint32_t(ReadLE(s, 4));
      // the 4 signature bytes of the descriptor are read together with the data
      compressedSize = ReadLE(s, 4) + 4;
      uncompressedSize = ReadLE(s, 4);
      s.clear();
      s.seekg(pos);
    }
    LogPrint(eLogDebug, "Reseed: Processing file ", localFileName, " ", compressedSize, " bytes");
    // In a do-while loop, continue jumps to the condition, so the next header is read only if the
    // stream is still good. Nothing has to be skipped, as the entry has no data.
    if (!compressedSize) {
      LogPrint(eLogWarning, "Reseed: Unexpected size 0. Skipped");
      continue;
    }
    // Both sizes come from the archive. They are checked before the buffers are allocated, and the
    // check that the bytes are really there follows for the same reason.
    if (compressedSize > ZIP_MAX_ENTRY_SIZE || uncompressedSize > ZIP_MAX_ENTRY_SIZE) {
      LogPrint(eLogError, "Reseed: SU3 file size too large, compressed=", compressedSize,
               " uncompressed=", uncompressedSize);
      return numFiles;
    }
    if (!s.good() || !HasBytes(s, compressedSize)) {
      LogPrint(eLogError, "Reseed: Truncated zip file data");
      return numFiles;
    }
    std::vector<uint8_t> compressed(compressedSize);
    s.read(reinterpret_cast<char*>(compressed.data()), std::streamsize(compressedSize));
    if (!s.good()) {
      LogPrint(eLogError, "Reseed: Truncated zip file data");
      return numFiles;
    }
    if (compressionMethod) {  // everything but stored is read as raw deflate
      // raw deflate cannot expand an input more than DEFLATE_MAX_RATIO times
      uint64_t outSize = std::min<uint64_t>(uncompressedSize, compressedSize * DEFLATE_MAX_RATIO);
      // The buffer takes the smaller of the declared size and what the input could produce: 100
      // compressed bytes get at most 103300 bytes of output, however much more the header
      // declares.
      std::vector<uint8_t> uncompressed(outSize);
      z_stream inflator{};
      int err = inflateInit2(&inflator, -MAX_WBITS);
      if (err == Z_OK) {
        inflator.next_in = compressed.data();
        inflator.avail_in = uInt(compressedSize);
        inflator.next_out = uncompressed.data();
        inflator.avail_out = uInt(outSize);
        err = inflate(&inflator, Z_SYNC_FLUSH);
      }
      // Z_OK and Z_STREAM_END are both accepted, and a failed inflateInit2 lands in the error
      // branch too. The CRC covers the bytes actually produced, not the declared size, so output
      // cut short by the buffer does not match the checksum of the full data.
      if (err >= 0) {
        size_t produced = size_t(outSize - inflator.avail_out);
        if (::crc32(0, uncompressed.data(), uInt(produced)) == crc32) {
          if (db.addRouterInfo && db.addRouterInfo(uncompressed.data(), produced)) numFiles++;
        } else
          LogPrint(eLogError, "Reseed: CRC32 verification failed");
      } else
        LogPrint(eLogError, "Reseed: SU3 decompression error ", err);
      inflateEnd(&inflator);
    } else {  // stored: no CRC check
      if (db.addRouterInfo && db.addRouterInfo(compressed.data(), compressed.size())) numFiles++;
    }
    if (bitFlag & ZIP_BIT_FLAG_DATA_DESCRIPTOR) s.seekg(12, std::ios::cur);  // rest of the descriptor
    auto pos = s.tellg();
    // In a bundle the signature follows the content, so reading has to stop here even when no
    // central directory was met; otherwise signature bytes would be taken for a header.
    if (pos < 0 || uint64_t(pos - start) >= contentLength) break;
  } while (s.good());
  if (!numFiles) return 0;
  return AgeCheck(numFiles);
}

int Reseeder::AgeCheck(int count) {
  int numOutdated = 0;
  uint64_t ts = i2p::util::NowMilliseconds();
  if (db.forEachRouterInfo)
    db.forEachRouterInfo([&](const IdentHash& ident, uint64_t timestamp) {
      if (ts > timestamp + RESEED_MAX_ROUTER_AGE_MS) {
        LogPrint(eLogError, "Reseed: Router ", ident.ToBase64(), " is outdated by ",
                 (ts - timestamp) / 3600000, " hours");
        numOutdated++;
      }
    });
  // The division rounds down: with 5 routers added the limit is 2, so 3 outdated ones empty the
  // database, while with 4 added 2 outdated ones are still accepted. Returning 0 makes the caller
  // treat the source as failed, so a round over the server lists goes on to another server.
  if (numOutdated > count / 2) {
    LogPrint(eLogError, "Reseed: Mammoth's shit\n"
                        "\t   *_____*\n"
                        "\t  *_*****_*\n"
                        "\t *_(O)_(O)_*\n"
                        "\t**____V____**\n"
                        "\t**_________**\n"
                        "\t**_________**\n"
                        "\t *_________*\n"
                        "\t  ***___***");
    if (db.dropAllRouterInfos) db.dropAllRouterInfos();
    return 0;
  }
  return count;
}

// ---------------------------------------------------------------------------------------
// Bootstrap order

void Reseeder::RunBootstrap() {
  // A configured bundle comes first, then a configured ZIP file, then the server lists. Setting
  // either option is final: if that source fails, the method logs it and returns without trying
  // the servers.
  std::string su3FileName, zipFileName;
  i2p::config::QueryOption("reseed.file", su3FileName);
  i2p::config::QueryOption("reseed.zipfile", zipFileName);
  if (!su3FileName.empty()) {
    int num;
    if (su3FileName.size() > 8 && su3FileName.compare(0, 8, "https://") == 0)
      num = FetchAndReadSU3(su3FileName, true);
    else
      num = ReadSU3File(su3FileName);
    if (!num) LogPrint(eLogWarning, "Reseed: Failed to reseed from ", RedactUrl(su3FileName));
    return;
  }
  if (!zipFileName.empty()) {
    if (!ReadZIPFile(zipFileName)) LogPrint(eLogWarning, "Reseed: Failed to reseed from ", zipFileName);
    return;
  }
  auto start = Clock::now();
  for (;;) {
    // A positive result means routers were added and a negative one that no server is configured,
    // which waiting cannot change. Zero leads to a pause and another round. The time limit is
    // looked at between rounds only, so a round already begun may run past it, and the sleep holds
    // the calling thread.
    int r = BootstrapFromUrlLists();
    if (r > 0) return;
    if (r < 0 || Clock::now() - start >= limits.giveUpAfter) {
      LogPrint(eLogWarning, "Reseed: Failed to reseed from servers. Give up");
      return;
    }
    LogPrint(eLogWarning, "Reseed: Failed to reseed from servers. Waiting for ",
             std::chrono::duration_cast<std::chrono::seconds>(limits.roundPause).count(), " seconds");
    std::this_thread::sleep_for(limits.roundPause);
  }
}

namespace {
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  // Without this check the loop would return one empty entry for an empty option, and the caller
  // would count a server where none is configured.
  if (s.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t comma = s.find(',', pos);
    out.push_back(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}
}  // namespace

int Reseeder::BootstrapFromUrlLists() {
  bool ipv4 = false, ipv6 = false, ygg = false;
  i2p::config::QueryOption("ipv4", ipv4);
  i2p::config::QueryOption("ipv6", ipv6);
  i2p::config::QueryOption("meshnets.yggdrasil", ygg);
  // A list stays empty when its network is switched off, and the mesh list also needs a local mesh
  // address. Two empty lists therefore mean there is nothing to try, which is reported as -1 so
  // that RunBootstrap does not keep retrying.
  std::vector<std::string> httpsUrls, yggUrls;
  if (ipv4 || ipv6) httpsUrls = SplitList(i2p::config::GetOption<std::string>("reseed.urls"));
  if (ygg && !i2p::util::GetYggdrasilInterfaceAddress().is_unspecified()) {
    LogPrint(eLogInfo, "Reseed: Yggdrasil is supported");
    yggUrls = SplitList(i2p::config::GetOption<std::string>("reseed.yggurls"));
  }
  if (httpsUrls.empty() && yggUrls.empty()) {
    LogPrint(eLogWarning, "Reseed: No reseed servers specified");
    return -1;
  }
  size_t total = httpsUrls.size() + yggUrls.size();
  int attempts = int(std::min<size_t>(total, RESEED_MAX_ATTEMPTS));
  std::mt19937 gen{uint32_t(i2p::util::ClockSeed())};
  for (int i = 0; i < attempts && total > 0; i++) {
    // One index runs over both lists as if they were joined. With 3 HTTPS and 2 mesh servers,
    // index 4 is past the first list and picks entry 4 - 3 = 1 of the second.
    size_t index = size_t(gen()) % total;
    bool isHttps = index < httpsUrls.size();
    auto& list = isHttps ? httpsUrls : yggUrls;
    size_t at = isHttps ? index : index - httpsUrls.size();
    // The file name is appended directly, so a configured URL has to end with a slash.
    int num = FetchAndReadSU3(list[at] + "i2pseeds.su3", isHttps);
    if (num > 0) return num;
    // A failed entry is removed and the total lowered, so the next draw covers only what is left
    // and does not pick the same entry again in this round. The next round starts from the full
    // lists.
    list.erase(list.begin() + std::ptrdiff_t(at));
    total--;
  }
  LogPrint(eLogWarning, "Reseed: Failed to reseed from ", total, " servers after ", attempts, " attempts");
  return 0;
}

// The fetchers signal failure with an empty string, having logged the cause. The bundle is kept in
// memory as a seekable stream, which VerifySU3 needs in order to go back to the start.
int Reseeder::FetchAndReadSU3(const std::string& url, bool isHttps) {
  LogPrint(eLogInfo, "Reseed: Downloading SU3 from ", RedactUrl(url));
  std::string su3 = isHttps ? FetchOverHttps(url) : FetchOverYggdrasil(url);
  if (su3.empty()) {
    LogPrint(eLogWarning, "Reseed: SU3 download failed");
    return 0;
  }
  std::istringstream s(std::move(su3));
  return ReadSU3Stream(s, true);  // every downloaded bundle must carry a valid signature
}

// Decides which resolved addresses the fetchers may try, so that no connection is attempted over
// an address family the router does not support.
uint8_t Reseeder::SupportedTransports() const {
  if (db.supportedTransports) return db.supportedTransports();
  // the transports of the router's own record, as the router context holds it
  return i2p::context.GetRouterInfo().GetSupportedTransports();
}

// ---------------------------------------------------------------------------------------
// Downloads

std::string Reseeder::FetchOverHttps(const std::string& address, int redirects) {
  std::string proxyOption;
  i2p::config::QueryOption("reseed.proxy", proxyOption);
  http::HTTPUrl proxyUrl;
  if (!proxyOption.empty()) {
    // The proxy option is checked before any network use, and a bad one fails the download instead
    // of falling back to a direct connection.
    if (!proxyUrl.Parse(proxyOption) || (proxyUrl.scheme != "http" && proxyUrl.scheme != "socks")) {
      LogPrint(eLogCritical, "Reseed: Bad proxy url: ", RedactUrl(proxyOption));
      return "";
    }
    if (!proxyUrl.port) proxyUrl.port = proxyUrl.scheme == "http" ? 80 : 1080;
  }
  http::HTTPUrl url;
  if (!url.Parse(address)) {
    LogPrint(eLogCritical, "Reseed: Failed to parse url: ", RedactUrl(address));
    return "";
  }
  // The scheme is forced, so this path speaks TLS whatever the address said.
  url.scheme = "https";
  if (!url.port) url.port = 443;

  // One deadline covers name lookup, connection, handshake and transfer together. A redirect calls
  // a fetcher again and so starts with a new deadline.
  auto deadline = Clock::now() + limits.downloadDeadline;
  boost::asio::io_context service;
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  boost::asio::ssl::stream<tcp::socket> s(service, ctx);
  auto& sock = s.next_layer();
  auto closeSocket = [&sock]() {
    ErrorCode ignored;
    sock.close(ignored);
  };
  ErrorCode ecode;
  tcp::resolver resolver(service);

  // connects the socket to one of the addresses, each with its own connect limit
  auto connectTo = [&](const tcp::endpoint& ep, std::chrono::milliseconds limit) {
    // A socket used for a failed attempt cannot simply be reused, and the next address may belong
    // to another family, so it is closed and reopened for the protocol of ep. The connect limit is
    // cut to the overall deadline: with 3 seconds left and a 10-second limit, the attempt ends
    // after 3.
    closeSocket();
    sock.open(ep.protocol(), ecode);
    if (ecode) return false;
    auto until = std::min(deadline, Clock::now() + limit);
    ecode = RunStep(
        service, until, [&](auto handler) { sock.async_connect(ep, handler); }, closeSocket);
    return !ecode;
  };
  auto resolve = [&](const std::string& host, uint16_t port) {
    tcp::resolver::results_type results;
    auto r = RunStep(
        service, deadline,
        [&](auto handler) {
          resolver.async_resolve(host, std::to_string(port),
                                 [&results, handler](const ErrorCode& ec, tcp::resolver::results_type res) {
                                   results = std::move(res);
                                   handler(ec);
                                 });
        },
        [&resolver]() { resolver.cancel(); });
    // The error goes into the shared ecode, which the code below tests, and the results are then
    // empty. The resolver cannot be stopped by closing the socket, so it has its own cancel.
    if (r) ecode = r;
    return results;
  };

  if (proxyOption.empty()) {
    auto results = resolve(url.host, url.port);
    if (!ecode) {
      // Addresses are tried in the order the resolver gave them until one connects. A successful
      // connectTo also clears the ecode left by an earlier failed address, without which the check
      // after the proxy branch would report an error on a live connection.
      uint8_t transports = SupportedTransports();
      bool connected = false;
      for (const auto& entry : results) {
        auto ep = entry.endpoint();
        auto addr = ep.address();
        bool eligible = false;
        if (addr.is_v4())
          eligible = !addr.is_unspecified() &&
                     (transports & (RESEED_TRANSPORT_NTCP2_V4 | RESEED_TRANSPORT_SSU2_V4));
        else if (!addr.is_unspecified())
          eligible = i2p::util::IsYggdrasilAddress(addr)
                         ? (transports & RESEED_TRANSPORT_MESH)
                         : (transports & (RESEED_TRANSPORT_NTCP2_V6 | RESEED_TRANSPORT_SSU2_V6));
        if (!eligible) continue;
        if (connectTo(ep, limits.connectTimeout)) {
          LogPrint(eLogDebug, "Reseed: Connected to ", addr.to_string());
          connected = true;
          break;
        }
      }
      if (!connected) {
        LogPrint(eLogError, "Reseed: Failed to connect to ", url.host);
        return "";
      }
    }
  } else {
    // Only the proxy's own name is resolved here. The server's name is passed to the proxy as
    // text, so the local transport filter does not apply to it.
    auto results = resolve(proxyUrl.host, proxyUrl.port);
    if (!ecode) {
      if (results.empty())
        ecode = boost::asio::error::host_not_found;
      else
        connectTo(results.begin()->endpoint(), limits.connectTimeout);
    }
    if (!ecode) {
      if (proxyUrl.scheme == "http") {
        std::string request = "CONNECT " + url.host + ":" + std::to_string(url.port) + " HTTP/1.1\r\n";
        std::string auth = http::MakeBasicAuthorization(proxyUrl.user, proxyUrl.pass);
        if (!auth.empty()) request += "Proxy-Authorization: " + auth + "\r\n";
        request += "\r\n";
        ErrorCode ec = RunStep(
            service, deadline,
            [&](auto handler) {
              boost::asio::async_write(sock, boost::asio::buffer(request),
                                       [handler](const ErrorCode& e, size_t) { handler(e); });
            },
            closeSocket);
        if (ec) {
          closeSocket();
          LogPrint(eLogError, "Reseed: HTTP CONNECT write error: ", ec.message());
          return "";
        }
        // The cap keeps a proxy that never ends its header from filling memory: once the buffer is
        // full without a blank line, the read ends with an error.
        boost::asio::streambuf readbuf(RESEED_MAX_PROXY_REPLY);
        ec = RunStep(
            service, deadline,
            [&](auto handler) {
              boost::asio::async_read_until(sock, readbuf, "\r\n\r\n",
                                            [handler](const ErrorCode& e, size_t) { handler(e); });
            },
            closeSocket);
        if (ec) {
          closeSocket();
          LogPrint(eLogError, "Reseed: HTTP CONNECT read error: ", ec.message());
          return "";
        }
        http::HTTPResponse proxyRes;
        std::string reply(boost::asio::buffers_begin(readbuf.data()), boost::asio::buffers_end(readbuf.data()));
        if (proxyRes.Parse(reply) <= 0) {
          closeSocket();
          LogPrint(eLogError, "Reseed: HTTP CONNECT malformed reply");
          return "";
        }
        if (proxyRes.code != 200) {
          closeSocket();
          LogPrint(eLogError, "Reseed: HTTP CONNECT got bad status: ", proxyRes.code);
          return "";
        }
      } else {
        // Only a handler call without an error sets success. Otherwise the socket is closed and
        // the download fails here, before any TLS data is sent.
        bool success = false;
        RunStep(
            service, deadline,
            [&](auto handler) {
              i2p::transport::Socks5Handshake(
                  sock, std::make_pair(url.host, url.port), [&success, handler](const ErrorCode& e) {
                    if (!e)
                      success = true;
                    else
                      LogPrint(eLogError, "Reseed: SOCKS handshake failed: ", e.message());
                    handler(e);
                  });
            },
            closeSocket);
        if (!success) {
          closeSocket();
          return "";
        }
      }
    }
  }
  if (ecode) {
    closeSocket();
    LogPrint(eLogError, "Reseed: Couldn't connect to ", url.host, ": ", ecode.message());
    return "";
  }

  // Both names must be set before the handshake. They are the server's name even behind a proxy,
  // because the TLS session runs through the tunnel to the server and it is the server's
  // certificate that is checked.
  SSL_set_tlsext_host_name(s.native_handle(), url.host.c_str());
  s.set_verify_callback(boost::asio::ssl::host_name_verification(url.host));
  ErrorCode ec = RunStep(
      service, deadline,
      [&](auto handler) { s.async_handshake(boost::asio::ssl::stream_base::client, handler); }, closeSocket);
  if (ec) {
    closeSocket();
    LogPrint(eLogError, "Reseed: SSL handshake failed: ", ec.message());
    return "";
  }
  LogPrint(eLogDebug, "Reseed: Connected to ", url.host, ":", url.port);
  return ExchangeRequest(s, PublicUrlText(url), url, true, redirects, deadline, service);
}

std::string Reseeder::FetchOverYggdrasil(const std::string& address, int redirects) {
  http::HTTPUrl url;
  if (!url.Parse(address)) {
    LogPrint(eLogError, "Reseed: Failed to parse url: ", RedactUrl(address));
    return "";
  }
  url.scheme = "http";
  if (!url.port) url.port = 80;

  auto deadline = Clock::now() + limits.downloadDeadline;
  boost::asio::io_context service;
  tcp::socket s(service);
  auto closeSocket = [&s]() {
    ErrorCode ignored;
    s.close(ignored);
  };
  ErrorCode ecode;
  // Opening and closing an IPv6 socket is a cheap probe: a host without IPv6 gives up here, before
  // any name lookup.
  s.open(tcp::v6(), ecode);
  if (ecode) return "";
  s.close(ecode);

  tcp::resolver resolver(service);
  tcp::resolver::results_type results;
  ecode = RunStep(
      service, deadline,
      [&](auto handler) {
        resolver.async_resolve(url.host, std::to_string(url.port),
                               [&results, handler](const ErrorCode& ec, tcp::resolver::results_type res) {
                                 results = std::move(res);
                                 handler(ec);
                               });
      },
      [&resolver]() { resolver.cancel(); });
  if (ecode) {
    LogPrint(eLogError, "Reseed: Yggdrasil: Couldn't connect to ", url.host, ": ", ecode.message());
    return "";
  }
  bool connected = false;
  bool mesh = SupportedTransports() & RESEED_TRANSPORT_MESH;
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    // Addresses outside the mesh are skipped, so this unencrypted path cannot reach an ordinary
    // Internet host even if a redirect names one.
    if (!mesh || !i2p::util::IsYggdrasilAddress(ep.address())) continue;
    LogPrint(eLogDebug, "Reseed: Yggdrasil: Resolved to ", ep.address().to_string());
    closeSocket();
    s.open(ep.protocol(), ecode);
    if (ecode) continue;
    ecode = RunStep(
        service, std::min(deadline, Clock::now() + limits.yggConnectTimeout),
        [&](auto handler) { s.async_connect(ep, handler); }, closeSocket);
    if (!ecode) {
      connected = true;
      break;
    }
  }
  if (!connected) {
    closeSocket();
    LogPrint(eLogError, "Reseed: Yggdrasil: Failed to connect to ", url.host);
    return "";
  }
  LogPrint(eLogDebug, "Reseed: Yggdrasil: Connected to ", url.host, ":", url.port);
  return ExchangeRequest(s, PublicUrlText(url), url, false, redirects, deadline, service);
}

template <typename Stream>
std::string Reseeder::ExchangeRequest(Stream& s, const std::string& urlText, const http::HTTPUrl& url,
                                      bool isHttps, int redirects, std::chrono::steady_clock::time_point deadline,
                                      boost::asio::io_context& service) {
  auto closeSocket = [&s]() {
    ErrorCode ignored;
    // Both a plain socket and a TLS stream offer lowest_layer, which lets one template serve both
    // fetchers.
    s.lowest_layer().close(ignored);
  };
  // The user information of the URL never goes into the request line: it becomes a Basic
  // Authorization header.
  std::string request = "GET " + urlText + " HTTP/1.0\r\nUser-Agent: Wget/1.11.4\r\nConnection: close\r\n";
  std::string auth = http::MakeBasicAuthorization(url.user, url.pass);
  if (!auth.empty()) request += "Authorization: " + auth + "\r\n";
  request += "\r\n";
  // The handler refers to the request text without copying it, so request must outlive the write;
  // RunStep waits for the step to end before this frame can go.
  ErrorCode ec = RunStep(
      service, deadline,
      [&](auto handler) {
        boost::asio::async_write(s, boost::asio::buffer(request), [handler](const ErrorCode& e, size_t) { handler(e); });
      },
      closeSocket);
  if (ec) {
    closeSocket();
    return "";
  }
  std::string data;
  char buf[RESEED_READ_CHUNK];
  // The request asks the server to close the connection after its answer, so the end of the data
  // is the end of the connection and the loop reads until then. Bytes are appended before the
  // error is examined, since a read may deliver data along with it. Timeout is singled out because
  // it means a partial answer, while other errors count as the normal end.
  for (;;) {
    size_t got = 0;
    ec = RunStep(
        service, deadline,
        [&](auto handler) {
          s.async_read_some(boost::asio::buffer(buf), [&got, handler](const ErrorCode& e, size_t n) {
            got = n;
            handler(e);
          });
        },
        closeSocket);
    data.append(buf, got);
    // The limit covers head and body together and is tested after each read, so the buffer exceeds
    // it by at most one 1024-byte chunk.
    if (data.size() > limits.maxResponseSize) {
      closeSocket();
      LogPrint(eLogError, "Reseed: Response from ", urlText, " is larger than ", limits.maxResponseSize, " bytes");
      return "";
    }
    if (ec == boost::asio::error::timed_out) {
      closeSocket();
      LogPrint(eLogError, "Reseed: Download from ", urlText, " not finished within ",
               std::chrono::duration_cast<std::chrono::milliseconds>(limits.downloadDeadline).count(), " ms");
      return "";
    }
    if (ec || !got) break;  // end of data, the peer's close of the TLS session included
  }
  closeSocket();

  http::HTTPResponse res;
  // A positive result is the length of the response head, which is why the body later starts at
  // that offset in data.
  int len = res.Parse(data);
  if (len <= 0) {
    LogPrint(eLogWarning, "Reseed: Incomplete/broken response from ", urlText);
    return "";
  }
  bool follow = false;
  i2p::config::QueryOption("reseed.followredirect", follow);
  // With following switched off, a redirect falls through to the status check below and fails like
  // any other code but 200.
  if (IsRedirect(res.code) && follow) {
    LogPrint(eLogDebug, "Reseed: Received redirect from ", urlText);
    std::string location = res.GetHeader("Location");
    if (location.empty()) {
      LogPrint(eLogWarning, "Reseed: Broken redirect from ", urlText);
      return "";
    }
    // The count travels through the recursive fetch calls, rising by one per hop, so two servers
    // pointing at each other cannot loop for ever.
    if (redirects >= RESEED_MAX_REDIRECTS) {
      LogPrint(eLogError, "Reseed: Too many redirects from ", urlText);
      return "";
    }
    if (location.size() > 8 && location.compare(0, 8, "https://") == 0) return FetchOverHttps(location, redirects + 1);
    if (isHttps) {  // never from HTTPS down to plain HTTP
      LogPrint(eLogError, "Reseed: Refused redirect from ", urlText, " to ", RedactUrl(location));
      return "";
    }
    return FetchOverYggdrasil(location, redirects + 1);
  }
  if (res.code == 200) {
    std::string body = data.substr(size_t(len));
    LogPrint(eLogDebug, "Reseed: Got ", body.length(), " bytes of data from ", urlText);
    // The chunk sizes are mixed in with the body and would corrupt the bundle, so they are removed
    // first. If merging fails, the download fails as a whole rather than passing on part of a
    // bundle.
    if (res.IsChunked()) {
      std::istringstream in(body);
      std::ostringstream out;
      if (http::MergeChunkedBody(in, out)) {
        std::string merged = out.str();
        LogPrint(eLogDebug, "Reseed: Got ", body.length(), "(", merged.length(), ") bytes of data from ", urlText);
        body = std::move(merged);
      } else {
        LogPrint(eLogWarning, "Reseed: Failed to merge chunked response from ", urlText);
        return "";
      }
    }
    return body;
  }
  LogPrint(eLogError, "Reseed: Failed to reseed from ", urlText, ", http code ", res.code);
  return "";
}

}  // namespace data
}  // namespace i2p
