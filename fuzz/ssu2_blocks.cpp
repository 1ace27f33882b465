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
    "009c9f83dddbc0d1d95eef9857e4f788a6fb9b6d6c68dd9bf320e2774b2876376bb27e005c6205d1de98e7aaae8b1de4"
    "024412abb938a7a4832c6bc3276a754f163222d482c686c77bde857cd79843ae1a9951796cb07ce21da84328f4c76ff3"
    "774f2288fe479d97117eaef394121d363043a56e7307413190258987454bcb28b88fef34a05b80a74869c8a101e07334"
    "95aa61e6c188871c9f1c947114a7f2cb2cb0c08b6c739b3701e329fd198a30d9cf5661a4738d2eaa08885ab94f557b6f"
    "75fb13ec4b8c731d9c728e6a8a8bf0cfa9812006fc9b87c8ad4934020b37d22775046d8201e8026aad935c3d309b1b5a"
    "f32606b1d72b960b40b7ca5aad0fa96ec7fe4aa6e9f66bb22db550e68889e587c09826a36f244c84e0777e0ea482bc17"
    "7b1262186e397cb46eaf20fa998f434a84b5cd50286fb18a000be210910970822f024324838a122a62b89c150e3cb9ba"
    "bb4f8761909b862b04b4f3adf109f6341b218aec0c728de35b5c9382743722047fcf8bb0ff3268ef5f19430104a88ca3"
    "d53ab6177f8db06b9ee1bc74d6a680b4fb392c0f2d7dcf88a32088b491dc416591192de19e05bf10f5f12ed57a5d9f96"
    "c30cb9a8e932a3421ba23201b7e8175688151816422a511e2543a033f4d44953ee2b51573c69dbdda9d571a2d6ec8a31"
    "ced8b19cacdb79e2b073acfd043aa784b314032c32afd4a207b623cc110490967cc5c67b926e1a79f89feb7f17ebfe26"
    "54d3fa9f46ed955e270cbd9d7c3418d01bd6698b252d65c9ebe53138bf2e57b9f3b4823373e27ec0392eca6dd6f30b52"
    "523054319b373f722d87f494854f732d89c04906eac50ca3347b6fc06f2ea2c4996f3a9d88dfc8b724b3a992e22bd9ae"
    "8832ea8e481e9115b213f211a4eb3ec867171b346dd4a32fc5c9e903d223950ce0e7f33f124cc3ea3207b3e4364b0d82"
    "24f352dbbfed7f01ebebeaa51fa81a7ee2d4a9bff15cced65edd36e66318b5833baf1dcda50cc661eef26f7031416fe9"
    "fadc6ea7ea1c4806423b0e6831175c71c7a27ff0718bc1a1ff0bced348a286e01163bd86afdd7bb9a06a901434d1cd5c"
    ;
const char* const kRouterInfo =
    "a1a8b59fa1028053878d72880e9f03a2a0a49fbf55daef5a32d8259cf46d84108ff5bdeab7698050e9c32378d5a6a557"
    "7c2d4298822054a1a2714032207fc5948ff5bdeab7698050e9c32378d5a6a5577c2d4298822054a1a2714032207fc594"
    "8ff5bdeab7698050e9c32378d5a6a5577c2d4298822054a1a2714032207fc5948ff5bdeab7698050e9c32378d5a6a557"
    "7c2d4298822054a1a2714032207fc5948ff5bdeab7698050e9c32378d5a6a5577c2d4298822054a1a2714032207fc594"
    "8ff5bdeab7698050e9c32378d5a6a5577c2d4298822054a1a2714032207fc5948ff5bdeab7698050e9c32378d5a6a557"
    "7c2d4298822054a1a2714032207fc5948ff5bdeab7698050e9c32378d5a6a5577c2d4298822054a1a2714032207fc594"
    "8ff5bdeab7698050e9c32378d5a6a5577c2d4298822054a1a2714032207fc5948ff5bdeab7698050e9c32378d5a6a557"
    "7c2d4298822054a1a2714032207fc594c159d03633d2390f604b2b7d5a8c1daaaa97e9a29a5de1f63da58a07d855d6bc"
    "05000400070004000001977417b440010800000000000000000453535532009304636170733d0242433b04686f73743d"
    "0c3139382e35312e3130302e373b01693d2c326346696d746d67785634624a71326d69746c516e6642345079646c5665"
    "4e6b717e35626f3943625564633d3b04706f72743d0532333435363b01733d2c4d5a554543304633476247614e4a4f69"
    "3659653235704e3455795a396a7730676d6461464f69384a5446453d3b01763d01323b00002c04636170733d0258523b"
    "056e657449643d01323b0e726f757465722e76657273696f6e3d06302e392e36323bd9a888fd0072afe0c7dc9882bda0"
    "05edfffd23bcb80b28a0402d362c5359e15fb41a1a4e0546e93eba2cd2350ee73bb62626cc9d0011d81a06d9182f2974"
    "2f01"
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
