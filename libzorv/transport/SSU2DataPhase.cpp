/*
 * Turns queued I2NP messages into packets of blocks, and received blocks back into messages. On
 * the way out, Enqueue fills the queue, PackQueuedMessages packs it behind an Ack block or cuts
 * large messages into fragments, and Record keeps each sent packet under its number until
 * OnAckBlock removes it or ResendPackets sends its blocks again. On the way in, fragments gather
 * in partial messages keyed by message id and go to the deliver hook once whole, while
 * NoteReceivedPacket keeps the packet numbers that the next Ack block reports. Housekeep has to
 * run regularly to expire partial messages, remembered ids and gaps.
 */
#include "transport/SSU2DataPhase.h"

#include <algorithm>
#include <cstring>

#include "i2np/I2NPProtocol.h"
#include "transport/SSU2Packet.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t kShortHeaderSize = 9;      // type, message id, expiration in seconds
constexpr size_t kShortHeaderOffset = 7;    // where the short header sits in the 16-byte one
constexpr size_t kMinFirstFragmentRoom = 12;
constexpr size_t kFollowOnHeaderSize = 8;   // block header, fragment byte, message id

// Byte i of the message in its short-header form: the 9-byte header, then the body.
void CopyShortForm(const I2NPMessage& msg, size_t from, size_t n, uint8_t* out) {
  const uint8_t* h = msg.GetHeader();
  uint8_t shortHeader[kShortHeaderSize];
  std::memcpy(shortHeader, h, 5);  // type and message id
  // The full header holds the expiration in milliseconds and the short one in whole seconds, so up
  // to 999 ms are cut off here.
  i2p::util::PutBE32(shortHeader + 5, uint32_t(i2p::util::BufBE64(h + I2NP_HEADER_EXPIRATION_OFFSET) / 1000));
  while (n && from < kShortHeaderSize) {
    *out++ = shortHeader[from++];
    n--;
  }
  // Body byte 0 is short-form byte 9, so a fragment that starts at 1392 reads the body from 1383.
  if (n) std::memcpy(out, h + I2NP_HEADER_SIZE + (from - kShortHeaderSize), n);
}

// The short form drops 7 bytes of the header, and a block adds 3, so a message of 100 bytes has a
// short form of 93 and a block of 96: the GetLength() - 4 used below. The result wraps for a
// message of fewer than 7 bytes.
size_t ShortFormLength(const I2NPMessage& msg) { return msg.GetLength() - kShortHeaderOffset; }

void WriteBlockHeader(uint8_t* buf, uint8_t type, size_t size) {
  buf[0] = type;
  i2p::util::PutBE16(buf + 1, uint16_t(size));
}

// A buffer for a message being joined that outgrew its first one, with the same offset.
std::shared_ptr<I2NPMessage> NewJoinBuffer(size_t needed) {
  // needed counts from the start of the buffer, offset included, so the largest buffer has 64
  // bytes above the reassembly limit.
  if (needed <= I2NP_MAX_MEDIUM_MESSAGE_SIZE) return NewI2NPMediumMessage();
  if (needed <= I2NP_MAX_MESSAGE_SIZE) return NewI2NPLongMessage();
  return std::make_shared<I2NPMessageBuffer<SSU2_MAX_REASSEMBLED_MESSAGE_SIZE + 64>>();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Block writers and readers

size_t SSU2WriteI2NPBlock(uint8_t* buf, size_t room, const I2NPMessage& msg) {
  const size_t size = ShortFormLength(msg);
  if (msg.GetLength() < I2NP_HEADER_SIZE || size + 3 > room) return 0;
  WriteBlockHeader(buf, eSSU2BlkI2NPMessage, size);
  CopyShortForm(msg, 0, size, buf + 3);
  return size + 3;
}

size_t SSU2WriteFirstFragment(uint8_t* buf, size_t room, const I2NPMessage& msg) {
  // A first fragment fills its room exactly. It is refused when the whole message would fit as an
  // ordinary block, or when the room cannot hold the 3-byte block header and the 9-byte short
  // header.
  if (room < kMinFirstFragmentRoom || room >= msg.GetLength() - 4) return 0;
  const size_t size = room - 3;
  WriteBlockHeader(buf, eSSU2BlkFirstFragment, size);
  CopyShortForm(msg, 0, size, buf + 3);
  return room;
}

size_t SSU2WriteFollowOnFragment(uint8_t* buf, size_t room, const I2NPMessage& msg, size_t& offset,
                                 int fragmentNum, uint32_t msgIdWire, bool& last) {
  last = false;
  if (room < kFollowOnHeaderSize) return 0;
  const size_t remaining = ShortFormLength(msg) - offset;
  // offset counts short-form bytes and is moved on below, so the caller can loop with the same
  // variable. With a room of 1400 a fragment carries up to 1392 bytes; with 816 left it takes them
  // and is the last.
  const size_t n = remaining + kFollowOnHeaderSize <= room ? remaining : room - kFollowOnHeaderSize;
  last = n == remaining;
  // The block size counts the fragment byte and the 4-byte message id beside the data, but not the
  // 3-byte block header.
  WriteBlockHeader(buf, eSSU2BlkFollowOnFragment, n + 5);
  buf[3] = uint8_t((fragmentNum << 1) | (last ? 1 : 0));
  std::memcpy(buf + 4, &msgIdWire, 4);
  CopyShortForm(msg, offset, n, buf + kFollowOnHeaderSize);
  offset += n;
  return n + kFollowOnHeaderSize;
}

std::shared_ptr<I2NPMessage> SSU2ReadShortHeaderMessage(const uint8_t* data, size_t size) {
  if (size < kShortHeaderSize) return nullptr;
  auto msg = data[0] == eI2NPTunnelData ? NewI2NPTunnelMessage(true) : NewI2NPShortMessage();
  if (!msg || msg->offset + size + kShortHeaderOffset > msg->maxLen) return nullptr;
  // Placed 7 bytes in, the 9-byte short header ends at 16 and the body already sits where the full
  // header expects it, so SSU2ExpandShortHeader has only the header to rewrite.
  std::memcpy(msg->GetHeader() + kShortHeaderOffset, data, size);
  msg->len = msg->offset + kShortHeaderOffset + size;
  return msg;
}

// The full header overlaps the short one it is made from, so type, id and expiration are read out
// before the first write. Call it once, after the last fragment is attached: the size field comes
// from the length, and the short header is gone afterwards.
void SSU2ExpandShortHeader(I2NPMessage& msg) {
  uint8_t* h = msg.GetHeader();
  uint8_t typeAndId[5];
  std::memcpy(typeAndId, h + kShortHeaderOffset, 5);
  const uint64_t expiration = uint64_t(i2p::util::BufBE32(h + kShortHeaderOffset + 5)) * 1000;
  std::memcpy(h, typeAndId, 5);
  i2p::util::PutBE64(h + I2NP_HEADER_EXPIRATION_OFFSET, expiration);
  i2p::util::PutBE16(h + I2NP_HEADER_SIZE_OFFSET, uint16_t(msg.GetLength() - I2NP_HEADER_SIZE));
  h[I2NP_HEADER_CHKS_OFFSET] = 0;
}

// ---------------------------------------------------------------------------------------
// Incomplete messages

bool SSU2IncompleteMessage::AppendFragment(const uint8_t* data, size_t size) {
  if (!message) return false;
  if (message->GetLength() + size > SSU2_MAX_REASSEMBLED_MESSAGE_SIZE) {
    // A message cut short is worth nothing: the caller drops it whole.
    LogPrint(eLogError, "SSU2: I2NP buffer overflow ", SSU2_MAX_REASSEMBLED_MESSAGE_SIZE);
    return false;
  }
  if (message->maxLen < message->len + size) {
    LogPrint(eLogInfo, "SSU2: I2NP message size ", message->maxLen, " is not enough");
    auto bigger = NewJoinBuffer(message->len + size);
    bigger->offset = message->offset;
    bigger->len = message->len;
    bigger->from = message->from;
    std::memcpy(bigger->buf + bigger->offset, message->buf + message->offset, message->len - message->offset);
    message = bigger;
  }
  std::memcpy(message->buf + message->len, data, size);
  message->len += size;
  // The number moves on only after the bytes are in, so a failed append leaves the message as it
  // was.
  expectedFragment++;
  return true;
}

// Attaches stored fragments while the head of the list is the next one expected. Returns 1 once
// the final fragment is attached, 0 while one is missing, and -1 when an append fails and the
// message has to be given up.
int SSU2IncompleteMessage::DrainStoredFragments() {
  if (!message) return 0;
  while (storedFragments && storedFragments->number == int(expectedFragment)) {
    auto f = std::move(storedFragments);
    storedFragments = std::move(f->following);
    storedBytes -= f->length;
    if (!AppendFragment(f->data, f->length)) return -1;
    if (f->isFinal) {
      // Fragments stored beyond the final one are discarded. Zeroing storedBytes lets
      // DrainOrComplete take their bytes off the overall total as well.
      storedFragments.reset();
      storedBytes = 0;
      return 1;
    }
  }
  return 0;
}

// Keeps the list sorted by number with no number twice. Returns the bytes added, for the caller's
// total, or 0 for a fragment that was refused.
size_t SSU2IncompleteMessage::StoreFragment(std::shared_ptr<Fragment> f, uint32_t now) {
  if (!f || f->number == 0 || f->number < int(expectedFragment)) return 0;
  std::shared_ptr<Fragment>* at = &storedFragments;
  while (*at && (*at)->number < f->number) at = &(*at)->following;
  if (*at && (*at)->number == f->number) return 0;  // that number is stored already
  const size_t n = f->length;
  // at is the link that should lead to f, which may be the head itself, so no case is special: 2
  // stored between 1 and 4 gives 1, 2, 4.
  f->following = std::move(*at);
  *at = std::move(f);
  storedBytes += n;
  lastProgressAt = now;
  return n;
}

// ---------------------------------------------------------------------------------------
// Data phase

SSU2DataPhase::SSU2DataPhase(SSU2DataPhaseHooks hooks)
    : m_Hooks(std::move(hooks)), m_Pools(std::make_shared<SSU2DataPhasePools>()) {}

SSU2DataPhase::~SSU2DataPhase() = default;

// The deleter holds its own reference to the pools, so a packet still held elsewhere can outlive
// this object and return to a live pool.
std::shared_ptr<SSU2SentPacket> SSU2DataPhase::NewPacket() const {
  return std::shared_ptr<SSU2SentPacket>(m_Pools->sentPackets.AcquireMt(),
                                         [pools = m_Pools](SSU2SentPacket* p) { pools->sentPackets.ReleaseMt(p); });
}

std::shared_ptr<SSU2IncompleteMessage> SSU2DataPhase::NewIncompleteMessage() const {
  return std::shared_ptr<SSU2IncompleteMessage>(
      m_Pools->incompleteMessages.AcquireMt(),
      [pools = m_Pools](SSU2IncompleteMessage* m) { pools->incompleteMessages.ReleaseMt(m); });
}

std::shared_ptr<SSU2IncompleteMessage::Fragment> SSU2DataPhase::NewFragment() const {
  return std::shared_ptr<SSU2IncompleteMessage::Fragment>(
      m_Pools->fragments.AcquireMt(),
      [pools = m_Pools](SSU2IncompleteMessage::Fragment* f) { pools->fragments.ReleaseMt(f); });
}

// Without a hook the result is -1. Record ignores negative numbers, so a packet that was not sent
// is not tracked or resent.
int64_t SSU2DataPhase::Send(SSU2SentPacket& p, uint8_t flag) {
  return m_Hooks.sendData ? m_Hooks.sendData(p.blocks, p.blocksLength, flag) : -1;
}

void SSU2DataPhase::Record(int64_t packetNum, std::shared_ptr<SSU2SentPacket> p, uint64_t ts) {
  if (packetNum < 0) return;
  p->sentAt = ts;
  m_UnackedPackets[uint32_t(packetNum)] = std::move(p);
  m_NumSentPackets++;
}

// Unlike Record, this leaves sentAt alone; the caller has to set it, as resends and round-trip
// samples are timed from it.
void SSU2DataPhase::RecordSent(int64_t packetNum, std::shared_ptr<SSU2SentPacket> p) {
  if (packetNum < 0 || !p) return;
  m_UnackedPackets[uint32_t(packetNum)] = std::move(p);
  m_NumSentPackets++;
}

void SSU2DataPhase::AppendPadding(SSU2SentPacket& p) {
  if (p.blocksLength + 16 < m_MaxPayloadSize)
    p.blocksLength += SSU2WritePaddingBlock(p.blocks + p.blocksLength, m_MaxPayloadSize - p.blocksLength, 0, Rand());
}

uint64_t SSU2DataPhase::Enqueue(std::list<std::shared_ptr<I2NPMessage>>& msgs, uint64_t mts) {
  uint64_t lag = 0;
  // The age of the oldest waiting message is the lag. Comparing the times first keeps the unsigned
  // difference from wrapping if the clock steps back.
  if (!m_OutQueue.empty() && mts > m_OutQueue.front().enqueuedAt &&
      mts - m_OutQueue.front().enqueuedAt > m_MaxQueueLag)
    lag = mts - m_OutQueue.front().enqueuedAt;
  for (auto& m : msgs) {
    if (!m) continue;
    // Under lag only messages with a drop callback are given up; the others still join the queue.
    if (lag && m->onDrop)
      m->Drop();
    else
      m_OutQueue.push_back({std::move(m), mts});
  }
  msgs.clear();
  return lag;
}

bool SSU2DataPhase::PackQueuedMessages(uint64_t ts, uint64_t mts) {
  // The window may be filled and passed by one: with a window of 16, another packet still goes out
  // while 16 are unacknowledged.
  if (m_OutQueue.empty() || m_SendWindow < m_UnackedPackets.size()) return false;
  bool sent = false;
  auto p = NewPacket();
  const size_t ackSize = WriteAckBlock(p->blocks, m_MaxPayloadSize);
  p->blocksLength = ackSize;
  // Every further packet of this pass starts with the same Ack block.
  auto nextPacket = [&] {
    auto next = NewPacket();
    std::memcpy(next->blocks, p->blocks, ackSize);
    next->blocksLength = ackSize;
    return next;
  };
  while (!m_OutQueue.empty() && m_SendWindow >= m_UnackedPackets.size()) {
    auto& q = m_OutQueue.front();
    if (!q.msg) {
      m_OutQueue.pop_front();
      continue;
    }
    // Stale messages are dropped before they cost a packet. ts is compared with the message's own
    // expiration, mts with its time in the queue.
    if (q.msg->IsExpired(ts) || q.enqueuedAt + SSU2_MAX_QUEUED_MESSAGE_AGE < mts) {
      q.msg->Drop();
      m_OutQueue.pop_front();
      continue;
    }
    const size_t blockSize = q.msg->GetLength() - 4;
    if (blockSize > m_MaxPayloadSize) {
      if (p->blocksLength > ackSize) {
        // The messages packed so far leave before this one's fragments, in the order they
        // were queued: held back until the loop ends they would arrive behind every large
        // message queued after them.
        auto next = nextPacket();
        AppendPadding(*p);
        Record(Send(*p, 0), p, ts);
        sent = true;
        p = next;
      }
      auto msg = std::move(q.msg);
      m_OutQueue.pop_front();
      // The fragments leave in one call without a look at the window, so a large message can
      // overshoot it; the loop condition counts them afterwards.
      sent |= SendInFragments(msg, ts);
      continue;
    }
    if (p->blocksLength + blockSize > m_MaxPayloadSize) {
      // Close this packet.
      auto next = nextPacket();
      // next was copied from p beforehand because p's Ack block may be cut or overwritten below.
      // In this first branch the message stays at the front of the queue and is tried again with
      // the new packet.
      if (p->blocksLength > ackSize) {
        sent = true;
        AppendPadding(*p);
      } else {
        // The test means that at least 9 bytes are free beside the message, enough for the 8 fixed
        // bytes of an Ack block.
        if (q.msg->GetLength() + 4 < m_MaxPayloadSize) {
          // Cut whole ranges off the Ack block so that the message fits beside it.
          const size_t total = (m_MaxPayloadSize - blockSize) & ~size_t(1);
          // An Ack block is 8 bytes plus 2 for each range, so an even total ends between ranges.
          // With a payload of 1400 and a message block of 1001, 399 bytes are free, total is 398
          // and the size field 395: 5 fixed bytes and 195 ranges.
          i2p::util::PutBE16(p->blocks + 1, uint16_t(total - 3));
          p->blocksLength = total;
        } else
          p->blocksLength = 0;
        sent = true;
        auto msg = std::move(q.msg);
        m_OutQueue.pop_front();
        p->blocksLength += SSU2WriteI2NPBlock(p->blocks + p->blocksLength, m_MaxPayloadSize - p->blocksLength, *msg);
      }
      Record(Send(*p, 0), p, ts);
      p = next;
      continue;
    }
    auto msg = std::move(q.msg);
    m_OutQueue.pop_front();
    p->blocksLength += SSU2WriteI2NPBlock(p->blocks + p->blocksLength, m_MaxPayloadSize - p->blocksLength, *msg);
  }
  // The closing packet of the pass goes out with flag 1, the ones before it with 0. A packet
  // holding nothing but the Ack block is discarded unsent.
  if (p->blocksLength > ackSize) {
    AppendPadding(*p);
    Record(Send(*p, 1), p, ts);
    sent = true;
  }
  return sent;
}

bool SSU2DataPhase::SendInFragments(const std::shared_ptr<I2NPMessage>& msg, uint64_t ts) {
  if (!msg || msg->GetLength() < I2NP_HEADER_SIZE) return false;
  const size_t max = m_MaxPayloadSize;
  const size_t blockSize = msg->GetLength() - 4;
  if (blockSize <= max) {
    auto p = NewPacket();
    p->blocksLength = SSU2WriteI2NPBlock(p->blocks, max, *msg);
    Record(Send(*p, 0), p, ts);
    return true;
  }
  // The room the last follow-on fragment leaves free (its 8-byte header counted): what the
  // padding and the Ack block may take without one fragment more.
  const size_t lastData = (blockSize - max) % (max - kFollowOnHeaderSize);
  // The first fragment carries max - 3 short-form bytes, each later one max - 8. With max 1400 and
  // a block of 5000, 3600 bytes remain after the first; 3600 % 1392 is 816, so the third follow-on
  // fragment leaves 576 to spare.
  int64_t spare = lastData ? int64_t(max - kFollowOnHeaderSize - lastData) : 0;
  uint32_t msgIdWire;
  std::memcpy(&msgIdWire, msg->GetHeader() + I2NP_HEADER_MSGID_OFFSET, 4);
  auto p = NewPacket();
  // The smallest Ack block takes 8 bytes; with less to spare the message goes without one.
  if (spare >= 8) {
    const size_t ackSize = WriteAckBlock(p->blocks, size_t(spare));
    p->blocksLength = ackSize;
    if (ackSize + kMinFirstFragmentRoom >= max) {
      // No room beside it for a first fragment: the Ack block goes on its own.
      Record(Send(*p, 0), p, ts);
      // spare stays whole here, since the separate Ack packet takes no room from the fragments.
      p = NewPacket();
    } else
      spare -= int64_t(ackSize);
  }
  // pad is not written as a block; it only makes this fragment shorter, so packet sizes vary. Each
  // pad is taken out of spare, so together they cannot push the message into one more fragment.
  int64_t pad = spare > 0 ? int64_t(Rand() % uint64_t(spare)) : 0;
  if (p->blocksLength + size_t(pad) >= max) pad = 0;
  const size_t first = SSU2WriteFirstFragment(p->blocks + p->blocksLength, max - p->blocksLength - size_t(pad), *msg);
  if (!first) return false;
  p->blocksLength += first;
  size_t offset = first - 3;
  Record(Send(*p, 0), p, ts);
  spare -= pad;
  const size_t total = ShortFormLength(*msg);
  int fragmentNum = 0;
  while (offset < total) {
    // Follow-on numbers run from 1 to SSU2_MAX_NUM_FRAGMENTS - 1, the range that
    // OnFollowOnFragment accepts.
    if (fragmentNum + 1 >= SSU2_MAX_NUM_FRAGMENTS) {
      LogPrint(eLogError, "SSU2: Message of ", msg->GetLength(), " bytes needs more than ", SSU2_MAX_NUM_FRAGMENTS,
               " fragments");
      return false;
    }
    pad = spare > 0 ? int64_t(Rand() % uint64_t(spare)) : 0;
    // Keeps room for at least one data byte, so that offset grows on each turn and the loop ends.
    if (size_t(pad) + kFollowOnHeaderSize + 1 > max) pad = 0;
    auto q = NewPacket();
    bool last = false;
    q->blocksLength = SSU2WriteFollowOnFragment(q->blocks, max - size_t(pad), *msg, offset, ++fragmentNum, msgIdWire, last);
    if (!q->blocksLength) return false;
    uint8_t flag = 0;
    if (last && q->blocksLength + 16 < max) {
      AppendPadding(*q);
      if (fragmentNum >= 3) flag = 1;
    }
    Record(Send(*q, flag), q, ts);
    spare -= pad;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Ack blocks

void SSU2DataPhase::RebuildAckRanges(uint32_t ackThrough, uint32_t& acnt, size_t maxRanges) {
  // Fills the cached pairs of missing and received counts, going down from the top run of received
  // packets, and cuts acnt to the single byte it has in the block.
  size_t num = 0;
  auto& r = m_CachedRanges;
  uint32_t lowestAcked = ackThrough - acnt;
  // What exceeds the first count goes into pairs with nothing missing: acnt 600 becomes 255 with
  // the pairs (0, 255) and (0, 90).
  if (acnt > 255) {
    size_t q = (acnt - 255) / 255, rest = (acnt - 255) % 255;
    if (q > maxRanges) {
      q = maxRanges;
      rest = 0;
      lowestAcked = ackThrough - uint32_t(255 + 255 * q);
    }
    for (size_t i = 0; i < q; i++) r[num++] = {0, 255};
    if (rest && num < maxRanges) r[num++] = {0, uint8_t(rest)};
    acnt = 255;
  }
  // it starts at the bottom of the top run, and each turn moves it to the bottom of the next run
  // below.
  auto it = m_PacketsBeyondGap.find(lowestAcked);
  bool reachedLowest = false;
  while (it != m_PacketsBeyondGap.end() && num < maxRanges) {
    if (ackThrough - *it >= SSU2_MAX_NUM_ACK_PACKETS) break;
    if (it == m_PacketsBeyondGap.begin()) {
      reachedLowest = true;
      break;
    }
    auto low = std::prev(it);
    // With it at 20 and only 17 and 16 received below, 19 and 18 are missing: nack is 2, ack grows
    // to 2, and the pair is (2, 2).
    uint32_t nack = *it - *low - 1;
    uint32_t ack = 1;
    while (low != m_PacketsBeyondGap.begin() && *std::prev(low) + 1 == *low) {
      --low;
      ack++;
    }
    while (nack > 255 && num < maxRanges) {
      r[num++] = {255, 0};
      nack -= 255;
    }
    // Stopping before the received count is written is harmless to the meaning: a list cut short
    // just acknowledges fewer packets.
    if (num >= maxRanges) break;
    uint8_t a = uint8_t(std::min<uint32_t>(ack, 255));
    r[num++] = {uint8_t(nack), a};
    ack -= a;
    while (ack && num < maxRanges) {
      a = uint8_t(std::min<uint32_t>(ack, 255));
      r[num++] = {0, a};
      ack -= a;
    }
    it = low;
  }
  if (reachedLowest && num < maxRanges) {
    // Down to the packets received in order. A gap too long for one NACK count goes in
    // (255, 0) ranges, so that no packet below it is acknowledged by mistake.
    uint32_t gap = *it - m_HighestInOrderPacket - 1;
    while (gap > 255 && num < maxRanges) {
      r[num++] = {255, 0};
      gap -= 255;
    }
    // The + 1 counts packet 0, and 254 keeps the sum within a byte. With 10 the highest in order
    // and 15 the lowest beyond, the pair is (4, 11): 14 to 11 missing, 10 to 0 received.
    if (num < maxRanges) r[num++] = {uint8_t(gap), uint8_t(std::min<uint32_t>(m_HighestInOrderPacket, 254) + 1)};
  }
  m_CachedRangeCount = int(num);
}

size_t SSU2DataPhase::WriteAckBlock(uint8_t* buf, size_t room) {
  if (room < 8) return 0;
  const uint32_t ackThrough = m_PacketsBeyondGap.empty() ? m_HighestInOrderPacket : *m_PacketsBeyondGap.rbegin();
  uint32_t acnt = 0;
  size_t n = 0;
  if (ackThrough) {
    if (m_PacketsBeyondGap.empty()) {
      // Without gaps a single count is enough: for 300 packets in order it is 255, which
      // acknowledges 45 to 300.
      acnt = std::min<uint32_t>(ackThrough, 255);
      m_CachedRangeCount = 0;
    } else {
      auto it = std::next(m_PacketsBeyondGap.rbegin());
      uint32_t expected = ackThrough - 1;
      while (it != m_PacketsBeyondGap.rend() && *it == expected && acnt < SSU2_MAX_NUM_ACK_PACKETS) {
        acnt++;
        expected--;
        ++it;
      }
      // The cached pairs begin below the top run, so they stay right while that run grows upwards,
      // and NoteReceivedPacket clears them on other changes. Past 255 the run itself spills into
      // pairs, so they are rebuilt on each call.
      if (!m_CachedRangeCount || acnt > 255)
        RebuildAckRanges(ackThrough, acnt, std::min((room - 8) / 2, SSU2_MAX_NUM_ACK_RANGES));
      n = std::min(size_t(m_CachedRangeCount), (room - 8) / 2);
    }
  }
  WriteBlockHeader(buf, eSSU2BlkAck, 5 + 2 * n);
  i2p::util::PutBE32(buf + 3, ackThrough);
  buf[7] = uint8_t(acnt);
  for (size_t i = 0; i < n; i++) {
    buf[8 + 2 * i] = m_CachedRanges[i].first;
    buf[9 + 2 * i] = m_CachedRanges[i].second;
  }
  return 8 + 2 * n;
}

void SSU2DataPhase::OnAckBlock(const uint8_t* data, size_t size, uint64_t ts) {
  if (size < 5 || m_UnackedPackets.empty()) return;
  const uint32_t ackThrough = i2p::util::BufBE32(data);
  const uint32_t acnt = data[4];
  uint32_t first = acnt > ackThrough ? 0 : ackThrough - acnt;
  // Only this range passes the time; the older ones below pass 0 and give no round-trip sample.
  AcknowledgeRange(first, ackThrough, ts);
  if (size < 7 || m_UnackedPackets.empty() || ackThrough <= acnt || ackThrough - first >= SSU2_MAX_NUM_ACK_PACKETS)
    return;
  const uint8_t* r = data + 5;
  size_t left = size - 5;
  while (left >= 2 && first > 0) {
    const uint32_t nack = r[0], ack = r[1];
    r += 2;
    left -= 2;
    // This test and the next stop at a range that would reach below packet 0, before the
    // subtraction can wrap. With first at 20, the pair (2, 2) gives last 17 and first 16; a pair
    // with ack 0 lowers first and acknowledges nothing.
    if (first - 1 < nack) break;
    const uint32_t last = first - 1 - nack;
    if (last + 1 < ack) break;
    first = last + 1 - ack;
    AcknowledgeRange(first, last, 0);
    if (first == 0 || ackThrough - first >= SSU2_MAX_NUM_ACK_PACKETS) break;
  }
}

void SSU2DataPhase::AcknowledgeRange(uint32_t first, uint32_t last, uint64_t ts) {
  if (first > last) return;
  auto it = m_UnackedPackets.lower_bound(first);
  bool sampled = false;
  size_t erased = 0;
  while (it != m_UnackedPackets.end() && it->first <= last) {
    const auto& p = it->second;
    // A resent packet gives no sample, since the Ack may answer an earlier copy than the one
    // sentAt belongs to. At most one sample is taken from a range, from its lowest packet that was
    // not resent.
    if (!sampled && ts && p->resendCount == 0) {
      sampled = true;
      if (ts > p->sentAt) {
        const double sample = double(ts - p->sentAt);
        // A negative m_SmoothedRtt means no sample yet, so the first one is taken whole.
        m_SmoothedRtt = m_SmoothedRtt < 0 ? sample : m_SmoothedRtt * (1 - SSU2_RTT_EWMA_ALPHA) + sample * SSU2_RTT_EWMA_ALPHA;
        m_ResendTimeout = std::clamp<uint64_t>(uint64_t(m_SmoothedRtt * double(SSU2_RTO_FACTOR)), SSU2_MIN_RTO, SSU2_MAX_RTO);
        // The round trip is in the units of ts, and the factor 1000 brings it to the finer ones of
        // mts: 100 gives 300000, halved to 150000 if the bounds allow it.
        m_MaxQueueLag = uint32_t(
            std::clamp<uint64_t>(uint64_t(m_SmoothedRtt * 1000 * 3), SSU2_MIN_QUEUE_LAG, SSU2_MAX_QUEUE_LAG) / 2);
      }
    }
    it = m_UnackedPackets.erase(it);
    erased++;
  }
  // The window grows by one for each packet newly acknowledged; a repeated Ack erases nothing and
  // leaves it alone.
  if (erased) m_SendWindow = std::min(m_SendWindow + erased, SSU2_MAX_WINDOW_SIZE);
}

// ---------------------------------------------------------------------------------------
// Resending

size_t SSU2DataPhase::ResendPackets(uint64_t ts, bool& giveUp) {
  giveUp = false;
  if (m_UnackedPackets.empty()) return 0;
  // Resent packets wait here until the loop ends, as under new numbers in the map being walked
  // they could be met again in the same pass.
  std::map<uint32_t, std::shared_ptr<SSU2SentPacket>> moved;
  size_t count = 0;
  for (auto it = m_UnackedPackets.begin(); it != m_UnackedPackets.end();) {
    auto p = it->second;
    // sentAt is the time of the latest sending, so the wait grows with each resend: with a timeout
    // of 200 it is 200, then 400, then 600.
    if (ts < p->sentAt + uint64_t(p->resendCount + 1) * m_ResendTimeout) {
      ++it;
      continue;
    }
    if (p->resendCount >= SSU2_MAX_NUM_RESENDS) {
      LogPrint(eLogInfo, "SSU2: Packet was not Acked after ", p->resendCount, " attempts. Terminate session");
      m_UnackedPackets.clear();
      DropQueue();
      giveUp = true;
      return count;
    }
    const int64_t n = Send(*p, p->resendCount >= 2 ? 1 : 0);
    p->resendCount++;
    p->sentAt = ts;
    // After a failed send the packet keeps its old number but has used up an attempt, so a hook
    // that keeps failing leads to giving up too.
    moved[n >= 0 ? uint32_t(n) : it->first] = p;
    it = m_UnackedPackets.erase(it);
    count++;
  }
  m_UnackedPackets.insert(moved.begin(), moved.end());
  if (count) {
    // The window is halved once for the whole pass, however many packets were resent, and not
    // below SSU2_MIN_WINDOW_SIZE.
    m_SendWindow = std::max(m_SendWindow, 2 * SSU2_MIN_WINDOW_SIZE) / 2;
    m_NumResent += count;
  }
  return count;
}

// Hands over the unexpired messages in their order and empties the queue; packets already sent
// stay in m_UnackedPackets.
std::list<std::shared_ptr<I2NPMessage>> SSU2DataPhase::TakeQueue(uint64_t ts) {
  std::list<std::shared_ptr<I2NPMessage>> out;
  for (auto& q : m_OutQueue) {
    if (!q.msg) continue;
    if (q.msg->IsExpired(ts))
      q.msg->Drop();
    else
      out.push_back(std::move(q.msg));
  }
  m_OutQueue.clear();
  return out;
}

void SSU2DataPhase::DropQueue() {
  for (auto& q : m_OutQueue)
    if (q.msg) q.msg->Drop();
  m_OutQueue.clear();
}

// ---------------------------------------------------------------------------------------
// Receiving

bool SSU2DataPhase::NoteReceivedPacket(uint32_t n) {
  // False means the packet was seen before or lies in a gap that Housekeep gave up.
  if (n <= m_HighestInOrderPacket) return false;
  if (n == m_HighestInOrderPacket + 1) {
    if (!m_PacketsBeyondGap.empty()) {
      uint32_t last = n;
      auto it = m_PacketsBeyondGap.begin();
      // With 5 the highest in order and 7, 8 and 10 beyond the gap, packet 6 takes in 7 and 8: the
      // highest becomes 8 and 10 stays.
      while (it != m_PacketsBeyondGap.end() && *it == last + 1) {
        last = *it;
        it = m_PacketsBeyondGap.erase(it);
      }
      m_HighestInOrderPacket = last;
      m_CachedRangeCount = 0;
    } else
      m_HighestInOrderPacket = n;
    return true;
  }
  // A packet right above the top one only lengthens the top run, which WriteAckBlock counts
  // afresh, so the cached ranges survive it.
  if (m_CachedRangeCount && (m_PacketsBeyondGap.empty() || n != *m_PacketsBeyondGap.rbegin() + 1))
    m_CachedRangeCount = 0;
  return m_PacketsBeyondGap.insert(n).second;  // a packet beyond the gap may come twice too
}

std::shared_ptr<I2NPMessage> SSU2DataPhase::ReadShortHeaderBlock(const uint8_t* data, size_t size, const char* what) {
  // Set before the checks, so a block that cannot be read leaves an Ack owed as well.
  m_AckOwed = true;
  if (size < kShortHeaderSize) {
    LogPrint(eLogWarning, "SSU2: ", what, " size ", size, " is too short");
    m_SawMalformedBlock = true;
    return nullptr;
  }
  auto msg = SSU2ReadShortHeaderMessage(data, size);
  if (!msg) {
    LogPrint(eLogWarning, "SSU2: ", what, " size ", size, " exceeds max message size ", I2NP_MAX_SHORT_MESSAGE_SIZE);
    m_SawMalformedBlock = true;
  }
  return msg;
}

void SSU2DataPhase::OnI2NPBlock(const uint8_t* data, size_t size, uint32_t lastActivity) {
  auto msg = ReadShortHeaderBlock(data, size, "I2NP message block");
  if (!msg) return;
  SSU2ExpandShortHeader(*msg);
  DeliverMessage(std::move(msg), lastActivity);
}

// Finds or creates the entry for a message id. A follow-on fragment may come before the first one,
// so either kind can create it.
std::shared_ptr<SSU2IncompleteMessage> SSU2DataPhase::PartialFor(uint32_t key, bool& existed) {
  auto it = m_PartialMessages.find(key);
  existed = it != m_PartialMessages.end();
  if (existed) return it->second;
  while (m_PartialMessages.size() >= SSU2_MAX_INCOMPLETE_MESSAGES) DropOldestPartial();
  auto m = NewIncompleteMessage();
  m->lastProgressAt = uint32_t(i2p::util::NowSeconds());
  m_PartialMessages.emplace(key, m);
  return m;
}

void SSU2DataPhase::ErasePartial(uint32_t key) {
  auto it = m_PartialMessages.find(key);
  if (it == m_PartialMessages.end()) return;
  // Each entry that goes has to give its stored bytes back to the total; the min keeps the
  // unsigned count from wrapping.
  m_StoredFragmentBytes -= std::min(m_StoredFragmentBytes, it->second->storedBytes);
  m_PartialMessages.erase(it);
}

// Oldest means longest without progress, so a message still gaining fragments outlasts one that
// stalled.
void SSU2DataPhase::DropOldestPartial() {
  auto oldest = m_PartialMessages.begin();
  for (auto it = m_PartialMessages.begin(); it != m_PartialMessages.end(); ++it)
    if (it->second->lastProgressAt < oldest->second->lastProgressAt) oldest = it;
  if (oldest == m_PartialMessages.end()) return;
  LogPrint(eLogWarning, "SSU2: Too many incomplete messages; message ", oldest->first, " dropped");
  ErasePartial(oldest->first);
}

void SSU2DataPhase::Complete(uint32_t key, const std::shared_ptr<SSU2IncompleteMessage>& m, uint32_t lastActivity) {
  auto msg = m->message;
  // The entry goes before delivery, so the id is free again when the deliver hook runs.
  ErasePartial(key);
  if (!msg) return;
  SSU2ExpandShortHeader(*msg);
  DeliverMessage(std::move(msg), lastActivity);
}

void SSU2DataPhase::OnFirstFragment(const uint8_t* data, size_t size, uint32_t lastActivity) {
  auto msg = ReadShortHeaderBlock(data, size, "First fragment");
  if (!msg) return;
  uint32_t key;
  // The key is the raw id behind the type byte. A follow-on fragment has the same four bytes
  // behind its fragment byte, so neither needs converting.
  std::memcpy(&key, data + 1, 4);
  bool existed;
  auto m = PartialFor(key, existed);
  // A first fragment sent again while the message is being joined changes nothing: starting
  // over would lose the follow-on fragments already attached.
  if (m->message) return;
  m->message = msg;
  m->expectedFragment = 1;
  m->lastProgressAt = uint32_t(i2p::util::NowSeconds());
  // An entry that existed may hold follow-on fragments that arrived earlier; one made just now has
  // none.
  if (existed) DrainOrComplete(key, m, lastActivity);
}

int SSU2DataPhase::DrainOrComplete(uint32_t key, const std::shared_ptr<SSU2IncompleteMessage>& m,
                                   uint32_t lastActivity) {
  const size_t before = m->storedBytes;
  const int r = m->DrainStoredFragments();
  // The drained bytes come off the total first; ErasePartial then takes off whatever the entry
  // still stores.
  m_StoredFragmentBytes -= std::min(m_StoredFragmentBytes, before - m->storedBytes);
  if (r > 0)
    Complete(key, m, lastActivity);
  else if (r < 0)
    ErasePartial(key);
  return r;
}

void SSU2DataPhase::OnFollowOnFragment(const uint8_t* data, size_t size, uint32_t lastActivity) {
  m_AckOwed = true;
  if (size < 5) return;
  if (size > SSU2_MAX_FOLLOW_ON_FRAGMENT_SIZE) {
    LogPrint(eLogWarning, "SSU2: Follow-on fragment size ", size, " exceeds max packet size");
    m_SawMalformedBlock = true;
    return;
  }
  // A fragment byte of 7 gives number 3 and the last flag.
  const int num = data[0] >> 1;
  const bool last = data[0] & 1;
  if (num < 1 || num >= SSU2_MAX_NUM_FRAGMENTS) {
    LogPrint(eLogWarning, "SSU2: Invalid follow-on fragment num ", num);
    return;
  }
  uint32_t key;
  std::memcpy(&key, data + 1, 4);
  bool existed;
  auto m = PartialFor(key, existed);
  if (existed && num < int(m->expectedFragment)) return;  // attached already
  const uint32_t now = uint32_t(i2p::util::NowSeconds());
  // The next fragment in line is joined without a stored copy, and may let stored ones follow it.
  if (num == int(m->expectedFragment) && m->message) {
    if (!m->AppendFragment(data + 5, size - 5)) {
      ErasePartial(key);
      return;
    }
    if (last) {
      Complete(key, m, lastActivity);
      return;
    }
    if (!DrainOrComplete(key, m, lastActivity)) m->lastProgressAt = now;
    return;
  }
  auto f = NewFragment();
  f->length = size - 5;
  std::memcpy(f->data, data + 5, f->length);
  f->number = num;
  f->isFinal = last;
  // Going over the byte limit costs whole partial messages, longest without progress first, until
  // the total fits.
  m_StoredFragmentBytes += m->StoreFragment(std::move(f), now);
  while (m_StoredFragmentBytes > SSU2_MAX_STORED_FRAGMENT_BYTES && !m_PartialMessages.empty()) DropOldestPartial();
}

void SSU2DataPhase::DeliverMessage(std::shared_ptr<I2NPMessage> msg, uint32_t lastActivity) {
  if (!msg) return;
  const uint32_t id = msg->GetMsgID();
  // Tested before the id is remembered, so an expired message leaves no id behind.
  if (msg->IsExpired(uint64_t(lastActivity) * 1000)) {
    LogPrint(eLogDebug, "SSU2: Message ", id, " expired");
    return;
  }
  // A message resent in a packet with a new number passes NoteReceivedPacket as new; its id is
  // what prevents a second delivery.
  if (!m_RecentMessageIds.emplace(id, lastActivity).second) {
    LogPrint(eLogDebug, "SSU2: Message ", id, " already received");
    return;
  }
  if (m_Hooks.deliver) m_Hooks.deliver(std::move(msg));
}

void SSU2DataPhase::Housekeep(uint32_t ts, uint32_t lastActivity) {
  for (auto it = m_PartialMessages.begin(); it != m_PartialMessages.end();) {
    if (it->second->lastProgressAt + SSU2_INCOMPLETE_MESSAGE_TIMEOUT < ts) {
      LogPrint(eLogWarning, "SSU2: message ", it->first, " was not completed in ", SSU2_INCOMPLETE_MESSAGE_TIMEOUT,
               " seconds, deleted");
      m_StoredFragmentBytes -= std::min(m_StoredFragmentBytes, it->second->storedBytes);
      it = m_PartialMessages.erase(it);
    } else
      ++it;
  }
  // Past the size limit or after a long idle time the ids are cleared in one go, otherwise each
  // one leaves by its own age. Once its id is gone, an unexpired message would be delivered again.
  if (m_RecentMessageIds.size() <= SSU2_MAX_RECEIVED_MESSAGE_IDS && ts <= lastActivity + SSU2_RECEIVED_IDS_IDLE_TIMEOUT) {
    for (auto it = m_RecentMessageIds.begin(); it != m_RecentMessageIds.end();)
      it = it->second + SSU2_RECEIVED_MESSAGE_ID_TIMEOUT < ts ? m_RecentMessageIds.erase(it) : std::next(it);
  } else
    m_RecentMessageIds.clear();
  for (int given = 0; !m_PacketsBeyondGap.empty() && given < SSU2_MAX_GAPS_GIVEN_UP; given++) {
    // Gaps stay open while few packets wait beyond them and the highest is within the span.
    if (m_PacketsBeyondGap.size() <= SSU2_MAX_OUT_OF_SEQUENCE_PACKETS &&
        *m_PacketsBeyondGap.rbegin() <= m_HighestInOrderPacket + SSU2_MAX_OUT_OF_SEQUENCE_SPAN)
      break;
    const uint32_t smallest = *m_PacketsBeyondGap.begin();
    // For such a number the step below would move the highest packet in order backwards.
    if (smallest <= m_HighestInOrderPacket + 1) {
      LogPrint(eLogError, "SSU2: Out of sequence packet ", smallest, " is less than last received ",
               m_HighestInOrderPacket);
      break;
    }
    // Closes the lowest gap as if its packets had arrived. With 5 in order and 9, 10 and 12
    // beyond, the highest is set to 7, and noting 8 takes in 9 and 10. Packets 6 to 8 are then
    // acknowledged, and refused if they come late.
    m_HighestInOrderPacket = smallest - 2;
    NoteReceivedPacket(smallest - 1);
  }
  // If the bounded loop leaves too many, the remaining gaps are given up at once and the top
  // packet becomes the highest in order.
  if (m_PacketsBeyondGap.size() > SSU2_MAX_OUT_OF_SEQUENCE_HARD) {
    m_HighestInOrderPacket = *m_PacketsBeyondGap.rbegin();
    m_PacketsBeyondGap.clear();
    m_CachedRangeCount = 0;
  }
}

}  // namespace transport
}  // namespace i2p
