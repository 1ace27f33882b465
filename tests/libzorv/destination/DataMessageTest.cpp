// The Data message as other gzip readers see it: Python's gzip and zlib read what the datagram
// destination writes (ports, protocol, content, the stored form byte for byte), gzip -t accepts
// the members, and a member that Python wrote reaches a receiver with its ports.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "destination/DestinationTestUtil.h"

using namespace desttest;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs a shell command bounded to 60 seconds; its exit status, -1 when it did not exit.
int RunShell(const std::string& cmd) {
  const int st = std::system(("timeout 60 " + cmd).c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class TempDir {
 public:
  TempDir() : m_Dir(testing::TempDir() + "zorv-datamsg-" + std::to_string(getpid())) {
    std::filesystem::create_directories(m_Dir);
  }
  ~TempDir() { std::filesystem::remove_all(m_Dir); }
  std::string Write(const std::string& name, const uint8_t* data, size_t len) const {
    const std::string path = m_Dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(len));
    return path;
  }
  std::string Write(const std::string& name, const Bytes& b) const { return Write(name, b.data(), b.size()); }
  std::string Path(const std::string& name) const { return m_Dir + "/" + name; }

 private:
  std::string m_Dir;
};

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The Python checker beside this file; prints its reason on failure.
std::string Check(const std::string& payload, const std::string& content, uint16_t fromPort, uint16_t toPort,
                  int protocol, const char* form, const TempDir& tmp) {
  const std::string out = tmp.Path("check.out");
  const int rc = RunShell("/usr/bin/python3 " ZORV_SOURCE_DIR "/tests/libzorv/destination/data_message_check.py '" +
                          payload + "' '" + content + "' " + std::to_string(fromPort) + " " + std::to_string(toPort) +
                          " " + std::to_string(protocol) + " " + form + " >'" + out + "' 2>&1");
  if (rc == 0) return "";
  const Bytes why = ReadFile(out);
  return "exit " + std::to_string(rc) + ": " + std::string(why.begin(), why.end());
}

Bytes Text(size_t n) {
  static const char words[] = "lease set tunnel garlic datagram ";
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(words[i % (sizeof(words) - 1)]);
  return b;
}

Bytes Random(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), int(n));
  return b;
}

// Destinations that are started, so that their stop lets go of their datagram destinations.
struct Fixture {
  Net net;
  ScopedDataDir dir;
  std::vector<std::shared_ptr<i2p::client::ClientDestination>> dests;
  std::shared_ptr<i2p::client::ClientDestination> dest = Add();
  std::shared_ptr<i2p::client::ClientDestination> Add() {
    dests.push_back(MakeDestination(net, NewDestinationKeys(), false));
    dests.back()->Start();
    return dests.back();
  }
  ~Fixture() {
    for (auto& d : dests) net.Stop(d);
  }
};

}  // namespace

TEST(DataMessageFormat, PythonReadsPortsProtocolAndContent) {
  Fixture f;
  // both destinations would be one in a router: the datagram destination is made once, so a
  // second destination carries the other compression setting
  auto other = f.Add();
  auto deflating = f.dest->CreateDatagramDestination(true, 1);
  auto storing = other->CreateDatagramDestination(false, 1);
  const Bytes identity(300, 0x11), signature(64, 0x22);
  const Bytes text = Text(3000), small = Random(40), one{0x5a};
  struct Case {
    const char* name;
    bool gzip;
    i2p::util::GzipBufferList pieces;
    Bytes content;
    uint16_t fromPort, toPort;
    uint8_t protocol;
  } cases[] = {
      {"deflated raw", true, {{text.data(), text.size()}}, text, 0x1234, 0xabcd, i2p::datagram::PROTOCOL_TYPE_RAW},
      {"deflated in three pieces", true,
       {{identity.data(), identity.size()}, {signature.data(), signature.size()}, {text.data(), text.size()}},
       Bytes(), 65535, 1, i2p::datagram::PROTOCOL_TYPE_DATAGRAM},
      {"stored raw", false, {{small.data(), small.size()}}, small, 0, 0, i2p::datagram::PROTOCOL_TYPE_RAW},
      {"stored one byte", false, {{one.data(), 1}}, one, 7, 65535, i2p::datagram::PROTOCOL_TYPE_DATAGRAM3},
      {"stored empty", false, {}, Bytes(), 1, 2, i2p::datagram::PROTOCOL_TYPE_DATAGRAM2},
      {"stored in three pieces", false,
       {{identity.data(), identity.size()}, {signature.data(), signature.size()}, {small.data(), small.size()}},
       Bytes(), 80, 443, i2p::datagram::PROTOCOL_TYPE_DATAGRAM},
  };
  TempDir tmp;
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty())
      for (const auto& [p, len] : c.pieces) c.content.insert(c.content.end(), p, p + len);
    auto& dd = c.gzip ? deflating : storing;
    auto msg = dd->CreateDataMessage(c.pieces, c.fromPort, c.toPort, c.protocol, true);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->GetTypeID(), i2p::eI2NPData);
    const std::string id = std::to_string(n++);
    const auto payload = tmp.Write("msg" + id, msg->GetPayload(), msg->GetPayloadLength());
    const auto content = tmp.Write("content" + id, c.content);
    EXPECT_EQ(Check(payload, content, c.fromPort, c.toPort, c.protocol, c.gzip ? "deflated" : "stored", tmp), "");
    // gzip's own reader accepts the member as a file
    const auto member = tmp.Write("member" + id + ".gz", msg->GetPayload() + 4, msg->GetPayloadLength() - 4);
    EXPECT_EQ(RunShell("gzip -t '" + member + "'"), 0);
    if (c.gzip) {
      EXPECT_LT(msg->GetPayloadLength(), c.content.size());
    }
  }
}

TEST(DataMessageFormat, DeflatedMemberCarriesUnknownSystemByte) {
  // The deflater under the Data message: byte 9 (the operating system) is 0xff before the
  // protocol goes there, and its modification time is zero.
  i2p::util::GzipDeflater deflater;
  const Bytes text = Text(2000);
  for (const auto& pieces : {i2p::util::GzipBufferList{{text.data(), text.size()}},
                             i2p::util::GzipBufferList{{text.data(), 1000}, {text.data() + 1000, 1000}}}) {
    Bytes payload(4 + 4096);
    const size_t n = deflater.DeflateBuffers(pieces, payload.data() + 4, payload.size() - 4);
    ASSERT_GT(n, 0u);
    payload.resize(4 + n);
    i2p::util::PutBE32(payload.data(), uint32_t(n));
    TempDir tmp;
    EXPECT_EQ(Check(tmp.Write("plain", payload), tmp.Write("text", text), 0, 0, 0xff, "deflated", tmp), "");
  }
}

TEST(DataMessageFormat, MemberWrittenByPythonReachesTheReceiver) {
  Fixture f;
  auto dd = f.dest->CreateDatagramDestination(true, 1);
  struct Got {
    uint16_t fromPort = 0, toPort = 0;
    Bytes payload;
    int calls = 0;
  } got;
  dd->SetRawReceiver(
      [&got](uint16_t fp, uint16_t tp, const uint8_t* buf, size_t len) {
        got = {fp, tp, Bytes(buf, buf + len), got.calls + 1};
      },
      0);
  TempDir tmp;
  const Bytes text = Text(5000);
  const auto in = tmp.Write("in", text);
  const auto gz = tmp.Path("in.gz");
  // the ports 0x1234 and 0x5678 big-endian in bytes 4-7 are the little-endian mtime 0x78563412
  ASSERT_EQ(RunShell("/usr/bin/python3 -c 'import gzip, sys; "
                     "open(sys.argv[2], \"wb\").write(gzip.compress(open(sys.argv[1], \"rb\").read(), 9, "
                     "mtime=0x78563412))' '" +
                     in + "' '" + gz + "'"),
            0);
  Bytes member = ReadFile(gz);
  ASSERT_GT(member.size(), 10u);
  EXPECT_EQ(member[9], 0xff);  // Python's own system byte
  member[9] = i2p::datagram::PROTOCOL_TYPE_RAW;
  Bytes payload(4);
  i2p::util::PutBE32(payload.data(), uint32_t(member.size()));
  payload.insert(payload.end(), member.begin(), member.end());
  f.dest->HandleCloveI2NPMessage(i2p::eI2NPData, payload.data(), payload.size(), 0, nullptr);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.fromPort, 0x1234);
  EXPECT_EQ(got.toPort, 0x5678);
  EXPECT_EQ(got.payload, text);
  // one byte of the member cut off: the reader drops it, the receiver is not called again
  payload.pop_back();
  i2p::util::PutBE32(payload.data(), uint32_t(member.size() - 1));
  f.dest->HandleCloveI2NPMessage(i2p::eI2NPData, payload.data(), payload.size(), 0, nullptr);
  EXPECT_EQ(got.calls, 1);
}
