#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "cli/server/proxy/event.h"
#include "cli/server/proxy/heads.h"
#include "cli/server/proxy/parsers.h"
#include "cli/server/proxy/timed_stream.h"

namespace morla::proxy {

// What the upload tells the exchange it belongs to. Called on the exchange's strand.
class UploadListener {
 public:
  virtual ~UploadListener() = default;
  // The whole request body went out to the agent.
  virtual void BodySent() = 0;
  // Sending the body to the agent failed (the agent may still answer: it may
  // have stopped reading early).
  virtual void AgentWriteFailed(const boost::system::error_code& ec) = 0;
  // The client left (`gone`), stalled or sent a malformed body: the exchange is
  // abandoned with `why`, and `status` is what the client is answered if it still can be.
  virtual void ClientFailed(std::string why, unsigned status, bool gone) = 0;
};

// The client's half of an exchange while the agent works: streams the request
// body to the agent as it arrives (re-framed as chunks when the client sent it
// chunked), then watches the client's connection for a close. Bytes that arrive
// instead are the client's next request and stay in its buffer.
template <class Stream>
class Upload {
 public:
  enum class State { kIdle, kSending, kWatching, kStopping, kEnded };
  enum class Body { kNone, kPending, kSent, kFailed };

  struct Request {
    ProxyRequestParser& parser;
    const FieldCounts& head_fields;  // to tell trailers from the head
    bool has_body = false;
    bool chunked = false;
  };

  Upload(const boost::asio::any_io_executor& strand, Stream& client, TimedStream<Stream>& client_io,
         boost::beast::flat_buffer& client_buffer, Request request, UploadListener& listener);

  // Starts reading on the strand; the body, if any, goes to `agent`. `owner` is
  // kept alive until the upload has ended.
  void Start(TimedSocket* agent, std::shared_ptr<void> owner);
  // Ends the upload and waits for it. A body not sent whole by then leaves the
  // agent connection unusable: it is closed, which also ends a pending write.
  boost::asio::awaitable<void> Stop();

  bool Started() const { return state_ != State::kIdle; }
  Body BodyState() const { return body_; }
  bool BodySent() const { return body_ == Body::kSent; }
  bool Failed() const { return body_ == Body::kFailed; }

  // Reads and drops what is left of a request body the agent never got, so that
  // the client's connection can serve its next request. Gives up (the connection
  // is then closed) past a limit. False when the client's connection failed.
  boost::asio::awaitable<bool> Drain();

 private:
  static boost::asio::awaitable<void> Run(Upload* self, std::shared_ptr<void> owner);
  boost::asio::awaitable<void> SendBody();
  boost::asio::awaitable<void> Watch();
  bool Stopping() const { return state_ == State::kStopping; }
  void ClientBodyFailed(const boost::system::error_code& ec);
  void AgentFailed(const boost::system::error_code& ec);

  boost::asio::any_io_executor strand_;
  Stream& client_;
  TimedStream<Stream>& client_io_;
  boost::beast::flat_buffer& client_buffer_;
  Request request_;
  UploadListener& listener_;
  TimedSocket* agent_ = nullptr;
  State state_ = State::kIdle;
  Body body_;
  Event ended_;
};

extern template class Upload<boost::asio::ip::tcp::socket>;

}  // namespace morla::proxy
