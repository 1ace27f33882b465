// The HTTP(S) transport for the broker and the NAT probe: one POST exchange per call, no
// redirects followed, no cookies. The wait for the reply's status line and headers and the
// whole exchange are each bounded.
#pragma once

#include <atomic>
#include <string>

#include <boost/url/url_view.hpp>

#include "common/Error.h"
#include "common/Format.h"
#include "common/Runtime.h"

namespace glimmet {

struct HttpReply {
  int status = 0;
  std::string body;  // read only for status 200
};

class HttpTransport {
 public:
  // The longest wait for the status line and headers (set to 30 s by the broker client).
  std::atomic<int64_t> responseHeaderTimeoutNs{0};
  // The longest whole exchange, connection and body included.
  std::atomic<int64_t> exchangeTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

  // POSTs the body and reads a 200 reply's body up to bodyLimit bytes; a longer body fails
  // with "unexpected EOF".
  awaitable<Result<HttpReply>> Post(boost::urls::url_view url, std::string body, size_t bodyLimit);

  void SetResponseHeaderTimeout(Duration d) { responseHeaderTimeoutNs = d.count(); }
  void SetExchangeTimeout(Duration d) { exchangeTimeoutNs = d.count(); }

 private:
  // The exchange itself, on a strand of its own.
  awaitable<Result<HttpReply>> PostOnStrand(boost::urls::url_view url, std::string body, size_t bodyLimit);
};

// The process-wide transport.
HttpTransport& DefaultTransport();

}  // namespace glimmet
