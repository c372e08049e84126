#include "http/response_headers.h"

namespace clipwell {

THeadLines::TLine THeadLines::take(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    m_size = line.size();
    m_head_done = false;
    return TLine::status;
  }
  m_size += line.size();
  if (m_size > cap) return TLine::too_large;
  if (m_head_done) return TLine::trailer;
  if (line != "\r\n" && line != "\n") return TLine::header;
  m_head_done = true;
  return TLine::end;
}

std::string header_of(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  const std::size_t count = header->amount;
  if (count > 1 && curl_easy_header(easy, name, count - 1, CURLH_HEADER, -1, &header) != CURLHE_OK)
    return {};
  return header->value;
}

}  // namespace clipwell
