// torrent-get of 1,000 torrents x 20 fields, objects and table layouts, through the JSON-RPC
// handler with its one hand-over per torrent to a running engine loop, against building and
// serialising the same values with Boost.JSON alone on one thread. Prints the ratio and the
// cost per torrent, and the hand-over's share of it.

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "TestEngine.h"
#include "TorrentsRpcFakeEngine.h"
#include "torrent/JSONRPCHandler.h"

using namespace torrent_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TORRENTS = 1000, ROUNDS = 5;
const char* FIELDS = R"(["name","status","isFinished","sizeWhenDone","leftUntilDone","rateDownload","rateUpload",)"
                     R"("peersGettingFromUs","peersSendingToUs","pieceCount","pieceSize","totalSize","percentDone",)"
                     R"("hashString","eta","uploadRatio","error","errorString","haveValid","uploadedEver"])";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main() {
  auto engine = std::make_shared<FakeRpcEngine>(true, "/tmp/zorv-bench-rpc");
  for (int i = 0; i < TORRENTS; i++) {
    auto made = MakeTorrent("torrent " + std::to_string(i), {size_t(4 * 16384 + i)}, 16384, uint32_t(i + 1));
    engine->Register(std::make_shared<Torrent>(made.metainfo), i + 1);
  }
  JSONRPCHandler handler(engine);
  boost::json::array fields = boost::json::parse(FIELDS).as_array();
  for (const char* format : {"objects", "table"}) {
    std::string body = std::string(R"({"method":"torrent-get","arguments":{"fields":)") + FIELDS +
                       R"(,"format":")" + format + R"("},"tag":1})";
    size_t bytes = 0;
    auto a = Clock::now();
    for (int r = 0; r < ROUNDS; r++) bytes += handler.HandleRequest(body).size();
    auto b = Clock::now();
    // the same values on this thread, with no hand-over
    size_t direct = 0;
    bool table = std::string(format) == "table";
    for (int r = 0; r < ROUNDS; r++) {
      boost::json::array torrents, header;
      for (int32_t id : engine->ListTorrentIds()) {
        auto t = engine->FindTorrentById(id);
        if (table) {
          bool first = header.empty();
          auto row = handler.GetTorrentTableRow(t, id, fields, header);
          if (first) torrents.push_back(header);
          torrents.push_back(std::move(row));
        } else
          torrents.push_back(handler.GetTorrentObject(t, id, fields));
      }
      boost::json::object args;
      args["torrents"] = std::move(torrents);
      direct += JSONRPCHandler::SuccessReply(1, std::move(args)).size();
    }
    auto c = Clock::now();
    double viaHandler = Seconds(a, b) / (ROUNDS * TORRENTS) * 1e6, alone = Seconds(b, c) / (ROUNDS * TORRENTS) * 1e6;
    std::printf("torrent-get %s, %d torrents x 20 fields: %.2f us per torrent through the handler, %.2f us "
                "serialised alone; ratio %.2f; hand-over %.2f us per torrent (%zu and %zu reply bytes)\n",
                format, TORRENTS, viaHandler, alone, viaHandler / alone, viaHandler - alone, bytes / ROUNDS,
                direct / ROUNDS);
  }
  return 0;
}
