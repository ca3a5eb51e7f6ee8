// SPDX-License-Identifier: GPL-3.0-or-later
// Reads the requests of one connection, one after another, with Beast's parser and without ever
// waiting for the client: each call takes what has arrived and says whether a whole request is
// there. A request's parse goes on across reads wherever the bytes split, so a header of any
// length up to the limit, and a body (read and thrown away in bounded memory), arrive while the
// connection waits in the poller. Pipelined requests wait in the buffer. Belongs to its
// connection; used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "http/headBlocks.h"

namespace http {

class RequestReader {
 public:
  enum class Outcome {
    kRequest,         // a whole request was read into request()
    kEnd,             // the peer closed or the connection failed; nothing to answer
    kMalformed,       // answer 400 and close
    kHeaderTooLarge,  // answer 431 and close
    kNotImplemented,  // a transfer coding the server does not know: answer 501 and close
    kContinue,        // the client waits for leave to send its body: send 100 Continue, read on
    kIdle,            // no complete request has arrived, nor more bytes for now: wait
    kGrow,            // the head outgrows its room: Grant wanted() bytes and read on, or refuse
  };

  // A head up to this size is read without asking for room.
  static constexpr size_t kFreeHead = 64 * 1024;

  RequestReader();
  ~RequestReader();

  // Reads what has arrived on `socket` and goes on with the request under way.
  Outcome Read(int socket);

  // The last request read; its strings keep their capacity for the next one.
  Request& request() { return request_; }

  // Whether bytes of a further request, or of one begun, wait in the reader.
  bool has_buffered() const { return buffer_.size() > 0; }
  // The bytes that wait in the reader: of a head under way, or of further requests.
  size_t buffered() const { return buffer_.size(); }
  // The bytes the head under way asks to hold, after kGrow.
  size_t wanted() const { return wanted_; }
  // Lets the head under way hold `bytes`.
  void Grant(size_t bytes) { granted_ = bytes; }
  // Whether a request is under way: part of it has been read.
  bool in_request() const { return parser_ != nullptr; }

  // Of the last request read: 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  // Of the last request read: whether the client allows another request on the connection.
  bool keep_alive() const { return keep_alive_; }

  // Lets go of the buffer while no byte waits in it, and of the unused room of pipelined
  // requests, so a connection that waits for its client costs little. A head under way keeps
  // its room, so that reading it costs time in proportion to its length however it is split.
  void Trim();
  // Between requests: Trim, and lets go of the last request's strings too.
  void Rest();

 private:
  class Parser;
  enum class Filled { kMore, kEnd, kNothingYet, kFull };

  Filled Fill(int socket);

  HeadBuffer buffer_;
  std::unique_ptr<Parser> parser_;  // while a request is under way
  Request request_;
  std::vector<std::pair<std::string, std::string>> spare_headers_;
  size_t granted_ = kFreeHead;  // the bytes the head under way may hold
  size_t wanted_ = 0;
  bool continue_sent_ = false;
  bool rested_ = false;  // the request's strings were let go of
  int version_ = 11;
  bool keep_alive_ = false;
};

}  // namespace http
