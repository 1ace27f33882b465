#ifndef ZORV_TUNNEL_CONFIG_H
#define ZORV_TUNNEL_CONFIG_H

// The hops of a tunnel while it is built: each hop's ids, keys and place in the chain, its
// 218-byte request record in the build message, its reply record and the masks it lays over
// the other records.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "crypto/Crypto.h"
#include "data/Identity.h"

namespace i2p {
namespace tunnel {

// Build message: a count byte, then the records.
constexpr size_t SHORT_TUNNEL_BUILD_RECORD_SIZE = 218;
constexpr size_t SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE = 154;
constexpr size_t SHORT_REPLY_RECORD_CLEAR_TEXT_SIZE = 202;
constexpr size_t SHORT_REQUEST_RECORD_IDENT_PREFIX_SIZE = 16;
constexpr size_t SHORT_REQUEST_RECORD_ENCRYPTED_OFFSET = 16;  // ephemeral key, ciphertext, tag
constexpr size_t SHORT_REPLY_RECORD_CODE_OFFSET = 201;
constexpr size_t MAX_NUM_BUILD_RECORDS = 8;
constexpr uint32_t SHORT_REQUEST_RECORD_EXPIRATION = 600;  // seconds, as the request says

// Request clear text (big-endian numbers)
constexpr size_t SHORT_REQUEST_RECORD_RECEIVE_TUNNEL_OFFSET = 0;
constexpr size_t SHORT_REQUEST_RECORD_NEXT_TUNNEL_OFFSET = 4;
constexpr size_t SHORT_REQUEST_RECORD_NEXT_IDENT_OFFSET = 8;
constexpr size_t SHORT_REQUEST_RECORD_FLAG_OFFSET = 40;
constexpr size_t SHORT_REQUEST_RECORD_MORE_FLAGS_OFFSET = 41;
constexpr size_t SHORT_REQUEST_RECORD_REQUEST_TIME_OFFSET = 44;
constexpr size_t SHORT_REQUEST_RECORD_REQUEST_EXPIRATION_OFFSET = 48;
constexpr size_t SHORT_REQUEST_RECORD_SEND_MSG_ID_OFFSET = 52;
constexpr size_t SHORT_REQUEST_RECORD_OPTIONS_OFFSET = 56;
constexpr size_t SHORT_REQUEST_RECORD_MAX_OPTIONS_SIZE = 98;
constexpr uint8_t TUNNEL_BUILD_RECORD_GATEWAY_FLAG = 0x80;   // inbound gateway: from anyone
constexpr uint8_t TUNNEL_BUILD_RECORD_ENDPOINT_FLAG = 0x40;  // outbound endpoint

struct TunnelHopConfig {
  explicit TunnelHopConfig(std::shared_ptr<const i2p::data::IdentityEx> ident);
  virtual ~TunnelHopConfig() = default;
  TunnelHopConfig(const TunnelHopConfig&) = delete;
  TunnelHopConfig& operator=(const TunnelHopConfig&) = delete;

  // The hop's answer, once its reply record was opened.
  virtual uint8_t GetReplyCode(const uint8_t* records) const = 0;
  // This hop's request record into its slot; the reply message id becomes its next message id.
  virtual void WriteRequestRecord(uint8_t* records, uint32_t replyMsgID) = 0;
  // Decrypts and checks this hop's reply record in place.
  virtual bool OpenReplyRecord(uint8_t* records) const = 0;
  // This hop's mask over the record in that slot, in place; applying it twice restores it.
  virtual void MaskRecord(uint8_t* records, int index) const = 0;
  // The key and tag under which an outbound endpoint wraps its build reply (none: null, 0).
  virtual std::pair<const uint8_t*, uint64_t> GetReplyGarlicKey() const { return {nullptr, 0}; }

  void LinkNext(TunnelHopConfig* hop);
  void LinkPrev(TunnelHopConfig* hop);
  void SetNextRouter(const i2p::data::IdentHash& ident);
  void SetReplyTarget(uint32_t replyTunnelID, const i2p::data::IdentHash& replyIdent);

  std::shared_ptr<const i2p::data::IdentityEx> m_Ident;  // empty for a phony hop
  i2p::data::IdentHash m_NextIdent;
  uint32_t m_TunnelID, m_NextTunnelID = 0;
  uint8_t m_LayerKey[32] = {};
  uint8_t m_IVKey[32] = {};
  uint8_t m_ReplyKey[32] = {};
  bool m_IsGateway = true, m_IsEndpoint = true;
  TunnelHopConfig* m_Next = nullptr;
  TunnelHopConfig* m_Prev = nullptr;
  int m_RecordIndex = 0;  // slot of this hop's record, set by the builder
};

// A hop of the short ECIES build: its request is a Noise N message to the hop's static key,
// from which the reply, layer and IV keys follow.
struct ShortECIESTunnelHopConfig : public TunnelHopConfig, public i2p::crypto::NoiseSymmetricState {
  explicit ShortECIESTunnelHopConfig(std::shared_ptr<const i2p::data::IdentityEx> ident);

  uint8_t GetReplyCode(const uint8_t* records) const override;
  void WriteRequestRecord(uint8_t* records, uint32_t replyMsgID) override;
  bool OpenReplyRecord(uint8_t* records) const override;
  void MaskRecord(uint8_t* records, int index) const override;
  std::pair<const uint8_t*, uint64_t> GetReplyGarlicKey() const override;

  // The request clear text of this hop as WriteRequestRecord writes it.
  void FillRequestClearText(uint8_t* clearText, uint32_t replyMsgID, uint32_t requestTime) const;
  // Noise N of the clear text to the hop's key: ephemeral key, ciphertext and tag into out.
  void SealRequest(const uint8_t* clearText, uint8_t* out);
};

// A placeholder record that looks like a real one.
struct ShortPhonyTunnelHopConfig : public TunnelHopConfig {
  ShortPhonyTunnelHopConfig();

  uint8_t GetReplyCode(const uint8_t*) const override { return 0; }
  void WriteRequestRecord(uint8_t* records, uint32_t replyMsgID) override;
  bool OpenReplyRecord(uint8_t*) const override { return true; }
  void MaskRecord(uint8_t*, int) const override {}
};

class TunnelConfig {
 public:
  using Peers = std::vector<std::shared_ptr<const i2p::data::IdentityEx>>;
  // Inbound: the first peer is the gateway, the last one delivers to this router.
  TunnelConfig(const Peers& peers, uint8_t farEndTransports = 255);
  // Outbound: the first peer is the hop this router sends to, the last one the endpoint,
  // which sends the build reply to the gateway of one of our inbound tunnels.
  TunnelConfig(const Peers& peers, uint32_t replyTunnelID, const i2p::data::IdentHash& replyIdent,
               uint8_t farEndTransports = 255);
  virtual ~TunnelConfig();
  TunnelConfig(const TunnelConfig&) = delete;
  TunnelConfig& operator=(const TunnelConfig&) = delete;

  virtual bool IsInbound() const { return m_FirstHop && m_FirstHop->m_IsGateway; }
  // The id on which this router receives (inbound), else the first hop's id; 0 without hops.
  virtual uint32_t GetTunnelID() const;
  virtual uint32_t GetNextTunnelID() const { return m_FirstHop ? m_FirstHop->m_TunnelID : 0; }
  // An empty config answers the zero hash.
  virtual const i2p::data::IdentHash& GetNextIdentHash() const;
  virtual const i2p::data::IdentHash& GetLastIdentHash() const;

  TunnelHopConfig* GetFirstHop() const { return m_FirstHop; }
  TunnelHopConfig* GetLastHop() const { return m_LastHop; }
  int GetNumHops() const;
  uint8_t GetFarEndTransports() const { return m_FarEndTransports; }
  // A phony hop behind a last hop that has an ident / its removal again.
  void AppendPhonyHop();
  void RemovePhonyHop();

 protected:
  explicit TunnelConfig(uint8_t farEndTransports) : m_FarEndTransports(farEndTransports) {}

 private:
  void CreatePeers(const Peers& peers);

  TunnelHopConfig* m_FirstHop = nullptr;
  TunnelHopConfig* m_LastHop = nullptr;
  uint8_t m_FarEndTransports = 255;
};

class ZeroHopsTunnelConfig : public TunnelConfig {
 public:
  ZeroHopsTunnelConfig();

  bool IsInbound() const override { return true; }  // the zero-hop outbound tunnel too
  uint32_t GetTunnelID() const override { return m_TunnelID; }
  uint32_t GetNextTunnelID() const override { return m_TunnelID; }
  const i2p::data::IdentHash& GetNextIdentHash() const override;
  const i2p::data::IdentHash& GetLastIdentHash() const override;

 private:
  uint32_t m_TunnelID;
};

}  // namespace tunnel
}  // namespace i2p

#endif
