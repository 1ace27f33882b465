// The BOB line protocol without sockets: finding a command line, its words, the numbers of
// the port and key-type operands, the status line and the help listing; and a session driven
// line by line with its replies collected instead of written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bob/BOB.h"
#include "bob/BOBProtocol.h"
#include "util/LogCapture.h"

namespace {

using namespace i2p::client;

// Checks the BOB text protocol at two levels. Table-driven tests call the free functions that find
// a line, split it, read numbers and format replies. The fixture then runs whole lines through a
// BOBCommandSession whose output callback appends to a string, so a reply is compared as text with
// no connection. Run clears that string first, so a result holds the replies to one line, while
// the session keeps its state, such as its keys, from one line to the next.
TEST(BOBProtocol, ScanLine) {
  struct Case {
    std::string held;
    size_t capacity;
    BOBLineScan::Status status;
    size_t lineLength, next;
  };
  // lineLength leaves out the newline but keeps a carriage return, and next is where the following
  // line starts: "help\r\nlist\n" gives 5 and 6. A buffer with no newline is incomplete until it
  // is full, so "abc" is too long at capacity 3.
  const std::vector<Case> cases = {
      {"", BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eIncomplete, 0, 0},
      {"help", BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eIncomplete, 0, 0},
      {"help\n", BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eLine, 4, 5},
      {"help\r\nlist\n", BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eLine, 5, 6},
      {"\n", BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eLine, 0, 1},
      {std::string(1024, 'x') + "\n", BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eLine, 1024, 1025},
      {std::string(1025, 'x'), BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eTooLong, 0, 0},
      {std::string(1024, 'x'), BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eIncomplete, 0, 0},
      {std::string("a\0b\n", 4), BOB_COMMAND_BUFFER_SIZE, BOBLineScan::eLine, 3, 4},
      {"abc", 3, BOBLineScan::eTooLong, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.substr(0, 20));
    const auto s = ScanBOBLine(c.held.data(), c.held.size(), c.capacity);
    EXPECT_EQ(s.status, c.status);
    // Lengths are compared for whole lines only; the zeros in the other rows are not checked.
    if (c.status == BOBLineScan::eLine) {
      EXPECT_EQ(s.lineLength, c.lineLength);
      EXPECT_EQ(s.next, c.next);
    }
  }
}

TEST(BOBProtocol, SplitLine) {
  struct Case {
    std::string line, command, operand;
  };
  // Tabs, vertical tabs, form feeds and carriage returns separate words like spaces do. Words
  // after the second are dropped, and case is kept.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"   ", "", ""},
      {"help", "help", ""},
      {"help start", "help", "start"},
      {"  setnick alpha beta gamma", "setnick", "alpha"},
      {"status\talpha\r", "status", "alpha"},
      {"quit\r", "quit", ""},
      {"option a=b=c", "option", "a=b=c"},
      {"\v\fzap \f x", "zap", "x"},
      {"HELP", "HELP", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto s = SplitBOBLine(c.line);
    EXPECT_EQ(s.command, c.command);
    EXPECT_EQ(s.operand, c.operand);
  }
}

TEST(BOBProtocol, PortOperands) {
  struct Case {
    std::string text;
    int port;           // -1: refused
    std::string error;  // when refused
  };
  // Digits are read up to the first other character, so "9x" is 9, but a leading space is refused.
  // A number too big for an int still reports the range error, not "invalid port".
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"80", 80, ""},
      {"65535", 65535, ""},
      {"+22", 22, ""},
      {"9x", 9, ""},
      {"007", 7, ""},
      {"65536", -1, "port out of range"},
      {"70000", -1, "port out of range"},
      {"-1", -1, "port out of range"},
      {"99999999999", -1, "port out of range"},
      {"-99999999999", -1, "port out of range"},
      {"abc", -1, "invalid port"},
      {"-", -1, "invalid port"},
      {"", -1, "invalid port"},
      {" 5", -1, "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = ReadBOBPort(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(p.port);
      // Must stop the test here, as a std::string cannot be built from a null pointer.
      ASSERT_NE(p.error, nullptr);
      EXPECT_EQ(std::string(p.error), c.error);
    } else {
      ASSERT_TRUE(p.port);
      EXPECT_EQ(*p.port, c.port);
    }
  }
  // The number reader accepts the signed 32-bit range, which is wider than a port, so 65536 is
  // refused by the port check alone.
  EXPECT_EQ(ReadBOBNumber("2147483647").status, BOBNumber::eOk);
  EXPECT_EQ(ReadBOBNumber("-2147483648").value, -2147483648LL);
  EXPECT_EQ(ReadBOBNumber("2147483648").status, BOBNumber::eOutOfRange);
}

TEST(BOBProtocol, StatusLineAndHelp) {
  // Unset ports and hosts print as not_set, while an unset proxy type prints as nothing, which
  // leaves two spaces before PROXYSTART.
  BOBStatusFields f;
  f.nickname = "n";
  EXPECT_EQ(FormatBOBStatusLine(f),
            "DATA NICKNAME: n STARTING: false RUNNING: false STOPPING: false KEYS: false QUIET: false INPORT: "
            "not_set INHOST: not_set OUTPORT: not_set OUTHOST: not_set PROXYTYPE:  PROXYSTART: false");
  f.running = f.keys = f.quiet = f.proxyStart = true;
  f.inPort = 1;
  f.outPort = 65535;
  f.inHost = "::1";
  f.outHost = "127.0.0.1";
  f.proxyType = "SOCKS";
  EXPECT_EQ(FormatBOBStatusLine(f),
            "DATA NICKNAME: n STARTING: false RUNNING: true STOPPING: false KEYS: true QUIET: true INPORT: 1 "
            "INHOST: ::1 OUTPORT: 65535 OUTHOST: 127.0.0.1 PROXYTYPE: SOCKS PROXYSTART: true");
  EXPECT_EQ(BOBHelpListing(),
            "COMMANDS: clear getdest getkeys getnick help inhost inport list lookup lookuplocal newkeys option "
            "outhost outport ping quiet quit setkeys setnick settunneltype start status stop zap");
  // Strictly ascending names also rule out duplicates.
  for (size_t i = 1; i < BOBCommands().size(); i++) EXPECT_LT(BOBCommands()[i - 1].name, BOBCommands()[i].name);
  EXPECT_EQ(*BOBHelpText("quiet"), "quiet <True|False> - Whether to send the incoming destination.");
  EXPECT_FALSE(BOBHelpText("Quiet"));
}

// A session without a connection: every reply is collected.
class BOBSessionTest : public testing::Test {
 protected:
  // Catches only what is written during ProcessLine, since nothing here runs io.
  std::string Run(const std::string& line) {
    replies.clear();
    session->ProcessLine(line);
    return replies;
  }
  boost::asio::io_context io;
  BOBCommandChannel channel{io, "127.0.0.1", 0};
  // Members are built in declaration order and replies comes last, so the callback must not run
  // before the fixture is complete.
  std::shared_ptr<BOBCommandSession> session = [this] {
    auto s = std::make_shared<BOBCommandSession>(channel);
    s->SetOutput([this](const std::string& text) { replies += text; });
    return s;
  }();
  std::string replies;
};

TEST_F(BOBSessionTest, EveryCommandWordHasAHandlerAndAHelpText) {
  ASSERT_EQ(channel.GetCommandHandlers().size(), BOB_NUM_COMMANDS);
  for (const auto& c : BOBCommands()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(channel.GetCommandHandlers().count(c.name), 1u);
    EXPECT_EQ(Run("help " + std::string(c.name)), "OK " + std::string(c.help) + "\n");
  }
}

TEST_F(BOBSessionTest, KeysAreNotLoggedAndOnlyOwnKeysAreReturned) {
  LogCapture log("debug");
  const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true);
  const std::string b64 = keys.ToBase64();
  EXPECT_EQ(Run("setkeys " + b64), "OK " + keys.GetPublic()->ToBase64() + "\n");
  EXPECT_EQ(Run("getkeys"), "OK " + b64 + "\n");
  // a failed parse leaves the keys as they were
  for (const std::string& bad : {b64.substr(0, 300), std::string("!!!!"), b64.substr(0, b64.size() - 8)}) {
    SCOPED_TRACE(bad.size());
    EXPECT_EQ(Run("setkeys " + bad), "ERROR invalid keys\n");
    EXPECT_EQ(Run("getkeys"), "OK " + b64 + "\n");
  }
  const std::string fresh = Run("newkeys 1");
  ASSERT_EQ(fresh.rfind("OK ", 0), 0u);
  i2p::data::IdentityEx id;
  // Strips the 3 characters of "OK " and the final newline, 4 in all.
  ASSERT_GT(id.FromBase64(fresh.substr(3, fresh.size() - 4)), 0u);
  EXPECT_EQ(id.GetSigningKeyType(), 1);
  EXPECT_EQ(Run("newkeys 99999999999"), "ERROR signature type out of range\n");
  // The first 60 characters are shared by the full text and its two truncated forms, so one search
  // covers them.
  EXPECT_EQ(log.Count(b64.substr(0, 60)), 0);
  // One good and three bad setkeys ran; their log lines show that the zero above does not come
  // from an empty log.
  EXPECT_GE(log.Count("BOB: setkeys"), 4);
}

}  // namespace
