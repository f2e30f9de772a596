/*
 * Builds text frame headers and tracks incoming frames across reads that may split them anywhere.
 * Add collects header bytes until HeaderComplete can decode them, then skips the payload by count;
 * FrameEnded updates the totals behind NothingAhead and MessageAhead.
 */
#include "protocol/frame_counter.h"

#include <algorithm>

namespace kx {

namespace {
constexpr unsigned char kFinal = 0x80;
constexpr unsigned char kMasked = 0x80;
constexpr unsigned char kOpcode = 0x0f;
constexpr unsigned char kFirstControlOpcode = 0x8;
constexpr unsigned char kText = 0x1;
}  // namespace

std::string TextFrameHeader(size_t payload_size) {
  std::string header(1, static_cast<char>(kFinal | kText));
  size_t extended = 0;
  if (payload_size < 126) {
    header += static_cast<char>(payload_size);
  } else if (payload_size <= 0xffff) {
    header += static_cast<char>(126);
    extended = 2;
  } else {
    header += static_cast<char>(127);
    extended = 8;
  }
  auto length = static_cast<uint64_t>(payload_size);
  // Writes the length high byte first: 300 gives 126, 0x01, 0x2c.
  for (size_t i = extended; i-- > 0;) header += static_cast<char>((length >> (8 * i)) & 0xff);
  return header;
}

void FrameCounter::Add(const unsigned char* bytes, size_t size) {
  while (size > 0) {
    if (payload_left_ > 0) {
      auto skipped = static_cast<size_t>(std::min<uint64_t>(payload_left_, size));
      payload_left_ -= skipped;
      bytes += skipped;
      size -= skipped;
      if (payload_left_ == 0) FrameEnded();
      continue;
    }
    header_[header_size_++] = *bytes++;
    --size;
    // The second byte decides the header's length, so before it arrives header_[1] still holds the
    // previous frame's value.
    if (header_size_ >= 2 && header_size_ == HeaderLength()) HeaderComplete();
  }
}

// A masked 200-byte frame needs 2 + 2 + 4 = 8 bytes; the longest form, 14, just fills header_.
size_t FrameCounter::HeaderLength() const {
  size_t length = 2;
  unsigned char short_length = header_[1] & 0x7f;
  if (short_length == 126) length += 2;
  if (short_length == 127) length += 8;
  if (header_[1] & kMasked) length += 4;
  return length;
}

void FrameCounter::HeaderComplete() {
  uint64_t length = header_[1] & 0x7f;
  if (length >= 126) {
    size_t extended = length == 126 ? 2 : 8;
    length = 0;
    for (size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
  }
  unsigned char opcode = header_[0] & kOpcode;
  final_data_frame_ = (header_[0] & kFinal) && opcode < kFirstControlOpcode;
  header_size_ = 0;
  payload_left_ = length;
  // An empty payload never reaches the skipping branch of Add, so its frame must end here.
  if (payload_left_ == 0) FrameEnded();
}

void FrameCounter::FrameEnded() {
  if (final_data_frame_) {
    ++messages_;
    frames_after_messages_ = 0;
  } else {
    // A ping read after a whole message counts here until the next final data frame resets it.
    ++frames_after_messages_;
  }
}

}  // namespace kx
