#include "tunnels/SocketsPipe.h"

namespace i2p {
namespace client {

// The two forms the proxies use.
template class SocketsPipe<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>;
template class SocketsPipe<boost::asio::ip::tcp::socket, boost::asio::local::stream_protocol::socket>;

}  // namespace client
}  // namespace i2p
