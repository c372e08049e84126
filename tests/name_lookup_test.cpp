// Host names the system's resolver cannot find, each for its own reason. The suite runs in a
// network and mount namespace of its own: only its loopback exists, and /etc/resolv.conf is
// replaced, for this process alone, by one that points at a DNS server of the suite's own on
// 127.0.0.1, which answers each name as its first label says. No address outside is reachable.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "failures.h"
#include "http/http_client.h"
#include "http/name_lookup.h"
#include "http/session.h"
#include "script_server.h"

namespace clipwell {
namespace {

// Why the private network could not be made; empty when it was.
std::string g_refused;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  return static_cast<bool>(file.flush());
}

// Enters namespaces of this process's own; must run while it has one thread. As root the
// network and mount namespaces suffice; otherwise a user namespace gives the rights in them.
std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
      return system_error("no namespaces of our own (they need root or user namespaces)");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "the user namespace's identities could not be mapped";
  }
  // Nothing mounted here reaches the namespace the suite came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return system_error("mounts not made private");
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  const bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags |= IFF_UP, ::ioctl(probe, SIOCSIFFLAGS, &loopback) == 0);
  if (probe >= 0) ::close(probe);
  if (!up) return system_error("loopback not brought up");
  // One attempt, and a bound on each, in case a reply were lost.
  char path[] = "/tmp/clipwell-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return system_error("no file for the resolver's settings");
  ::close(fd);
  const bool written = write_file(
      path, "nameserver 127.0.0.1\nsearch clipwell.test\noptions attempts:1 timeout:5\n");
  const bool bound = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const std::string why = system_error("/etc/resolv.conf not replaced");
  ::unlink(path);
  return bound ? "" : why;
}

// A DNS server on 127.0.0.1:53 over UDP. A name whose first label is "nxdomain" does not exist,
// "servfail" fails on the server, "nodata" exists with no address, "site" has 127.0.0.1 (and no
// IPv6 address), "held" is answered as not existing once release() is called; every other name
// does not exist.
class TDnsStub {
 public:
  TDnsStub() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error(system_error("the DNS stub cannot listen"));
    m_thread = std::thread([this] { serve(); });
  }
  ~TDnsStub() {
    release();
    m_stopping = true;
    m_thread.join();
    ::close(m_fd);
  }
  // How many queries came for names whose first label is that.
  int queries(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_queries.find(label);
    return it == m_queries.end() ? 0 : it->second;
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    for (const auto& [answer, peer] : m_held) send(answer, peer);
    m_held.clear();
  }

 private:
  void serve() {
    while (!m_stopping) {
      pollfd ready{m_fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      unsigned char query[512];
      sockaddr_in peer{};
      socklen_t peer_size = sizeof peer;
      const ssize_t size =
          ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
      if (size < 12) continue;
      // The question: labels up to the empty one, then its type and class.
      std::size_t end = 12;
      std::string first;
      while (end < static_cast<std::size_t>(size) && query[end] != 0) {
        if (first.empty()) first.assign(reinterpret_cast<char*>(query) + end + 1, query[end]);
        end += 1 + query[end];
      }
      end += 5;
      if (end > static_cast<std::size_t>(size)) continue;
      const int type = query[end - 4] << 8 | query[end - 3];
      {
        std::lock_guard lock(m_mutex);
        ++m_queries[first];
      }
      int rcode = 3;  // NXDOMAIN
      bool address = false;
      if (first == "servfail") {
        rcode = 2;
      } else if (first == "nodata") {
        rcode = 0;
      } else if (first == "site") {
        rcode = 0;
        address = type == 1;
      }
      std::string answer(reinterpret_cast<char*>(query), end);
      answer[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // a response; opcode and RD kept
      answer[3] = static_cast<char>(0x80 | rcode);              // recursion available
      answer.replace(6, 6, std::string("\0\0\0\0\0\0", 6));
      if (address) {
        answer[7] = 1;
        // The name by a pointer to the question, type A, class IN, a minute, four bytes.
        answer += std::string("\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04\x7f\0\0\x01", 16);
      }
      std::lock_guard lock(m_mutex);
      if (first == "held" && !m_released)
        m_held.emplace_back(answer, peer);
      else
        send(answer, peer);
    }
  }
  void send(const std::string& answer, const sockaddr_in& peer) {
    ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof peer);
  }

  int m_fd = -1;
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_mutex;
  std::map<std::string, int> m_queries;
  std::vector<std::pair<std::string, sockaddr_in>> m_held;
  bool m_released = false;
  std::thread m_thread;
};

class TNameLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_refused.empty()) GTEST_SKIP() << g_refused;
    m_dns = std::make_unique<TDnsStub>();
  }
  std::unique_ptr<TDnsStub> m_dns;
};

TEST_F(TNameLookup, ANameTheServerKnowsReachesTheSiteThroughIt) {
  test::TScriptServer server([](const test::TRequest& request, test::TConnection& c) {
    c.reply("200 OK", request.host());
  });
  THttpClient client;
  const std::string host = "site.clipwell.test:" + std::to_string(server.port());
  EXPECT_EQ(client.get("http://" + host + "/"), host);
  EXPECT_GE(m_dns->queries("site"), 1);
}

TEST_F(TNameLookup, EachResolverFailureKeepsItsOwnNumberAndText) {
  struct TCase {
    const char* label;
    int number;
    const char* text;
  };
  const TCase cases[] = {{"nxdomain", EAI_NONAME, "Name or service not known."},
                         {"servfail", EAI_AGAIN, "Temporary failure in name resolution."},
                         {"nodata", EAI_NODATA, "No address associated with hostname."}};
  for (const TCase& c : cases) {
    THttpClient client;
    const auto failure = test::failure_of<TSocketFailure>(
        [&] { client.get("http://" + std::string(c.label) + ".clipwell.test/watch"); });
    EXPECT_EQ(failure.number(), c.number) << c.label;
    EXPECT_EQ(std::string(failure.what()),
              "Socket Error # " + std::to_string(c.number) + "\n" + c.text)
        << c.label;
    EXPECT_GE(m_dns->queries(c.label), 1) << c.label;
  }
}

TEST_F(TNameLookup, AProxyWhoseNameFailsGivesItsOwnFailureNotTheSites) {
  // The site's name would not exist; through a proxy only the proxy's own name is looked up.
  for (const std::string server :
       {"servfail.clipwell.test", "http://servfail.clipwell.test:3128/"}) {
    auto client = make_session({true, server, "3128", "", ""}, nullptr);
    const auto failure = test::failure_of<TSocketFailure>(
        [&] { client->get("http://nxdomain.clipwell.test/watch"); });
    EXPECT_EQ(std::string(failure.what()), "Socket Error # " + std::to_string(EAI_AGAIN) +
                                               "\nTemporary failure in name resolution.")
        << server;
  }
  EXPECT_EQ(m_dns->queries("nxdomain"), 0);
}

TEST_F(TNameLookup, TheLookupGivesWayToAStopAndANameFoundByNowFailedForAWhile) {
  // The resolver's answer is held: only the stop can end the wait.
  TStopSignal stop;
  QTimer stopper;
  QObject::connect(&stopper, &QTimer::timeout, [&] {
    if (m_dns->queries("held") >= 1) stop.raise();
  });
  stopper.start(1);
  EXPECT_FALSE(lookup_failure("held.clipwell.test", &stop).has_value());
  EXPECT_TRUE(stop.raised());
  m_dns->release();
  // libcurl found no address a moment ago; one found now says the failure was passing.
  const auto failure = lookup_failure("site.clipwell.test", nullptr);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(std::string(failure->what()), "Socket Error # " + std::to_string(EAI_AGAIN) +
                                              "\nTemporary failure in name resolution.");
}

TEST(ProxyHost, IsTheNameLibcurlWouldLookUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"proxy.example", "proxy.example"},
      {" proxy.example ", "proxy.example"},
      {"proxy.example:3128", "proxy.example"},
      {"http://Proxy.Example:3128/", "Proxy.Example"},
      {"[::1]", "::1"},
      {"user@proxy.example", "proxy.example"}};
  for (const auto& [server, host] : cases) EXPECT_EQ(proxy_host(server), host) << server;
}

}  // namespace
}  // namespace clipwell

int main(int argc, char** argv) {
  clipwell::g_refused = clipwell::enter_private_network();
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
