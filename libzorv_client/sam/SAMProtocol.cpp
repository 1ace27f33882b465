/*
 * Reads the SAM protocol's text from memory: command lines, KEY=VALUE parameters, numbers,
 * datagram frames and UDP headers, and masks private keys for the log. For a command,
 * ScanCommandLine finds the line, SplitCommandLine separates command from parameters,
 * ExtractParams and the number readers take the parameters apart, and FrameDatagramSend decides
 * whether a payload is complete. Nothing is kept between calls except a constant table of names.
 * Many results are views into the caller's buffer and last only as long as its bytes stay in
 * place.
 */
#include "sam/SAMProtocol.h"

#include <cstring>
#include <map>

namespace i2p {
namespace client {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text up to its first zero byte, as the line functions of the protocol read it.
std::string_view UpToZero(std::string_view s) {
  const auto z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

// The keys are views of string literals, which live as long as the program. Lookup is exact,
// including upper and lower case.
const std::map<std::string_view, uint16_t>& SignatureTypeNames() {
  static const std::map<std::string_view, uint16_t> names = {
      {"DSA_SHA1", 0},
      {"ECDSA_SHA256_P256", 1},
      {"ECDSA_SHA384_P384", 2},
      {"ECDSA_SHA512_P521", 3},
      {"EdDSA_SHA512_Ed25519", 7},
      {"GOST_GOSTR3411256_GOSTR3410CRYPTOPROA", 9},
      {"GOST_GOSTR3411512_GOSTR3410TC26A512", 10},
      {"RedDSA_SHA512_Ed25519", 11},
  };
  return names;
}

}  // namespace

int ReadSAMVersionValue(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (IsDigit(c)) {
      // The cap keeps value at 999999 or less, so long input cannot overflow the int. Since dots
      // are skipped, "3" reads 3, which lies below the minimum of 30.
      if (value <= 99999) value = value * 10 + (c - '0');
    } else if (c != '.') {
      return -1;
    }
  }
  return value;
}

// Zero means that the side gave no limit. MIN 30 with MAX 40 gives 33, 31 with 31 gives 31, and 0
// with 0 gives 33.
int DecideSAMVersion(int min, int max) {
  if (min == -1 || max == -1) return -1;
  if (min && max) {
    if (min > max || max < SAM_VERSION_MIN || min > SAM_VERSION_MAX) return -1;
    return max < SAM_VERSION_MAX ? max : SAM_VERSION_MAX;
  }
  if (!max) return min > SAM_VERSION_MAX ? -1 : SAM_VERSION_MAX;
  if (max < SAM_VERSION_MIN) return -1;
  return max < SAM_VERSION_MAX ? max : SAM_VERSION_MAX;
}

i2p::util::Mapping ExtractParams(std::string_view text) {
  i2p::util::Mapping params;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t space = text.find(' ', pos);
    const std::string_view piece = text.substr(pos, space == std::string_view::npos ? text.size() - pos : space - pos);
    // Only the first "=" divides the piece, so a Base64 value keeps its padding: "K=ab==" gives
    // "ab==".
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) params.Insert(piece.substr(0, eq), piece.substr(eq + 1));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return params;
}

std::optional<uint16_t> ReadSAMUInt16(std::string_view text) {
  if (text.empty() || !IsDigit(text[0])) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    value = value * 10 + uint32_t(c - '0');
    // Checked after each digit, so value stays below 655360 and cannot overflow 32 bits. "70000"
    // is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return uint16_t(value);
}

uint64_t ReadSAMUInt64(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying. At 1844674407370955161 a further 5 still fits, as (UINT64_MAX - 5)
    // / 10 is that same number; a further 6 gives a limit one lower and returns 0.
    if (value > (UINT64_MAX - d) / 10) return 0;  // does not fit
    value = value * 10 + d;
  }
  return value;
}

std::optional<uint16_t> ParseSignatureType(std::string_view text) {
  // The first character decides: a digit means a number, anything else must match a name.
  if (text.empty() || !IsDigit(text[0])) {
    auto it = SignatureTypeNames().find(text);
    if (it == SignatureTypeNames().end()) return std::nullopt;
    return it->second;
  }
  return ReadSAMUInt16(text);
}

SAMLineScan ScanCommandLine(const char* buf, size_t held, size_t capacity) {
  SAMLineScan scan;
  const void* lf = held ? std::memchr(buf, '\n', held) : nullptr;
  if (!lf) {
    scan.status = held >= capacity ? SAMLineScan::eBufferFull : SAMLineScan::eIncomplete;
    return scan;
  }
  const size_t pos = size_t(static_cast<const char*>(lf) - buf);
  scan.status = SAMLineScan::eLine;
  // For "PING x\r\n" the line feed is at 7 and the carriage return at 6, so lineLength is 6 and
  // next is 8. The test of pos keeps an empty line from reading before the buffer.
  scan.lineLength = pos > 0 && buf[pos - 1] == '\r' ? pos - 1 : pos;
  scan.next = pos + 1;
  return scan;
}

SAMCommandLine SplitCommandLine(std::string_view line) {
  line = UpToZero(line);
  SAMCommandLine out;
  const size_t first = line.find(' ');
  // A line of a single word stays eMalformed, and so does "PING" without a space after it.
  if (first == std::string_view::npos) return out;
  if (first == 4 && line.substr(0, 4) == "PING") {
    out.kind = SAMCommandLine::ePing;
    out.params = line.substr(5);
    return out;
  }
  out.kind = SAMCommandLine::eCommand;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    out.command = line;
    // An empty view at the line's end, not a default one: Dispatch subtracts the buffer's address
    // from params.data(), so the pointer has to lie in the buffer.
    out.params = line.substr(line.size());
  } else {
    out.command = line.substr(0, second);
    out.params = line.substr(second + 1);
  }
  return out;
}

bool SplitHandshake(std::string_view received, std::string_view& params) {
  std::string_view text = UpToZero(received);
  const size_t lf = text.find('\n');
  if (lf != std::string_view::npos) text = text.substr(0, lf);
  // Set before the split, so that a line without parameters still gives an empty view.
  params = text.substr(text.size());
  const size_t first = text.find(' ');
  if (first != std::string_view::npos) {
    const size_t second = text.find(' ', first + 1);
    if (second != std::string_view::npos) {
      params = text.substr(second + 1);
      text = text.substr(0, second);
    }
  }
  return text == "HELLO VERSION";
}

// Example: paramsOffset 14, paramsLength 22 and SIZE 5 give n = 23 and room = 8192 - 14 - 23 =
// 8155. With 28 bytes held the frame is complete and consumes 28; with 27 only 4 payload bytes are
// there and it is incomplete.
SAMDatagramFrame FrameDatagramSend(size_t paramsLength, size_t held, uint64_t size, size_t paramsOffset,
                                   size_t capacity) {
  SAMDatagramFrame frame;
  frame.size = size;
  const size_t n = paramsLength + 1;
  frame.payload = n;
  // the most a payload can be here: what is left of the buffer after the line
  const size_t room = capacity > paramsOffset + n ? capacity - paramsOffset - n : 0;
  // Decided before completeness: a payload larger than the room could never arrive in full, and
  // the caller would wait for it with a full buffer.
  if (size > room) {
    frame.status = SAMDatagramFrame::eTooLarge;
    return frame;
  }
  // The first test keeps held - n from wrapping around.
  if (held < n || size > held - n) {
    frame.status = SAMDatagramFrame::eIncomplete;
    return frame;
  }
  frame.status = SAMDatagramFrame::eComplete;
  frame.consumed = n + size_t(size);
  return frame;
}

// The first word is skipped without a check. "3.0 id dest FROM_PORT=7" has its spaces at 3, 6 and
// 11, which gives sessionID "id", destination "dest" and fromPort 7. The views and the payload
// pointer refer to buf.
SAMUDPDatagram ParseUDPDatagram(const uint8_t* buf, size_t len) {
  SAMUDPDatagram d;
  const void* lf = len ? std::memchr(buf, '\n', len) : nullptr;
  if (!lf) return d;
  const size_t end = size_t(static_cast<const uint8_t*>(lf) - buf);
  const std::string_view header(reinterpret_cast<const char*>(buf), end);
  d.header = header;
  d.payload = buf + end + 1;
  d.payloadLength = len - end - 1;
  const size_t first = header.find(' ');
  if (first == std::string_view::npos) {
    d.status = SAMUDPDatagram::eMissingSessionID;
    return d;
  }
  const size_t second = header.find(' ', first + 1);
  if (second == std::string_view::npos) {
    d.status = SAMUDPDatagram::eMissingDestination;
    return d;
  }
  d.sessionID = header.substr(first + 1, second - first - 1);
  const size_t third = header.find(' ', second + 1);
  if (third == std::string_view::npos) {
    d.destination = header.substr(second + 1);
  } else {
    d.destination = header.substr(second + 1, third - second - 1);
    d.hasParams = true;
    auto params = ExtractParams(header.substr(third + 1));
    // A port that is missing or unreadable stays 0 and does not refuse the datagram.
    if (auto p = ReadSAMUInt16(params.Get("FROM_PORT"))) d.fromPort = *p;
    if (auto p = ReadSAMUInt16(params.Get("TO_PORT"))) d.toPort = *p;
  }
  d.status = SAMUDPDatagram::eOk;
  return d;
}

std::string SAMSessionParamsForLog(std::string_view params) {
  std::string out;
  size_t pos = 0;
  while (pos <= params.size()) {
    const size_t space = params.find(' ', pos);
    std::string_view piece = params.substr(pos, space == std::string_view::npos ? params.size() - pos : space - pos);
    constexpr std::string_view key = "DESTINATION=";
    // Pieces are cut as in ExtractParams, so the masked piece is the one read as DESTINATION.
    // TRANSIENT and an empty value hold no key and are shown.
    if (piece.substr(0, key.size()) == key && piece != "DESTINATION=TRANSIENT" && piece.size() > key.size())
      out += "DESTINATION=<private keys not logged>";
    else
      out += piece;
    if (space == std::string_view::npos) break;
    out += ' ';
    pos = space + 1;
  }
  return out;
}

std::string SAMReplyForLog(std::string_view reply) {
  constexpr std::string_view session = "SESSION STATUS RESULT=OK DESTINATION=";
  constexpr std::string_view dest = "DEST REPLY PUB=";
  if (reply.substr(0, session.size()) == session) return std::string(session) + "<private keys not logged>\n";
  if (reply.substr(0, dest.size()) == dest) {
    const size_t priv = reply.find(" PRIV=");
    // The public part is kept and everything from " PRIV=" on is replaced.
    return std::string(reply.substr(0, priv == std::string_view::npos ? reply.size() : priv)) +
           " PRIV=<private keys not logged>\n";
  }
  return std::string(reply);
}

}  // namespace client
}  // namespace i2p
