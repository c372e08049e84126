#include "http/response_headers.h"

namespace clipwell {

std::string header_of(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  const std::size_t count = header->amount;
  if (count > 1 && curl_easy_header(easy, name, count - 1, CURLH_HEADER, -1, &header) != CURLHE_OK)
    return {};
  return header->value;
}

}  // namespace clipwell
