#pragma once
// Reading the headers of the response that a libcurl handle is receiving.

#include <curl/curl.h>

#include <string>

namespace clipwell {

// The value of the last header of that name in the response now arriving; empty when none.
std::string header_of(CURL* easy, const char* name);

}  // namespace clipwell
