// Fuzzes the web console's request path with a fixed router state: accumulation of the header
// block in reads of varying size, parsing, authentication, the Host check, the query, command
// tokens and the dispatch to pages and commands. Every input is answered (or refused with
// 400/431) with a well-formed reply, and a plain request after it is still served.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "WebConsole.h"
#include "daemon/FakeConsoleState.h"
#include "util/HTTP.h"

namespace {

int AnswerCode(const std::string& reply) {
  i2p::http::HTTPResponse r;
  if (r.Parse(reply.data(), reply.size()) <= 0) abort();
  if (r.GetHeader("X-Frame-Options") != "SAMEORIGIN") abort();
  return r.code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorv_test::FakeConsoleState state;
  static i2p::http::WebConsole console(state);
  if (size < 2) return 0;
  state.settings.auth = data[0] & 1;
  state.settings.pass = "pw";
  const size_t chunk = 1 + data[1] % 64 * 37;  // the sizes of the reads
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  // "TOKEN" stands for a token the console issued, so that commands run
  const std::string token = std::to_string(console.IssueCommandToken());
  for (size_t pos = input.find("TOKEN"); pos != std::string::npos; pos = input.find("TOKEN", pos))
    input.replace(pos, 5, token);
  i2p::http::RequestAccumulator acc;
  auto result = i2p::http::RequestAccumulator::eIncomplete;
  for (size_t pos = 0; pos < input.size() && result == i2p::http::RequestAccumulator::eIncomplete; pos += chunk)
    result = acc.Add(input.data() + pos, std::min(chunk, input.size() - pos));
  int code = 0;
  if (result == i2p::http::RequestAccumulator::eComplete)
    code = AnswerCode(console.Answer(acc.GetRequest(), "127.0.0.1", "127.0.0.1"));
  else if (result != i2p::http::RequestAccumulator::eIncomplete)
    code = AnswerCode(i2p::http::WebConsole::AnswerRefused(result));
  if (code && code != 200 && code != 400 && code != 401 && code != 403 && code != 431) abort();
  // the console still serves the next request
  state.settings.auth = false;
  i2p::http::RequestAccumulator next;
  const std::string plain = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (next.Add(plain.data(), plain.size()) != i2p::http::RequestAccumulator::eComplete) abort();
  if (AnswerCode(console.Answer(next.GetRequest(), "127.0.0.1", "127.0.0.1")) != 200) abort();
  return 0;
}
