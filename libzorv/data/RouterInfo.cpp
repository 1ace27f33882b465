/*
 * Turns a router's signed record, from bytes or a file, into a table with one address slot per
 * transport and IP family, and writes and signs this router's own record in the same format. A
 * received record goes through ParseFromBuffer, which takes the identity and checks the signature,
 * and then ParseAddresses, which fills the table, the transport bit masks and the router-wide
 * properties. Failures are not thrown; they mark the object unreachable. The New* factories and
 * SetProperty are the hooks where LocalRouterInfo departs from remote records: heap instead of
 * pools, and properties kept for writing. Edits to the local record change fields, masks and
 * properties, and reach its bytes through SignRecord.
 */
#include "data/RouterInfo.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/Base.h"
#include "util/BigEndian.h"
#include "data/Family.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/NetIface.h"
#include "router/RouterContext.h"  // upward: a record of another network id is refused, and the router's own record is kept here
#include "util/Timestamp.h"
#include "transport/Transports.h"  // upward: published hosts are checked against the reserved ranges the transports configure
#include "util/util.h"

namespace i2p {
namespace data {

using i2p::util::BufBE16;
using i2p::util::BufBE64;

// ---------------------------------------------------------------------------------------
// Pools of remote records' parts, shared by every thread

namespace {

// A function-local static is built on first use, and the language makes that step thread-safe, so
// a record created early during start-up still finds its pool. The other pools work the same way.
i2p::util::MemoryPoolMt<RouterInfo::Buffer>& BufferPool() {
  static i2p::util::MemoryPoolMt<RouterInfo::Buffer> pool;
  return pool;
}
i2p::util::MemoryPoolMt<RouterInfo::Address>& AddressPool() {
  static i2p::util::MemoryPoolMt<RouterInfo::Address> pool;
  return pool;
}
i2p::util::MemoryPoolMt<RouterInfo::Addresses>& AddressesPool() {
  static i2p::util::MemoryPoolMt<RouterInfo::Addresses> pool;
  return pool;
}
i2p::util::MemoryPoolMt<IdentityEx>& IdentityPool() {
  static i2p::util::MemoryPoolMt<IdentityEx> pool;
  return pool;
}

// Not owned: the store has to outlive the parsing that reads it. While it is null, a family
// signature passes unchecked and no family id is assigned.
std::atomic<const FamilyStore*> g_Families{nullptr};

bool IsInReservedRange(const boost::asio::ip::address& host) {
  return i2p::transport::transports.IsInReservedRange(host);
}

template <typename T>
bool ParseNumber(std::string_view s, T& value, const char* name) {
  // The whole string has to be a decimal number within T's range. "1500" gives 1500, while "15x"
  // has already stored 15 when the leftover x makes the result false, so callers must ignore value
  // on failure.
  auto r = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    // Leftover characters do not set r.ec, so invalid_argument is put in its place to give the log
    // a message.
    LogPrint(eLogWarning, "RouterInfo: '", name, "' conversion error: ",
             std::make_error_code(r.ec != std::errc() ? r.ec : std::errc::invalid_argument).message());
    return false;
  }
  return true;
}

// One length-prefixed string out of len bytes; returns the bytes consumed.
size_t ReadString(const uint8_t* buf, size_t len, std::string_view& s) {
  s = {};
  // Without this, len - 1 below would wrap round to a huge number.
  if (!len) return 0;
  size_t l = buf[0];
  if (l > len - 1) {
    LogPrint(eLogWarning, "RouterInfo: String length ", l, " exceeds buffer size ", len - 1);
    // A length byte that points past the end is cut to what is left. With len 5 and a length byte
    // of 9, s gets 4 bytes and 5 is returned, which tells the caller that nothing remains.
    l = len - 1;
  }
  s = std::string_view(reinterpret_cast<const char*>(buf + 1), l);
  return l + 1;
}

// key "=" value ";" out of the len bytes left in the record; returns the bytes consumed.
size_t ReadParam(const uint8_t* buf, size_t len, std::string_view& key, std::string_view& value) {
  // key and value are views into buf, so they are valid only while the record's bytes are.
  value = {};
  size_t s = ReadString(buf, len, key);
  // The key used up the rest, leaving no room for '='. The empty key makes ForEachParam pass over
  // the entry.
  if (s >= len) {
    key = {};
    return len;
  }
  if (buf[s] != '=') {
    LogPrint(eLogWarning, "RouterInfo: Unexpected character ", char(buf[s]), " instead '=' after ", key);
    // The key is given up but reading continues by the length bytes, so the entries behind it stay
    // in step.
    key = {};
  }
  s++;
  if (s >= len) return len;
  s += ReadString(buf + s, len - s, value);
  // A value that reaches the last byte has no room for ';' and counts as cut off. The key is still
  // reported, with an empty value.
  if (s >= len) {
    value = {};
    return len;
  }
  if (buf[s] != ';') {
    LogPrint(eLogWarning, "RouterInfo: Unexpected character ", char(buf[s]), " instead ';' after ", value);
    value = {};
  }
  return s + 1;
}

// Calls f(key, value) for the parameters of a mapping whose size bytes start at buf; reads
// from the len bytes left in the record.
template <typename F>
void ForEachParam(const uint8_t* buf, size_t size, size_t len, F&& f) {
  size_t r = 0;
  while (r < size && r < len) {
    std::string_view key, value;
    const size_t consumed = ReadParam(buf + r, len - r, key, value);
    // ReadParam returns 0 just for an empty rest, which the loop condition rules out; the check
    // guarantees that the loop moves forward.
    if (!consumed) break;
    r += consumed;
    // The address callback looks at key[0] and key.back(), so an empty key must not get through.
    if (key.empty()) continue;
    f(key, value);
  }
}

bool IsZeroHost(const boost::asio::ip::address& host) { return host.is_unspecified(); }

}  // namespace

void SetRouterInfoFamilyStore(const FamilyStore* families) { g_Families = families; }

// ---------------------------------------------------------------------------------------
// Buffer

RouterInfo::Buffer::Buffer(const uint8_t* buf, size_t len) {
  fill(0);
  // Bytes beyond the fixed capacity are dropped silently, so a caller that must refuse long input
  // has to check the length itself.
  if (len > size()) len = size();
  std::memcpy(data(), buf, len);
  m_BufferLen = len;
}

// ---------------------------------------------------------------------------------------
// Construction

RouterInfo::RouterInfo() : m_Addresses(std::make_shared<Addresses>()) {}

RouterInfo::RouterInfo(const std::string& fullPath) {
  m_Buffer = NewBuffer();
  LoadAndParse(fullPath);
}

// A record from disk is parsed without a signature check, unlike one handed over as bytes. Parsing
// marks its own failures, so the flag is set here for a file that could not be loaded.
void RouterInfo::LoadAndParse(const std::string& fullPath) {
  if (LoadFile(fullPath))
    ParseFromBuffer(false);
  else
    m_IsUnreachable = true;
}

// Takes over a filled buffer and sets its length to len. A null buffer ends in the same branch as
// an oversized length: the object exists, but without bytes and marked unreachable.
RouterInfo::RouterInfo(std::shared_ptr<Buffer>&& buf, size_t len) : m_IsUpdated(true) {
  if (len <= MAX_RI_BUFFER_SIZE && buf) {
    m_Addresses = NewAddresses();
    m_Buffer = std::move(buf);
    m_Buffer->SetBufferLen(len);
    ParseFromBuffer(true);
  } else {
    LogPrint(eLogError, "RouterInfo: Buffer is too long ", len, ". Ignored");
    m_Buffer = nullptr;
    m_IsUnreachable = true;
  }
}

// The pooled copy may be cut to the buffer's capacity, but the original len is passed on, so the
// constructor above still refuses an oversized record instead of parsing its beginning.
RouterInfo::RouterInfo(const uint8_t* buf, size_t len) : RouterInfo(BufferPool().AcquireSharedMt(buf, len), len) {}

RouterInfo::~RouterInfo() = default;

// While a RouterInfo constructor runs, calls to the New* factories reach these pooled versions,
// because the derived part of the object does not exist yet.
std::shared_ptr<RouterInfo::Buffer> RouterInfo::NewBuffer() const { return BufferPool().AcquireSharedMt(); }

std::shared_ptr<RouterInfo::Address> RouterInfo::NewAddress() const { return AddressPool().AcquireSharedMt(); }

std::shared_ptr<RouterInfo::Addresses> RouterInfo::NewAddresses() const {
  return AddressesPool().AcquireSharedMt();
}

std::shared_ptr<IdentityEx> RouterInfo::NewIdentity(const uint8_t* buf, size_t len) const {
  return IdentityPool().AcquireSharedMt(buf, len);
}

// Remote records drop their properties: ParseAddresses offers each pair here and acts itself on
// the keys it knows. LocalRouterInfo stores them instead.
void RouterInfo::SetProperty(const char*, size_t, const char*, size_t) {}

// ---------------------------------------------------------------------------------------
// RoutingDestination

void RouterInfo::Encrypt(const uint8_t* data, uint8_t* encrypted) const {
  // The local shared_ptr keeps the identity alive for the whole call. Without an identity or an
  // encryptor the output is left as it was, and the caller gets no sign of it.
  auto identity = m_RouterIdentity;
  if (!identity) return;
  auto encryptor = identity->CreateEncryptor(nullptr);
  if (encryptor) encryptor->Encrypt(data, encrypted);
}

CryptoKeyType RouterInfo::GetEncryptionType() const {
  return m_RouterIdentity ? m_RouterIdentity->GetCryptoKeyType() : i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL;
}

const IdentHash& RouterInfo::GetIdentHash() const {
  // The hash is returned by reference, so the empty one must outlive the call.
  static const IdentHash none;
  return m_RouterIdentity ? m_RouterIdentity->GetIdentHash() : none;
}

void RouterInfo::SetRouterIdentity(std::shared_ptr<const IdentityEx> identity) {
  m_RouterIdentity = std::move(identity);
  // The record's time becomes now, in milliseconds, so IsNewer compares later records with this
  // moment.
  m_Timestamp = i2p::util::NowMilliseconds();
}

// ---------------------------------------------------------------------------------------
// Parsing

void RouterInfo::ParseFromBuffer(bool verifySignature) {
  // Holding a reference keeps the bytes alive through the parse even if m_Buffer is replaced
  // meanwhile.
  auto buffer = m_Buffer;
  if (!buffer) {
    m_IsUnreachable = true;
    return;
  }
  const uint8_t* buf = buffer->data();
  const size_t bufferLen = buffer->GetBufferLen();
  auto identity = NewIdentity(buf, bufferLen);
  // Set ahead of the checks because ParseAddresses needs GetIdentHash for the family signature. A
  // record that fails below therefore still has its identity.
  m_RouterIdentity = identity;
  size_t identityLen = GetIdentityBufferLen(buf, bufferLen);
  // On a result of 0 the length is worked out here as the fixed part plus the 16-bit length at
  // offset 385. A buffer shorter than the fixed part gets DEFAULT_IDENTITY_SIZE without that read,
  // and the next check then refuses it.
  if (!identityLen) identityLen = bufferLen < DEFAULT_IDENTITY_SIZE ? DEFAULT_IDENTITY_SIZE
                                                                     : DEFAULT_IDENTITY_SIZE + BufBE16(buf + 385);
  if (identityLen >= bufferLen) {
    LogPrint(eLogError, "RouterInfo: Identity length ", identityLen, " exceeds buffer size ", bufferLen);
    m_IsUnreachable = true;
    return;
  }
  if (verifySignature) {
    if (identity->IsRSA()) {
      LogPrint(eLogError, "RouterInfo: RSA signature type is not allowed");
      m_IsUnreachable = true;
      return;
    }
    const size_t sigLen = identity->GetSignatureLen();
    // The signature is the last sigLen bytes and covers all bytes before it, identity included.
    // The length test keeps the subtraction from wrapping.
    if (bufferLen < sigLen || !identity->Verify(buf, bufferLen - sigLen, buf + bufferLen - sigLen)) {
      LogPrint(eLogError, "RouterInfo: Signature verification failed");
      m_IsUnreachable = true;
      return;
    }
  }
  // The length passed on still includes the signature, so ParseAddresses finds bytes behind the
  // properties and must not treat them as an error.
  if (!ParseAddresses(buf + identityLen, bufferLen - identityLen)) {
    LogPrint(eLogError, "RouterInfo: Malformed message");
    m_IsUnreachable = true;
  }
}

bool RouterInfo::ParseAddresses(const uint8_t* buf, size_t len) {
  // Layout: 8-byte timestamp, address count, addresses, peer count with 32 bytes per peer, then a
  // 2-byte size and the properties. False means malformed; a well-formed record that cannot be
  // used returns true with m_IsUnreachable set.
  if (len < 9) return false;
  m_Caps = 0;
  m_Congestion = 0;
  m_Timestamp = BufBE64(buf);
  // Addresses are gathered in a new table that is stored after the loop, so a reader of
  // m_Addresses does not meet a half-filled one, and a malformed address list leaves the former
  // table in place.
  auto addresses = NewAddresses();
  const size_t numAddresses = buf[8];
  // The first address starts at 9 and needs at least a cost byte and an 8-byte date: 9 + 9 = 18.
  if (numAddresses > 0 && len < 18) return false;
  size_t pos = 9;
  uint8_t supported = 0, reachable = 0, published = 0;
  const uint64_t now = i2p::util::NowSeconds();
  for (size_t n = 0; n < numAddresses; n++) {
    if (pos + 9 > len) return false;
    auto address = NewAddress();
    pos++;  // cost
    address->date = BufBE64(buf + pos);
    pos += 8;
    std::string_view style;
    pos += ReadString(buf + pos, len - pos, style);
    // Only the beginning of the name is compared, so plain "NTCP" and "SSU" pass here too. Whether
    // the address is usable is decided from its options further down.
    if (style.substr(0, 4) == "NTCP")
      address->transportStyle = eTransportNTCP2;
    else if (style.substr(0, 3) == "SSU") {
      address->transportStyle = eTransportSSU2;
      address->ssu = std::make_unique<SSU2Ext>();
    } else
      address->transportStyle = eTransportUnknown;
    address->caps = 0;
    address->port = 0;
    if (pos + 2 > len) return false;
    const size_t size = BufBE16(buf + pos);
    pos += 2;
    // The comparison is >= because at least the peer count must follow, so options that end
    // exactly at len are already malformed.
    if (pos + size >= len) return false;
    const size_t optionsEnd = pos + size;
    // Stepped over by the declared size; such an address gets no slot in the table.
    if (address->transportStyle == eTransportUnknown || !size) {
      pos = optionsEnd;
      if (n + 1 < numAddresses && pos + 9 > len) return false;
      continue;
    }
    // Options may come in any order, so the callback just notes what it found, and the transport
    // bits are worked out once the whole mapping is read.
    bool isHost = false, isStaticKey = false, isV2 = false, isIntroKey = false;
    ForEachParam(buf + pos, size, len - pos, [&](std::string_view key, std::string_view value) {
      // Setting the style to unknown is how a bad option drops the whole address: later options
      // are ignored here and no transport bits are given below.
      if (address->transportStyle == eTransportUnknown) return;  // already dropped
      if (key == "host") {
        boost::system::error_code ec;
        auto host = boost::asio::ip::make_address(std::string(value), ec);
        if (!ec && !host.is_unspecified()) {
          // Yggdrasil addresses pass even where the reserved ranges cover them. A reserved host
          // drops the address, while a host that is unspecified or does not parse merely leaves
          // isHost false.
          if (KeepsReservedHosts() || !IsInReservedRange(host) || i2p::util::IsYggdrasilAddress(host)) {
            address->host = host;
            isHost = true;
          } else
            address->transportStyle = eTransportUnknown;
        }
      } else if (key == "port") {
        int port;
        // An unreadable number leaves the port at 0, which counts as no port when the transport
        // bits are chosen.
        if (ParseNumber(value, port, "port")) address->port = port;
      } else if (key == "mtu") {
        if (address->IsSSU2()) {
          int mtu;
          if (ParseNumber(value, mtu, "mtu")) address->ssu->mtu = mtu;
        } else
          LogPrint(eLogWarning, "RouterInfo: Unexpected field 'mtu' for NTCP2");
      } else if (key == "caps") {
        // These letters belong to one address; the router-wide letters go through ExtractCaps.
        // Unknown letters are ignored.
        for (char c : value) switch (c) {
            case CAPS_FLAG_V4: address->caps |= eV4; break;
            case CAPS_FLAG_V6: address->caps |= eV6; break;
            case CAPS_FLAG_SSU2_TESTING: address->caps |= eSSUTesting; break;
            case CAPS_FLAG_SSU2_INTRODUCER: address->caps |= eSSUIntroducer; break;
            default: break;
          }
      } else if (key == "s") {
        uint8_t s[32];
        // An X25519 public key is a little-endian number below 2^255, so the top bit of its last
        // byte has to be clear. Decoding into a local array leaves address->s untouched when the
        // key is refused.
        if (DecodeBase64(value.data(), value.size(), s, 32) == 32 && !(s[31] & 0x80)) {
          std::memcpy(address->s.data(), s, 32);
          isStaticKey = true;
        } else
          address->transportStyle = eTransportUnknown;
      } else if (key == "i") {
        // The same key has two meanings: a 16-byte IV for NTCP2, whose presence also marks the
        // address as published, and a 32-byte intro key for SSU2.
        if (address->IsNTCP2()) {
          uint8_t iv[16];
          if (DecodeBase64(value.data(), value.size(), iv, 16) == 16) {
            std::memcpy(address->i.data(), iv, 16);
            address->published = true;
          } else
            address->transportStyle = eTransportUnknown;
        } else {
          uint8_t introKey[32];
          if (DecodeBase64(value.data(), value.size(), introKey, 32) == 32) {
            std::memcpy(address->i.data(), introKey, 32);
            isIntroKey = true;
          } else
            address->transportStyle = eTransportUnknown;
        }
      } else if (key == "v") {
        if (value == "2")
          isV2 = true;
        else {
          LogPrint(eLogWarning, "RouterInfo: Unexpected value ", value, " for v");
          address->transportStyle = eTransportUnknown;
        }
      } else if (key == "pq") {
        // One digit, 3 to 5 for NTCP2 and 3 to 4 for SSU2. Any other value is ignored and the
        // address is kept.
        if (value.size() == 1 && value[0] >= '3' && value[0] <= (address->IsSSU2() ? '4' : '5'))
          address->pqLevel = value[0] - '0';
      } else if (key[0] == 'i') {
        // The bare "i" was handled above, so a longer key starting with i is read as an introducer
        // field, a name followed by one digit: "itag1" is the tag of introducer 1.
        if (!address->IsSSU2()) {
          LogPrint(eLogError, "RouterInfo: Introducer is presented for non-SSU address. Skipped");
          return;
        }
        // In unsigned arithmetic a character below '0' wraps to a huge number, so the single
        // comparison below refuses everything but digits. For "ih2" this gives 50 - 48 = 2.
        const unsigned index = unsigned((unsigned char)key.back()) - unsigned('0');
        if (index > 9) {
          LogPrint(eLogError, "RouterInfo: Unexpected introducer's index ", index, " skipped");
          return;
        }
        const std::string_view field = key.substr(0, key.size() - 1);
        // Checked before the resize, so that an unrelated key ending in a digit does not create
        // empty introducers.
        if (field != "ih" && field != "itag" && field != "iexp") return;
        auto& introducers = address->ssu->introducers;
        if (introducers.empty()) introducers.reserve(3);
        // Indexes may arrive in any order. If index 2 comes first the list grows to three entries,
        // and the first two stay at their defaults until their own fields arrive.
        if (introducers.size() <= index) introducers.resize(index + 1);
        Introducer& introducer = introducers[index];
        if (field == "ih") {
          uint8_t h[32];
          if (DecodeBase64(value.data(), value.size(), h, 32) == 32) std::memcpy(introducer.iH.data(), h, 32);
        } else if (field == "itag") {
          uint32_t tag;
          if (ParseNumber(value, tag, "itag")) introducer.iTag = tag;
        } else {
          uint32_t exp;
          if (ParseNumber(value, exp, "iexp")) introducer.iExp = exp;
        }
      }
    });
    pos = optionsEnd;

    // One bit for each table slot this address is to fill; 0 keeps it out of the table.
    uint8_t bits = 0;
    if (address->IsNTCP2()) {
      if (isStaticKey) {
        // With a host and port the address is published and its host picks a single slot.
        // Otherwise the caps pick the slots, possibly both, and IPv4 is assumed when they name
        // neither.
        if (isHost && address->port) {
          if (address->host.is_v4())
            bits = eNTCP2V4;
          else
            bits = i2p::util::IsYggdrasilAddress(address->host) ? eNTCP2V6Mesh : eNTCP2V6;
          published |= bits;
        } else {
          // An "i" option has set this already, but without a host and port there is nothing to
          // connect to.
          address->published = false;
          if (!(address->caps & (eV4 | eV6)))
            bits = eNTCP2V4;
          else {
            if (address->caps & eV4) bits |= eNTCP2V4;
            if (address->caps & eV6) bits |= eNTCP2V6;
          }
        }
      }
    } else if (address->IsSSU2()) {
      if (isV2 && isStaticKey && isIntroKey) {
        // A default-constructed asio address is the unspecified IPv4 one, so is_v4 alone would
        // give a v4 bit to an SSU2 address that has no host at all.
        if ((address->caps & eV4) || (address->host.is_v4() && !address->host.is_unspecified())) bits |= eSSU2V4;
        if (address->IsV6()) bits |= eSSU2V6;
        if (isHost && address->port) {
          published |= address->host.is_v4() ? eSSU2V4 : eSSU2V6;
          address->published = true;
        } else if (address->UsesIntroducer()) {
          // Without a host of its own the address is reachable just through introducers, so it
          // counts while at least one is still usable at now, which is in seconds like iExp.
          if (RemoveExpiredIntroducers(*address, now)) reachable |= bits;
        }
      }
    }
    if (bits) {
      // The first address to claim a slot keeps it; one whose bits overlap those already claimed
      // is not stored. An address with both v4 and v6 bits goes into two slots as one shared
      // object, which the Remove*, Disable* and WriteRecord methods allow for.
      if (!(supported & bits))
        for (size_t i = 0; i < eNumTransports; i++)
          if (bits & (1 << i)) (*addresses)[i] = address;
      supported |= bits;
    }
    if (n + 1 < numAddresses && pos + 9 > len) return false;
  }
  reachable |= published;
  // Must come before the properties: the version branch and the final check read
  // m_SupportedTransports.
  SetTransports(supported, reachable, published);
  m_Addresses.store(addresses);

  // peers
  if (pos >= len) return false;
  const size_t numPeers = buf[pos++];
  // The peer hashes are stepped over unread. The count is at most 255, so the product stays small,
  // and the next check catches a list that runs past the end.
  pos += 32 * numPeers;
  if (pos + 2 > len) return false;
  m_Version = 0;
  const size_t size = BufBE16(buf + pos);
  pos += 2;
  if (pos + size > len) return false;
  // Without properties there is no network id or version, so the record is well formed but
  // unusable.
  if (!size) {
    m_IsUnreachable = true;
    return true;
  }
  bool isNetId = false;
  // The family name waits here for its signature, so in the mapping the name has to come first.
  // Clearing it keeps a name from an earlier parse out of this check.
  m_ParsingFamily.clear();
  ForEachParam(buf + pos, size, len - pos, [&](std::string_view key, std::string_view value) {
    SetProperty(key.data(), key.size(), value.data(), value.size());
    if (key == ROUTER_INFO_PROPERTY_CAPS) {
      ExtractCaps(value);
      m_IsFloodfill = m_Caps & eFloodfill;
    } else if (key == ROUTER_INFO_PROPERTY_NETID) {
      isNetId = true;
      int netID;
      const char* first = value.data();
      const char* last = value.data() + value.size();
      // r starts out as failed, so an empty value takes the error branch. netID is compared only
      // after a successful conversion, so it is not read uninitialised.
      std::from_chars_result r{first, std::errc::invalid_argument};
      if (!value.empty()) r = std::from_chars(first, last, netID, 10);
      if (r.ec != std::errc() || r.ptr != last || netID != i2p::context.GetNetID()) {
        LogPrint(eLogError, "RouterInfo: Unexpected ", ROUTER_INFO_PROPERTY_NETID, "=", value);
        m_IsUnreachable = true;
      }
    } else if (key == ROUTER_INFO_PROPERTY_FAMILY) {
      m_ParsingFamily.assign(value);
      // tolower is undefined for negative values other than EOF, hence the cast of char to
      // unsigned char.
      for (auto& c : m_ParsingFamily) c = char(std::tolower((unsigned char)c));
    } else if (key == ROUTER_INFO_PROPERTY_FAMILY_SIG) {
      const FamilyStore* families = g_Families;
      // A view into the record has no terminating zero, so the value is copied before c_str is
      // passed on.
      const std::string sig(value);
      if (!families || families->VerifyFamily(m_ParsingFamily, GetIdentHash(), sig.c_str(), sig.size())) {
        if (families) m_FamilyID = families->GetFamilyID(m_ParsingFamily);
      } else {
        LogPrint(eLogWarning, "RouterInfo: Family ", m_ParsingFamily, " signature verification failed");
        m_IsUnreachable = true;
      }
    } else if (key == ROUTER_INFO_PROPERTY_VERSION) {
      int64_t version = 0;
      // Joins the digits and ignores everything else, so "1.2.3" becomes 123. Adding stops once
      // the number reaches 100000000, which limits it to nine digits and lets it fit an int.
      for (char c : value)
        if (c >= '0' && c <= '9' && version < 100000000) version = version * 10 + (c - '0');
      m_Version = int(version);
      if (version < MIN_FLOODFILL_VERSION && (m_SupportedTransports & (eSSU2V4 | eSSU2V6))) {
        // older routers announce peer testing they do not do
        if (auto a = (*addresses)[eSSU2V4Idx]) a->caps &= ~eSSUTesting;
        if (auto a = (*addresses)[eSSU2V6Idx]) a->caps &= ~eSSUTesting;
      }
    }
  });
  // A usable record needs at least one supported transport, a network id property and a version
  // other than 0.
  if (!m_SupportedTransports || !isNetId || !m_Version) m_IsUnreachable = true;
  return true;
}

void RouterInfo::ExtractCaps(std::string_view value) {
  // New letters are added to the bits already in m_Caps, so callers that want a fresh result reset
  // it first, as ParseAddresses does. Working on a copy means m_Caps is written once, with all
  // letters read.
  uint8_t caps = m_Caps;
  for (char c : value) switch (c) {
      case CAPS_FLAG_FLOODFILL: caps |= eFloodfill; break;
      case CAPS_FLAG_LOW_BANDWIDTH1:
      case CAPS_FLAG_LOW_BANDWIDTH2:
      case CAPS_FLAG_LOW_BANDWIDTH3:
      case CAPS_FLAG_LOW_BANDWIDTH4: m_BandwidthCap = c; break;
      case CAPS_FLAG_HIGH_BANDWIDTH:
        caps |= eHighBandwidth;
        m_BandwidthCap = c;
        break;
      case CAPS_FLAG_EXTRA_BANDWIDTH1:
      case CAPS_FLAG_EXTRA_BANDWIDTH2:
        // Either extra letter also sets the high bit, so a test for high bandwidth matches these
        // routers too. The exact letter survives in m_BandwidthCap.
        caps |= eHighBandwidth | eExtraBandwidth;
        m_BandwidthCap = c;
        break;
      case CAPS_FLAG_REACHABLE: caps |= eReachable; break;
      case CAPS_FLAG_HIDDEN: caps |= eHidden; break;
      case CAPS_FLAG_UNREACHABLE: caps |= eUnreachable; break;
      case CAPS_FLAG_MEDIUM_CONGESTION: m_Congestion = eMediumCongestion; break;
      case CAPS_FLAG_HIGH_CONGESTION: m_Congestion = eHighCongestion; break;
      case CAPS_FLAG_REJECT_ALL_CONGESTION: m_Congestion = eRejectAll; break;
      default: break;
    }
  m_Caps = caps;
}

bool RouterInfo::RemoveExpiredIntroducers(Address& address, uint64_t ts) {
  if (!address.ssu) return false;
  auto& introducers = address.ssu->introducers;
  bool anyKept = false;
  for (auto& it : introducers) {
    // A usable introducer has a tag, a router hash and an expiry later than ts, in seconds. Others
    // are not erased but get tag 0, which WriteRecord takes as an empty entry; the list is cleared
    // when none is usable.
    if (it.iTag && ts < it.iExp && !it.iH.IsZero())
      anyKept = true;
    else
      it.iTag = 0;
  }
  if (!anyKept) introducers.clear();
  return anyKept;
}

bool RouterInfo::UpdateFromBuffer(const uint8_t* buf, size_t len) {
  if (len > MAX_RI_BUFFER_SIZE) {
    LogPrint(eLogWarning, "RouterInfo: Updated buffer is too long ", len, ". Not changed");
    return false;
  }
  // The new bytes are checked with the identity already held, so a record signed by a different
  // router cannot take this one's place.
  auto identity = m_RouterIdentity;
  const size_t sigLen = identity ? identity->GetSignatureLen() : 0;
  if (!identity || len < sigLen || !identity->Verify(buf, len - sigLen, buf + len - sigLen)) {
    LogPrint(eLogWarning, "RouterInfo: Updated signature verification failed. Not changed");
    return false;
  }
  m_IsUpdated = true;
  m_IsUnreachable = false;
  m_IsFloodfill = false;
  // Reset ahead of the parse, because a record that fails early would otherwise keep the masks and
  // caps of the former one.
  SetTransports(0, 0, 0);
  m_Caps = 0;
  ClearProperties();
  const size_t identityLen = identity->GetFullLen();
  if (len <= identityLen || !ParseAddresses(buf + identityLen, len - identityLen)) {
    LogPrint(eLogError, "RouterInfo: Malformed message");
    m_IsUnreachable = true;
  }
  // The bytes of an unusable record are not taken over. The result is still true, as the signature
  // held; callers learn about unusable content from m_IsUnreachable.
  if (!m_IsUnreachable) SetBuffer(buf, len);
  return true;
}

bool RouterInfo::IsNewer(const uint8_t* buf, size_t len) const {
  auto identity = m_RouterIdentity;
  if (!identity) return false;
  const size_t identityLen = identity->GetFullLen();
  // The timestamp sits right behind the identity, whose length is taken from the one already held.
  // The signature is not checked here, and an equal timestamp does not count as newer.
  if (len < identityLen + 8) return false;
  return BufBE64(buf + identityLen) > m_Timestamp;
}

void RouterInfo::SetTransports(uint8_t supported, uint8_t reachable, uint8_t published) {
  m_SupportedTransports = supported;
  m_ReachableTransports = reachable;
  m_PublishedTransports = published;
}

// ---------------------------------------------------------------------------------------
// Buffer and files

void RouterInfo::SetBuffer(const uint8_t* buf, size_t len) {
  m_IsBufferScheduledToDelete = false;
  auto buffer = m_Buffer;
  if (!buffer) buffer = NewBuffer();
  if (len > MAX_RI_BUFFER_SIZE) len = MAX_RI_BUFFER_SIZE;
  // A caller may pass the buffer's own bytes, in which case just the length changes; memmove also
  // copes with a source that partly overlaps. The current buffer is overwritten in place, so
  // others holding it see the new bytes.
  if (buffer->data() != buf) std::memmove(buffer->data(), buf, len);
  buffer->SetBufferLen(len);
  m_Buffer = buffer;
}

std::shared_ptr<RouterInfo::Buffer> RouterInfo::CopyBuffer() const {
  auto buffer = m_Buffer;
  if (!buffer) return nullptr;
  // A separate copy, because SetBuffer changes the current buffer under anyone who shares it.
  return BufferPool().AcquireSharedMt(*buffer);
}

bool RouterInfo::LoadFile(const std::string& fullPath) {
  std::ifstream s(fullPath, std::ifstream::binary);
  if (!s.is_open()) {
    LogPrint(eLogError, "RouterInfo: Can't open file ", fullPath);
    return false;
  }
  s.seekg(0, std::ios::end);
  const std::streamoff size = s.tellg();
  // A failed tellg gives -1, which the lower bound refuses as well.
  if (size < std::streamoff(MIN_RI_FILE_SIZE) || size > std::streamoff(MAX_RI_BUFFER_SIZE)) {
    LogPrint(eLogError, "RouterInfo: File ", fullPath, " is malformed");
    return false;
  }
  s.seekg(0, std::ios::beg);
  auto buffer = m_Buffer;
  if (!buffer) buffer = NewBuffer();
  s.read(reinterpret_cast<char*>(buffer->data()), size);
  if (s.gcount() != size) {
    LogPrint(eLogError, "RouterInfo: File ", fullPath, " is malformed");
    return false;
  }
  buffer->SetBufferLen(size_t(size));
  m_Buffer = buffer;
  return true;
}

const uint8_t* RouterInfo::LoadBuffer(const std::string& fullPath) {
  // Reads the file just when no bytes are held. The returned pointer leads into m_Buffer and is
  // valid only as long as that buffer exists.
  if (!m_Buffer) {
    if (!LoadFile(fullPath)) return nullptr;
    LogPrint(eLogDebug, "RouterInfo: Buffer for ", GetIdentHash().ToBase64().substr(0, 4), " loaded from file");
  }
  return m_Buffer->data();
}

bool RouterInfo::SaveToPath(const std::string& fullPath, std::shared_ptr<Buffer> buf) {
  // Saves the buffer handed in and not m_Buffer, so a caller can write out a snapshot such as
  // CopyBuffer returns.
  if (!buf) return false;
  std::string error;
  if (!i2p::fs::WriteFileAtomic(fullPath, buf->data(), buf->GetBufferLen(), i2p::fs::kPublicFileMode, &error)) {
    LogPrint(eLogError, "RouterInfo: Can't save to ", fullPath, ": ", error);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Address table

std::shared_ptr<RouterInfo::Address> RouterInfo::GetAddress(size_t idx) const {
  // load returns a reference of its own, so the table stays alive here even if a parse stores a
  // new one meanwhile.
  auto addresses = m_Addresses.load();
  return addresses && idx < eNumTransports ? (*addresses)[idx] : nullptr;
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetSSU2Address(bool v4) const {
  if (v4) return (m_SupportedTransports & eSSU2V4) ? GetAddress(eSSU2V4Idx) : nullptr;
  return (m_SupportedTransports & eSSU2V6) ? GetAddress(eSSU2V6Idx) : nullptr;
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetPublishedNTCP2V4Address() const {
  auto a = GetAddress(eNTCP2V4Idx);
  return a && a->IsPublishedNTCP2() ? a : nullptr;
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetPublishedNTCP2V6Address() const {
  auto a = GetAddress(eNTCP2V6Idx);
  return a && a->IsPublishedNTCP2() ? a : nullptr;
}

bool RouterInfo::IsReachableOverIP(bool v4) const {
  // The router's own hidden or unreachable letter overrules its addresses. The mask below holds
  // published transports, so being reachable through introducers is not enough.
  if (m_Caps & (eHidden | eUnreachable)) return false;
  return m_PublishedTransports & (v4 ? (eNTCP2V4 | eSSU2V4) : (eNTCP2V6 | eSSU2V6));
}

bool RouterInfo::HasNoCommonTransport(const RouterInfo& other) const {
  // One side can connect when the other publishes a transport it supports. If A publishes NTCP2V4
  // and B merely supports it, B can reach A and the result is false.
  return !(m_PublishedTransports & other.m_SupportedTransports) &&
         !(other.m_PublishedTransports & m_SupportedTransports);
}

bool RouterInfo::IsSSU2PeerTesting(bool v4) const {
  if (!(m_SupportedTransports & (v4 ? eSSU2V4 : eSSU2V6))) return false;
  auto a = GetAddress(v4 ? eSSU2V4Idx : eSSU2V6Idx);
  return a && a->IsPeerTesting() && a->IsReachableSSU();
}

bool RouterInfo::IsSSU2Introducer(bool v4) const {
  if (!(m_SupportedTransports & (v4 ? eSSU2V4 : eSSU2V6))) return false;
  auto a = GetAddress(v4 ? eSSU2V4Idx : eSSU2V6Idx);
  // An introducer has to be contacted directly, so the capability letter counts only together with
  // a host and port.
  return a && a->IsIntroducer() && !IsZeroHost(a->host) && a->port;
}

bool RouterInfo::IsEligibleFloodfill() const {
  if (m_Version < MIN_FLOODFILL_VERSION || (m_Caps & (eHidden | eUnreachable))) return false;
  const bool publishedV4 = m_PublishedTransports & (eNTCP2V4 | eSSU2V4);
  // The alternative to a published IPv4 address: IPv4 reachable, which without publishing means
  // through introducers, plus a published IPv6 address.
  const bool reachableV4PublishedV6 =
      (m_ReachableTransports & (eNTCP2V4 | eSSU2V4)) && (m_PublishedTransports & (eNTCP2V6 | eSSU2V6));
  if (!publishedV4 && !reachableV4PublishedV6) return false;
  auto identity = m_RouterIdentity;
  return identity && identity->GetSigningKeyType() != i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1;
}

bool RouterInfo::IsCongested(bool countLevel1) const {
  switch (m_Congestion) {
    case eMediumCongestion: return countLevel1;
    // High congestion wears off: it holds for HIGH_CONGESTION_INTERVAL milliseconds after the
    // record's timestamp. A reject-all mark stays until a newer record replaces it.
    case eHighCongestion: return i2p::util::NowMilliseconds() < m_Timestamp + HIGH_CONGESTION_INTERVAL;
    case eRejectAll: return true;
    default: return false;
  }
}

bool RouterInfo::IsSameSubnet(const RouterInfo& other) const {
  auto addresses = GetAddresses();
  auto otherAddresses = other.GetAddresses();
  if (!addresses || !otherAddresses) return false;
  const uint8_t common = m_SupportedTransports & other.m_SupportedTransports;
  for (size_t i = 0; i <= eSSU2V6Idx; i++) {
    // Slot i of the table belongs to transport bit 1 << i. The first common transport with a real
    // host on both sides decides, and later ones are not looked at.
    if (!(common & (1 << i))) continue;
    auto a1 = (*addresses)[i];
    auto a2 = (*otherAddresses)[i];
    if (!a1 || !a2 || IsZeroHost(a1->host) || IsZeroHost(a2->host)) continue;
    if (a1->host.is_v4() && a2->host.is_v4()) {
      auto b1 = a1->host.to_v4().to_bytes(), b2 = a2->host.to_v4().to_bytes();
      // Three bytes compare the /24 network; the IPv6 case below compares seven bytes, a /56.
      return std::memcmp(b1.data(), b2.data(), 3) == 0;
    }
    if (a1->host.is_v6() && a2->host.is_v6()) {
      auto b1 = a1->host.to_v6().to_bytes(), b2 = a2->host.to_v6().to_bytes();
      return std::memcmp(b1.data(), b2.data(), 7) == 0;
    }
    return false;
  }
  return false;
}

std::string RouterInfo::GetTransportName(SupportedTransports tr) {
  switch (tr) {
    case eNTCP2V4: return "NTCP2V4";
    case eNTCP2V6: return "NTCP2V6";
    case eSSU2V4: return "SSU2V4";
    case eSSU2V6: return "SSU2V6";
    case eNTCP2V6Mesh: return "Mesh";
    default: return "";
  }
}

void RouterInfo::AddNTCP2Address(const uint8_t* staticKey, const uint8_t* iv, int port, uint8_t caps) {
  auto addr = NewAddress();
  addr->transportStyle = eTransportNTCP2;
  addr->caps = caps;
  addr->date = 0;
  addr->port = port;
  // An unpublished address offers nothing to connect to, so just the supported bits are set below.
  // With both eV4 and eV6 in caps the same object goes into two slots, and a later change to it
  // shows in both.
  addr->published = false;
  std::memcpy(addr->s.data(), staticKey, 32);
  std::memcpy(addr->i.data(), iv, 16);
  auto addresses = GetAddresses();
  if (addr->caps & eV4) {
    m_SupportedTransports |= eNTCP2V4;
    (*addresses)[eNTCP2V4Idx] = addr;
  }
  if (addr->IsV6()) {
    m_SupportedTransports |= eNTCP2V6;
    (*addresses)[eNTCP2V6Idx] = addr;
  }
}

void RouterInfo::AddPublishedNTCP2Address(const uint8_t* staticKey, const uint8_t* iv,
                                          const boost::asio::ip::address& host, int port) {
  auto addr = NewAddress();
  addr->transportStyle = eTransportNTCP2;
  addr->host = host;
  addr->port = port;
  addr->date = 0;
  addr->published = true;
  addr->caps = 0;
  // An unspecified host still tells its IP family, which is recorded in caps; with a real host the
  // caps stay empty.
  if (host.is_unspecified()) addr->caps = host.is_v4() ? eV4 : eV6;
  std::memcpy(addr->s.data(), staticKey, 32);
  std::memcpy(addr->i.data(), iv, 16);
  auto addresses = GetAddresses();
  if (addr->IsV4()) {
    m_SupportedTransports |= eNTCP2V4;
    m_ReachableTransports |= eNTCP2V4;
    (*addresses)[eNTCP2V4Idx] = addr;
  }
  if (addr->IsV6()) {
    // A Yggdrasil address is IPv6 but has a slot and bit of its own, so it can stand beside an
    // ordinary IPv6 address.
    if (i2p::util::IsYggdrasilAddress(addr->host)) {
      m_SupportedTransports |= eNTCP2V6Mesh;
      m_ReachableTransports |= eNTCP2V6Mesh;
      (*addresses)[eNTCP2V6MeshIdx] = addr;
    } else {
      m_SupportedTransports |= eNTCP2V6;
      m_ReachableTransports |= eNTCP2V6;
      (*addresses)[eNTCP2V6Idx] = addr;
    }
  }
}

void RouterInfo::RemoveNTCP2Address(bool v4) {
  auto addresses = GetAddresses();
  if (v4) {
    // The address in the other slot may be the same object and still claim IPv4. Without clearing
    // that cap, UpdateSupportedTransports would derive the v4 bit again from the address that
    // stays.
    if ((*addresses)[eNTCP2V6Idx]) (*addresses)[eNTCP2V6Idx]->caps &= ~eV4;
    (*addresses)[eNTCP2V4Idx].reset();
  } else {
    if ((*addresses)[eNTCP2V4Idx]) (*addresses)[eNTCP2V4Idx]->caps &= ~eV6;
    (*addresses)[eNTCP2V6Idx].reset();
  }
  UpdateSupportedTransports();
}

void RouterInfo::AddSSU2Address(const uint8_t* staticKey, const uint8_t* introKey, int port, uint8_t caps) {
  auto addr = NewAddress();
  addr->transportStyle = eTransportSSU2;
  addr->port = port;
  addr->caps = caps;
  addr->date = 0;
  addr->published = false;
  // Introducers and the MTU live in this part, and AddSSU2Introducer refuses an address without
  // it.
  addr->ssu = std::make_unique<SSU2Ext>();
  std::memcpy(addr->s.data(), staticKey, 32);
  std::memcpy(addr->i.data(), introKey, 32);
  auto addresses = GetAddresses();
  if (addr->IsV4()) {
    m_SupportedTransports |= eSSU2V4;
    (*addresses)[eSSU2V4Idx] = addr;
  }
  if (addr->IsV6()) {
    m_SupportedTransports |= eSSU2V6;
    (*addresses)[eSSU2V6Idx] = addr;
  }
}

void RouterInfo::AddPublishedSSU2Address(const uint8_t* staticKey, const uint8_t* introKey,
                                         const boost::asio::ip::address& host, int port) {
  auto addr = NewAddress();
  addr->transportStyle = eTransportSSU2;
  addr->host = host;
  addr->port = port;
  addr->published = true;
  addr->date = 0;
  addr->ssu = std::make_unique<SSU2Ext>();
  // With a real host the address offers peer testing and introducing. With an unspecified one the
  // caps carry just the IP family.
  if (!host.is_unspecified())
    addr->caps = eSSUTesting | eSSUIntroducer;
  else
    addr->caps = host.is_v4() ? eV4 : eV6;
  std::memcpy(addr->s.data(), staticKey, 32);
  std::memcpy(addr->i.data(), introKey, 32);
  auto addresses = GetAddresses();
  if (addr->IsV4()) {
    m_SupportedTransports |= eSSU2V4;
    m_ReachableTransports |= eSSU2V4;
    (*addresses)[eSSU2V4Idx] = addr;
  }
  if (addr->IsV6()) {
    m_SupportedTransports |= eSSU2V6;
    m_ReachableTransports |= eSSU2V6;
    (*addresses)[eSSU2V6Idx] = addr;
  }
}

void RouterInfo::RemoveSSU2Address(bool v4) {
  auto addresses = GetAddresses();
  if (v4) {
    // As with NTCP2, the remaining address must stop claiming the removed family before the masks
    // are rebuilt.
    if ((*addresses)[eSSU2V6Idx]) (*addresses)[eSSU2V6Idx]->caps &= ~eV4;
    (*addresses)[eSSU2V4Idx].reset();
  } else {
    if ((*addresses)[eSSU2V4Idx]) (*addresses)[eSSU2V4Idx]->caps &= ~eV6;
    (*addresses)[eSSU2V6Idx].reset();
  }
  UpdateSupportedTransports();
}

void RouterInfo::EnableV4() {
  if (m_SupportedTransports & (eNTCP2V4 | eSSU2V4)) return;
  // Decided before any address is changed: with IPv6 in use the addresses get both families,
  // otherwise IPv4 alone.
  const uint8_t caps = (m_SupportedTransports & (eNTCP2V6 | eSSU2V6)) ? (eV4 | eV6) : eV4;
  auto addresses = GetAddresses();
  // Published addresses are left alone. For the others just the family bits are replaced, so
  // testing and introducer bits survive, and an object found in two slots ends up the same after
  // the second pass.
  for (auto& addr : *addresses)
    if (addr && !addr->published) addr->caps = uint8_t((addr->caps & ~(eV4 | eV6)) | caps);
  UpdateSupportedTransports();
}

void RouterInfo::EnableV6() {
  if (m_SupportedTransports & (eNTCP2V6 | eSSU2V6)) return;
  const uint8_t caps = (m_SupportedTransports & (eNTCP2V4 | eSSU2V4)) ? (eV4 | eV6) : eV6;
  auto addresses = GetAddresses();
  for (auto& addr : *addresses)
    if (addr && !addr->published) addr->caps = uint8_t((addr->caps & ~(eV4 | eV6)) | caps);
  UpdateSupportedTransports();
}

void RouterInfo::DisableV4() {
  if (!(m_SupportedTransports & (eNTCP2V4 | eSSU2V4))) return;
  auto addresses = GetAddresses();
  // i + 1 is the IPv6 slot of the same transport, so this relies on the v6 index following
  // directly after its v4 index for both NTCP2 and SSU2.
  for (size_t i : {size_t(eNTCP2V4Idx), size_t(eSSU2V4Idx)}) {
    auto& v4 = (*addresses)[i];
    auto& v6 = (*addresses)[i + 1];
    // An IPv4 entry that also serves IPv6 is the two-family case: the address left in the v6 slot
    // gives up its v4 cap, or the rebuilt masks would bring IPv4 back.
    if (v4 && v4->IsV6() && v6) v6->caps &= ~eV4;
    v4.reset();
  }
  UpdateSupportedTransports();
}

void RouterInfo::DisableV6() {
  if (!(m_SupportedTransports & (eNTCP2V6 | eSSU2V6))) return;
  auto addresses = GetAddresses();
  for (size_t i : {size_t(eNTCP2V4Idx), size_t(eSSU2V4Idx)}) {
    auto& v4 = (*addresses)[i];
    auto& v6 = (*addresses)[i + 1];
    if (v6 && v6->IsV4() && v4) v4->caps &= ~eV6;
    v6.reset();
  }
  UpdateSupportedTransports();
}

void RouterInfo::EnableMesh() {
  if (!(m_SupportedTransports & eNTCP2V6Mesh)) {
    // Sets the masks alone; the address comes from AddPublishedNTCP2Address with a Yggdrasil host.
    // UpdateSupportedTransports derives the bits from filled slots, so they do not outlast it
    // while the slot is empty.
    m_SupportedTransports |= eNTCP2V6Mesh;
    m_ReachableTransports |= eNTCP2V6Mesh;
  }
}

void RouterInfo::DisableMesh() {
  if (m_SupportedTransports & eNTCP2V6Mesh) {
    m_SupportedTransports &= uint8_t(~eNTCP2V6Mesh);
    m_ReachableTransports &= uint8_t(~eNTCP2V6Mesh);
    (*GetAddresses())[eNTCP2V6MeshIdx].reset();
  }
}

void RouterInfo::UpdateSupportedTransports() {
  // Rebuilds both masks from the table, so it has to run after slots or family caps were changed
  // by hand. m_PublishedTransports is not touched.
  uint8_t supported = 0, reachable = 0;
  auto addresses = GetAddresses();
  for (const auto& addr : *addresses) {
    if (!addr) continue;
    uint8_t bits = 0;
    bool isReachable = false;
    if (addr->IsSSU2()) {
      if (addr->IsV4()) bits |= eSSU2V4;
      if (addr->IsV6()) bits |= eSSU2V6;
      // SSU2 counts as reachable through introducers too, whereas NTCP2 has to be published.
      isReachable = addr->ssu && (addr->published || addr->UsesIntroducer());
    } else if (addr->IsNTCP2()) {
      if (addr->IsV4()) bits |= eNTCP2V4;
      if (addr->IsV6()) bits |= i2p::util::IsYggdrasilAddress(addr->host) ? eNTCP2V6Mesh : eNTCP2V6;
      isReachable = addr->published;
    }
    supported |= bits;
    if (isReachable) reachable |= bits;
  }
  m_SupportedTransports = supported;
  m_ReachableTransports = reachable;
}

void RouterInfo::UpdateIntroducers(uint64_t ts) {
  // ts is in seconds and m_Timestamp in milliseconds. Nothing is checked until
  // INTRODUCER_UPDATE_INTERVAL has passed since the record's timestamp.
  if (ts * 1000 < m_Timestamp + INTRODUCER_UPDATE_INTERVAL) return;
  for (auto [bit, idx] : {std::pair{eSSU2V4, eSSU2V4Idx}, std::pair{eSSU2V6, eSSU2V6Idx}}) {
    if (!(m_ReachableTransports & bit)) continue;
    auto addr = GetAddress(idx);
    // When the last usable introducer has expired the transport is no longer reachable, though it
    // stays supported.
    if (addr && addr->UsesIntroducer() && !RemoveExpiredIntroducers(*addr, ts))
      m_ReachableTransports &= uint8_t(~bit);
  }
}

// ---------------------------------------------------------------------------------------
// LocalRouterInfo

LocalRouterInfo::LocalRouterInfo(const std::string& fullPath) { LoadAndParse(fullPath); }

// These heap versions are already in force during loading, because LoadAndParse is called from the
// body of LocalRouterInfo's own constructor.
std::shared_ptr<RouterInfo::Buffer> LocalRouterInfo::NewBuffer() const { return std::make_shared<Buffer>(); }

std::shared_ptr<RouterInfo::Address> LocalRouterInfo::NewAddress() const { return std::make_shared<Address>(); }

std::shared_ptr<RouterInfo::Addresses> LocalRouterInfo::NewAddresses() const { return std::make_shared<Addresses>(); }

std::shared_ptr<IdentityEx> LocalRouterInfo::NewIdentity(const uint8_t* buf, size_t len) const {
  return std::make_shared<IdentityEx>(buf, len);
}

void LocalRouterInfo::SetProperty(const char* key, size_t keyLen, const char* value, size_t valueLen) {
  // Called for each property while a record is parsed, so what was read from the file is written
  // again by WriteRecord. A repeated key keeps its last value.
  m_Properties[std::string(key, keyLen)] = std::string(value, valueLen);
}

void LocalRouterInfo::SetProperty(const std::string& key, const std::string& value) { m_Properties[key] = value; }

bool LocalRouterInfo::DeleteProperty(const std::string& key) { return m_Properties.erase(key) > 0; }

std::string LocalRouterInfo::GetProperty(const std::string& key) const {
  auto it = m_Properties.find(key);
  // A missing key and an empty value look the same to the caller.
  return it != m_Properties.end() ? it->second : std::string();
}

void LocalRouterInfo::SetCaps(uint8_t caps) {
  SetCapsBits(caps);
  // The record is written from the properties and not from the bits, so both have to change
  // together.
  UpdateCapsProperty();
}

void LocalRouterInfo::SetFloodfill(bool floodfill) {
  uint8_t caps = GetCaps();
  if (floodfill)
    caps |= eFloodfill;
  else
    caps &= uint8_t(~eFloodfill);
  SetCapsBits(caps);
  // The floodfill state is held in the caps bit, a flag of its own and the caps property, and all
  // of them are set here.
  SetFloodfillFlag(floodfill);
  UpdateCapsProperty();
}

bool LocalRouterInfo::SetCongestion(int level) {
  // False means nothing changed. True means the caps property was rewritten, which shows in the
  // record's bytes after the next SignRecord.
  if (level == GetCongestion()) return false;
  SetCongestionLevel(level);
  UpdateCapsProperty();
  return true;
}

void LocalRouterInfo::UpdateCapsProperty() {
  const uint8_t caps = GetCaps();
  std::string letters;
  // Exactly one bandwidth letter comes first. Extra bandwidth gives EXTRA_BANDWIDTH2 with the high
  // bit and EXTRA_BANDWIDTH1 without it. A floodfill lacking extra bandwidth is written as high
  // even if its high bit is clear, while another router falls back to LOW_BANDWIDTH2.
  if (caps & eFloodfill)
    letters += (caps & eExtraBandwidth) ? ((caps & eHighBandwidth) ? CAPS_FLAG_EXTRA_BANDWIDTH2 : CAPS_FLAG_EXTRA_BANDWIDTH1)
                                        : CAPS_FLAG_HIGH_BANDWIDTH;
  else if (caps & eExtraBandwidth)
    letters += (caps & eHighBandwidth) ? CAPS_FLAG_EXTRA_BANDWIDTH2 : CAPS_FLAG_EXTRA_BANDWIDTH1;
  else
    letters += (caps & eHighBandwidth) ? CAPS_FLAG_HIGH_BANDWIDTH : CAPS_FLAG_LOW_BANDWIDTH2;
  if (caps & eFloodfill) letters += CAPS_FLAG_FLOODFILL;
  if (caps & eHidden) letters += CAPS_FLAG_HIDDEN;
  if (caps & eReachable) letters += CAPS_FLAG_REACHABLE;
  if (caps & eUnreachable) letters += CAPS_FLAG_UNREACHABLE;
  switch (GetCongestion()) {
    case eMediumCongestion: letters += CAPS_FLAG_MEDIUM_CONGESTION; break;
    case eHighCongestion: letters += CAPS_FLAG_HIGH_CONGESTION; break;
    case eRejectAll: letters += CAPS_FLAG_REJECT_ALL_CONGESTION; break;
    default: break;
  }
  SetProperty(ROUTER_INFO_PROPERTY_CAPS, letters);
}

bool LocalRouterInfo::AddSSU2Introducer(const Introducer& introducer, bool v4) {
  auto addr = GetAddress(v4 ? eSSU2V4Idx : eSSU2V6Idx);
  if (!addr || !addr->ssu) return false;
  // A tag may occur once per address, so a second introducer with the same tag is refused.
  // Removing and updating go by router hash instead.
  for (const auto& it : addr->ssu->introducers)
    if (it.iTag == introducer.iTag) return false;
  addr->ssu->introducers.push_back(introducer);
  AddReachableTransports(addr->IsV4() ? eSSU2V4 : eSSU2V6);
  return true;
}

bool LocalRouterInfo::RemoveSSU2Introducer(const IdentHash& h, bool v4) {
  auto addr = GetAddress(v4 ? eSSU2V4Idx : eSSU2V6Idx);
  if (!addr || !addr->ssu) return false;
  auto& introducers = addr->ssu->introducers;
  for (auto it = introducers.begin(); it != introducers.end(); ++it)
    if (it->iH == h) {
      // erase invalidates the iterator and the loop's position, so the method returns without
      // going on.
      introducers.erase(it);
      if (introducers.empty()) RemoveReachableTransports(addr->IsV4() ? eSSU2V4 : eSSU2V6);
      return true;
    }
  return false;
}

bool LocalRouterInfo::UpdateSSU2Introducer(const IdentHash& h, bool v4, uint32_t iTag, uint32_t iExp) {
  auto addr = GetAddress(v4 ? eSSU2V4Idx : eSSU2V6Idx);
  if (!addr || !addr->ssu) return false;
  for (auto& it : addr->ssu->introducers)
    if (it.iH == h) {
      // Changed in place, so the introducer keeps its position and with it its number in the
      // written record.
      it.iTag = iTag;
      it.iExp = iExp;
      return true;
    }
  return false;
}

namespace {

void WriteString(std::ostream& s, std::string_view str) {
  // The length has to fit one byte, so a longer string is cut to 255 bytes.
  const size_t len = std::min<size_t>(str.size(), 255);
  const uint8_t l = uint8_t(len);
  s.write(reinterpret_cast<const char*>(&l), 1);
  s.write(str.data(), std::streamsize(len));
}

void WriteBE16(std::ostream& s, uint16_t v) {
  uint8_t b[2];
  i2p::util::PutBE16(b, v);
  s.write(reinterpret_cast<const char*>(b), 2);
}

void WriteBE64(std::ostream& s, uint64_t v) {
  uint8_t b[8];
  i2p::util::PutBE64(b, v);
  s.write(reinterpret_cast<const char*>(b), 8);
}

// A mapping: 2-byte size, then key=value; entries in the order given.
class MappingWriter {
 public:
  void Add(std::string_view key, std::string_view value) {
    WriteString(m_Body, key);
    m_Body.put('=');
    WriteString(m_Body, value);
    m_Body.put(';');
  }
  void WriteTo(std::ostream& s) const {
    // The size stands in front of the entries, so they are collected first and measured here.
    const std::string body = m_Body.str();
    WriteBE16(s, uint16_t(body.size()));
    s.write(body.data(), std::streamsize(body.size()));
  }

 private:
  std::ostringstream m_Body;
};

}  // namespace

void LocalRouterInfo::WriteRecord(std::ostream& s) const {
  auto addresses = GetAddresses();
  // Writes the part between identity and signature, in the layout ParseAddresses reads. Without a
  // table nothing is written at all.
  if (!addresses) return;
  WriteBE64(s, GetTimestamp());

  uint8_t numAddresses = 0;
  for (size_t idx = 0; idx < eNumTransports; idx++) {
    const auto& addr = (*addresses)[idx];
    if (!addr) continue;
    // An address serving both IP families is one object in two slots. It is written once, from its
    // v4 slot, and left out when the v6 slot comes up.
    if ((idx == eNTCP2V6Idx && addr == (*addresses)[eNTCP2V4Idx]) ||
        (idx == eSSU2V6Idx && addr == (*addresses)[eSSU2V4Idx]))
      continue;
    numAddresses++;
  }
  s.put(char(numAddresses));

  for (size_t idx = 0; idx < eNumTransports; idx++) {
    const auto& addrPtr = (*addresses)[idx];
    if (!addrPtr) continue;
    // Has to skip the same shared slots as the counting loop, or the count byte would not match
    // the addresses behind it.
    if ((idx == eNTCP2V6Idx && addrPtr == (*addresses)[eNTCP2V4Idx]) ||
        (idx == eSSU2V6Idx && addrPtr == (*addresses)[eSSU2V4Idx]))
      continue;
    const Address& addr = *addrPtr;
    if (!addr.IsNTCP2() && !addr.IsSSU2()) continue;
    const bool isNTCP2 = addr.IsNTCP2();
    // The cost byte: 3 and 8 for published NTCP2 and SSU2, 14 and 15 for unpublished ones.
    // ParseAddresses steps over it.
    s.put(char(isNTCP2 ? (addr.published ? 3 : 14) : (addr.published ? 8 : 15)));
    WriteBE64(s, addr.date);
    WriteString(s, isNTCP2 ? "NTCP2" : "SSU2");

    // The flag alone is not enough: without a real host and a port the options are written in the
    // unpublished form.
    const bool isPublished = addr.published && !IsZeroHost(addr.host) && addr.port;
    MappingWriter options;
    // keys in byte-wise order: caps, host, i, iexp, ih, itag, mtu, port, pq, s, v
    std::string caps;
    // No host is written here to show the IP family, so caps names it, with IPv4 as the fallback.
    if (!isPublished) {
      if (addr.IsV4()) caps += CAPS_FLAG_V4;
      if (addr.IsV6() || addr.host.is_v6()) caps += CAPS_FLAG_V6;
      if (caps.empty()) caps += CAPS_FLAG_V4;
    } else if (!isNTCP2) {
      if (addr.IsPeerTesting()) caps += CAPS_FLAG_SSU2_TESTING;
      if (addr.IsIntroducer()) caps += CAPS_FLAG_SSU2_INTRODUCER;
    }
    if (!caps.empty()) options.Add("caps", caps);
    if (isPublished) options.Add("host", addr.host.to_string());
    if (isNTCP2) {
      // Left out for an unpublished address, because a reader takes "i" in an NTCP2 address as the
      // sign of a published one.
      if (isPublished) options.Add("i", EncodeBase64(addr.i.data(), 16));
    } else {
      options.Add("i", EncodeBase64(addr.i.data(), 32));
      if (addr.ssu) {
        const auto& introducers = addr.ssu->introducers;
        // Three passes give the sorted order iexp, ih, itag. k counts just the entries with a tag,
        // by the same rule in each pass, so one introducer gets the same number in all three: with
        // tags 7, 0 and 9 the last entry is number 1.
        int k = 0;
        for (const auto& it : introducers) {
          if (!it.iTag) continue;
          // An expiry of 0 is left out, but k still moves on so that the numbers agree with the
          // passes below.
          if (it.iExp) options.Add("iexp" + std::to_string(k), std::to_string(it.iExp));
          k++;
        }
        k = 0;
        for (const auto& it : introducers) {
          if (!it.iTag) continue;
          options.Add("ih" + std::to_string(k), it.iH.ToBase64());
          k++;
        }
        k = 0;
        for (const auto& it : introducers) {
          if (!it.iTag) continue;
          options.Add("itag" + std::to_string(k), std::to_string(it.iTag));
          k++;
        }
        if (addr.ssu->mtu > 0 && addr.ssu->mtu < 1500) options.Add("mtu", std::to_string(addr.ssu->mtu));
      }
    }
    if (isPublished) options.Add("port", std::to_string(addr.port));
    if ((isNTCP2 && addr.pqLevel >= 3 && addr.pqLevel <= 5) || (!isNTCP2 && addr.pqLevel >= 3 && addr.pqLevel <= 4))
      options.Add("pq", std::to_string(addr.pqLevel));
    options.Add("s", EncodeBase64(addr.s.data(), 32));
    options.Add("v", "2");
    options.WriteTo(s);
  }

  s.put(0);  // peers
  MappingWriter properties;
  for (const auto& [key, value] : m_Properties) properties.Add(key, value);
  properties.WriteTo(s);
}

void LocalRouterInfo::SignRecord(const PrivateKeys& keys) {
  auto identity = keys.GetPublic();
  if (!identity) return;
  // Must precede WriteRecord, which writes this timestamp into the signed bytes.
  SetTimestamp(i2p::util::NowMilliseconds());
  std::ostringstream s;
  std::vector<uint8_t> ident(identity->GetFullLen());
  identity->ToBuffer(ident.data(), ident.size());
  s.write(reinterpret_cast<const char*>(ident.data()), std::streamsize(ident.size()));
  WriteRecord(s);
  const std::string record = s.str();
  const size_t sigLen = identity->GetSignatureLen();
  const size_t totalLen = record.size() + sigLen;
  // The signature is counted in before anything is copied, so a record that is too long leaves the
  // former buffer in place.
  if (totalLen > MAX_RI_BUFFER_SIZE - 1) {
    LogPrint(eLogError, "RouterInfo: Our RouterInfo is too long ", totalLen);
    return;
  }
  // SetBuffer copies the unsigned record and sets its length. The signature then goes directly
  // behind it, where the check above has made sure of room, and the length is raised to include
  // it.
  SetBuffer(reinterpret_cast<const uint8_t*>(record.data()), record.size());
  auto buffer = GetSharedBuffer();
  // Signs identity and contents together, the same range that ParseFromBuffer and UpdateFromBuffer
  // verify.
  keys.Sign(buffer->data(), record.size(), buffer->data() + record.size());
  buffer->SetBufferLen(totalLen);
}

}  // namespace data
}  // namespace i2p
