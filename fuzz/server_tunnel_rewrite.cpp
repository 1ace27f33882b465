// Fuzzes the server tunnels' rewriting of what remote peers send (HTTP request headers, IRC
// commands) and of the local server's response header: any bytes, cut into two blocks at a
// point the input chooses, give what the same bytes give in one block, and the request header
// that reaches the local server carries no X-I2P or Keep-Alive line but ours.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tunnels/HeaderRewriters.h"

namespace {

using i2p::client::RewriteResult;

template <typename R>
RewriteResult FeedTwo(R& r, const uint8_t* data, size_t size, size_t cut, std::string& out) {
  RewriteResult res = r.Feed(data, cut);
  if (res == RewriteResult::Done) out += r.TakeOutput();
  if (res == RewriteResult::Failed) return res;
  res = r.Feed(data + cut, size - cut);
  if (res == RewriteResult::Done) out += r.TakeOutput();
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cut = (size_t(data[0]) << 8 | data[1]) % (size - 1);
  data += 2;
  size -= 2;
  const std::string ident = "X-I2P-DestB32: ours.b32.i2p\r\n";

  i2p::client::HTTPRequestRewriter whole("host.example", ident), split("host.example", ident);
  std::string a, b;
  RewriteResult ra = whole.Feed(data, size);
  if (ra == RewriteResult::Done) a = whole.TakeOutput();
  RewriteResult rb = FeedTwo(split, data, size, cut, b);
  if (ra == RewriteResult::Done && rb == RewriteResult::Done && a != b) abort();
  if (ra == RewriteResult::Done) {
    // the header lines before our block
    const size_t end = a.find(ident);
    if (end == std::string::npos) abort();
    for (size_t pos = 0; pos < end;) {
      const size_t nl = a.find('\n', pos);
      const std::string line = a.substr(pos, (nl == std::string::npos ? end : nl) - pos);
      if (strncasecmp(line.c_str(), "x-i2p", 5) == 0 || strncasecmp(line.c_str(), "keep-alive:", 11) == 0) abort();
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }

  i2p::client::HTTPResponseRewriter rwhole, rsplit;
  std::string c, d;
  const RewriteResult rc = rwhole.Feed(data, size);
  if (rc == RewriteResult::Done) c = rwhole.TakeOutput();
  // the response header has no limits: it ends where it ends, however it is cut
  if (FeedTwo(rsplit, data, size, cut, d) != rc || c != d) abort();

  i2p::client::IRCRewriter iwhole("ours.b32.i2p"), isplit("ours.b32.i2p");
  std::string e, f;
  const bool okWhole = iwhole.Feed(data, size, e);
  const bool okSplit = isplit.Feed(data, cut, f) && isplit.Feed(data + cut, size - cut, f);
  if (okWhole && okSplit && (e != f || iwhole.PendingSize() != isplit.PendingSize())) abort();
  return 0;
}
