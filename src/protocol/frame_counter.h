// What a WebSocket reads ahead. The WebSocket facility reads from its socket
// as much as has come, so bytes of the client's next messages may wait in
// its own buffer, where a thread that waits on the socket would not see
// them. The counter follows the client's frames through the bytes the
// facility reads, and tells whether anything read is still to be taken.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kx {

// The header of a final, unmasked text frame of `payload_size` bytes: what
// the server puts before a whole message it writes without the facility.
std::string TextFrameHeader(size_t payload_size);

// Follows a client's frames (RFC 6455, section 5.2) byte by byte.
class FrameCounter {
 public:
  // Feeds bytes as they were read.
  void Add(const unsigned char* bytes, size_t size);
  // The facility has handed over one more whole message.
  void MessageTaken() { ++messages_taken_; }
  // True when every byte read belongs to a message already handed over:
  // no frame, whole or in part, waits behind the last one taken.
  bool NothingAhead() const { return frames_after_messages_ == 0 && !InFrame() && !MessageAhead(); }
  // True when a whole message read waits to be handed over.
  bool MessageAhead() const { return messages_ > messages_taken_; }

 private:
  bool InFrame() const { return header_size_ > 0 || payload_left_ > 0; }
  void HeaderComplete();
  void FrameEnded();
  // The whole header's length, once its first two bytes are in.
  size_t HeaderLength() const;

  unsigned char header_[14] = {};
  size_t header_size_ = 0;    // bytes of the header read so far
  uint64_t payload_left_ = 0;  // of the frame whose header is complete
  bool final_data_frame_ = false;
  uint64_t messages_ = 0;        // final data frames read whole
  uint64_t messages_taken_ = 0;  // messages handed over
  // Frames read whole after the last final data frame: control frames, or
  // the first parts of a message.
  uint64_t frames_after_messages_ = 0;
};

// A stream under a WebSocket that feeds what is read to a FrameCounter.
template <typename Next>
class CountingStream {
 public:
  using executor_type = typename Next::executor_type;

  explicit CountingStream(Next next) : next_(std::move(next)) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  FrameCounter& Frames() { return frames_; }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& error) {
    size_t read = next_.read_some(buffers, error);
    Count(buffers, read);
    return read;
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    size_t read = next_.read_some(buffers);
    Count(buffers, read);
    return read;
  }
  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    next_.async_read_some(buffers, boost::asio::bind_executor(
                                       executor, [this, buffers, handler = std::forward<Handler>(handler)](
                                                     boost::beast::error_code error, size_t read) mutable {
                                         Count(buffers, read);
                                         std::move(handler)(error, read);
                                       }));
  }

  template <typename Buffers>
  size_t write_some(const Buffers& buffers, boost::beast::error_code& error) {
    return next_.write_some(buffers, error);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <typename Buffers>
  void Count(const Buffers& buffers, size_t read) {
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); read > 0 && it != end; ++it) {
      boost::asio::const_buffer buffer(*it);
      size_t taken = std::min(read, buffer.size());
      frames_.Add(static_cast<const unsigned char*>(buffer.data()), taken);
      read -= taken;
    }
  }

  Next next_;
  FrameCounter frames_;
};

// Closing the WebSocket closes the stream underneath.
template <typename Next>
void teardown(boost::beast::role_type role, CountingStream<Next>& stream, boost::beast::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, CountingStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kx
