// The JSON-RPC handler against a fake engine holding real torrents: golden replies for the
// envelope, the ids, the methods, torrent-get in both layouts and the field values.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>

#include "TestEngine.h"
#include "TorrentsRpcFakeEngine.h"
#include "torrent/JSONRPCHandler.h"
#include "util/FS.h"
#include "util/HTTP.h"
#include "util/Timestamp.h"

namespace torrent_test {
namespace {

namespace json = boost::json;

// A torrent of the test: content files under dir, some pieces held.
std::shared_ptr<Torrent> Made(const std::string& name, const std::vector<size_t>& sizes, uint64_t pieceLength,
                              const std::string& dir, std::vector<uint8_t> held = {}) {
  // Builds the torrent from generated metainfo and points its files below dir: a single file goes
  // straight into dir, several go into a directory named after the torrent. held is a raw bitfield
  // with the first piece in the highest bit, so 0x80 means piece 0 only; when it is empty the
  // bitfield is left as the constructor made it.
  auto made = MakeTorrent(name, sizes, pieceLength);
  auto t = std::make_shared<Torrent>(made.metainfo);
  t->SetDataPath(dir + "/" + t->GetName());
  for (const auto& f : t->GetFiles()) Torrent::PrefixPath(*f, t->IsSingleFile() ? dir : t->GetDataPath());
  if (!held.empty()) t->SetBitfield(held.data(), held.size());
  return t;
}

// Two torrents under ids 1 and 3, with a gap between them, so that a handler confusing an id with
// a position would give a wrong answer. The next torrent added by a request gets id 4, which
// several expected replies rely on.
class JSONRPCHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = (std::filesystem::path(testing::TempDir()) / ("zorv-rpc-" + std::to_string(getpid()))).string();
    // true gives an engine that answers work handed to it; StoppedEngineLoopAnswersWithinTheWait
    // passes false to get one that does not.
    engine = std::make_shared<FakeRpcEngine>(true, dir);
    // 1: three equal pieces, the first held; 3: stopped, nine pieces, the first held
    engine->Register(Made("alpha", {3 * 16384}, 16384, dir, {0x80}), 1);
    // Nine pieces need two bitfield bytes, hence the trailing 0x00. The space and the plus in the
    // name are there for the magnet link, where both need encoding.
    auto beta = Made("a b+c", {9 * 16384}, 16384, dir, {0x80, 0x00});
    beta->SetStopped(true);
    // These two counters are the only traffic in the fixture: they give the session totals of 3
    // and 16384 bytes and this torrent's ratio of 3/16384.
    beta->AddUploaded(3);
    beta->AddDownloaded(16384);
    engine->Register(beta, 3);
  }
  // Each call makes a new handler, so whatever one request leaves for the next, such as the
  // removed ids, must be kept outside the handler object.
  std::string Call(const std::string& body) { return JSONRPCHandler(engine).HandleRequest(body); }
  json::value CallJson(const std::string& body) { return json::parse(Call(body)); }

  std::string dir;
  std::shared_ptr<FakeRpcEngine> engine;
};

// One request with its exact reply text and the exact list of engine calls it causes. An empty
// list is a check as well: the request must not have reached the engine's logged operations.
struct GoldenRow {
  const char* what;
  const char* request;
  const char* reply;
  std::vector<std::string> calls;
};

// Replies are compared as text, so member order counts: a success is written as result, arguments,
// tag, and an error as tag, arguments, result. A parse error carries no tag, even when the request
// had a readable one, as the rows with tag 7 and tag 3 show.
TEST_F(JSONRPCHandlerTest, GoldenRepliesAndEffects) {
  // Some rows pin down order and not just the reply. A tag that is not an integer is noticed only
  // after the method has run, so "stop all" is logged although the reply is an error. A list of
  // ids is checked as a whole before acting, so [1,3.5] stops nothing, while trackerAdd works item
  // by item and keeps the tracker that precedes the bad item. Ids are cut to 32 bits: 4294967299
  // is 2^32 + 3 and stops torrent 3.
  const GoldenRow rows[] = {
      {"not JSON", "torrent-get", R"({"arguments":{},"result":"Parse error"})", {}},
      {"a JSON array", R"([{"method":"session-stats"}])", R"({"arguments":{},"result":"Parse error"})", {}},
      {"no method", R"({"tag":7,"arguments":{}})", R"({"arguments":{},"result":"Parse error"})", {}},
      {"method not a string", R"({"method":7})", R"({"arguments":{},"result":"Parse error"})", {}},
      {"invalid UTF-8", "{\"method\":\"torrent-\xff\"}", R"({"arguments":{},"result":"Parse error"})", {}},
      {"trailing comma", R"({"method":"dht-stats",})", R"({"arguments":{},"result":"Parse error"})", {}},
      {"capitals", R"({"method":"Torrent-Get","tag":7})", R"({"tag":7,"arguments":{},"result":"Method not found"})", {}},
      {"not in the table", R"({"method":"session-set","arguments":{},"tag":9})",
       R"({"tag":9,"arguments":{},"result":"Method not found"})", {}},
      {"tag echoed", R"({"method":"dht-stats","tag":12})",
       R"({"result":"success","arguments":{"supported":false},"tag":12})", {}},
      {"no tag", R"({"method":"dht-stats"})", R"({"result":"success","arguments":{"supported":false}})", {}},
      {"tag 0 echoed", R"({"method":"dht-stats","tag":0})",
       R"({"result":"success","arguments":{"supported":false},"tag":0})", {}},
      {"tag 0 echoed in an error", R"({"method":"x","tag":0})", R"({"tag":0,"arguments":{},"result":"Method not found"})",
       {}},
      {"a tag beyond 64 bits", R"({"method":"dht-stats","tag":9223372036854775808})",
       R"({"arguments":{},"result":"Parse error"})", {}},
      {"negative tag", R"({"method":"dht-stats","tag":-4})",
       R"({"result":"success","arguments":{"supported":false},"tag":-4})", {}},
      {"string tag after its effects", R"({"method":"torrent-stop","arguments":{},"tag":"x"})",
       R"({"arguments":{},"result":"Parse error"})", {"stop all"}},
      {"fractional tag", R"({"method":"torrent-start","arguments":{"ids":1},"tag":1.5})",
       R"({"arguments":{},"result":"Parse error"})", {"start 1"}},
      {"ids 3", R"({"method":"torrent-stop","arguments":{"ids":3},"tag":1})",
       R"({"result":"success","arguments":{},"tag":1})", {"stop 3"}},
      {"ids [3,3]", R"({"method":"torrent-start","arguments":{"ids":[3,3]}})", R"({"result":"success","arguments":{}})",
       {"start 3", "start 3"}},
      {"ids []", R"({"method":"torrent-reannounce","arguments":{"ids":[]}})", R"({"result":"success","arguments":{}})",
       {"reannounce all"}},
      {"no ids", R"({"method":"torrent-reannounce","arguments":{}})", R"({"result":"success","arguments":{}})",
       {"reannounce all"}},
      {"ids \"3\"", R"({"method":"torrent-stop","arguments":{"ids":"3"}})", R"({"arguments":{},"result":"Parse error"})",
       {}},
      {"ids [3.5]", R"({"method":"torrent-stop","arguments":{"ids":[1,3.5]}})",
       R"({"arguments":{},"result":"Parse error"})", {}},
      {"id cut to 32 bits", R"({"method":"torrent-stop","arguments":{"ids":[4294967299]}})",
       R"({"result":"success","arguments":{}})", {"stop 3"}},
      {"no arguments", R"({"method":"torrent-stop","tag":3})", R"({"arguments":{},"result":"Parse error"})", {}},
      {"arguments not an object", R"({"method":"torrent-get","arguments":[]})",
       R"({"arguments":{},"result":"Parse error"})", {}},
      {"remove with data", R"({"method":"torrent-remove","arguments":{"ids":[7,3],"delete-local-data":true},"tag":2})",
       R"({"result":"success","arguments":{},"tag":2})", {"remove 7 delete", "remove 3 delete"}},
      {"remove flag as a string", R"({"method":"torrent-remove","arguments":{"delete-local-data":"true"}})",
       R"({"arguments":{},"result":"Parse error"})", {}},
      {"trackerAdd", R"({"method":"torrent-set","arguments":{"ids":[1],"trackerAdd":["http://t.i2p/a","http://u.i2p/"]}})",
       R"({"result":"success","arguments":{}})", {"tracker http://t.i2p/a global", "tracker http://u.i2p/ global"}},
      {"trackerAdd with a number", R"({"method":"torrent-set","arguments":{"trackerAdd":["http://t.i2p/a",5]}})",
       R"({"arguments":{},"result":"Parse error"})", {"tracker http://t.i2p/a global"}},
      {"trackerAdd empty", R"({"method":"torrent-set","arguments":{"trackerAdd":[]}})",
       R"({"result":"success","arguments":{}})", {}},
      {"metainfo of length 5", R"({"method":"torrent-add","arguments":{"metainfo":"abcde"},"tag":4})",
       R"({"tag":4,"arguments":{},"result":"invalid or corrupt torrent file"})", {}},
      {"empty metainfo", R"({"method":"torrent-add","arguments":{"metainfo":""}})",
       R"({"arguments":{},"result":"invalid or corrupt torrent file"})", {"add 0"}},
      {"filename is a path", R"({"method":"torrent-add","arguments":{"filename":"/tmp/x.torrent"}})",
       R"({"arguments":{},"result":"invalid or corrupt torrent file"})", {"magnet /tmp/x.torrent"}},
      {"neither", R"({"method":"torrent-add","arguments":{}})",
       R"({"arguments":{},"result":"invalid or corrupt torrent file"})", {}},
      {"magnet added", R"({"method":"torrent-add","arguments":{"filename":"magnet:?xt=urn:btih:00112233445566778899AABBCCDDEEFF00112233&dn=m"}})",
       R"({"result":"success","arguments":{"torrent-added":{"id":4,"hashString":"00112233445566778899AABBCCDDEEFF00112233","name":"m"}}})",
       {"magnet magnet:?xt=urn:btih:00112233445566778899AABBCCDDEEFF00112233&dn=m"}},
  };
  for (const auto& row : rows) {
    // The framework has already run SetUp once for this test; running it again replaces the
    // engine, so neither the call log nor the torrents of one row reach the next. The id 4 in the
    // magnet row depends on this.
    SetUp();  // a fresh engine per row
    EXPECT_EQ(Call(row.request), row.reply) << row.what;
    // Checked beside the reply because an error reply can still have had effects, and a success
    // can have touched the wrong torrents.
    EXPECT_EQ(engine->Calls(), row.calls) << row.what;
  }
}

// The limit counts the outer object as a level. The arrays sit under a member the handler has no
// use for, so the depth alone decides between the two replies.
TEST_F(JSONRPCHandlerTest, NestingDepthLimit) {
  auto nested = [](int depth) {
    std::string body = R"({"method":"dht-stats","x":)";
    // Counting from 1 adds depth - 1 arrays, because the object is the first level: nested(32) has
    // 31 arrays inside one object, and nested(33) has 32.
    for (int i = 1; i < depth; i++) body += "[";
    body += "0";
    for (int i = 1; i < depth; i++) body += "]";
    return body + "}";
  };
  // 32 levels are the deepest accepted body; one more turns the same request into a parse error.
  EXPECT_EQ(Call(nested(32)), R"({"result":"success","arguments":{"supported":false}})");
  EXPECT_EQ(Call(nested(33)), R"({"arguments":{},"result":"Parse error"})");
}

TEST_F(JSONRPCHandlerTest, TorrentAddMetainfoAndDuplicate) {
  auto made = MakeTorrent("gamma", {20000}, 16384, 7);
  // Base64 writes 4 characters for each started group of 3 bytes, so 4 bytes of input need 4 * ((4
  // + 2) / 3) = 8 characters. The buffer gets that size first and is then cut to the count the
  // encoder returns.
  std::string b64(4 * ((made.metainfo.size() + 2) / 3), '\0');
  b64.resize(i2p::http::EncodeBase64Standard(b64.data(), reinterpret_cast<const uint8_t*>(made.metainfo.data()),
                                             made.metainfo.size()));
  std::string hash = JSONRPCHandler::HashString(made.infoHash);
  // Both sources are given on purpose. Had the handler turned to filename, a "magnet" entry would
  // appear in the call log checked at the end.
  std::string body = R"({"method":"torrent-add","arguments":{"metainfo":")" + b64 +
                     R"(","filename":"magnet:?xt=urn:btih:00"},"tag":8})";
  EXPECT_EQ(Call(body), R"({"result":"success","arguments":{"torrent-added":{"id":4,"hashString":")" + hash +
                            R"(","name":"gamma"}},"tag":8})");
  // The same body again: the engine is asked a second time, but the reply names the existing
  // torrent under torrent-duplicate with its id 4 instead of giving out a new one.
  EXPECT_EQ(Call(body), R"({"result":"success","arguments":{"torrent-duplicate":{"id":4,"hashString":")" + hash +
                            R"(","name":"gamma"}},"tag":8})");
  // only the metainfo was used, twice
  EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"add " + std::to_string(made.metainfo.size()),
                                                      "add " + std::to_string(made.metainfo.size())}));
}

// Decoding keeps the whole bytes gathered before the first character that is not in the alphabet.
// "YW\nJj" stops at the newline with 12 bits, which make one byte, "a"; line breaks are not
// skipped. "YWJjZA" has no padding and still gives its 36 bits as the four bytes "abcd". "+/+/"
// covers the last two symbols of the standard alphabet.
TEST(JSONRPCHandlerBase64, DecodeStopsAtPaddingOrForeignCharacter) {
  const struct {
    const char* text;
    std::string bytes;
  } rows[] = {
      {"YWJj", "abc"},          {"YWJj====", "abc"},  {"YWI=", "ab"},    {"YQ==", "a"},
      {"YWJjZGVm", "abcdef"},   {"YWJj*GVm", "abc"},  {"YW\nJj", "a"},  {"", ""},
      {"+/+/", "\xfb\xff\xbf"}, {"YWJjZA", "abcd"},
  };
  for (const auto& r : rows) EXPECT_EQ(JSONRPCHandler::DecodeMetainfo(r.text), r.bytes) << r.text;
}

TEST_F(JSONRPCHandlerTest, SessionGetAllMembersInOrder) {
  // The two directories and the config path are only known at run time and are spliced in; the
  // rest is fixed text in a fixed order. The last piece uses the delimiter x because the version
  // ends in a parenthesis followed by a quote, which would close a plain raw string too early.
  std::string expected =
      R"({"result":"success","arguments":{"alt-speed-down":50,"alt-speed-enabled":false,"alt-speed-time-begin":540,)"
      R"("alt-speed-time-day":127,"alt-speed-time-enabled":false,"alt-speed-time-end":1020,"alt-speed-up":50,)"
      R"("anti-brute-force-enabled":false,"anti-brute-force-threshold":100,"blocklist-enabled":false,)"
      R"("blocklist-size":0,"blocklist-url":"","cache-size-mb":4,"config-dir":")" +
      i2p::fs::GetDataDirectoryCopy() +
      R"(","default-trackers":"","dht-enabled":false,"download-dir":")" + dir +
      R"(","download-dir-free-space":9999999999,"download-queue-enabled":true,"download-queue-size":5,)"
      R"("encryption":"required","idle-seeding-limit":30,"idle-seeding-limit-enabled":false,"incomplete-dir":")" +
      dir +
      R"(","incomplete-dir-enabled":false,"lpd-enabled":false,"peer-limit-global":200,"peer-limit-per-torrent":50,)"
      R"("peer-port":6881,"peer-port-random-on-start":false,"pex-enabled":true,"port-forwarding-enabled":false,)"
      R"("queue-stalled-enabled":false,"queue-stalled-minutes":30,"rename-partial-files":true,"rpc-version":17,)"
      R"("rpc-version-minimum":14,"rpc-version-semver":"5.3.0","script-torrent-added-enabled":false,)"
      R"("script-torrent-added-filename":"","script-torrent-done-enabled":false,"script-torrent-done-filename":"",)"
      R"("script-torrent-done-seeding-enabled":false,"script-torrent-done-seeding-filename":"",)"
      R"("seed-queue-enabled":false,"seed-queue-size":10,"seedRatioLimit":2,"seedRatioLimited":false,)"
      R"("speed-limit-down":100,"speed-limit-down-enabled":false,"speed-limit-up":100,"speed-limit-up-enabled":false,)"
      R"("start-added-torrents":true,"tcp-enabled":true,"trash-original-torrent-files":false,"units":{)"
      R"("memory-bytes":1024,"memory-units":["KiB","MiB","GiB","TiB"],"size-bytes":1000,"size-units":)"
      R"(["kB","MB","GB","TB"],"speed-bytes":1000,"speed-units":["kB/s","MB/s","GB/s","TB/s"]},"utp-enabled":true,)"
      R"x("version":"4.0.0 (280ace12f8)"},"tag":3})x";
  // The request asks for "version" alone, yet the full list is expected: session-get does not
  // filter by fields.
  EXPECT_EQ(Call(R"({"method":"session-get","arguments":{"fields":["version"]},"tag":3})"), expected);
  // Here the request has no arguments at all, which session-get accepts. The count catches a
  // member added or lost and must change together with the text above.
  EXPECT_EQ(CallJson(R"({"method":"session-get"})").at("arguments").as_object().size(), 58u);
}

// The sums include the stopped torrent: all the counted bytes belong to id 3, while id 1 has none.
// Stopped torrents count as paused and the others as active.
TEST_F(JSONRPCHandlerTest, SessionStatsTwoTorrentsOneStopped) {
  // The same object is expected twice, since current-stats and cumulative-stats report equal
  // numbers.
  std::string stats = R"({"downloadedBytes":16384,"uploadedBytes":3,"downloadSpeed":0,"uploadSpeed":0,)"
                      R"("sessionCount":1,"filesAdded":0,"secondsActive":0})";
  EXPECT_EQ(Call(R"({"method":"session-stats","tag":0})"),
            R"({"result":"success","arguments":{"torrentCount":2,"pausedTorrentCount":1,"activeTorrentCount":1,)"
            R"("current-stats":)" + stats + R"(,"cumulative-stats":)" + stats + R"(},"tag":0})");
  // With no torrents every sum is 0, but sessionCount stays 1, so it does not depend on the
  // torrents.
  auto empty = std::make_shared<FakeRpcEngine>(true, dir);
  EXPECT_EQ(JSONRPCHandler(empty).HandleRequest(R"({"method":"session-stats"})"),
            R"({"result":"success","arguments":{"torrentCount":0,"pausedTorrentCount":0,"activeTorrentCount":0,)"
            R"("current-stats":{"downloadedBytes":0,"uploadedBytes":0,"downloadSpeed":0,"uploadSpeed":0,)"
            R"("sessionCount":1,"filesAdded":0,"secondsActive":0},"cumulative-stats":{"downloadedBytes":0,)"
            R"("uploadedBytes":0,"downloadSpeed":0,"uploadSpeed":0,"sessionCount":1,"filesAdded":0,"secondsActive":0}}})");
}

// The torrents text is pasted in just before the brace that closes arguments, which is how the
// recently-active row can add its "removed" member after the array.
struct GetRow {
  const char* what;
  const char* arguments;
  const char* torrents;  // the reply's "torrents" member (and what follows it)
};

// An empty ids list selects nothing here, whereas the action methods take it as all torrents.
// Unknown ids are left out silently, and repeated ids give repeated entries.
TEST_F(JSONRPCHandlerTest, TorrentGetLayouts) {
  // A table starts with a header row, and id is put in front though nobody asked for it. Unknown
  // names such as bogus are dropped from the header, except when no torrent is selected: then the
  // requested names come back unchanged and without id. In objects a repeated name appears once,
  // in tables twice. A field that is not a string spoils every entry: objects become {} without
  // even the id, and rows become [], while the header keeps the names read before it.
  const GetRow rows[] = {
      {"every torrent", R"({"fields":["name","status"]})", R"([{"id":1,"name":"alpha","status":4},{"id":3,"name":"a b+c","status":0}])"},
      {"empty ids", R"({"ids":[],"fields":["name"]})", "[]"},
      {"empty ids, table: the fields echo", R"({"ids":[],"fields":["name","bogus"],"format":"table"})",
       R"([["name","bogus"]])"},
      {"unknown id skipped", R"({"ids":[9,3],"fields":["name"]})", R"([{"id":3,"name":"a b+c"}])"},
      {"recently-active: every torrent, and the removed ids", R"({"ids":"recently-active","fields":["name"]})",
       R"([{"id":1,"name":"alpha"},{"id":3,"name":"a b+c"}],"removed":[])"},
      {"2^32 + 3 selects 3", R"({"ids":4294967299,"fields":["name"]})", R"([{"id":3,"name":"a b+c"}])"},
      {"repeats kept", R"({"ids":[3,3],"fields":[]})", R"([{"id":3},{"id":3}])"},
      {"repeated name, objects", R"({"ids":[1],"fields":["name","name","bogus"]})", R"([{"id":1,"name":"alpha"}])"},
      {"repeated name, table", R"({"ids":[1,3],"fields":["name","name","bogus"],"format":"table"})",
       R"([["id","name","name"],[1,"alpha","alpha"],[3,"a b+c","a b+c"]])"},
      {"empty fields, table", R"({"ids":[1],"fields":[],"format":"table"})", R"([["id"],[1]])"},
      {"failing element, table", R"({"fields":["name",7,"status"],"format":"table"})", R"([["id","name"],[],[]])"},
      {"failing element, objects", R"({"fields":["name",7]})", R"([{},{}])"},
      {"Table is not table", R"({"ids":1,"fields":["name"],"format":"Table"})", R"([{"id":1,"name":"alpha"}])"},
      {"empty format", R"({"ids":1,"fields":["name"],"format":""})", R"([{"id":1,"name":"alpha"}])"},
  };
  for (const auto& row : rows) {
    std::string reply = Call(std::string(R"({"method":"torrent-get","arguments":)") + row.arguments + R"(,"tag":5})");
    EXPECT_EQ(reply, std::string(R"({"result":"success","arguments":{"torrents":)") + row.torrents + R"(},"tag":5})")
        << row.what;
  }
  // Wrong shapes of the request itself, unlike a bad element inside fields, fail the whole call:
  // fields missing or not an array, a format that is not a string, and a word among numeric ids.
  for (const char* bad : {R"({"ids":[1]})", R"({"fields":"name"})", R"({"fields":["name"],"format":1})",
                          R"({"ids":[1,"x"],"fields":["name"]})"})
    EXPECT_EQ(Call(std::string(R"({"method":"torrent-get","arguments":)") + bad + "}"),
              R"({"arguments":{},"result":"Parse error"})")
        << bad;
}

// Transmission's web client drops a removed torrent's row only through "removed", and draws the
// torrents it read at load only when a "recently-active" reply carries the member at all.
TEST_F(JSONRPCHandlerTest, RecentlyActiveNamesTheRemovedIds) {
  // extra is pasted in after the fields array, still inside arguments, so it must begin with a
  // comma. "none" stands for a missing member, which keeps it apart from an empty list, "[]".
  auto removed = [&](const std::string& extra = "") {
    auto args = CallJson(R"({"method":"torrent-get","arguments":{"ids":"recently-active","fields":["name"])" + extra +
                         "}}")
                    .at("arguments")
                    .as_object();
    return args.contains("removed") ? json::serialize(args.at("removed")) : std::string("none");
  };
  // The member is present before anything has been removed.
  EXPECT_EQ(removed(), "[]");
  Call(R"({"method":"torrent-remove","arguments":{"ids":[3]}})");
  Call(R"({"method":"torrent-remove","arguments":{"ids":[1]}})");
  Call(R"({"method":"torrent-remove","arguments":{"ids":[7]}})");  // none such: not named
  // The ids come in the order of removal, 3 and then 1, not sorted. Id 7 was never registered and
  // so leaves no trace.
  EXPECT_EQ(removed(), "[3,1]");
  EXPECT_EQ(removed(R"(,"format":"table")"), "[3,1]");
  // only for the string: other ids leave the member out
  EXPECT_FALSE(CallJson(R"({"method":"torrent-get","arguments":{"fields":["name"]}})")
                   .at("arguments")
                   .as_object()
                   .contains("removed"));
  EXPECT_FALSE(CallJson(R"({"method":"torrent-get","arguments":{"ids":[1],"fields":["name"]}})")
                   .at("arguments")
                   .as_object()
                   .contains("removed"));
  // an id given to a new torrent is no longer named: the client would drop the new one's row
  engine->Register(Made("gamma", {16384}, 16384, dir), 1);
  // The list was [3,1]; registering a torrent under id 1 took that id out and left the other.
  EXPECT_EQ(removed(), "[3]");
}

TEST_F(JSONRPCHandlerTest, FieldValues) {
  auto hash1 = JSONRPCHandler::HashString(engine->FindTorrentById(1)->GetInfoHash());
  auto hash3 = JSONRPCHandler::HashString(engine->FindTorrentById(3)->GetInfoHash());
  // Fetches one torrent as parsed JSON, for values where the text form or the member order should
  // not matter.
  auto get = [&](int id, const std::string& fields) {
    return CallJson(R"({"method":"torrent-get","arguments":{"ids":)" + std::to_string(id) + R"(,"fields":)" + fields +
                    "}}")
        .at("arguments")
        .at("torrents")
        .at(0);
  };
  // Torrent 1 holds one piece of three: 16384 of 49152 bytes are valid and 32768 are left. Its
  // bitfield byte 0x80 is "gA==" in Base64. With nothing downloaded or uploaded the ratio is given
  // as 1.0, not as a division by zero.
  json::value one = get(1, R"(["percentDone","uploadRatio","eta","pieces","pieceCount","leftUntilDone","haveValid",)"
                           R"("isFinished","magnetLink","wanted","priorities","error","errorString","fileStats","files",)"
                           R"("metadataPercentComplete","peers","peersConnected","trackers","labels"])");
  json::value expected1 = json::parse(
      R"({"id":1,"percentDone":0.3333333432674408,"uploadRatio":1.0,"eta":-2,"pieces":"gA==","pieceCount":3,)"
      R"("leftUntilDone":32768,"haveValid":16384,"isFinished":false,"magnetLink":"magnet:?xt=urn:btih:)" +
      hash1 +
      R"(&dn=alpha","wanted":[1],"priorities":[0],"error":0,"errorString":"","fileStats":[{"bytesCompleted":16384,)"
      R"("priority":0,"wanted":true}],"files":[{"name":"alpha","length":49152,"bytesCompleted":16384}],)"
      R"("metadataPercentComplete":1.0,"peers":[],"peersConnected":0,"trackers":[],"labels":[]})");
  EXPECT_EQ(one, expected1) << json::serialize(one);
  // the exponent form of the double is the same JSON number
  EXPECT_DOUBLE_EQ(one.at("percentDone").as_double(), double(1.0f / 3.0f));

  json::value three = get(3, R"(["pieces","magnetLink","uploadRatio","status","percentDone"])");
  // Two bitfield bytes, 0x80 and 0x00, for nine pieces; the zero byte is sent too.
  EXPECT_EQ(three.at("pieces"), "gAA=");
  // The space becomes a plus, so the real plus has to be written as %2B, or a reader would take it
  // for another space.
  EXPECT_EQ(json::value_to<std::string>(three.at("magnetLink")), "magnet:?xt=urn:btih:" + hash3 + "&dn=a+b%2Bc");
  EXPECT_DOUBLE_EQ(three.at("uploadRatio").as_double(), double(3.0f / 16384.0f));
  EXPECT_EQ(three.at("status"), 0);
}

// A torrent known only by its hash has no sizes, pieces or files, and its fields must still come
// out with sensible values: zero totals and empty lists, but one entry each in wanted and
// priorities.
TEST_F(JSONRPCHandlerTest, MagnetBeforeMetadataAndTrackers) {
  InfoHash ih{};
  ih[0] = 0xAB;
  // Built from the hash alone, so there is no metainfo to take a name from; it is set by hand.
  auto magnet = std::make_shared<Torrent>(ih);
  magnet->SetName("m");
  engine->Register(magnet, 5);
  // Two trackers are added, but the replies list only the second, whose id is 1. The error and the
  // announce time below are set on that same index.
  engine->AddTracker("http://zero.i2p/a", true);
  engine->AddTracker("http://one.i2p/announce", true);
  // Set on the monotonic clock, while the reply gives nextAnnounceTime in wall-clock seconds, so
  // the handler has to convert between the two.
  magnet->SetTrackerNextAnnounce(1, i2p::util::MonotonicMilliseconds() + 60000);
  magnet->SetTrackerError(1, "refused");
  json::value v = CallJson(R"({"method":"torrent-get","arguments":{"ids":[5],"fields":["totalSize","pieceCount",)"
                           R"("percentDone","metadataPercentComplete","haveValid","pieces","wanted","priorities",)"
                           R"("files","fileStats","trackers","eta","uploadRatio"]}})")
                      .at("arguments")
                      .at("torrents")
                      .at(0);
  EXPECT_EQ(v, json::parse(R"({"id":5,"totalSize":0,"pieceCount":0,"percentDone":0.0,"metadataPercentComplete":0.0,)"
                           R"("haveValid":0,"pieces":"","wanted":[1],"priorities":[0],"files":[],"fileStats":[],)"
                           R"("trackers":[{"id":1,"announce":"http://one.i2p/announce","tier":0}],"eta":-2,)"
                           R"("uploadRatio":1.0})"))
      << json::serialize(v);
  json::value stats = CallJson(R"({"method":"torrent-get","arguments":{"ids":[5],"fields":["trackerStats"]}})")
                          .at("arguments")
                          .at("torrents")
                          .at(0)
                          .at("trackerStats");
  // An assertion, because the at(0) calls below would throw on an empty list.
  ASSERT_EQ(stats.as_array().size(), 1u);
  EXPECT_EQ(stats.at(0).at("id"), 1);
  EXPECT_EQ(stats.at(0).at("host"), "one.i2p");
  EXPECT_EQ(stats.at(0).at("lastAnnounceResult"), "refused");
  EXPECT_EQ(stats.at(0).at("lastAnnounceSucceeded"), false);
  uint64_t next = stats.at(0).at("nextAnnounceTime").to_number<uint64_t>();
  // Read after the reply was made, so it can already be a little later than the moment the handler
  // used. Together with the cut to whole seconds this moves the expected 60 slightly, hence the
  // range from 58 to 61.
  uint64_t now = i2p::util::NowMilliseconds() / 1000;
  EXPECT_GE(next, now + 58);
  EXPECT_LE(next, now + 61);
}

TEST_F(JSONRPCHandlerTest, MagnetLinkWithAnnounce) {
  auto made = MakeTorrent("x", {100}, 16384);
  // Bencode puts the length before each string: the URL has 19 characters and ends in "b=1", and
  // the 4 that follows is already the length of "info". A change to the URL needs a new count.
  std::string meta = "d8:announce19:http://tr.i2p/a?b=14:info" + made.info + "e";
  auto t = std::make_shared<Torrent>(meta);
  engine->Register(t, 6);
  std::string hash = JSONRPCHandler::HashString(t->GetInfoHash());
  // The announce URL follows &tr= exactly as stored; its question mark and equals sign are not
  // escaped.
  EXPECT_EQ(json::value_to<std::string>(CallJson(R"({"method":"torrent-get","arguments":{"ids":6,"fields":["magnetLink"]}})")
                .at("arguments").at("torrents").at(0).at("magnetLink")),
            "magnet:?xt=urn:btih:" + hash + "&dn=x&tr=http://tr.i2p/a?b=1");
  auto other = MakeTorrent("y", {100}, 16384);
  // Six characters of announce, "a b%zz", where %zz is not a valid percent escape. The torrent
  // itself can still be built and registered; the failure comes when its magnet link is made.
  auto bad = std::make_shared<Torrent>("d8:announce6:a b%zz4:info" + other.info + "e");
  engine->Register(bad, 7);
  // a failing builder leaves an empty entry
  EXPECT_EQ(Call(R"({"method":"torrent-get","arguments":{"ids":7,"fields":["name","magnetLink"]}})"),
            R"({"result":"success","arguments":{"torrents":[{}]}})");
}

// Peer ids are 20 raw bytes, passed as a bare pointer without a length, so each row must supply
// all 20. Matching respects case: "-qB" is known and "-qb" is not. An unknown id is shown in full,
// with bytes outside printable ASCII, such as 0x7f and 0x1f, replaced by question marks. That
// row's literal is split after \x1f because the letters c to f would otherwise be read as more hex
// digits.
TEST(JSONRPCHandlerPeers, ClientNames) {
  auto id = [](const std::string& s) {
    std::string b = s;
    b.resize(20, '\0');
    return b;
  };
  std::string snark(20, '\0');
  // This client is known by three bytes of value 3 at offsets 9 to 11, not by a text prefix.
  snark[9] = snark[10] = snark[11] = 3;
  const struct {
    std::string id, name;
  } rows[] = {
      {id("-qB4250-abcdefghijkl"), "qBittorrent"},
      {id("-TR3000-abcdefghijkl"), "Transmission"},
      {id("-CV0001-abcdefghijkl"), "Clove"},
      {id("-qb4250-abcdefghijkl"), "Unknown (-qb4250-abcdefghijkl)"},
      {id("-ZZ0001-abcdefghijkl"), "Unknown (-ZZ0001-abcdefghijkl)"},
      {id("-ZORV-AAAAAAAAAAAAAA"), "zorv"},
      {id("TIXabcdefghijklmnopq"), "Tixati"},
      {snark, "I2PSnark"},
      {std::string(20, '\0'), "Unknown (" + std::string(20, '?') + ")"},
      {id("ab\x7f\x1f" "cdefghijklmnopqr"), "Unknown (ab??cdefghijklmnopqr)"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(JSONRPCHandler::GetPeerClientName(reinterpret_cast<const uint8_t*>(r.id.data())), r.name) << r.name;
}

// Two letters can describe the transfer state, and one more the origin. D or d means the client is
// interested, the capital when it is not choked; U or u says the same of the peer. K and the
// question mark stand for a side that is unchoked but not interested. For example, an interested,
// choked client with an unchoked, uninterested peer gives "d?". A tracker origin, or an unknown
// value such as 9, adds no letter.
TEST(JSONRPCHandlerPeers, FlagStr) {
  const struct {
    bool clientInterested, clientChoked, peerInterested, peerChoked;
    int32_t origin;
    const char* flags;
  } rows[] = {
      {false, true, false, true, ePeerOriginIncoming, "I"},
      {false, true, false, true, ePeerOriginTracker, ""},
      {true, false, true, false, ePeerOriginPeerExchange, "DUX"},
      {true, true, false, false, ePeerOriginTracker, "d?"},
      {false, false, true, true, ePeerOriginDHT, "KuH"},
      {false, true, false, true, 9, ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(JSONRPCHandler::GetPeerFlagStr(r.clientInterested, r.clientChoked, r.peerInterested, r.peerChoked,
                                             r.origin),
              r.flags);
}

// Uses real PeerConnection objects over scripted transports, because the peer list is read from
// the connections' own state. Each Run lets the engine handle what was just fed before the next
// step builds on it.
TEST(JSONRPCHandlerPeers, ConnectionsOfATorrent) {
  auto dirPath = std::filesystem::path(testing::TempDir()) / ("zorv-rpc-peers-" + std::to_string(getpid()));
  std::filesystem::create_directories(dirPath);
  auto wire = std::make_shared<TestEngine>(dirPath);
  auto made = MakeTorrent("p", {4 * 16384}, 16384);
  auto torrent = std::make_shared<Torrent>(made.metainfo);
  wire->Register(torrent);
  i2p::data::IdentHash remote;
  remote.Fill(0x77);
  // one connection whose peer handshook and said it is interested, one still handshaking
  auto peer = std::make_shared<ScriptedTransport>(wire->GetService(), remote, true);
  auto conn = std::make_shared<PeerConnection>(wire, peer);
  conn->AcceptIncoming();
  wire->Run();
  // A BitTorrent handshake of 68 bytes: the length 19, the 19 characters of the protocol name, 8
  // reserved bytes, the 20-byte info hash and the 20-byte peer id. The connection was accepted
  // without a torrent, so the hash is what ties it to this one.
  std::vector<uint8_t> hs = {19};
  std::string proto = "BitTorrent protocol";
  hs.insert(hs.end(), proto.begin(), proto.end());
  hs.insert(hs.end(), 8, 0);
  hs.insert(hs.end(), made.infoHash.begin(), made.infoHash.end());
  std::string pid = "-qB4250-abcdefghijkl";
  hs.insert(hs.end(), pid.begin(), pid.end());
  peer->Feed(hs);
  wire->Run();
  // Sent only after the handshake has been processed. The interest leads the engine to unchoke
  // this peer, which is why peerIsChoked is false and isUploadingTo is true below.
  peer->Feed(Message(ePeerInterested));
  wire->Run();
  i2p::data::IdentHash other;
  other.Fill(0x22);
  auto pending = std::make_shared<ScriptedTransport>(wire->GetService(), other, false);
  // An outgoing connection that is given its torrent at once. Its transport is never fed a reply,
  // so the handshake stays open.
  auto waiting = std::make_shared<PeerConnection>(wire, pending, torrent, ePeerOriginTracker);
  waiting->Connect();
  wire->Run();
  ASSERT_TRUE(conn->IsHandshakeReceived());

  // Only the peer that finished its handshake is listed, although the torrent has two connections.
  json::array peers = JSONRPCHandler::GetTorrentPeers(torrent);
  ASSERT_EQ(peers.size(), 1u);
  std::string ident = remote.ToBase64();
  // The address is the first four characters of the Base64 identity hash. The flags "UI" combine
  // an interested, unchoked peer with an incoming origin.
  json::value expected = json::parse(
      R"({"address":")" + ident.substr(0, 4) + R"(","port":6881,"identHash":")" + ident +
      R"(","clientName":"qBittorrent","isDownloadingFrom":false,"isUploadingTo":true,"rateToClient":0,)"
      R"("rateToPeer":0,"isIncoming":true,"clientIsChoked":true,"peerIsChoked":false,"clientIsInterested":false,)"
      R"("peerIsInterested":true,"flagStr":"UI","progress":0.0})");
  EXPECT_EQ(json::value(peers.at(0)), expected) << json::serialize(peers);
  EXPECT_EQ(torrent->GetPeers().size(), 2u);  // "peersConnected" counts the handshaking one

  // Both connections are ended and the loop is run once more before the directory that the engine
  // was given is deleted.
  conn->Terminate();
  waiting->Terminate();
  wire->Run();
  std::filesystem::remove_all(dirPath);
}

// When the engine does not take up work, a request must come back with an error after the
// handler's wait instead of blocking its caller. The tag survives in this error, unlike in a parse
// error.
TEST_F(JSONRPCHandlerTest, StoppedEngineLoopAnswersWithinTheWait) {
  auto stopped = std::make_shared<FakeRpcEngine>(false, dir);
  stopped->Register(Made("alpha", {3 * 16384}, 16384, dir), 1);
  // A short wait of 200 ms keeps the test quick; the same handler serves all the requests here.
  JSONRPCHandler handler(stopped, std::chrono::milliseconds(200));
  for (const char* body : {R"({"method":"torrent-get","arguments":{"fields":["name"]},"tag":4})",
                           R"({"method":"session-stats","tag":4})",
                           R"({"method":"torrent-set","arguments":{"trackerAdd":["http://t.i2p/"]},"tag":4})"}) {
    // Taken anew for each request, so each has its own bound. Two seconds is ten times the wait,
    // which leaves room for a slow machine and still catches a call that hangs.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handler.HandleRequest(body), R"({"tag":4,"arguments":{},"result":"Engine not responding"})") << body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // methods that need no hand-over still answer
  EXPECT_EQ(handler.HandleRequest(R"({"method":"dht-stats"})"), R"({"result":"success","arguments":{"supported":false}})");
  stopped->Drain();
}

}  // namespace
}  // namespace torrent_test
