// What the end of a request means: the class of each status, which are tried again, and the
// socket's error behind libcurl's words.

#include "http/outcome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace clipwell {
namespace {

// Runs tables of statuses and libcurl error texts through the functions that classify them, so a
// new case is a new row. In these rows retrying follows the class: trouble and busy expect it,
// while success, refusal and unknown do not.
TEST(Outcome, EachStatusHasItsClassAndOnlyPassingTroubleIsTriedAgain) {
  struct TCase {
    long code;
    TStatusClass kind;
    bool retried;
  };
  // Rows sit at the edges of the ranges: 299 is still success, 599 still trouble, 600 already
  // unknown. 408 and 429 stand apart from the other 4xx refusals, and 503 is busy where 502 is
  // trouble.
  const TCase cases[] = {
      {200, TStatusClass::success, false}, {206, TStatusClass::success, false},
      {299, TStatusClass::success, false}, {301, TStatusClass::refusal, false},
      {404, TStatusClass::refusal, false}, {407, TStatusClass::refusal, false},
      {408, TStatusClass::trouble, true},  {416, TStatusClass::refusal, false},
      {429, TStatusClass::busy, true},     {500, TStatusClass::trouble, true},
      {502, TStatusClass::trouble, true},  {503, TStatusClass::busy, true},
      {599, TStatusClass::trouble, true},  {600, TStatusClass::unknown, false},
      {999, TStatusClass::unknown, false},
  };
  for (const TCase& c : cases) {
    // The streamed code names the failing row, since EXPECT lets the loop run on.
    EXPECT_EQ(status_class(c.code), c.kind) << c.code;
    EXPECT_EQ(retried_status(c.code), c.retried) << c.code;
  }
  // The status alone does not decide: 302 needs the second argument true, and 304 is no redirect
  // even then.
  EXPECT_TRUE(is_redirect(302, true));
  EXPECT_FALSE(is_redirect(302, false));
  EXPECT_FALSE(is_redirect(304, true));
}

TEST(Outcome, TheSocketsErrorIsReadFromLibcurlsWords) {
  // The texts are built with strerror because its wording varies by platform. Unknown words after
  // the prefix give 0, and so does a known error's text without a prefix.
  const std::pair<std::string, int> cases[] = {
      {std::string("Recv failure: ") + std::strerror(ECONNRESET), ECONNRESET},
      {std::string("Send failure: ") + std::strerror(EPIPE), EPIPE},
      {std::string("Recv failure: ") + std::strerror(ETIMEDOUT), ETIMEDOUT},
      {std::string("Recv failure: ") + std::strerror(EHOSTUNREACH), EHOSTUNREACH},
      {"Recv failure: no such error text", 0},
      {"Failed to connect to 127.0.0.1 port 80: Couldn't connect to server", 0},
      {std::strerror(ECONNRESET), 0},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(system_error_in(text), number) << text;
  EXPECT_EQ(system_text(ECONNREFUSED), std::string(std::strerror(ECONNREFUSED)) + ".");
}

}  // namespace
}  // namespace clipwell
