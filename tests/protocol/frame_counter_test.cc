/*
 * Checks how a WebSocket connection's incoming bytes are counted into whole messages, and which
 * header goes before an outgoing text frame. Masked client frames are built, then joined or cut
 * short to form the bytes read so far. A counter is fed these bytes, told how many messages were
 * handed over, and then asked whether another complete message waits and whether nothing at all
 * waits. The feeding comes first, so the answers concern what lies behind the messages taken.
 */
#include "protocol/frame_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kx::test {
namespace {

using Bytes = std::vector<unsigned char>;

// A message split into parts has its kind only in the first frame; later parts use the
// continuation opcode, and the last one sets the final bit.
constexpr unsigned char kText = 0x1;
constexpr unsigned char kContinuation = 0x0;
constexpr unsigned char kPing = 0x9;

// A client's frame: masked, with a payload of `length` bytes.
Bytes Frame(bool final, unsigned char opcode, uint64_t length) {
  Bytes frame{static_cast<unsigned char>((final ? 0x80 : 0) | opcode)};
  // The length takes one of three forms. 40 fits the second byte, giving 0xa8 with the mask bit;
  // 300 is written as 0xfe, 0x01, 0x2c; 70000 needs 0xff and eight bytes, highest first.
  if (length < 126) {
    frame.push_back(static_cast<unsigned char>(0x80 | length));
  } else if (length <= 0xffff) {
    frame.push_back(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<unsigned char>(length >> shift));
  } else {
    frame.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<unsigned char>(length >> shift));
  }
  frame.insert(frame.end(), {1, 2, 3, 4});  // the mask
  // The payload is not combined with the mask, as these tests look only at where frames end.
  frame.insert(frame.end(), length, 'x');
  return frame;
}

Bytes Joined(std::initializer_list<Bytes> frames) {
  Bytes all;
  for (const Bytes& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

// The two answers are not opposites: both are false when only part of a message, or a ping, lies
// behind.
struct Case {
  const char* name;
  Bytes read;             // everything read so far
  int messages_taken;     // messages handed over before the question
  bool message_ahead;
  bool nothing_ahead;
};

TEST(FrameCounter, TellsWhatWaitsBehindTheMessagesTaken) {
  Bytes small = Frame(true, kText, 40);
  Bytes medium = Frame(true, kText, 300);
  Bytes large = Frame(true, kText, 70000);
  Bytes ping = Frame(true, kPing, 0);
  // The cuts leave one byte of a header, or a frame lacking its last three payload bytes. A ping
  // is never a message, yet behind the last one it still counts as something; before a message, or
  // between its parts, it is passed over.
  std::vector<Case> cases = {
      {"one message, taken", small, 1, false, true},
      {"one message, not yet taken", small, 0, true, false},
      {"two at once, one taken", Joined({small, small}), 1, true, false},
      {"16-bit length, taken", medium, 1, false, true},
      {"64-bit length, taken", large, 1, false, true},
      {"half a header behind", Joined({small, Bytes(small.begin(), small.begin() + 1)}), 1, false, false},
      {"half a payload behind", Joined({small, Bytes(small.begin(), small.end() - 3)}), 1, false, false},
      {"a ping behind", Joined({small, ping}), 1, false, false},
      {"a ping before, message taken", Joined({ping, small}), 1, false, true},
      {"the first part of a message behind", Joined({small, Frame(false, kText, 10)}), 1, false, false},
      {"a message in two parts, taken",
       Joined({Frame(false, kText, 10), ping, Frame(true, kContinuation, 10)}), 1, false, true},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time: where the reads end must not matter.
    for (bool bytewise : {false, true}) {
      FrameCounter counter;
      if (bytewise) {
        for (unsigned char byte : c.read) counter.Add(&byte, 1);
      } else {
        counter.Add(c.read.data(), c.read.size());
      }
      for (int i = 0; i < c.messages_taken; ++i) counter.MessageTaken();
      EXPECT_EQ(counter.MessageAhead(), c.message_ahead) << c.name << (bytewise ? ", bytewise" : "");
      EXPECT_EQ(counter.NothingAhead(), c.nothing_ahead) << c.name << (bytewise ? ", bytewise" : "");
    }
  }
}

// The server's frames are unmasked and carry the shortest length form.
TEST(TextFrameHeader, CarriesThePayloadLengthInItsShortestForm) {
  struct HeaderCase {
    size_t payload;
    Bytes header;
  };
  // 0x81 is a final text frame. The sizes sit on both sides of each change of form: 125 and 126,
  // 0xffff and 0x10000. The last needs more than 32 bits and shows the byte order.
  std::vector<HeaderCase> cases = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {0xffff, {0x81, 126, 0xff, 0xff}},
      {0x10000, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {0x123456789a, {0x81, 127, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a}},
  };
  for (const HeaderCase& c : cases) {
    std::string header = TextFrameHeader(c.payload);
    EXPECT_EQ(Bytes(header.begin(), header.end()), c.header) << c.payload;
  }
}

}  // namespace
}  // namespace kx::test
