// Fuzzes the block walk of an established SSU2 session at the server. Each input first brings a
// session up as Bob of the committed version-2 oracle transcript (its TokenRequest,
// SessionRequest and one-fragment SessionConfirmed, with the transcript's ephemeral key,
// packet number, padding, relay tag and tokens fixed through the environment's handshake
// hook), so every run starts from the same state. The input is then a run of decrypted Data
// payloads, each preceded by 2 bytes: the top bit asks for an ack, the other 15 give the
// payload's length. Each payload is sealed as Alice's next Data packet with the transcript's
// data-phase keys, and the packets go to the server's dispatch as one received batch; then
// the session's clean-up and the server's termination check run. The reassembly bounds must
// hold and every rebuilt message must be within the size limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "i2np/I2NPProtocol.h"
#include "transport/SSU2OracleServer.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "hex.h"

namespace {

using namespace i2p::transport;

constexpr uint64_t kNow = 1750000000ull;
constexpr size_t kMaxPackets = 16;
uint64_t FixedClock() { return kNow * 1000000; }

const char* const kBobStaticPriv =
    "49dab89d4523d37f5fb046d9e9878df32476e29a86f169719267ca22ba71258e"
    ;
const char* const kBobIntroKey =
    "274b38267951634d4bb7cee998b085414fcdee2c3dff94ee4186a17687cd3c24"
    ;
const char* const kBobIdentHash =
    "65f0076343d47352b370e873763820d3595677becd15b8d6d0a41c98716a9fe0"
    ;
const char* const kBobEphemeralPriv =
    "0093bc5a076f787756c2da794d71d35c157df5e61b587f32e82c3783acb4c2ed"
    ;
const char* const kAliceStaticPub =
    "3195040b417719b19a3493a2e987b6e6937853267d8f0d2099d6853a2f094c51"
    ;
const char* const kAliceIntroKey =
    "d9c1629ad9a0c55e1b26ada68ad9509df0783f276555e364abfe5ba3d09b51d7"
    ;
const char* const kRetryToken =
    "8178295a3bd44514"
    ;
const char* const kNewToken =
    "98a472c0388599d8"
    ;
const char* const kBobConnId =
    "3b9a2bb3c8106763"
    ;
const char* const kDataKey =
    "41e636f26c6d5d8f411355a8f765b596359c8c839fca7665708897c9e316cc54"
    ;
const char* const kHeaderKey =
    "a5fc1cc20ad0c4b22d2e4fa2b503ff810fbafbc5cfb70c20258093922391e428"
    ;
const char* const kTokenRequest =
    "539bcad01e031e533372e58c1458d7c2b111c811d760c563842a8d4e4925410f84af321a84acdf91a5d2b679ebb4a1cb"
    "0954bfb8fc74d93ff27bb871ebb9c63212"
    ;
const char* const kSessionRequest =
    "63dbcc07b43c134e6709761f4e04458db111c811d760c5630552a41472f1041b1cef186fd94c7b92c630d2ea4da7347a"
    "8e154de6cce314e9fa68c8dae249161ea8bd922948893504dfc28b9ede6bbddd2b8ad0fe844073e74f8b5f40e7ff7c42"
    "ba78f0fa09b2f5d8"
    ;
const char* const kSessionConfirmed =
    "dd044078903ca7b52af0449b9bf8bc99a6fb9b6d6c68dd9bf320e2774b2876376bb27e005c6205d1de98e7aaae8b1de4"
    "024412abb938a7a4832c6bc3276a754f163114d482dbc2578c9549a607dfc6d9c617d247fc62d5c22f11f404038afd1e"
    "e638230b9d2a75a5f1e8e2b42465184109946fe6c4232a6217eb061a29d162e03375e9df8ddf69fe29f2e84056156e00"
    "ce6bb956b28e5dacc46413535935ce0dbdc952acf14a93597a4885bc2947ee2b5cfa5ed3c4638cff8c4ee35c2ea02643"
    "8ec6b25198047e99832b9f17dc01eb7bba12bd41bf70480dec50853f99a0402ab67e64435f9cb1e0e06c2d3b66d392b5"
    "9a00ed6bddaa3cfce984a03909d2d1c84e5b607895f49f44459a133322efe9a107e1289194e79087c5bf43ccd7241c1b"
    "98121c114dd4876cb3081de05ee0a79e96e48dd7790c696b27c852f533e780d10297d74995d282538a7a50de54da1ce1"
    "12c77f83175677e492b4beacace8e8d18a3b9ccb3d925ac1ec84a58971ce3efe6c296ba3fba0db7b55489386f46df255"
    "56f787c8822c9b8287d0e7834e82dd9197c3c888bdea3ef511d89279d184186e6451ae94b239282fea2aa367b82ff12e"
    "ca46015583ec5339ac113d5834d43828a9979a7ba3f19cdb4ee0093e5ffc9c0b5439a023609fdbdba9d571a2d6ec0678"
    "a25abc731044e61d052c6ff3d8b8"
    ;
const char* const kRouterInfo =
    "bcec2568eace5a83c0080554801c3d32720dbf8dec6dc3ad7f4ac80d836c0773e21d8f0a2125c7e09ec65441026c2de0"
    "5846111f4cafc9cd38d888b9da792eb90b1ce48b2c4961071cde1723147e15247af7f2c3faa776ec304d86a359ede209"
    "b6fdd3911cc5c160241dd1eb7999d2e0928f171c4499b1c0572c6cc91dde784707f839f5ee78fd0663d8976b463be214"
    "97e287d99b91693335e34df15a7604cafb4637a748188606a14acc11f34d7f5dfd87b531b14a37057f09e6bb85551be8"
    "8d014b82982a55fa8fcf05bfaca897acbff141bd4a1d96d204d14cd12001ccb7620e653710549a978627f76a84e62206"
    "1ff5a3bf4190b1034c81131fb5eba882d765c40275a54b0a0f6678d15d5e47d0b1dc8d0e826d55fc436fa5a33a69e2a5"
    "6f229f5d6f5f8b5510dfd96b3346b653ee9ed692d3f0d351670fb6b1ed4e1a692ede54f3863277c8cd9e06142f4222c7"
    "ebdc3f2a7a3a99e1fa284bc768fcb0b8fdceef29e85f8bcd122593741034e0c0746792152952b875018af4265ad7bb5d"
    "decdc16ba4a909ab28d4cfce0545345d"
    ;

ssu2_oracle::Transcript MakeTranscript() {
  ssu2_oracle::Transcript t;
  t.version = 2;
  t.datetime = kNow;
  t.bobStaticPriv = FromHex(kBobStaticPriv);
  t.bobIntroKey = FromHex(kBobIntroKey);
  t.bobIdentHash = FromHex(kBobIdentHash);
  t.bobEphemeralPriv = FromHex(kBobEphemeralPriv);
  t.aliceStaticPub = FromHex(kAliceStaticPub);
  t.aliceIntroKey = FromHex(kAliceIntroKey);
  t.aliceEndpoint = {boost::asio::ip::make_address("198.51.100.7"), 23456};
  t.retryToken = FromHex(kRetryToken);
  t.newToken = FromHex(kNewToken);
  t.createdPacketNumber = 825373492;
  t.createdPadding = 13;
  t.relayTag = 305419896;
  t.tokenRequest = FromHex(kTokenRequest);
  t.sessionRequest = FromHex(kSessionRequest);
  t.sessionConfirmed = {FromHex(kSessionConfirmed)};
  t.routerInfo = FromHex(kRouterInfo);
  t.bobConnId = FromHex(kBobConnId);
  t.dataKey = FromHex(kDataKey);
  t.headerKey = FromHex(kHeaderKey);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ssu2_oracle::Transcript* t = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    i2p::util::SetWallClockSource(FixedClock);
    return new ssu2_oracle::Transcript(MakeTranscript());
  }();
  static const auto alice = ssu2_oracle::AliceRecord(*t);
  i2p::util::SetClockOffset(0);  // a DateTime vote of the last input must not move this one's clock
  ssu2_oracle::OracleBob bob(*t, alice, [](std::shared_ptr<i2p::I2NPMessage> m) {
    if (m->GetLength() > SSU2_MAX_REASSEMBLED_MESSAGE_SIZE) abort();
  });
  auto session = bob.Establish();
  if (!session || !session->IsEstablished()) abort();  // the transcript no longer completes

  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t pn = 1; size >= 2 && packets.size() < kMaxPackets; pn++) {
    const bool ack = data[0] & 0x80;
    const size_t len = std::min<size_t>(size - 2, size_t(data[0] & 0x7F) << 8 | data[1]);
    if (len + 32 <= SSU2_MAX_PACKET_SIZE) packets.push_back(ssu2_oracle::SealDataPacket(*t, pn, ack ? 1 : 0, data + 2, len));
    data += 2 + len;
    size -= 2 + len;
  }
  bob.DispatchBatch(packets);
  const auto& dp = session->GetDataPhase();
  if (dp.GetNumPartialMessages() > SSU2_MAX_INCOMPLETE_MESSAGES) abort();
  if (dp.GetStoredFragmentBytes() > SSU2_MAX_STORED_FRAGMENT_BYTES) abort();
  session->Housekeep(kNow + 31);
  bob.Server().CheckTermination(kNow + 1000);
  bob.Server().GetService().poll();
  return 0;
}
