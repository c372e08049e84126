#pragma once
// A file system that never answers, as an NFS or SMB server that has gone away or a FUSE server
// that hangs: mounted on a test's folder through the raw FUSE protocol on /dev/fuse, it answers
// the kernel's FUSE_INIT and then reads every request and answers none. A process whose request
// it has read sleeps uninterruptibly: a kill takes effect only once the request is answered or
// the connection is aborted, which release() does.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace clipwell::test {

// Why a file system of the test's own cannot be mounted here, or nothing when it can.
inline std::string silent_fuse_unavailable() {
  if (::geteuid() != 0) return "mounting a FUSE file system of the test's own takes root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "there is no /dev/fuse to mount";
  return {};
}

class TSilentFuse {
 public:
  // Mounts on the folder, which must exist; mounted() says whether it worked. Whatever happens,
  // the connection is aborted after the bound, so that no test hangs for good on the old faults
  // that it looks for: released_by_bound() tells it then.
  TSilentFuse(const std::filesystem::path& at, std::chrono::seconds bound)
      : m_at(at.string()), m_deadline(std::chrono::steady_clock::now() + bound) {
    m_device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    if (m_device < 0 || m_wake < 0) {
      m_failure = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options =
        "fd=" + std::to_string(m_device) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("clipwell-silent", m_at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
      m_failure = std::string("cannot mount: ") + std::strerror(errno);
      return;
    }
    m_mounted = true;
    m_server = std::thread([this] { serve(); });
  }
  ~TSilentFuse() {
    release();
    if (m_server.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
      m_server.join();
    }
    if (m_device >= 0) ::close(m_device);
    if (m_wake >= 0) ::close(m_wake);
  }
  TSilentFuse(const TSilentFuse&) = delete;
  TSilentFuse& operator=(const TSilentFuse&) = delete;

  bool mounted() const { return m_mounted; }
  const std::string& failure() const { return m_failure; }
  // A process has asked for the name in the root folder, and its request waits for good.
  bool looked_up(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_names.contains(name);
  }
  // Aborts the connection, so that every request waiting fails and its process goes on, and
  // takes the mount away. The kernel aborts a FUSE connection on a forced unmount, whoever else
  // holds /dev/fuse open (a child forked while it was open, stuck before its exec).
  void release() {
    if (!m_mounted.exchange(false)) return;
    ::umount2(m_at.c_str(), MNT_FORCE);
    ::umount2(m_at.c_str(), MNT_DETACH);
  }
  bool released_by_bound() const { return m_released_by_bound; }

 private:
  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          m_deadline - std::chrono::steady_clock::now());
      pollfd waits[] = {{m_device, POLLIN, 0}, {m_wake, POLLIN, 0}};
      const int ready = ::poll(waits, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready == 0) {
        m_released_by_bound = true;
        release();
        return;
      }
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || waits[1].revents != 0) return;
      const ssize_t n = ::read(m_device, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // aborted, or unmounted
      take(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  // INIT is answered; every other request is noted and left waiting.
  void take(const char* request, std::size_t size) {
    fuse_in_header header{};
    std::memcpy(&header, request, sizeof header);
    if (header.opcode == FUSE_INIT && size >= sizeof header + sizeof(fuse_init_in)) {
      fuse_init_in init{};
      std::memcpy(&init, request + sizeof header, sizeof init);
      struct {
        fuse_out_header header;
        fuse_init_out init;
      } reply{};
      reply.header.len = sizeof reply;
      reply.header.unique = header.unique;
      reply.init.major = FUSE_KERNEL_VERSION;
      reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
      reply.init.max_readahead = init.max_readahead;
      reply.init.max_write = 4096;
      [[maybe_unused]] const ssize_t written = ::write(m_device, &reply, sizeof reply);
      return;
    }
    if (header.opcode == FUSE_LOOKUP && header.nodeid == FUSE_ROOT_ID) {
      const std::string name(request + sizeof header,
                             ::strnlen(request + sizeof header, size - sizeof header));
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_names.insert(name);
    }
  }

  std::string m_at;
  std::chrono::steady_clock::time_point m_deadline;
  int m_device = -1;
  int m_wake = -1;
  std::atomic<bool> m_mounted{false};
  std::atomic<bool> m_released_by_bound{false};
  std::string m_failure;
  mutable std::mutex m_mutex;
  std::set<std::string> m_names;
  std::thread m_server;
};

}  // namespace clipwell::test
