// The rewriting of the server tunnels' connections on byte strings: HTTP requests from remote
// clients, HTTP responses of the local server, IRC commands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnels/HeaderRewriters.h"

namespace {

using i2p::client::HTTPRequestRewriter;
using i2p::client::HTTPResponseRewriter;
using i2p::client::IRCRewriter;
using i2p::client::RewriteResult;

// The lines are handed to the request rewriter ready made, each with its own CRLF. That is why the
// expected headers end in kIdent + "\r\n": the extra CRLF is the empty line that closes the
// header.
const std::string kIdent =
    "X-I2P-DestB32: aaaa.b32.i2p\r\nX-I2P-DestHash: hash=\r\nX-I2P-DestB64: b64~\r\n";

// One overload for each HTTP rewriter, so that FeedInPieces can call FeedText by the type it was
// given. The length goes along with the pointer, so a block may end in the middle of a line.
RewriteResult FeedText(HTTPRequestRewriter& r, const std::string& s) {
  return r.Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
RewriteResult FeedText(HTTPResponseRewriter& r, const std::string& s) {
  return r.Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Feeds the text in pieces of the given sizes (the rest in one piece); the last result.
template <typename R>
RewriteResult FeedInPieces(R& r, const std::string& s, const std::vector<size_t>& pieces) {
  // With no pieces and an empty text nothing is fed, and NeedMore is returned.
  RewriteResult res = RewriteResult::NeedMore;
  size_t pos = 0;
  for (size_t n : pieces) {
    // substr throws once pos is past the end of the text, so the sizes before the last one must
    // not add up to more than s.size(). A last piece that is too long is cut to what is left.
    res = FeedText(r, s.substr(pos, n));
    pos += n;
    // Done or Failed ends the feeding at once, and what is left of the text is not fed. The caller
    // sees the first verdict, not one that a later block could bring.
    if (res != RewriteResult::NeedMore) return res;
  }
  // Skipped when the pieces cover the whole text, so that the result of the last piece stands
  // instead of that of an empty block.
  if (pos < s.size()) res = FeedText(r, s.substr(pos));
  return res;
}

struct RequestCase {
  const char* name;
  // Replaces the value of the client's Host line; empty leaves that line as it came.
  std::string host;
  std::string request;
  std::string expected;  // the header the local server receives
};

TEST(ServerTunnelRewrite, RequestHeaderTable) {
  // The expected texts also fix the order. A Connection line is rewritten where it stands, so in
  // the keep-alive case it stays before Accept. Without one, "Connection: close" follows the last
  // header that was kept, and the identification lines come after it.
  const std::vector<RequestCase> cases = {
      {"forged identification and Keep-Alive dropped in any case, ours added, close added", "",
       "GET / HTTP/1.1\r\nHost: site.i2p\r\nX-I2P-DestB32: forged.b32.i2p\r\nx-i2p-desthash: forged\r\n"
       "X-i2p-DestB64: forged\r\nKeep-Alive: 300\r\nkeep-alive: timeout=5\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: site.i2p\r\nAccept: */*\r\nConnection: close\r\n" + kIdent + "\r\n"},
      {"Host replaced in any case when configured", "local.example",
       "GET / HTTP/1.1\r\nhOsT: site.i2p\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: local.example\r\nAccept: */*\r\nConnection: close\r\n" + kIdent + "\r\n"},
      {"Host passes without an override", "", "GET / HTTP/1.1\r\nhost: site.i2p\r\n\r\n",
       "GET / HTTP/1.1\r\nhost: site.i2p\r\nConnection: close\r\n" + kIdent + "\r\n"},
      {"keep-alive Connection becomes close, no second close", "",
       "GET / HTTP/1.1\r\nconnection: keep-alive\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\nAccept: */*\r\n" + kIdent + "\r\n"},
      {"Upgrade passes unchanged", "",
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + kIdent + "\r\n"},
      {"upgrade in a list passes unchanged", "", "GET /ws HTTP/1.1\r\nConnection: keep-alive, upgrade\r\n\r\n",
       "GET /ws HTTP/1.1\r\nConnection: keep-alive, upgrade\r\n" + kIdent + "\r\n"},
      {"pgrade at the start of the value without u is no upgrade", "", "GET / HTTP/1.1\r\nConnection: xpgrade\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\n" + kIdent + "\r\n"},
      {"headers that only look alike pass", "",
       "GET / HTTP/1.1\r\nX-I2: a\r\nKeep-Alivex: b\r\nHostname: c\r\nConnections: d\r\n\r\n",
       "GET / HTTP/1.1\r\nX-I2: a\r\nKeep-Alivex: b\r\nHostname: c\r\nConnections: d\r\nConnection: close\r\n" +
           kIdent + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rewriter for each case: after one header has passed, the same object would treat the
    // next request as body.
    HTTPRequestRewriter r(c.host, kIdent);
    ASSERT_EQ(FeedText(r, c.request), RewriteResult::Done);
    EXPECT_EQ(r.Output(), c.expected);
  }
}

// The client's own X-I2P line goes even when there is nothing to put in its place, so turning
// identification off does not let a forged one through.
TEST(ServerTunnelRewrite, RequestWithoutIdentificationAddsNoX_I2PLines) {
  HTTPRequestRewriter r("", "");
  ASSERT_EQ(FeedText(r, "GET / HTTP/1.1\r\nX-I2P-DestB32: forged\r\n\r\n"), RewriteResult::Done);
  EXPECT_EQ(r.Output(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
}

// The header cut at every position and fed in two blocks, and fed one byte at a time, comes
// out as it does from one block; the body behind the header passes unchanged.
TEST(ServerTunnelRewrite, RequestSplitAnywhereIsReassembled) {
  // The body holds an empty line and a line that would be dropped from a header. A rewriter that
  // went on parsing behind the first empty line would change it.
  const std::string body = "name=value&x=\r\n\r\nX-I2P-DestB32: in the body stays";
  const std::string request =
      "POST /form HTTP/1.1\r\nHost: site.i2p\r\nConnection: keep-alive\r\nX-I2P-DestHash: f\r\n"
      "Content-Length: 48\r\n\r\n" + body;
  HTTPRequestRewriter whole("h", kIdent);
  ASSERT_EQ(FeedText(whole, request), RewriteResult::Done);
  // The reference comes from the rewriter itself, so the two checks below test it on its own
  // before the split runs are compared with it.
  const std::string expected = whole.Output();
  EXPECT_EQ(expected.substr(expected.size() - body.size()), body);
  // The first and the last occurrence are at the same place, so the rewritten keep-alive line did
  // not get a second close line after it.
  EXPECT_EQ(expected.find("Connection: close\r\n"), expected.rfind("Connection: close\r\n"));
  // From 1 to size - 1, so neither block is empty.
  for (size_t cut = 1; cut < request.size(); cut++) {
    HTTPRequestRewriter r("h", kIdent);
    std::string out;
    RewriteResult first = FeedText(r, request.substr(0, cut));
    // Done comes from the first block when the cut is at the end of the header or within the body.
    // Its output is taken before the second Feed, and the second TakeOutput then gives just the
    // rest of the body.
    if (first == RewriteResult::Done) {
      // the header ended in the first block: the rest passes as it is
      out = r.TakeOutput();
      ASSERT_EQ(FeedText(r, request.substr(cut)), RewriteResult::Done);
      out += r.TakeOutput();
    } else {
      // A cut before the end of the header must ask for more input. The output is then taken once,
      // after the second block.
      ASSERT_EQ(first, RewriteResult::NeedMore) << cut;
      ASSERT_EQ(FeedText(r, request.substr(cut)), RewriteResult::Done) << cut;
      out = r.TakeOutput();
    }
    ASSERT_EQ(out, expected) << "cut at " << cut;
  }
  HTTPRequestRewriter bytes("h", kIdent);
  RewriteResult res = RewriteResult::NeedMore;
  std::string out;
  for (char ch : request) {
    res = FeedText(bytes, std::string(1, ch));
    ASSERT_NE(res, RewriteResult::Failed);
    // The first Done comes with the last byte of the empty line and yields the whole rewritten
    // header. After that each body byte is Done by itself and yields just that byte.
    if (res == RewriteResult::Done) out += bytes.TakeOutput();
  }
  EXPECT_EQ(out, expected);
}

// Gives n lines counting the request line, without the closing empty line: Lines(3) is the request
// line, H1 and H2. The callers add the "\r\n" that ends the header, and the 100-line case shows
// that it does not count towards the limit.
std::string Lines(int n) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (int i = 1; i < n; i++) s += "H" + std::to_string(i) + ": v\r\n";
  return s;
}

struct LimitCase {
  const char* name;
  std::string request;
  std::vector<size_t> pieces;  // block sizes; the rest in one block
  RewriteResult result;
  // Compared for passing cases too, where it must be empty.
  std::string error;
};

TEST(ServerTunnelRewrite, RequestLimitsTable) {
  // "X-Long: " is 8 bytes, so 8184 letters follow. The request line with its CRLF is 16 bytes,
  // hence the block sizes 16 + 8192 and 16 + 8193 below, which take in the whole text.
  const std::string longLine = "X-Long: " + std::string(8192 - 8, 'a');  // 8192 bytes without CRLF
  const std::vector<LimitCase> cases = {
      {"100 lines and the closing empty line pass", Lines(100) + "\r\n", {}, RewriteResult::Done, ""},
      {"101 lines end the connection", Lines(101) + "\r\n", {}, RewriteResult::Failed,
       "I2PTunnel: HTTP headers number exceeds max 100"},
      {"a line split between blocks below the limits is reassembled", "GET / HTTP/1.1\r\nAccept: te" "xt/html\r\n\r\n",
       {26}, RewriteResult::Done, ""},
      {"an unfinished line of 8193 bytes", "GET / HTTP/1.1\r\n" + longLine + "a", {16 + 8193},
       RewriteResult::Failed, "I2PTunnel: HTTP header line exceeds max size 8192"},
      {"an unfinished line of 8192 bytes passes the line limit but not the header size",
       "GET / HTTP/1.1\r\n" + longLine, {16 + 8192}, RewriteResult::Failed,
       "I2PTunnel: HTTP header exceeds max size 8192"},
      {"an unfinished header whose blocks add up to 8192 bytes", Lines(40) + std::string(8192, 'b'),
       {Lines(40).size(), 8192 - Lines(40).size()}, RewriteResult::Failed,
       "I2PTunnel: HTTP header exceeds max size 8192"},
      {"a long header that completes within one block passes", Lines(90) + "X: " + std::string(7000, 'c') + "\r\n\r\n",
       {}, RewriteResult::Done, ""},
      {"no limit on the body behind the header", "GET / HTTP/1.1\r\n\r\n" + std::string(20000, 'd'), {},
       RewriteResult::Done, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequestRewriter r("", "");
    // In the case of blocks adding up to 8192, Lines(40) is 319 bytes and the second block 7873.
    // The failure comes at exactly 8192 bytes without an end of the header, and the last 319
    // letters are not fed.
    const RewriteResult res = FeedInPieces(r, c.request, c.pieces);
    ASSERT_EQ(res, c.result);
    EXPECT_EQ(r.Error(), c.error);
  }
}

// Unlike the request side, the names are matched by case here: "Server" is dropped and "server"
// stays. The Connection line is not touched either.
TEST(ServerTunnelRewrite, ResponseHeaderDropsServerLines) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22\r\nDate: Wed, 16 Dec 2026 02:00:00 GMT\r\nX-Runtime: 0.1\r\n"
      "X-Powered-By: PHP\r\nProxy-Authenticate: Basic\r\nserver: lower case stays\r\nContent-Length: 5\r\n"
      "Connection: keep-alive\r\n\r\nhello";
  const std::string expected =
      "HTTP/1.1 200 OK\r\nserver: lower case stays\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello";
  // Cut 0 stands for the whole response in one block; the first Feed is left out then.
  for (size_t cut = 0; cut < response.size(); cut++) {
    HTTPResponseRewriter r;
    std::string out;
    if (cut) {
      RewriteResult first = FeedText(r, response.substr(0, cut));
      // If the header is still open, nothing is taken here, and its output comes together with
      // that of the second block.
      if (first == RewriteResult::Done) out = r.TakeOutput();
    }
    ASSERT_EQ(FeedText(r, response.substr(cut)), RewriteResult::Done) << cut;
    out += r.TakeOutput();
    ASSERT_EQ(out, expected) << "cut at " << cut;
  }
}

TEST(ServerTunnelRewrite, ResponseBlocksPassUnchangedAfterHeader) {
  HTTPResponseRewriter r;
  ASSERT_EQ(FeedText(r, "HTTP/1.1 204 No Content\r\nDate: x\r\n"), RewriteResult::NeedMore);
  // Finished lines are already filtered while the header is open: the status line is there and
  // Date is gone. Output only looks, so the TakeOutput below still returns the status line.
  EXPECT_EQ(r.Output(), "HTTP/1.1 204 No Content\r\n");
  ASSERT_EQ(FeedText(r, "\r\n"), RewriteResult::Done);
  EXPECT_EQ(r.TakeOutput(), "HTTP/1.1 204 No Content\r\n\r\n");
  // The text has the shape of a header with a line to drop, but the header is over, so it passes
  // as body.
  ASSERT_EQ(FeedText(r, "Server: in the body\r\n\r\n"), RewriteResult::Done);
  EXPECT_EQ(r.TakeOutput(), "Server: in the body\r\n\r\n");
}

// 32 + 20 characters, the 52 of a Base32 hash, followed by the suffix.
const std::string kB32 = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst.b32.i2p";

// The lines carry their CR but no LF, and the CR must survive. What stands between the second and
// the third blank is replaced, whatever its value, so a line with fewer than three blanks stays as
// it is.
TEST(ServerTunnelRewrite, IRCUserLineTable) {
  struct Case {
    std::string line, expected;
  };
  const std::vector<Case> cases = {
      {"USER alice 0 * :Alice Liddell\r", "USER alice " + kB32 + " * :Alice Liddell\r"},
      {"USER alice 8 *\r", "USER alice " + kB32 + " *\r"},
      {"USER alice 0\r", "USER alice 0\r"},                   // two blanks only
      {"USER alice\r", "USER alice\r"},
      {" USER alice 0 * :x\r", " USER alice 0 * :x\r"},       // USER not at the start
      {"user alice 0 * :x\r", "user alice 0 * :x\r"},         // the command is matched in upper case
      {"PRIVMSG #c :USER a b c d\r", "PRIVMSG #c :USER a b c d\r"},
      {"NICK alice\r", "NICK alice\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(IRCRewriter::RewriteLine(c.line, kB32), c.expected) << c.line;
}

TEST(ServerTunnelRewrite, IRCLineSplitAcrossBlocksArrivesIntact) {
  const std::string session = "NICK alice\r\nUSER alice 0 * :Alice\r\nJOIN #test\r\nPRIVMSG #test :hello there\r\n";
  const std::string expected = "NICK alice\r\nUSER alice " + kB32 + " * :Alice\r\nJOIN #test\r\nPRIVMSG #test :hello there\r\n";
  // Both ends are included, so the first and the last block may be empty; cut2 starts at cut,
  // which makes the middle one empty too. The step of 7 keeps the number of pairs down.
  for (size_t cut = 0; cut <= session.size(); cut++) {
    for (size_t cut2 = cut; cut2 <= session.size(); cut2 += 7) {
      IRCRewriter r(kB32);
      std::string out;
      // The three calls share one out, to which each adds the lines it could finish.
      ASSERT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>(session.data()), cut, out));
      ASSERT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>(session.data()) + cut, cut2 - cut, out));
      ASSERT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>(session.data()) + cut2, session.size() - cut2, out));
      ASSERT_EQ(out, expected) << cut << " " << cut2;
      // The session ends in a line feed, so no tail may be left over.
      EXPECT_EQ(r.PendingSize(), 0u);
    }
  }
}

TEST(ServerTunnelRewrite, IRCUnfinishedLineIsBounded) {
  struct Case {
    size_t pending;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{8191, true}, {8192, true}, {8193, false}}) {
    IRCRewriter r(kB32);
    std::string out;
    // "PRIVMSG #c :" is 12 bytes, so part is exactly c.pending bytes long: 8193 gives 8181 letters
    // and is one over the bound.
    const std::string part = "PRIVMSG #c :" + std::string(c.pending - 12, 'x');
    // in two blocks: the bound holds for the kept tail and what continues it
    const bool ok = r.Feed(reinterpret_cast<const uint8_t*>(part.data()), 100, out) &&
                    r.Feed(reinterpret_cast<const uint8_t*>(part.data()) + 100, part.size() - 100, out);
    EXPECT_EQ(ok, c.ok) << c.pending;
    // An unfinished line is held back whole, whether it fits or not.
    EXPECT_EQ(out, "");
    if (!c.ok) {
      EXPECT_EQ(r.Error(), "I2PTunnel: IRC line exceeds max size 8192");
    } else {
      // The line feed does not count towards the bound: a tail of 8192 bytes can still be finished
      // and comes out in full.
      ASSERT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>("\n"), 1, out));
      EXPECT_EQ(out, part + "\n");
    }
  }
}

}  // namespace
