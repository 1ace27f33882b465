// Fuzzes I2PControl's request path, framing to reply, over fixed router values: any bytes must
// give a reply that is one JSON object (after its HTTP header when framed) or no reply, and
// must never take more than the framing allows. "@TOKEN@" in the input stands for a valid
// token, so that the methods behind the token check are reached too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "I2PControlRequest.h"
#include "daemon/FakeI2PControlState.h"

namespace {

struct Setup {
  zorv_test::FakeI2PControlState state;
  Setup() {
    state.services.clientTunnels = {{"a.b", "x.b32.i2p", {}}};
    state.services.sam = std::vector<i2p::client::I2PControlSamSessionInfo>{{"s", "n", "y.b32.i2p", {{2, ""}}}};
    state.destinations["d.i2p"] = {"z.b32.i2p", {{"r.b32.i2p", 3, 4}}, {{1, "", 2, 3}}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  // a handler of its own per input: a password change of one input does not reach the next
  i2p::client::I2PControlHandler handler{setup.state, "fuzz", [](int) {}};
  const auto auth = boost::json::parse(
      handler.ProcessJson(R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"fuzz"}})"));
  const std::string token(auth.at("result").at("Token").as_string());
  std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t at; (at = input.find("@TOKEN@")) != std::string::npos;) input.replace(at, 7, token);
  setup.state.now = 1700000000;  // tokens never run out here

  i2p::client::I2PControlRequestReader reader;
  const size_t first = std::min(input.size(), i2p::client::I2P_CONTROL_REQUEST_BUFFER_SIZE);
  auto status = reader.Begin(std::string_view(input).substr(0, first));
  size_t at = first;
  while (status == i2p::client::I2PControlRequestReader::eNeedMore) {
    if (reader.Missing() > i2p::client::I2P_CONTROL_MAX_CONTENT_LENGTH) abort();
    const size_t n = std::min<size_t>({size_t(reader.Missing()), input.size() - at, 1024});
    status = reader.Append(std::string_view(input).substr(at, n));
    at += n;
  }
  if (status != i2p::client::I2PControlRequestReader::eReady) return 0;
  const auto reply = handler.HandleRequest(reader);
  std::string body = reply.bytes;
  if (reader.IsHttp()) {
    const size_t end = body.find("\r\n\r\n");
    if (body.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0 || end == std::string::npos) abort();
    body = body.substr(end + 4);
  }
  if (body.empty() || body.back() != '\n') abort();
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) abort();
  return 0;
}
