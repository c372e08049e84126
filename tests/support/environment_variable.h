#pragma once
// An environment variable set for as long as a test needs it.

#include <cstdlib>
#include <optional>
#include <string>

namespace clipwell::test {

// Sets an environment variable for as long as it lives, then puts back what was there.
class TEnvironmentVariable {
 public:
  TEnvironmentVariable(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~TEnvironmentVariable() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  TEnvironmentVariable(const TEnvironmentVariable&) = delete;
  TEnvironmentVariable& operator=(const TEnvironmentVariable&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

}  // namespace clipwell::test
