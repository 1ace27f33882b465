// Fuzzes the SOCKS5 client's reading of the proxy's replies (method selection, the user name
// and password status when credentials are offered, then the CONNECT reply with its bound
// address) from an in-memory stream: the handler is called
// exactly once and nothing is read past the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio.hpp>

#include "util/Socks5.h"

namespace {
// A stream that reads the fuzz input and swallows every write.
class BytesStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  BytesStream(boost::asio::io_context& io, const uint8_t* data, size_t size) : m_Io(io), m_Data(data), m_Size(size) {}
  executor_type get_executor() { return m_Io.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          const size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(m_Data + m_Pos, m_Size - m_Pos));
          m_Pos += n;
          boost::system::error_code ec;
          if (n == 0 && boost::asio::buffer_size(b) > 0) ec = boost::asio::error::eof;
          boost::asio::post(m_Io, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          const size_t n = boost::asio::buffer_size(b);
          boost::asio::post(m_Io, [handler = std::move(handler), n]() mutable { handler({}, n); });
        },
        token, buffers);
  }

  size_t Consumed() const { return m_Pos; }

 private:
  boost::asio::io_context& m_Io;
  const uint8_t* m_Data;
  size_t m_Size, m_Pos = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // the first byte picks the kind of target, as the callers use both, and whether a user name
  // and password are offered
  const bool byName = data[0] & 1;
  const i2p::transport::Socks5Credentials credentials =
      (data[0] & 2) ? i2p::transport::Socks5Credentials{"user", "password"} : i2p::transport::Socks5Credentials{};
  boost::asio::io_context io;
  BytesStream s(io, data + 1, size - 1);
  int calls = 0;
  auto handler = [&calls](const boost::system::error_code&) { calls++; };
  if (byName)
    i2p::transport::Socks5Handshake(s, std::make_pair(std::string("example.i2p"), uint16_t(443)), credentials,
                                    handler);
  else
    i2p::transport::Socks5Handshake(
        s, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4447), credentials, handler);
  io.run();
  if (calls != 1) std::abort();
  if (s.Consumed() > size - 1) std::abort();
  return 0;
}
