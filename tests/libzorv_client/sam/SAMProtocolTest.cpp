// The SAM text protocol without sockets: the version decision, the line splitter, the
// parameters and number readers, the signature-type names, the framing of DATAGRAM SEND and
// the header of a UDP datagram.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sam/SAMProtocol.h"

namespace {

using namespace i2p::client;

// Tables of input texts are fed to the protocol functions and their results compared, with no
// state carried from one test to the next. A handshake passes through SplitHandshake,
// ExtractParams, ReadSAMVersionValue and DecideSAMVersion. A command line is first found by
// ScanCommandLine and then divided by SplitCommandLine, and its parameters go on to ExtractParams
// and the number readers. Several results carry a status or kind, and their other fields are
// mostly compared only when it reports success. SAM_SOCKET_BUFFER_SIZE bounds both the line scan
// and the framing of a datagram.
TEST(SAMProtocol, HelloVersionDecisionTable) {
  struct Case {
    std::string params;  // the text after "HELLO VERSION "
    int version;         // -1: NOVERSION
  };
  // A value is read by joining its digits without the dot, so 3.1 is 31 and 3.10 is 310. The
  // answer is the lower of MAX and 33, and it must reach both MIN and 30: MIN=2.0 MAX=2.9 gives 29
  // and is refused. An absent or empty MAX sets no limit.
  const std::vector<Case> cases = {
      {"", 33},
      {"MIN=3.0 MAX=3.1", 31},
      {"MAX=3.9", 33},
      {"MIN=3.4", -1},
      {"MAX=3", -1},               // reads 3, below 30
      {"MIN=3.2 MAX=3.1", -1},
      {"MIN=3.0 MAX=3.x", -1},     // a letter
      {"MIN=3.0 MAX=3.3\r", -1},   // the carriage return stays in the last value
      {"MIN=3.0", 33},
      {"MIN=3.3", 33},
      {"MIN=2.0 MAX=2.9", -1},
      {"MIN=3.1 MAX=3.2", 32},
      {"MIN=3.0 MAX=3.10", 33},   // 310, at most 33
      {"MAX=3.0", 30},
      {"MIN= MAX=3.2", 32},       // empty reads 0
      {"MIN=3.0 MIN=3.9 MAX=3.1", 31},  // the first value counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string_view params;
    // params is a string_view, so the line is kept in a named string that lives as long as the
    // view is used.
    const std::string line = "HELLO VERSION " + c.params + "\n";
    ASSERT_TRUE(SplitHandshake(line, params));
    auto m = ExtractParams(params);
    EXPECT_EQ(DecideSAMVersion(ReadSAMVersionValue(m.Get("MIN")), ReadSAMVersionValue(m.Get("MAX"))), c.version);
  }
  EXPECT_EQ(ReadSAMVersionValue("3.1"), 31);
  EXPECT_EQ(ReadSAMVersionValue("3"), 3);
  EXPECT_EQ(ReadSAMVersionValue("3.10"), 310);
  // Once 12345 has been read the value is still not past 99999, so the 6 is added; after that the
  // remaining digits change nothing, and a long value cannot overflow.
  EXPECT_EQ(ReadSAMVersionValue("1234567890"), 123456);  // stops growing past 99999
  EXPECT_EQ(ReadSAMVersionValue("3,1"), -1);
}

TEST(SAMProtocol, HandshakeLineMatchesOnlyHelloVersion) {
  struct Case {
    std::string text;
    bool match;
    std::string params;
  };
  // The match is exact in case and spacing, but the line feed may be absent. The row with the zero
  // byte passes its length, 23, because the literal alone would end at that byte; the MIN behind
  // it is not seen, so params is empty.
  const std::vector<Case> cases = {
      {"HELLO VERSION\n", true, ""},
      {"HELLO VERSION", true, ""},
      {"HELLO VERSION\r\n", false, ""},  // the carriage return is part of the text
      {"HELLO VERSION MIN=3.0\nSESSION CREATE\n", true, "MIN=3.0"},
      {"HELLO  VERSION\n", false, ""},
      {"hello version\n", false, ""},
      {"HELLO VERSIONS MIN=3.0\n", false, ""},
      {"PING x\n", false, ""},
      {std::string("HELLO VERSION\0 MIN=3.4\n", 23), true, ""},  // a zero byte ends the text
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view params;
    EXPECT_EQ(SplitHandshake(c.text, params), c.match);
    if (c.match) {
      EXPECT_EQ(params, c.params);
    }
  }
}

TEST(SAMProtocol, CommandLinesAreFoundAndSplit) {
  struct Scan {
    std::string bytes;
    SAMLineScan::Status status;
    // lineLength leaves out the line ending, and next is where the following bytes begin. For
    // "PING a" with a carriage return and line feed they are 6 and 8.
    size_t lineLength, next;
  };
  // The last three rows sit on the limit. One byte short of a full buffer is still incomplete,
  // because a line feed may yet fit; a full buffer without one can never become a line.
  const std::vector<Scan> scans = {
      {"", SAMLineScan::eIncomplete, 0, 0},
      {"NAMING LOOK", SAMLineScan::eIncomplete, 0, 0},
      {"PING a\n", SAMLineScan::eLine, 6, 7},
      {"PING a\r\n", SAMLineScan::eLine, 6, 8},
      {"PING a\nPING b\n", SAMLineScan::eLine, 6, 7},  // the first line only
      {"\n", SAMLineScan::eLine, 0, 1},
      {"\r\n", SAMLineScan::eLine, 0, 2},
      {std::string(SAM_SOCKET_BUFFER_SIZE, 'x'), SAMLineScan::eBufferFull, 0, 0},
      {std::string(SAM_SOCKET_BUFFER_SIZE - 1, 'x'), SAMLineScan::eIncomplete, 0, 0},
      {std::string(SAM_SOCKET_BUFFER_SIZE - 1, 'x') + "\n", SAMLineScan::eLine, SAM_SOCKET_BUFFER_SIZE - 1,
       SAM_SOCKET_BUFFER_SIZE},
  };
  for (const auto& s : scans) {
    SCOPED_TRACE(s.bytes.substr(0, 40));
    auto r = ScanCommandLine(s.bytes.data(), s.bytes.size());
    EXPECT_EQ(r.status, s.status);
    if (r.status == SAMLineScan::eLine) {
      EXPECT_EQ(r.lineLength, s.lineLength);
      EXPECT_EQ(r.next, s.next);
    }
  }

  struct Split {
    std::string line;
    SAMCommandLine::Kind kind;
    std::string command, params;
  };
  // A command is the first two words and the rest is its parameters, while PING takes everything
  // after its one space as text. PINGX is therefore an ordinary command. In the last row the zero
  // byte ends the text after NAMING, which leaves a single word.
  const std::vector<Split> splits = {
      {"PING", SAMCommandLine::eMalformed, "", ""},  // a bare PING has no space
      {"PING abc", SAMCommandLine::ePing, "", "abc"},
      {"PING ", SAMCommandLine::ePing, "", ""},
      {"PING a b c", SAMCommandLine::ePing, "", "a b c"},
      {"PINGX abc", SAMCommandLine::eCommand, "PINGX abc", ""},
      {"SESSION CREATE STYLE=STREAM ID=a", SAMCommandLine::eCommand, "SESSION CREATE", "STYLE=STREAM ID=a"},
      {"DEST GENERATE", SAMCommandLine::eCommand, "DEST GENERATE", ""},
      {"DEST GENERATE ", SAMCommandLine::eCommand, "DEST GENERATE", ""},
      {"HELLO VERSION MIN=3.0", SAMCommandLine::eCommand, "HELLO VERSION", "MIN=3.0"},
      {"garbage", SAMCommandLine::eMalformed, "", ""},
      {"", SAMCommandLine::eMalformed, "", ""},
      {std::string("NAMING\0 LOOKUP", 14), SAMCommandLine::eMalformed, "", ""},
  };
  for (const auto& s : splits) {
    SCOPED_TRACE(s.line);
    auto r = SplitCommandLine(s.line);
    EXPECT_EQ(r.kind, s.kind);
    if (r.kind != SAMCommandLine::eMalformed) {
      EXPECT_EQ(r.command, s.command);
      EXPECT_EQ(r.params, s.params);
    }
  }
}

TEST(SAMProtocol, ParametersKeepTheFirstValueAndIgnorePiecesWithoutEquals) {
  // Pieces are divided at spaces, and each at its first equals sign, so KEY gets x=y. ID=b comes
  // too late to replace a, the double space adds nothing, and the last piece has an empty name.
  auto m = ExtractParams("STYLE=STREAM ID=a  DESTINATION=TRANSIENT noequals ID=b KEY=x=y EMPTY= =v");
  EXPECT_EQ(m.Get("STYLE"), "STREAM");
  EXPECT_EQ(m.Get("ID"), "a");
  EXPECT_EQ(m.Get("DESTINATION"), "TRANSIENT");
  EXPECT_EQ(m.Get("KEY"), "x=y");
  EXPECT_TRUE(m.Contains("EMPTY"));
  EXPECT_EQ(m.Get("EMPTY"), "");
  EXPECT_FALSE(m.Contains("noequals"));
  EXPECT_FALSE(m.Contains("style"));  // case-sensitive
  EXPECT_EQ(m.Get(""), "v");
  EXPECT_EQ(ExtractParams("").GetSize(), 0u);
  EXPECT_EQ(ExtractParams("MESSAGE=\"two words\"").Get("MESSAGE"), "\"two");  // no quoting
}

TEST(SAMProtocol, NumberReaders) {
  struct Case {
    std::string text;
    // The empty optional sets unreadable text apart from a real 0. The 64-bit reader has no such
    // sign and returns 0 for both.
    std::optional<uint16_t> u16;
    uint64_t u64;
  };
  // Reading stops at the first character that is not a digit, and at least one digit must come
  // first, so a sign or a leading space gives no number. It is the value that counts, not the
  // length: many leading zeros before 12 do no harm.
  const std::vector<Case> cases = {
      {"", std::nullopt, 0},
      {"0", 0, 0},
      {"7", 7, 7},
      {"7x", 7, 7},
      {"0007", 7, 7},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},
      {"70000", std::nullopt, 70000},
      {"x7", std::nullopt, 0},
      {"-1", std::nullopt, 0},
      {" 7", std::nullopt, 0},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, 0},  // overflows: 0
      {"000000000000000000000000012", 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadSAMUInt16(c.text), c.u16);
    EXPECT_EQ(ReadSAMUInt64(c.text), c.u64);
  }
}

TEST(SAMProtocol, SignatureTypesByNameAndNumber) {
  struct Case {
    std::string text;
    std::optional<uint16_t> type;
  };
  // A name must match exactly, including case and with no trailing space; other text is read as a
  // number from its leading digits. Only the 16-bit range is checked, so 65535 is returned
  // although no name here stands for it.
  const std::vector<Case> cases = {
      {"DSA_SHA1", 0},
      {"ECDSA_SHA256_P256", 1},
      {"ECDSA_SHA384_P384", 2},
      {"ECDSA_SHA512_P521", 3},
      {"EdDSA_SHA512_Ed25519", 7},
      {"GOST_GOSTR3411256_GOSTR3410CRYPTOPROA", 9},
      {"GOST_GOSTR3411512_GOSTR3410TC26A512", 10},
      {"RedDSA_SHA512_Ed25519", 11},
      {"7", 7},
      {"7x", 7},
      {"0abc", 0},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"RSA_SHA256_2048", std::nullopt},
      {"eddsa_sha512_ed25519", std::nullopt},
      {"EdDSA_SHA512_Ed25519 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSignatureType(c.text), c.type);
  }
}

TEST(SAMProtocol, DatagramSendFramingIsBoundedByTheBuffer) {
  // "DATAGRAM SEND " is 14 bytes: the parameter text starts there
  const std::string params = "DESTINATION=x SIZE=5";
  // n covers the parameter text and its line feed, 20 + 1 = 21 bytes, so it is also where the
  // payload starts.
  const size_t offset = 14, n = params.size() + 1;
  struct Case {
    // Bytes in the buffer counted from the parameter text, not from the start of the command.
    size_t held;
    uint64_t size;
    SAMDatagramFrame::Status status;
  };
  // With a buffer of 8192 the room for a payload is 8192 - 14 - 21 = 8157: that SIZE can still be
  // waited for, 8158 cannot. In the last row n + SIZE is exactly 2 to the power 64 and wraps to 0,
  // so a plain comparison with held would call the datagram complete.
  const std::vector<Case> cases = {
      {n + 5, 5, SAMDatagramFrame::eComplete},
      {n + 9, 5, SAMDatagramFrame::eComplete},  // the next command follows
      {n + 4, 5, SAMDatagramFrame::eIncomplete},
      {n, 0, SAMDatagramFrame::eComplete},
      {n, 1, SAMDatagramFrame::eIncomplete},
      {n + 10, SAM_SOCKET_BUFFER_SIZE - offset - n, SAMDatagramFrame::eIncomplete},  // fits exactly, not all here
      {n + 10, SAM_SOCKET_BUFFER_SIZE - offset - n + 1, SAMDatagramFrame::eTooLarge},
      {n + 10, 18446744073709551615ull, SAMDatagramFrame::eTooLarge},  // would wrap held < n + SIZE
      {n + 10, 18446744073709551615ull - n + 1, SAMDatagramFrame::eTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " " + std::to_string(c.size));
    auto f = FrameDatagramSend(params.size(), c.held, c.size, offset);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.payload, n);
    if (f.status == SAMDatagramFrame::eComplete) {
      // Bytes beyond the payload are not consumed: with n + 9 held and a SIZE of 5, four remain
      // for the next command.
      EXPECT_EQ(f.consumed, n + c.size);
    }
  }
  // a line that leaves no room at all
  EXPECT_EQ(FrameDatagramSend(SAM_SOCKET_BUFFER_SIZE, SAM_SOCKET_BUFFER_SIZE, 1, offset).status,
            SAMDatagramFrame::eTooLarge);
}

TEST(SAMProtocol, UDPDatagramHeaders) {
  auto parse = [](const std::string& s) {
    return ParseUDPDatagram(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  {
    // Only the first line feed ends the header; the second belongs to the payload and must come
    // through unchanged.
    const std::string d = "3.0 sess dest.i2p FROM_PORT=7 TO_PORT=9\npayload\nmore";
    auto r = parse(d);
    ASSERT_EQ(r.status, SAMUDPDatagram::eOk);
    EXPECT_EQ(r.sessionID, "sess");
    EXPECT_EQ(r.destination, "dest.i2p");
    EXPECT_TRUE(r.hasParams);
    EXPECT_EQ(r.fromPort, 7);
    EXPECT_EQ(r.toPort, 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), r.payloadLength), "payload\nmore");
    EXPECT_EQ(r.header, "3.0 sess dest.i2p FROM_PORT=7 TO_PORT=9");
  }
  struct Case {
    std::string bytes;
    SAMUDPDatagram::Status status;
    std::string id, destination;
    uint16_t from, to;
    size_t payload;
  };
  // An unknown parameter is ignored, a port of 70000 is out of range and leaves 0, and 12a reads
  // as 12. Unlike in a command line, the carriage return is kept and ends up in the destination.
  // Two spaces in a row give an empty session ID, which is accepted.
  const std::vector<Case> cases = {
      {"3.0 s d\n", SAMUDPDatagram::eOk, "s", "d", 0, 0, 0},
      {"3.0 s d\nxyz", SAMUDPDatagram::eOk, "s", "d", 0, 0, 3},
      {"3.0 s d X=1 TO_PORT=70000 FROM_PORT=12a\nz", SAMUDPDatagram::eOk, "s", "d", 12, 0, 1},
      {"3.0 s d\r\n", SAMUDPDatagram::eOk, "s", "d\r", 0, 0, 0},
      {"3.0 s d", SAMUDPDatagram::eNoLineFeed, "", "", 0, 0, 0},
      {"", SAMUDPDatagram::eNoLineFeed, "", "", 0, 0, 0},
      {"3.0\npayload", SAMUDPDatagram::eMissingSessionID, "", "", 0, 0, 0},
      {"3.0 s\npayload", SAMUDPDatagram::eMissingDestination, "", "", 0, 0, 0},
      {"3.0  d\n", SAMUDPDatagram::eOk, "", "d", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = parse(c.bytes);
    EXPECT_EQ(r.status, c.status);
    if (r.status != SAMUDPDatagram::eOk) continue;
    EXPECT_EQ(r.sessionID, c.id);
    EXPECT_EQ(r.destination, c.destination);
    EXPECT_EQ(r.fromPort, c.from);
    EXPECT_EQ(r.toPort, c.to);
    EXPECT_EQ(r.payloadLength, c.payload);
  }
}

TEST(SAMProtocol, KeyCarryingRepliesAreLoggedWithoutKeys) {
  const std::string keys(600, 'K');
  EXPECT_EQ(SAMReplyForLog("SESSION STATUS RESULT=OK DESTINATION=" + keys + "\n").find(keys), std::string::npos);
  const auto dest = SAMReplyForLog("DEST REPLY PUB=pubpub PRIV=" + keys + "\n");
  EXPECT_EQ(dest.find(keys), std::string::npos);
  // The public part must stay readable, so that the log still tells which destination was made.
  EXPECT_NE(dest.find("PUB=pubpub"), std::string::npos);
  EXPECT_EQ(SAMReplyForLog("PONG x\n"), "PONG x\n");
  EXPECT_EQ(SAMSessionParamsForLog("STYLE=STREAM DESTINATION=" + keys + " ID=a"),
            "STYLE=STREAM DESTINATION=<private keys not logged> ID=a");
  // TRANSIENT is not a key and is logged as it stands; the double space shows that the text is not
  // rebuilt from its parameters.
  EXPECT_EQ(SAMSessionParamsForLog("DESTINATION=TRANSIENT  ID=a"), "DESTINATION=TRANSIENT  ID=a");
}

}  // namespace
