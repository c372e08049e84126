#pragma once
// How a request fails: the server's own refusal, a connection that broke (another request may
// well go through), or our own cut of a body sent in chunks.

#include <string>

#include "text/text.h"

namespace clipwell {

// The final status lay outside 200 to 299. The message is the status line as received.
class TProtocolFailure : public TFailure {
 public:
  TProtocolFailure(std::string status_line, int code, std::string body)
      : TFailure(std::move(status_line)), m_code(code), m_body(std::move(body)) {}
  int code() const { return m_code; }
  const std::string& body() const { return m_body; }

 private:
  int m_code;
  std::string m_body;
};

// The connection could not be made or broke: closed before the body was whole, nothing more for
// too long, nothing at all where an answer was due, or a socket's own error. Another request may
// well go through.
class TBrokenConnection : public TFailure {
 public:
  using TFailure::TFailure;
};

// Host not found, connection refused or broken: "Socket Error # N", a line break, the text.
class TSocketFailure : public TBrokenConnection {
 public:
  TSocketFailure(int number, const std::string& text)
      : TBrokenConnection("Socket Error # " + std::to_string(number) + "\n" + text),
        m_number(number) {}
  int number() const { return m_number; }

 private:
  int m_number;
};

// A body sent in chunks that our own disconnect cut short.
class TNotConnected : public TFailure {
 public:
  TNotConnected() : TFailure("Not Connected") {}
};

}  // namespace clipwell
