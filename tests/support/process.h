#pragma once
// Child processes for end-to-end tests: start with extra environment, stop, and small helpers.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace clipwell::test {

// A command and an environment as posix_spawn takes them: this process's environment, changed by
// changes (none takes a variable away).
class TSpawnLists {
 public:
  TSpawnLists(const std::vector<std::string>& command,
              const std::map<std::string, std::optional<std::string>>& changes)
      : m_command(command) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::size_t equals = text.find('=');
      environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value)
        environment[name] = *value;
      else
        environment.erase(name);
    }
    for (const auto& [name, value] : environment) m_pairs.push_back(name + "=" + value);
    for (auto& pair : m_pairs) m_environment.push_back(pair.data());
    m_environment.push_back(nullptr);
    for (auto& argument : m_command) m_arguments.push_back(argument.data());
    m_arguments.push_back(nullptr);
  }
  TSpawnLists(const TSpawnLists&) = delete;
  TSpawnLists& operator=(const TSpawnLists&) = delete;
  char* const* arguments() const { return m_arguments.data(); }
  char* const* environment() const { return m_environment.data(); }

 private:
  std::vector<std::string> m_command;
  std::vector<std::string> m_pairs;
  std::vector<char*> m_arguments;
  std::vector<char*> m_environment;
};

class TChildProcess {
 public:
  // Starts the program with the environment of this process, changed by overrides.
  TChildProcess(const std::vector<std::string>& command,
                const std::map<std::string, std::string>& overrides = {}) {
    const TSpawnLists lists(command, {overrides.begin(), overrides.end()});
    if (posix_spawnp(&m_pid, lists.arguments()[0], nullptr, nullptr, lists.arguments(),
                     lists.environment()) != 0)
      m_pid = -1;
  }
  ~TChildProcess() { stop(); }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // A program that has ended is reaped here, and its pid forgotten: no later signal can reach
  // another process that has been given the same pid.
  bool running() const {
    if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) != 0) m_pid = -1;
    return m_pid > 0;
  }
  pid_t pid() const { return m_pid; }
  void signal(int number) const {
    if (m_pid > 0) ::kill(m_pid, number);
  }
  // True when the program ended within the limit; it is reaped then.
  bool ended_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Asks the program to end; one that is still there after the bound (a box open, a wait that
  // hangs) is killed, so that the next test starts clean. False when it had to be killed.
  bool stop(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if (m_pid <= 0) return true;
    ::kill(m_pid, SIGTERM);
    if (ended_within(bound)) return true;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return false;
  }

 private:
  mutable pid_t m_pid = -1;
};

// The processes, from /proc, whose parent and process group the test likes; a process that has
// ended and waits to be reaped is none, unless unreaped says so.
inline std::vector<pid_t> processes_where(const std::function<bool(pid_t, pid_t)>& wanted,
                                          bool unreaped = false) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid pgrp ...: the command may hold blanks, so read after its ")".
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0, group = 0;
    rest >> state >> parent >> group;
    if ((unreaped || state != 'Z') && wanted(parent, group)) found.push_back(std::stoi(name));
  }
  return found;
}

// The processes whose parent is pid.
inline std::vector<pid_t> children_of(pid_t pid) {
  return processes_where([pid](pid_t parent, pid_t) { return parent == pid; });
}

// The processes in the group.
inline std::vector<pid_t> group_members(pid_t group) {
  return processes_where([group](pid_t, pid_t in) { return in == group; });
}

// True while the process exists and is not a zombie.
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits until condition holds or the time is up; true when it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// A loopback port that was free a moment ago.
inline int free_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// True when a connect to the loopback port waits for its answer (SYN_SENT in /proc/net/tcp).
inline bool syn_sent_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "02" && remote.ends_with(wanted)) return true;
  }
  return false;
}

inline bool port_answers(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

}  // namespace clipwell::test
