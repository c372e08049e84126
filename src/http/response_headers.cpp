/*
 * Sorts an answer's head and trailer lines while counting their bytes against the cap, and looks
 * headers up on the libcurl handle. The sorting carries state from line to line, so lines must
 * come in the order received.
 */
#include "http/response_headers.h"

#include <algorithm>
#include <cctype>

namespace clipwell {

THeadLines::TLine THeadLines::take(std::string_view line) {
  // A status line restarts the count, so an interim answer's head takes nothing from the cap of
  // the one after it.
  if (line.starts_with("HTTP/")) {
    m_size = line.size();
    m_head_done = false;
    return TLine::status;
  }
  m_size += line.size();
  if (m_size > cap) return TLine::too_large;
  // Past the blank line even another blank one is a trailer, so end comes once per head.
  if (m_head_done) return TLine::trailer;
  if (line != "\r\n" && line != "\n") return TLine::header;
  m_head_done = true;
  return TLine::end;
}

std::string header_of(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  const std::size_t count = header->amount;
  // With three headers of the name, amount is 3 and index 2 is the last.
  if (count > 1 && curl_easy_header(easy, name, count - 1, CURLH_HEADER, -1, &header) != CURLHE_OK)
    return {};
  return header->value;
}

std::string content_codings(CURL* easy) {
  std::string codings;
  curl_header* header = nullptr;
  for (std::size_t i = 0;
       curl_easy_header(easy, "Content-Encoding", i, CURLH_HEADER, -1, &header) == CURLHE_OK; ++i) {
    std::string_view list(header->value);
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      std::string_view coding = list.substr(0, comma);
      // The last item has no comma: comma is then the list's size, and one more would run past the
      // end.
      list.remove_prefix(std::min(comma + 1, list.size()));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      // Lower case serves the comparison only: "GZIP, identity,, br" yields "GZIP, br".
      std::string lower(coding);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.empty() || lower == "identity") continue;
      if (!codings.empty()) codings += ", ";
      codings += coding;
    }
  }
  return codings;
}

}  // namespace clipwell
