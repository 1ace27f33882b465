/*
 * Keeps a router's record in two forms side by side, the bytes in a Buffer and the fields parsed
 * from them, so DeleteBuffer can drop the first while the getters go on answering from the second.
 * Parsing reaches a subclass through virtual hooks for properties, reserved hosts and object
 * creation, and LocalRouterInfo overrides these to keep the property text in a map. The numeric
 * parsed values are atomics and the address table is swapped as a whole, so a reader takes a
 * shared pointer to one table and works on that. The transport sets are bit masks whose bits match
 * the slots of the table.
 */
#ifndef ZORV_ROUTER_INFO_H
#define ZORV_ROUTER_INFO_H

// RouterInfo records: the signed wire bytes of a router's record, parsed into five address
// slots, three transport sets, caps, version and congestion; and the router's own record
// (LocalRouterInfo) with its properties, writer and signing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "data/Identity.h"
#include "data/RoutingDestination.h"

namespace i2p {
namespace data {

class FamilyStore;

constexpr char ROUTER_INFO_PROPERTY_VERSION[] = "router.version";
constexpr char ROUTER_INFO_PROPERTY_NETID[] = "netId";
constexpr char ROUTER_INFO_PROPERTY_FAMILY[] = "family";
constexpr char ROUTER_INFO_PROPERTY_FAMILY_SIG[] = "family.sig";
constexpr char ROUTER_INFO_PROPERTY_CAPS[] = "caps";

// router caps letters
constexpr char CAPS_FLAG_FLOODFILL = 'f';
constexpr char CAPS_FLAG_HIDDEN = 'H';
constexpr char CAPS_FLAG_REACHABLE = 'R';
constexpr char CAPS_FLAG_UNREACHABLE = 'U';
constexpr char CAPS_FLAG_LOW_BANDWIDTH1 = 'K';
constexpr char CAPS_FLAG_LOW_BANDWIDTH2 = 'L';
constexpr char CAPS_FLAG_LOW_BANDWIDTH3 = 'M';
constexpr char CAPS_FLAG_LOW_BANDWIDTH4 = 'N';
constexpr char CAPS_FLAG_HIGH_BANDWIDTH = 'O';
constexpr char CAPS_FLAG_EXTRA_BANDWIDTH1 = 'P';
constexpr char CAPS_FLAG_EXTRA_BANDWIDTH2 = 'X';
constexpr char CAPS_FLAG_MEDIUM_CONGESTION = 'D';
constexpr char CAPS_FLAG_HIGH_CONGESTION = 'E';
constexpr char CAPS_FLAG_REJECT_ALL_CONGESTION = 'G';
// address caps letters
constexpr char CAPS_FLAG_V4 = '4';
constexpr char CAPS_FLAG_V6 = '6';
constexpr char CAPS_FLAG_SSU2_TESTING = 'B';
constexpr char CAPS_FLAG_SSU2_INTRODUCER = 'C';

// Also the fixed array size of Buffer, so each Buffer occupies this much memory however short its
// record is.
constexpr size_t MAX_RI_BUFFER_SIZE = 3072;       // whole record, signature included
constexpr size_t MIN_RI_FILE_SIZE = 40;
constexpr int MIN_FLOODFILL_VERSION = 962;         // 0.9.62
// 15 * 60 * 1000 = 900,000. The unit must match the timestamp it is compared with.
constexpr uint64_t HIGH_CONGESTION_INTERVAL = 15 * 60 * 1000;       // ms after publication
// 1,200,000 in milliseconds, while UpdateIntroducers takes its time in seconds: one side has to be
// converted before the two are compared.
constexpr uint64_t INTRODUCER_UPDATE_INTERVAL = 20 * 60 * 1000;     // ms after publication
constexpr int DEFAULT_PQ_LEVEL = 2;

class RouterInfo : public RoutingDestination {
 public:
  // Slot numbers of the Addresses array. eNumTransports is 5 here and sizes that array, so a new
  // slot goes before it. Slot n belongs to bit 1 << n of SupportedTransports, for example
  // eSSU2V6Idx = 3 and eSSU2V6 = 0x08, and the two lists have to keep the same order.
  enum SupportedTransportsIdx { eNTCP2V4Idx = 0, eNTCP2V6Idx, eSSU2V4Idx, eSSU2V6Idx, eNTCP2V6MeshIdx, eNumTransports };
  // One bit per slot, so a set of transports is an OR of these: NTCP2 and SSU2 over IPv4 give 0x01
  // | 0x04 = 0x05. eAllTransports also covers the three high bits that no slot uses.
  enum SupportedTransports : uint8_t {
    eNTCP2V4 = 0x01,
    eNTCP2V6 = 0x02,
    eSSU2V4 = 0x04,
    eSSU2V6 = 0x08,
    eNTCP2V6Mesh = 0x10,
    eAllTransports = 0xFF
  };
  using CompatibleTransports = uint8_t;

  // Bits of m_Caps, which can be combined freely. They are not the caps letters themselves, and
  // the exact bandwidth letter is kept apart in m_BandwidthCap because two bits can't tell all
  // those letters apart.
  enum Caps : uint8_t {
    eFloodfill = 0x01,
    eHighBandwidth = 0x02,
    eExtraBandwidth = 0x04,
    eReachable = 0x08,
    eHidden = 0x10,
    eUnreachable = 0x20
  };
  enum AddressCaps : uint8_t { eV4 = 0x01, eV6 = 0x02, eSSUTesting = 0x04, eSSUIntroducer = 0x08 };
  // The levels are ordered and run without gaps, so they can be compared as plain integers, which
  // is how m_Congestion stores them.
  enum Congestion { eLowCongestion = 0, eMediumCongestion = 1, eHighCongestion = 2, eRejectAll = 3 };
  enum TransportStyle { eTransportUnknown = 0, eTransportNTCP2 = 1, eTransportSSU2 = 2 };

  struct Introducer {
    IdentHash iH;
    uint32_t iTag = 0;
    uint32_t iExp = 0;
  };

  // Data that only SSU2 needs, held behind Address::ssu so that an address without it carries just
  // a null pointer.
  struct SSU2Ext {
    int mtu = 0;
    std::vector<Introducer> introducers;
  };

  // One slot's worth of contact data. The unique_ptr member makes the struct movable but not
  // copyable, so it is handed around by shared_ptr.
  struct Address {
    TransportStyle transportStyle = eTransportUnknown;
    boost::asio::ip::address host;
    Tag<32> s, i;  // static key; NTCP2 IV (first 16 bytes) or SSU2 intro key
    int pqLevel = DEFAULT_PQ_LEVEL;
    int port = 0;
    uint64_t date = 0;
    uint8_t caps = 0;
    bool published = false;
    // May be null, so code that reads mtu or introducers checks it first, as UsesIntroducer and
    // IsReachableSSU do.
    std::unique_ptr<SSU2Ext> ssu;

    bool IsNTCP2() const { return transportStyle == eTransportNTCP2; }
    bool IsSSU2() const { return transportStyle == eTransportSSU2; }
    bool IsPublishedNTCP2() const { return IsNTCP2() && published; }
    bool IsV4() const { return (caps & eV4) || (host.is_v4() && !host.is_unspecified()); }
    // Not the opposite of IsV4: an address with both caps bits, or with eV6 set and an IPv4 host,
    // answers true to both.
    bool IsV6() const { return (caps & eV6) || (host.is_v6() && !host.is_unspecified()); }
    bool IsPeerTesting() const { return caps & eSSUTesting; }
    bool IsIntroducer() const { return caps & eSSUIntroducer; }
    bool UsesIntroducer() const { return ssu && !ssu->introducers.empty(); }
    // An SSU2 address can be contacted either directly, when published, or through at least one
    // introducer. With neither, or without the ssu part, the answer is false.
    bool IsReachableSSU() const { return IsSSU2() && ssu && (published || UsesIntroducer()); }
  };

  // The exact wire bytes of a record.
  class Buffer : public std::array<uint8_t, MAX_RI_BUFFER_SIZE> {
   public:
    // Zeroes the whole array, but m_BufferLen stays 0, so the buffer counts as empty until a
    // length is set.
    Buffer() { fill(0); }
    Buffer(const uint8_t* buf, size_t len);
    size_t GetBufferLen() const { return m_BufferLen; }
    // Changes only the count and moves or clears no bytes. The length isn't checked here, so the
    // caller keeps it within MAX_RI_BUFFER_SIZE.
    void SetBufferLen(size_t len) { m_BufferLen = len; }

   private:
    uint64_t m_BufferLen = 0;
  };

  using Addresses = std::array<std::shared_ptr<Address>, eNumTransports>;

  RouterInfo();
  explicit RouterInfo(const std::string& fullPath);
  RouterInfo(std::shared_ptr<Buffer>&& buf, size_t len);
  RouterInfo(const uint8_t* buf, size_t len);
  // Records are shared by pointer. A copy would split one router's flags and address table into
  // two that drift apart, and the atomic members can't be copied anyway.
  RouterInfo(const RouterInfo&) = delete;
  RouterInfo& operator=(const RouterInfo&) = delete;
  ~RouterInfo() override;

  // RoutingDestination
  std::shared_ptr<const IdentityEx> GetIdentity() const override { return m_RouterIdentity; }
  void Encrypt(const uint8_t* data, uint8_t* encrypted) const override;
  bool IsDestination() const override { return false; }
  CryptoKeyType GetEncryptionType() const override;

  const IdentHash& GetIdentHash() const;
  std::shared_ptr<const IdentityEx> GetRouterIdentity() const { return m_RouterIdentity; }
  void SetRouterIdentity(std::shared_ptr<const IdentityEx> identity);
  std::string GetIdentHashBase64() const { return GetIdentHash().ToBase64(); }
  uint64_t GetTimestamp() const { return m_Timestamp; }
  int GetVersion() const { return m_Version; }
  int GetCongestion() const { return m_Congestion; }
  uint8_t GetCaps() const { return m_Caps; }
  char GetBandwidthCap() const { return m_BandwidthCap; }
  int GetFamilyID() const { return m_FamilyID; }

  // address table
  std::shared_ptr<Addresses> GetAddresses() const { return m_Addresses.load(); }
  std::shared_ptr<Address> GetNTCP2V4Address() const { return GetAddress(eNTCP2V4Idx); }
  std::shared_ptr<Address> GetNTCP2V6Address() const { return GetAddress(eNTCP2V6Idx); }
  std::shared_ptr<Address> GetSSU2V4Address() const { return GetAddress(eSSU2V4Idx); }
  std::shared_ptr<Address> GetSSU2V6Address() const { return GetAddress(eSSU2V6Idx); }
  std::shared_ptr<Address> GetMeshAddress() const { return GetAddress(eNTCP2V6MeshIdx); }
  std::shared_ptr<Address> GetSSU2Address(bool v4) const;
  std::shared_ptr<Address> GetPublishedNTCP2V4Address() const;
  std::shared_ptr<Address> GetPublishedNTCP2V6Address() const;

  // For a connection coming in to this router the reachable set counts, for one going out from it
  // the supported set does.
  CompatibleTransports GetCompatibleTransports(bool incoming) const {
    return incoming ? m_ReachableTransports.load() : m_SupportedTransports.load();
  }
  CompatibleTransports GetSupportedTransports() const { return m_SupportedTransports; }
  CompatibleTransports GetReachableTransports() const { return m_ReachableTransports; }
  CompatibleTransports GetPublishedTransports() const { return m_PublishedTransports; }

  // questions
  bool IsReachableBy(CompatibleTransports transports) const { return m_PublishedTransports & transports; }
  bool IsReachableOverIP(bool v4) const;
  bool HasNoCommonTransport(const RouterInfo& other) const;
  bool IsSSU2PeerTesting(bool v4) const;
  bool IsSSU2Introducer(bool v4) const;
  bool IsEligibleFloodfill() const;
  bool IsCongested(bool countLevel1) const;
  bool IsSameSubnet(const RouterInfo& other) const;
  static std::string GetTransportName(SupportedTransports tr);

  // Reads its own flag and not the eFloodfill bit of m_Caps, so SetFloodfillFlag can withdraw the
  // role while GetCaps still shows what the caps hold.
  bool IsFloodfill() const { return m_IsFloodfill; }
  bool IsUnreachable() const { return m_IsUnreachable; }
  void SetUnreachable(bool unreachable) { m_IsUnreachable = unreachable; }
  bool IsUpdated() const { return m_IsUpdated; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }
  bool IsBufferScheduledToDelete() const { return m_IsBufferScheduledToDelete; }
  // Only marks the buffer: the bytes stay until DeleteBuffer is called, and CancelBufferToDelete
  // can take the mark back before that.
  void ScheduleBufferToDelete() { m_IsBufferScheduledToDelete = true; }
  void CancelBufferToDelete() { m_IsBufferScheduledToDelete = false; }
  bool IsHighBandwidth() const { return m_Caps & eHighBandwidth; }
  bool IsExtraBandwidth() const { return m_Caps & eExtraBandwidth; }
  bool IsHidden() const { return m_Caps & eHidden; }
  bool IsReachable() const { return m_Caps & eReachable; }

  // changing the table (the router's own record)
  void AddNTCP2Address(const uint8_t* staticKey, const uint8_t* iv, int port, uint8_t caps);
  void AddPublishedNTCP2Address(const uint8_t* staticKey, const uint8_t* iv, const boost::asio::ip::address& host,
                                int port);
  void RemoveNTCP2Address(bool v4);
  void AddSSU2Address(const uint8_t* staticKey, const uint8_t* introKey, int port, uint8_t caps);
  void AddPublishedSSU2Address(const uint8_t* staticKey, const uint8_t* introKey, const boost::asio::ip::address& host,
                               int port);
  void RemoveSSU2Address(bool v4);
  void EnableV4();
  void EnableV6();
  void DisableV4();
  void DisableV6();
  void EnableMesh();
  void DisableMesh();
  void UpdateSupportedTransports();
  // The time is in seconds, unlike INTRODUCER_UPDATE_INTERVAL, which is in milliseconds.
  void UpdateIntroducers(uint64_t ts);  // seconds

  // wire bytes and files
  const uint8_t* GetBuffer() const {
    // The returned pointer doesn't own the bytes: it is valid only while the record, or someone
    // else, holds that Buffer. To keep the bytes longer, take GetSharedBuffer.
    auto buf = m_Buffer;
    return buf ? buf->data() : nullptr;
  }
  size_t GetBufferLen() const {
    auto buf = m_Buffer;
    return buf ? buf->GetBufferLen() : 0;
  }
  // Shares ownership, so the bytes outlive a later DeleteBuffer on the record.
  std::shared_ptr<Buffer> GetSharedBuffer() const { return m_Buffer; }
  std::shared_ptr<Buffer> CopyBuffer() const;
  void SetBuffer(const uint8_t* buf, size_t len);
  // Afterwards GetBuffer gives null and GetBufferLen gives 0, while the parsed fields and the
  // address table stay as they were.
  void DeleteBuffer() { m_Buffer = nullptr; }
  void ParseFromBuffer(bool verifySignature = true);
  bool ParseAddresses(const uint8_t* buf, size_t len);
  bool UpdateFromBuffer(const uint8_t* buf, size_t len);
  bool IsNewer(const uint8_t* buf, size_t len) const;
  bool LoadFile(const std::string& fullPath);
  const uint8_t* LoadBuffer(const std::string& fullPath);
  // Static and given its own reference to the buffer, so a save doesn't depend on the record still
  // holding those bytes.
  static bool SaveToPath(const std::string& fullPath, std::shared_ptr<Buffer> buf);

  // Removes expired introducers of an SSU2 address; true when any remains.
  static bool RemoveExpiredIntroducers(Address& address, uint64_t ts);

 protected:
  // the network database clears the floodfill flag and reachable transports of its records
  friend class NetDb;

  // set-up and parsing hooks, overridden by the local record
  virtual void SetProperty(const char* key, size_t keyLen, const char* value, size_t valueLen);
  virtual void ClearProperties() {}
  // Hosts in reserved ranges (loopback, private networks) are dropped from other routers'
  // records; our own record keeps the addresses it was configured with.
  virtual bool KeepsReservedHosts() const { return false; }
  // These four creation hooks decide where the parts of a record come from, so a subclass can
  // allocate them differently without touching the parser.
  virtual std::shared_ptr<Buffer> NewBuffer() const;
  virtual std::shared_ptr<Address> NewAddress() const;
  virtual std::shared_ptr<Addresses> NewAddresses() const;
  virtual std::shared_ptr<IdentityEx> NewIdentity(const uint8_t* buf, size_t len) const;

  void SetTimestamp(uint64_t ts) { m_Timestamp = ts; }
  void SetCapsBits(uint8_t caps) { m_Caps = caps; }
  void SetFloodfillFlag(bool floodfill) { m_IsFloodfill = floodfill; }
  void SetCongestionLevel(int level) { m_Congestion = level; }
  // Replaces the whole table in one atomic step. A reader that already called GetAddresses goes on
  // with the old table, which lives until its last holder lets go.
  void SetAddresses(std::shared_ptr<Addresses> addresses) { m_Addresses.store(std::move(addresses)); }
  void SetTransports(uint8_t supported, uint8_t reachable, uint8_t published);
  void AddReachableTransports(uint8_t transports) { m_ReachableTransports |= transports; }
  // The cast undoes the promotion of ~ to int. Removing 0x04 masks with 0xFB, so 0x0F becomes 0x0B
  // and the other bits are untouched.
  void RemoveReachableTransports(uint8_t transports) { m_ReachableTransports &= uint8_t(~transports); }
  std::shared_ptr<Address> GetAddress(size_t idx) const;
  // Loads a file into a fresh buffer and parses it without signature check.
  void LoadAndParse(const std::string& fullPath);

 private:
  void ExtractCaps(std::string_view value);

  // Each atomic below is consistent by itself, but nothing ties several of them together: a reader
  // may see a new timestamp next to old caps while a parse is under way.
  std::atomic<int> m_FamilyID{0};
  std::shared_ptr<const IdentityEx> m_RouterIdentity;
  std::shared_ptr<Buffer> m_Buffer;
  std::atomic<uint64_t> m_Timestamp{0};
  std::atomic<std::shared_ptr<Addresses>> m_Addresses;
  std::atomic<bool> m_IsUpdated{false}, m_IsUnreachable{false}, m_IsFloodfill{false},
      m_IsBufferScheduledToDelete{false};
  std::atomic<uint8_t> m_SupportedTransports{0}, m_ReachableTransports{0}, m_PublishedTransports{0};
  std::atomic<uint8_t> m_Caps{0};
  std::atomic<char> m_BandwidthCap{0};
  std::atomic<int> m_Version{0};
  std::atomic<int> m_Congestion{0};
  std::string m_ParsingFamily;  // the "family" value, for "family.sig" of the same parse
};

// Adds the editable side that other routers' records lack: the property map, the caps setters, the
// introducer list and signing. Changes made here reach the wire bytes only once the record is
// written and signed again.
class LocalRouterInfo : public RouterInfo {
 public:
  LocalRouterInfo() = default;
  // A record loaded from our own file: its properties land in the map.
  explicit LocalRouterInfo(const std::string& fullPath);

  void SetProperty(const std::string& key, const std::string& value);
  bool DeleteProperty(const std::string& key);
  std::string GetProperty(const std::string& key) const;
  const std::map<std::string, std::string>& GetProperties() const { return m_Properties; }
  // Public here although the base declares it protected, so holders of a LocalRouterInfo can empty
  // the map directly.
  void ClearProperties() override { m_Properties.clear(); }

  void SetCaps(uint8_t caps);
  void SetFloodfill(bool floodfill);
  bool SetCongestion(int level);
  void UpdateCapsProperty();

  bool AddSSU2Introducer(const Introducer& introducer, bool v4);
  bool RemoveSSU2Introducer(const IdentHash& h, bool v4);
  bool UpdateSSU2Introducer(const IdentHash& h, bool v4, uint32_t iTag, uint32_t iExp);

  // Everything after the identity and before the signature.
  void WriteRecord(std::ostream& s) const;
  void SignRecord(const PrivateKeys& keys);

 protected:
  void SetProperty(const char* key, size_t keyLen, const char* value, size_t valueLen) override;
  std::shared_ptr<Buffer> NewBuffer() const override;
  std::shared_ptr<Address> NewAddress() const override;
  std::shared_ptr<Addresses> NewAddresses() const override;
  std::shared_ptr<IdentityEx> NewIdentity(const uint8_t* buf, size_t len) const override;
  bool KeepsReservedHosts() const override { return true; }

 private:
  // Sorted by key, so iteration gives "family" before "family.sig", the order in which the
  // signature can be checked against an already seen family name.
  std::map<std::string, std::string> m_Properties;
};

// The family store that checks "family.sig" while records are parsed: the network
// database's. Until it exists the process installs one here; without one, families are not
// checked (as for a family without a local certificate).
void SetRouterInfoFamilyStore(const FamilyStore* families);

}  // namespace data
}  // namespace i2p

#endif
