#ifndef ZORV_RESEED_H
#define ZORV_RESEED_H

// The reseeder: fills an empty network database from a reseed bundle, a ZIP archive of
// RouterInfo files normally wrapped in a signed SU3 container. Bundles come from a local
// file, from one configured HTTPS address or from a random server of the configured lists
// (over HTTPS, directly or through an HTTP CONNECT or SOCKS5 proxy, or over plain HTTP
// inside Yggdrasil). Everything runs on the caller's thread and blocks it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>

#include "data/Identity.h"

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace i2p {
namespace http {
struct HTTPUrl;
}
namespace data {

// Largest SU3 content accepted.
constexpr uint64_t SU3_MAX_CONTENT_LENGTH = 134217728;  // 128 MiB
// Largest ZIP entry, compressed or uncompressed.
constexpr uint64_t ZIP_MAX_ENTRY_SIZE = 67108864;  // 64 MiB
// Longest file name of a ZIP entry.
constexpr uint16_t ZIP_MAX_FILE_NAME_LENGTH = 254;
// A RouterInfo older than this counts as outdated in the age check.
constexpr uint64_t RESEED_MAX_ROUTER_AGE_MS = 972000000;  // 270 hours
// Bytes of a signer's RSA modulus (keys of up to 4096 bits).
constexpr size_t RESEED_SIGNER_KEY_LENGTH = 512;
// SU3 signature type RSA-4096 with SHA-512, the only one that is verified.
constexpr uint16_t SU3_SIGNATURE_TYPE_RSA_SHA512_4096 = 6;
// Largest response held in memory: the largest SU3 (header of at most 40 + 255 + 255 bytes,
// 128 MiB of content, a signature of at most 65535 bytes) and room for the response head.
constexpr size_t RESEED_MAX_RESPONSE_SIZE = SU3_MAX_CONTENT_LENGTH + 40 + 255 + 255 + 65535 + 65536;
// Most redirects followed in one download.
constexpr int RESEED_MAX_REDIRECTS = 5;
// Servers tried per round at most.
constexpr int RESEED_MAX_ATTEMPTS = 10;

// Transport bits of a RouterInfo, as the reseeder reads the router's own record.
constexpr uint8_t RESEED_TRANSPORT_NTCP2_V4 = 0x01;
constexpr uint8_t RESEED_TRANSPORT_NTCP2_V6 = 0x02;
constexpr uint8_t RESEED_TRANSPORT_SSU2_V4 = 0x04;
constexpr uint8_t RESEED_TRANSPORT_SSU2_V6 = 0x08;
constexpr uint8_t RESEED_TRANSPORT_MESH = 0x10;

// What the reseeder needs of the network database and of the router's own record. The
// network database fills it in when it creates its reseeder.
struct ReseedDatabase {
  // Imports one RouterInfo from its bytes; true when the database holds that router's record
  // afterwards (a record it refused is not counted; a duplicate of a held one is).
  std::function<bool(const uint8_t* buf, size_t len)> addRouterInfo;
  // Calls back with the ident hash and the publication time (ms) of every held RouterInfo.
  std::function<void(const std::function<void(const IdentHash&, uint64_t timestamp)>&)> forEachRouterInfo;
  // Forgets every RouterInfo.
  std::function<void()> dropAllRouterInfos;
  // The transports the router's own RouterInfo supports (RESEED_TRANSPORT_* bits); when
  // unset, those of the router context's record.
  std::function<uint8_t()> supportedTransports;
};

// Time limits of the reseeder; tests shorten them.
struct ReseedLimits {
  std::chrono::milliseconds connectTimeout{5000};       // per address, HTTPS
  std::chrono::milliseconds yggConnectTimeout{10000};   // per address, Yggdrasil
  std::chrono::milliseconds downloadDeadline{60000};    // whole download, connect to last byte
  std::chrono::milliseconds roundPause{30000};          // between two failed rounds
  std::chrono::milliseconds giveUpAfter{180000};        // no new round once this has passed
  size_t maxResponseSize = RESEED_MAX_RESPONSE_SIZE;
};

class Reseeder {
 public:
  explicit Reseeder(ReseedDatabase db, ReseedLimits limits = {});

  // Tries the configured sources in order until routers were imported or it gives up.
  void RunBootstrap();

  void LoadSignerCertificates();
  void AddSignerCertificate(const std::string& path);
  const std::map<std::string, std::array<uint8_t, RESEED_SIGNER_KEY_LENGTH>>& GetSignerKeys() const {
    return signerKeys;
  }

  // Reads an SU3 container that starts at the stream's position 0. A bundle from the network
  // is always verified; a local one when the option reseed.verify is on.
  int ReadSU3Stream(std::istream& s, bool fromNetwork = false);
  int ReadSU3File(const std::string& path);
  int ReadZIPFile(const std::string& path);
  int ProcessZIPStream(std::istream& s, uint64_t contentLength);

  // > 0 after a successful reseed from a server, 0 when every attempt failed, -1 without servers.
  int BootstrapFromUrlLists();
  int FetchAndReadSU3(const std::string& url, bool isHttps);
  std::string FetchOverHttps(const std::string& url) { return FetchOverHttps(url, 0); }
  std::string FetchOverYggdrasil(const std::string& url) { return FetchOverYggdrasil(url, 0); }

 private:
  std::string FetchOverHttps(const std::string& url, int redirects);
  std::string FetchOverYggdrasil(const std::string& url, int redirects);
  // Sends the GET request on a connected stream and returns the body (empty on failure).
  template <typename Stream>
  std::string ExchangeRequest(Stream& s, const std::string& urlText, const http::HTTPUrl& url, bool isHttps,
                              int redirects, std::chrono::steady_clock::time_point deadline,
                              boost::asio::io_context& service);
  bool VerifySU3(std::istream& s, const std::string& signerId, uint16_t sigType, uint16_t sigLength,
                 std::streamoff headerEnd, uint64_t contentLength);
  int AgeCheck(int count);
  uint8_t SupportedTransports() const;

  ReseedDatabase db;
  ReseedLimits limits;
  std::map<std::string, std::array<uint8_t, RESEED_SIGNER_KEY_LENGTH>> signerKeys;
};

// The URL text with any user information removed, for log lines.
std::string RedactUrl(const std::string& url);

}  // namespace data
}  // namespace i2p

#endif
