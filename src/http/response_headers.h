#pragma once
// Reading the headers of the response that a libcurl handle is receiving.

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace clipwell {

// The head of an answer, line by line, as every connection reads it: the header and trailer
// lines of one answer take at most cap bytes in all (libcurl bounds the head but keeps every
// trailer line), and only the lines before the body are signs of life, so that trailers that
// never end neither grow memory nor keep a silent transfer open.
class THeadLines {
 public:
  static constexpr std::size_t cap = 300 * 1024;
  enum class TLine {
    status,     // "HTTP/...": an answer begins, an interim one or the real one
    header,     // a header line
    end,        // the blank line after the headers
    trailer,    // a line after the body, trailers' blank line included
    too_large,  // past the cap: the answer is refused
  };
  TLine take(std::string_view line);
  // A line of this kind shows that the server is still sending.
  static bool alive(TLine line) {
    return line == TLine::status || line == TLine::header || line == TLine::end;
  }
  std::size_t size() const { return m_size; }
  bool head_done() const { return m_head_done; }

 private:
  std::size_t m_size = 0;
  bool m_head_done = false;
};

// The value of the last header of that name in the response now arriving; empty when none.
std::string header_of(CURL* easy, const char* name);

// The codings that the response now arriving names in its Content-Encoding lines, other than
// "identity", comma-separated as sent ("gzip", "br, gzip"); empty when its body is the plain
// bytes. libcurl decodes nothing here, as nothing asked for a coding.
std::string content_codings(CURL* easy);

}  // namespace clipwell
