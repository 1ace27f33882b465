/*
 * Holds the text side of the command protocol: finding the end of a line in a buffer, splitting it
 * into words, reading numbers and ports, and building the help and status texts. The functions
 * keep no state and touch no socket; all they share is a constant command table. A session scans
 * its buffer first, then splits the line that was found, and the handlers read the operand with
 * the number functions.
 */
#include "bob/BOBProtocol.h"

#include <climits>
#include <cstring>

namespace i2p {
namespace client {

namespace {

// Counting '\r' as space is what lets clients end their lines with "\r\n": the scan leaves the
// '\r' on the line and the split drops it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The order here is the order of the help listing. The table carries only names and help texts, so
// a new command also needs its handler in the channel's table, and the array size must follow.
const std::array<BOBCommandInfo, BOB_NUM_COMMANDS> kCommands = {{
    {"clear", "clear - Clear the current nickname out of the list."},
    {"getdest", "getdest - Return the destination for the current nickname."},
    {"getkeys", "getkeys - Return the keypair for the current nickname."},
    {"getnick", "getnick <TUNNELNAME> - Sets the nickname from the database."},
    {"help", "help <COMMAND> - Get help on a command."},
    {"inhost", "inhost <HOSTNAME|IP> - Set the inbound hostname or IP."},
    {"inport", "inport <PORT_NUMBER> - Set the inbound port number nickname listens on."},
    {"list", "list - List all tunnels."},
    {"lookup", "lookup <I2P_HOSTNAME> - Look up an I2P hostname in the network."},
    {"lookuplocal", "lookuplocal <I2P_HOSTNAME> - Look up an I2P hostname in local netDb only."},
    {"newkeys", "newkeys - Generate a new keypair for the current nickname."},
    {"option", "option <KEY>=<VALUE> - Set an option. NOTE: Don't use any spaces."},
    {"outhost", "outhost <HOSTNAME|IP> - Set the outhound hostname or IP."},
    {"outport", "outport <PORT_NUMBER> - Set the outbound port that nickname contacts."},
    {"ping", "ping <I2P_HOSTNAME> - Send ping to I2P Hostname. Responds with pong or timeout."},
    {"quiet", "quiet <True|False> - Whether to send the incoming destination."},
    {"quit", "quit - Quits this session with BOB."},
    {"setkeys", "setkeys <BASE64_KEYPAIR> - Sets the keypair for the current nickname."},
    {"setnick", "setnick <NICKNAME> - Creates a new nickname."},
    {"settunneltype", "settunneltype <socks|httpproxy> - Sets socks or http proxy tunnel type."},
    {"start", "start - Starts the current nicknamed tunnel."},
    {"status", "status <NICKNAME> - Display status of a nicknamed tunnel."},
    {"stop", "stop - Stops the current nicknamed tunnel."},
    {"zap", "zap - Shuts down BOB."},
}};

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Looks only at the bytes held so far. For "list\nqu", 7 bytes, lineLength is 4 and next is 5, the
// start of the rest. The newline is sought before the capacity is checked, so a full buffer that
// contains one still gives a line.
BOBLineScan ScanBOBLine(const char* buf, size_t held, size_t capacity) {
  BOBLineScan scan;
  const void* nl = held ? std::memchr(buf, '\n', held) : nullptr;
  if (!nl) {
    scan.status = held >= capacity ? BOBLineScan::eTooLong : BOBLineScan::eIncomplete;
    return scan;
  }
  scan.status = BOBLineScan::eLine;
  scan.lineLength = size_t(static_cast<const char*>(nl) - buf);
  scan.next = scan.lineLength + 1;
  return scan;
}

// Takes the first two words and ignores the rest: "setnick foo bar" gives "setnick" and "foo". A
// missing word comes out empty.
BOBCommandLine SplitBOBLine(std::string_view line) {
  BOBCommandLine out;
  size_t i = 0;
  // Captures i by reference, so the second call goes on where the first one stopped.
  auto word = [&]() {
    while (i < line.size() && IsSpace(line[i])) i++;
    const size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) i++;
    return line.substr(start, i - start);
  };
  out.command = word();
  out.operand = word();
  return out;
}

// Reads an optional sign and the digits after it, and ignores what follows them: "12ab" is 12.
// Text without a digit at that place, such as "abc" or "-", returns n as it was made, which
// callers see as eNotNumber.
BOBNumber ReadBOBNumber(std::string_view text) {
  BOBNumber n;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return n;
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    v = v * 10 + (text[i] - '0');
    // Checked at each digit, so v cannot overflow however long the text is. One more than INT_MAX
    // is let through because -2147483648 is a valid int; without the minus sign the check after
    // the loop refuses it.
    if (v > static_cast<long long>(INT_MAX) + 1) {
      n.status = BOBNumber::eOutOfRange;
      return n;
    }
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) {
    n.status = BOBNumber::eOutOfRange;
    return n;
  }
  n.status = BOBNumber::eOk;
  n.value = v;
  return n;
}

// Fills in either the port or the error. "http" is invalid, "-1" and "65536" are out of range, and
// "0" counts as a port.
BOBPort ReadBOBPort(std::string_view text) {
  BOBPort p;
  const auto n = ReadBOBNumber(text);
  if (n.status == BOBNumber::eNotNumber) {
    p.error = "invalid port";
  } else if (n.status == BOBNumber::eOutOfRange || n.value < 0 || n.value > 65535) {
    p.error = "port out of range";
  } else {
    p.port = uint16_t(n.value);
  }
  return p;
}

const std::array<BOBCommandInfo, BOB_NUM_COMMANDS>& BOBCommands() { return kCommands; }

// Needs the exact name. The returned view points into the constant table and stays valid.
std::optional<std::string_view> BOBHelpText(std::string_view command) {
  for (const auto& c : kCommands)
    if (c.name == command) return c.help;
  return std::nullopt;
}

// Each name brings its own leading space, so the result has none at the end. The newline is left
// to the reply that carries it.
std::string BOBHelpListing() {
  std::string s = "COMMANDS:";
  for (const auto& c : kCommands) {
    s += ' ';
    s += c.name;
  }
  return s;
}

// Builds one line without a newline. A port of 0 and an empty host both stand for a value that was
// not given and are written as "not_set".
std::string FormatBOBStatusLine(const BOBStatusFields& f) {
  std::string s = "DATA";
  s += " NICKNAME: " + f.nickname;
  s += std::string(" STARTING: ") + Bool(f.starting);
  s += std::string(" RUNNING: ") + Bool(f.running);
  s += " STOPPING: false";
  s += std::string(" KEYS: ") + Bool(f.keys);
  s += std::string(" QUIET: ") + Bool(f.quiet);
  s += " INPORT: " + (f.inPort ? std::to_string(f.inPort) : std::string("not_set"));
  s += " INHOST: " + (f.inHost.empty() ? std::string("not_set") : f.inHost);
  s += " OUTPORT: " + (f.outPort ? std::to_string(f.outPort) : std::string("not_set"));
  s += " OUTHOST: " + (f.outHost.empty() ? std::string("not_set") : f.outHost);
  // Without a proxy the type is empty, and the label is followed directly by the next field.
  s += " PROXYTYPE: " + f.proxyType;
  s += std::string(" PROXYSTART: ") + Bool(f.proxyStart);
  return s;
}

}  // namespace client
}  // namespace i2p
