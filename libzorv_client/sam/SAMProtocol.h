#ifndef ZORV_CLIENT_SAM_SAM_PROTOCOL_H
#define ZORV_CLIENT_SAM_SAM_PROTOCOL_H

// The text protocol of the SAM bridge without sockets: the version decision of the HELLO
// line, the command-line splitter, the KEY=VALUE parameters, the number readers, the
// signature-type names, the framing of DATAGRAM SEND and RAW SEND over TCP and the header
// of a datagram that reaches the bridge's UDP port. Bytes and views in, results out; the
// bridge and the fuzz targets call these directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/Mapping.h"

namespace i2p {
namespace client {

// Limits of the bridge, each per connection or per datagram.
constexpr size_t SAM_SOCKET_BUFFER_SIZE = 8192;             // command buffer: one command line (and a datagram)
constexpr size_t SAM_STREAM_BUFFER_SIZE = 16384;            // I2P to application, one read
constexpr size_t SAM_DATAGRAM_RECEIVE_BUFFER_SIZE = 32768;  // one UDP datagram from an application
constexpr size_t SAM_STREAM_MAX_UNSENT = 65535;             // unsent stream bytes before reading pauses
constexpr int SAM_STREAM_RECEIVE_TIMEOUT = 3600;            // s of waiting for stream data per receive
constexpr size_t SAM_MAX_ACCEPT_QUEUE_SIZE = 50;            // connections queued behind the installed acceptor
constexpr uint64_t SAM_ACCEPT_QUEUE_MAX_AGE = 3;            // s a queued acceptor may wait
constexpr int SAM_SESSION_READINESS_CHECK_INTERVAL = 3;     // s between readiness polls
constexpr int SAM_SESSION_RELEASE_DELAY = 5;                // s a closed session is kept (single thread)
constexpr size_t SAM_MAX_QUEUED_DATAGRAMS = 256;            // received datagrams waiting for a slow TCP reader
constexpr int SAM_VERSION_MIN = 30;                         // 3.0
constexpr int SAM_VERSION_MAX = 33;                         // 3.3

// A version value of HELLO VERSION: digits make the number (it stops growing past 99999), a
// "." is skipped, anything else gives -1; an empty text gives 0. "3.1" reads 31.
int ReadSAMVersionValue(std::string_view text);

// The negotiated version (30 to 33) for the read MIN and MAX values, or -1 (no common one).
int DecideSAMVersion(int min, int max);

// The parameter text split at single spaces into KEY=VALUE pieces; the first value of a key
// is kept, pieces without "=" are ignored, nothing is unquoted.
i2p::util::Mapping ExtractParams(std::string_view text);

// The unsigned 16-bit reader of ports and crypto types: leading digit required, leading zeros
// skipped, digits up to the first non-digit; empty, non-numeric or above 65535: none.
std::optional<uint16_t> ReadSAMUInt16(std::string_view text);

// SIZE of DATAGRAM SEND: leading digits as an unsigned 64-bit number; none or overflow: 0.
uint64_t ReadSAMUInt64(std::string_view text);

// A signature type by number ("7", "7x" and "0abc" read their leading digits) or by one of
// the eight names; none for an unknown name or a number above 65535.
std::optional<uint16_t> ParseSignatureType(std::string_view text);

// Finding one command line in the bytes held.
struct SAMLineScan {
  enum Status { eIncomplete, eBufferFull, eLine } status = eIncomplete;
  size_t lineLength = 0;  // the line without its line feed and a carriage return before it
  size_t next = 0;        // the first byte after the line feed
};
// capacity: the size of the buffer the bytes are held in; a full buffer without a line feed
// can take no more.
SAMLineScan ScanCommandLine(const char* buf, size_t held, size_t capacity = SAM_SOCKET_BUFFER_SIZE);

// One line split into its command (the first two words) and the parameter text.
struct SAMCommandLine {
  enum Kind { eMalformed, ePing, eCommand } kind = eMalformed;
  std::string_view command;  // "SESSION CREATE"; empty for PING
  std::string_view params;   // after the second space (PING: after the first)
};
SAMCommandLine SplitCommandLine(std::string_view line);

// The handshake line: "HELLO VERSION" and the parameter text after it, the line ending at the
// first line feed (a carriage return stays part of it). False: not a HELLO VERSION line.
bool SplitHandshake(std::string_view received, std::string_view& params);

// DATAGRAM SEND and RAW SEND over TCP: the parameter text starts `paramsOffset` bytes into the
// command buffer and `held` bytes are held from its start on.
struct SAMDatagramFrame {
  enum Status { eComplete, eIncomplete, eTooLarge } status = eIncomplete;
  uint64_t size = 0;    // SIZE as read
  size_t consumed = 0;  // counted from the parameter start, for eComplete
  size_t payload = 0;   // offset of the payload from the parameter start
};
SAMDatagramFrame FrameDatagramSend(size_t paramsLength, size_t held, uint64_t size, size_t paramsOffset,
                                   size_t capacity = SAM_SOCKET_BUFFER_SIZE);

// A datagram from an application to the UDP port: "VERSION ID DESTINATION [OPTIONS]\n" then
// the payload.
struct SAMUDPDatagram {
  enum Status { eOk, eNoLineFeed, eMissingSessionID, eMissingDestination } status = eNoLineFeed;
  std::string_view header;  // the line without its line feed
  std::string_view sessionID, destination;
  bool hasParams = false;
  uint16_t fromPort = 0, toPort = 0;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
};
SAMUDPDatagram ParseUDPDatagram(const uint8_t* buf, size_t len);

// SESSION CREATE parameters as the log shows them: DESTINATION carries private keys.
std::string SAMSessionParamsForLog(std::string_view params);

// Replies that carry keys, as the log shows them.
std::string SAMReplyForLog(std::string_view reply);

}  // namespace client
}  // namespace i2p

#endif
