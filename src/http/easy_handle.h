/*
 * Moves hand over both pointers, copying is ruled out, and the last holder frees them.
 */
#pragma once
// A libcurl easy handle with the header list it points to, freed together.

#include <curl/curl.h>

#include <utility>

namespace clipwell {

class TEasyHandle {
 public:
  TEasyHandle() = default;
  TEasyHandle(CURL* easy, curl_slist* headers) : m_easy(easy), m_headers(headers) {}
  TEasyHandle(TEasyHandle&& other) noexcept
      : m_easy(std::exchange(other.m_easy, nullptr)),
        m_headers(std::exchange(other.m_headers, nullptr)) {}
  // The old pair is swapped into other and freed when that is destroyed, not here.
  TEasyHandle& operator=(TEasyHandle&& other) noexcept {
    std::swap(m_easy, other.m_easy);
    std::swap(m_headers, other.m_headers);
    return *this;
  }
  ~TEasyHandle() {
    // The handle goes first, as it still points to the list; null is fine for both.
    curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headers);
  }
  CURL* get() const { return m_easy; }
  explicit operator bool() const { return m_easy != nullptr; }

 private:
  CURL* m_easy = nullptr;
  curl_slist* m_headers = nullptr;
};

}  // namespace clipwell
