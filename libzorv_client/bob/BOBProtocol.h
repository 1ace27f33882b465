#ifndef ZORV_CLIENT_BOB_BOB_PROTOCOL_H
#define ZORV_CLIENT_BOB_BOB_PROTOCOL_H

// The line protocol of the BOB command channel without sockets: finding one command line in
// the bytes held, splitting it into the command word and its operand, reading the numbers of
// the port and key-type operands, the table of the commands with their help texts and the
// status line. Bytes and views in, results out; the command sessions, the tests and the fuzz
// target call these directly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace i2p {
namespace client {

// Limits and time-outs of the channel and its tunnels.
constexpr size_t BOB_COMMAND_BUFFER_SIZE = 1025;          // one command line with its newline
constexpr size_t BOB_INBOUND_ADDRESS_BUFFER_SIZE = 1024;  // the address line of an inbound connection
constexpr uint64_t BOB_PING_TIMEOUT = 8000;               // ms a ping waits for its pong
constexpr int BOB_ACCEPT_RETRY_DELAY = 250;               // ms before an inbound listener accepts again after an error
constexpr int BOB_ACCEPT_BACKLOG = 128;                   // pending connections of a listener
constexpr uint16_t BOB_DEFAULT_SIGNATURE_TYPE = 7;        // newkeys without an operand: EdDSA-SHA512-Ed25519

constexpr std::string_view BOB_GREETING = "BOB 00.00.10\nOK\n";

// Finding one command line in the bytes held.
struct BOBLineScan {
  enum Status { eIncomplete, eTooLong, eLine } status = eIncomplete;
  size_t lineLength = 0;  // the line without its newline
  size_t next = 0;        // the first byte after the newline
};
// capacity: the size of the buffer the bytes are held in; a full buffer without a newline
// can take no more.
BOBLineScan ScanBOBLine(const char* buf, size_t held, size_t capacity = BOB_COMMAND_BUFFER_SIZE);

// The first whitespace-delimited word of a line and the second (empty when there is none);
// further words are ignored.
struct BOBCommandLine {
  std::string_view command;
  std::string_view operand;
};
BOBCommandLine SplitBOBLine(std::string_view line);

// A decimal integer from the start of the text: an optional sign, then digits, anything after
// the digits ignored.
struct BOBNumber {
  enum Status { eOk, eNotNumber, eOutOfRange } status = eNotNumber;
  long long value = 0;
};
// eOutOfRange: the digits do not fit a 32-bit signed integer.
BOBNumber ReadBOBNumber(std::string_view text);

// A port operand: 0 to 65535 (0 means "not set"). The ERROR text when it is none.
struct BOBPort {
  std::optional<uint16_t> port;
  const char* error = nullptr;
};
BOBPort ReadBOBPort(std::string_view text);

// The commands in the order of the help listing (ascending byte order), with their help texts.
struct BOBCommandInfo {
  std::string_view name;
  std::string_view help;
};
constexpr size_t BOB_NUM_COMMANDS = 24;
const std::array<BOBCommandInfo, BOB_NUM_COMMANDS>& BOBCommands();
// The help text of a command word, or none.
std::optional<std::string_view> BOBHelpText(std::string_view command);
// "COMMANDS: clear getdest ... zap"
std::string BOBHelpListing();

// The fields of one status line.
struct BOBStatusFields {
  std::string nickname;
  bool starting = false, running = false, keys = false, quiet = false;
  uint16_t inPort = 0, outPort = 0;
  std::string inHost, outHost;
  std::string proxyType;  // "SOCKS", "HTTPPROXY" or empty
  bool proxyStart = false;
};
// "DATA NICKNAME: ... PROXYSTART: false", without a newline.
std::string FormatBOBStatusLine(const BOBStatusFields& fields);

}  // namespace client
}  // namespace i2p

#endif
