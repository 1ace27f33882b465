// Fuzzes the torrents RPC server's request checks and its JSON-RPC handler against a fake
// engine holding one torrent: the first byte picks the JSON body alone or a whole HTTP request
// (parsed with the server's limits, then routed, with the current session id added when its
// low bit is set). Nothing may crash, and every answer to a POST that reached the handler is
// JSON.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "libzorv_client/torrent/TestEngine.h"
#include "libzorv_client/torrent/TorrentsRpcFakeEngine.h"
#include "torrent/JSONRPCHandler.h"
#include "torrent/TorrentsRPCServer.h"

namespace {

struct Setup {
  std::shared_ptr<torrent_test::FakeRpcEngine> engine = std::make_shared<torrent_test::FakeRpcEngine>(true);
  std::unique_ptr<i2p::torrents::TorrentsRPCServer> server;
  Setup() {
    auto made = torrent_test::MakeTorrent("fuzz", {3 * 16384}, 16384);
    engine->Register(std::make_shared<i2p::torrents::Torrent>(made.metainfo), 1);
    server = std::make_unique<i2p::torrents::TorrentsRPCServer>("127.0.0.1", 0);
    auto root = std::filesystem::temp_directory_path() / "zorv-fuzz-rpc-web";
    std::filesystem::create_directories(root);
    server->SetWebRoot(root.string());
    server->AddTunnel("", engine, false, "", "");
    server->AddTunnel("t", engine, true, "u", "p");
  }
};

void CheckJson(const std::string& reply) {
  boost::system::error_code ec;
  auto v = boost::json::parse(reply, ec);
  if (ec || !v.is_object() || !v.as_object().contains("result")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (!size) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    CheckJson(i2p::torrents::JSONRPCHandler(setup.engine).HandleRequest(input));
    return 0;
  }
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(i2p::torrents::TORRENTS_RPC_HEADER_LIMIT);
  parser.body_limit(i2p::torrents::TORRENTS_RPC_BODY_LIMIT);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  auto request = parser.release();
  if (data[0] & 1) request.set(i2p::torrents::TORRENTS_RPC_SESSION_HEADER, setup.server->GetSessionId());
  auto answer = setup.server->Route(request);
  if (answer.send && !answer.file && answer.text.result() == http::status::ok) CheckJson(answer.text.body());
  return 0;
}
