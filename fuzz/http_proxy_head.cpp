// Fuzzes the HTTP proxy's head handling: any bytes, fed in pieces whose sizes the input's first
// byte chooses, must lead to one decision without reading outside the buffer; pages must carry
// none of the input's markup; the outproxy rewriting of an outside host must not fail.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/HTTPProxyHead.h"

namespace {

class Book : public i2p::proxy::ProxyAddressBook {
 public:
  bool IsEnabled() override { return true; }
  bool RecordMatches(const std::string& host, const std::string&) override { return host == "match.i2p"; }
  bool HasAddress(const std::string& host) override { return host == "known.i2p" || host == "match.i2p"; }
  void InsertAddress(const std::string&, const std::string&) override {}
  std::unique_ptr<std::string> ResolveBase32(const std::string& host) override {
    if (host == "unknown.i2p") return nullptr;
    return std::make_unique<std::string>(host.size() % 2 ? "" : "aaaa");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  Book book;
  i2p::proxy::HeadOptions options;
  options.date = "Thu, 01 Jan 2026 00:00:00 GMT";
  options.sendUserAgent = data[0] & 0x80;
  i2p::proxy::HTTPProxyHead head(options, book);
  i2p::proxy::HeadOutcome out;
  size_t pos = 0;
  while (pos < in.size() && out.kind == i2p::proxy::HeadOutcome::eNeedMore) {
    out = head.Feed(in.substr(pos, piece));
    pos += piece;
  }
  if (out.kind == i2p::proxy::HeadOutcome::ePage && out.response.find("<script") != std::string::npos) abort();
  if (out.kind == i2p::proxy::HeadOutcome::eOutproxy) {
    for (const char* proxy : {"", "socks://127.0.0.1", "http://user:pw@out.i2p", "127.0.0.1:3128", "ftp://x"}) {
      auto plan = i2p::proxy::PlanOutproxy(head, proxy, options.sendUserAgent, options.date);
      if (plan.kind == i2p::proxy::OutproxyPlan::ePage && plan.response.find("<script") != std::string::npos) abort();
    }
  }
  return 0;
}
