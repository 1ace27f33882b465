#ifndef ZORV_SSU2_PEER_TEST_H
#define ZORV_SSU2_PEER_TEST_H

// The wire side of the SSU2 peer test and of relaying, without sockets or sessions: the
// PeerTest block and its two signed-data forms, the RelayRequest, RelayIntro and
// RelayResponse blocks with their signatures, the out-of-session long-header messages
// (PeerTest, type 7, and HolePunch, type 11) sealed and opened under an intro key, and the
// decisions that pick a result code from the checks a router made. Signing goes through a
// callback, so tests fix the keys.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "data/Identity.h"

namespace i2p {
namespace transport {

constexpr size_t SSU2_SIGNED_DATA_MAX_LEN = 128;  // buffer of any peer-test or relay signed data
constexpr char SSU2_PEER_TEST_PROLOGUE[] = "PeerTestValidate";
constexpr char SSU2_RELAY_REQUEST_PROLOGUE[] = "RelayRequestData";
constexpr char SSU2_RELAY_RESPONSE_PROLOGUE[] = "RelayAgreementOK";
constexpr size_t SSU2_PROLOGUE_LEN = 16;
constexpr uint8_t SSU2_PEER_TEST_VERSION = 2;
constexpr size_t SSU2_MIN_OUT_OF_SESSION_MESSAGE_LEN = 48;  // long header and the AEAD tag

enum SSU2PeerTestCode : uint8_t {
  eSSU2PeerTestCodeAccept = 0,
  eSSU2PeerTestCodeBobNoCharlieAvailable = 2,
  eSSU2PeerTestCodeCharlieSignatureMissing = 64,
  eSSU2PeerTestCodeCharlieUnsupportedAddress = 65,
  eSSU2PeerTestCodeCharlieSignatureFailure = 67,
  eSSU2PeerTestCodeCharlieAliceIsAlreadyConnected = 68,
  eSSU2PeerTestCodeCharlieAliceIsUnknown = 70
};

enum SSU2RelayResponseCode : uint8_t {
  eSSU2RelayResponseCodeAccept = 0,
  eSSU2RelayResponseCodeBobRelayTagNotFound = 5,
  eSSU2RelayResponseCodeCharlieUnsupportedAddress = 65,
  eSSU2RelayResponseCodeCharlieSignatureFailure = 67,
  eSSU2RelayResponseCodeCharlieAliceIsUnknown = 70
};

using SSU2Signer = std::function<void(const uint8_t* data, size_t len, uint8_t* signature)>;

// An endpoint as port then address (6 or 18 bytes); 0 when room is short.
size_t SSU2WriteEndpoint(uint8_t* buf, size_t room, const boost::asio::ip::udp::endpoint& ep);
// False for a size other than 6 or 18.
bool SSU2ReadEndpoint(const uint8_t* data, size_t size, boost::asio::ip::udp::endpoint& ep);

// ---------------------------------------------------------------------------------------
// Peer test

// The signed data: the prologue, Bob's hash, Alice's hash in Charlie's form only (alice not
// null), then the PeerTest data from its version through Alice's endpoint (dataLen bytes).
std::vector<uint8_t> SSU2PeerTestSignedData(const i2p::data::IdentHash& bob, const i2p::data::IdentHash* alice,
                                            const uint8_t* data, size_t dataLen);
// The PeerTest data of message 1: version 2, nonce, timestamp, endpoint, and Alice's
// signature (sigLen bytes) of her form of the signed data.
std::vector<uint8_t> SSU2MakePeerTestData(uint32_t nonce, uint32_t ts, const boost::asio::ip::udp::endpoint& alice,
                                          const i2p::data::IdentHash& bob, const SSU2Signer& sign, size_t sigLen);
// Charlie's data of message 3: version, nonce, timestamp, asz and endpoint copied from
// message 2's data, with Charlie's signature; empty when the data is shorter than its asz says.
std::vector<uint8_t> SSU2MakeCharliePeerTestData(const uint8_t* aliceData, size_t size, const i2p::data::IdentHash& bob,
                                                 const i2p::data::IdentHash& alice, const SSU2Signer& sign, size_t sigLen);
// A PeerTest block: message number, code, flag 0, the 32-byte hash when given, the data; 0
// when it does not fit the room.
size_t SSU2FramePeerTestBlock(uint8_t* buf, size_t room, uint8_t msg, uint8_t code, const uint8_t* hash,
                              const uint8_t* data, size_t size);

// What Charlie found about the Alice of a message 2, in the order the checks run.
struct SSU2PeerTestCharlieChecks {
  bool aliceKnown = true;          // her RouterInfo was found
  bool longEnough = true;          // the block holds her signature
  bool signatureValid = true;
  bool sessionWithAlice = false;   // Charlie has a session with her
  bool endpointUsable = true;      // readable, specified, non-zero port, her record has that family
  bool familyServed = true;        // Charlie has a socket of that family
  bool ownPeerTesting = true;      // Charlie's own address of that family offers peer testing
  bool connectedRecently = false;  // her endpoint was in contact within the long window
};
// The first failed check decides the code; 0 when all pass.
uint8_t SSU2PeerTestCharlieCode(const SSU2PeerTestCharlieChecks& c);

// ---------------------------------------------------------------------------------------
// Relay

// The RelayRequest signed data: prologue, Bob's and Charlie's hashes, then the block data
// from the nonce through Alice's endpoint (len bytes, 14 + asz).
std::vector<uint8_t> SSU2RelayRequestSignedData(const i2p::data::IdentHash& bob, const i2p::data::IdentHash& charlie,
                                                const uint8_t* fromNonce, size_t len);
// A RelayRequest block signed by Alice; 0 when it does not fit.
size_t SSU2WriteRelayRequestBlock(uint8_t* buf, size_t room, uint32_t nonce, uint32_t relayTag, uint32_t ts,
                                  uint8_t version, const boost::asio::ip::udp::endpoint& alice,
                                  const i2p::data::IdentHash& bob, const i2p::data::IdentHash& charlie,
                                  const SSU2Signer& sign, size_t sigLen);
// A RelayIntro block: flag 0, Alice's hash, then a RelayRequest's data from its nonce on;
// 0 when size + 35 exceeds the room.
size_t SSU2WriteRelayIntroBlock(uint8_t* buf, size_t room, const i2p::data::IdentHash& alice, const uint8_t* data,
                                size_t size);
// The RelayResponse signed data: prologue, Bob's hash, then the block data from the nonce
// through Charlie's endpoint (csz cut at 70).
std::vector<uint8_t> SSU2RelayResponseSignedData(const i2p::data::IdentHash& bob, const uint8_t* fromNonce, size_t csz);
// A RelayResponse block: Charlie's endpoint and the token only with code 0 (charlie set);
// signed with bob as the Bob hash of the signed data. 0 when it does not fit.
size_t SSU2WriteRelayResponseBlock(uint8_t* buf, size_t room, uint8_t code, uint32_t nonce, uint32_t ts,
                                   const boost::asio::ip::udp::endpoint* charlie, const i2p::data::IdentHash& bob,
                                   const SSU2Signer& sign, size_t sigLen, uint64_t token);

// What Charlie found about the Alice of a RelayIntro, in the order the checks run.
struct SSU2RelayCharlieChecks {
  bool aliceKnown = true;
  bool signatureValid = true;
  bool endpointUsable = true;   // readable, specified, non-zero port
  bool familyServed = true;
  bool aliceHasAddress = true;  // her record has an SSU2 address of that family
};
uint8_t SSU2RelayCharlieCode(const SSU2RelayCharlieChecks& c);

// ---------------------------------------------------------------------------------------
// Out-of-session messages

struct SSU2LongHeader {
  uint64_t destConnID = 0, sourceConnID = 0, token = 0;
  uint32_t packetNum = 0;
  uint8_t type = 0, version = 2, networkId = 2, flag = 0;
};
// The header, then the payload sealed under the receiver's intro key (nonce from the packet
// number, the plain header as associated data), the header protected with the same key.
std::vector<uint8_t> SSU2SealOutOfSessionMessage(const SSU2LongHeader& h, const uint8_t* payload, size_t len,
                                                 const uint8_t* introKey);
enum class SSU2OpenResult { Ok, WrongType, TooShort, AeadFailed };
// Opens a message as received (masked) with the own intro key, in place; the payload on Ok.
// type: the only message type accepted.
SSU2OpenResult SSU2OpenOutOfSessionMessage(uint8_t* buf, size_t len, const uint8_t* introKey, uint8_t type,
                                           SSU2LongHeader& h, std::vector<uint8_t>& payload);
// The same, with a warning for each refusal that names the message ("PeerTest", "HolePunch");
// true on Ok.
bool SSU2OpenOutOfSessionMessageLogged(uint8_t* buf, size_t len, const uint8_t* introKey, uint8_t type,
                                       const char* name, SSU2LongHeader& h, std::vector<uint8_t>& payload);

}  // namespace transport
}  // namespace i2p

#endif
