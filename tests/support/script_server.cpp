/*
 * Runs a scripted HTTP server on the loopback interface. One thread accepts connections and gives
 * each its own thread, which cuts request heads out of the byte stream, records them and passes
 * them to the handler; the handler answers through TConnection. m_mutex guards the recorded
 * requests and the open descriptors, which test, connection and destructor threads share. Waits
 * are cut into slices of at most 50 ms or ended by a socket shutdown, so that setting m_stopping
 * ends them. serve_ranged is a ready-made answer that a handler can call.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace clipwell::test {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string TRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (lower(key) == lower(name)) return value;
  return {};
}

bool TRequest::has_header(std::string_view name) const {
  for (const auto& entry : headers)
    if (lower(entry.first) == lower(name)) return true;
  return false;
}

std::string TRequest::path() const {
  if (target.rfind("http://", 0) != 0) return target;
  const std::size_t slash = target.find('/', 7);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

std::string TRequest::host() const {
  std::string host = header("Host");
  if (target.rfind("http://", 0) == 0) {
    const std::size_t slash = target.find('/', 7);
    host = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
  }
  // Some proxies write the default port out; it names the same host.
  if (host.ends_with(":80")) host.resize(host.size() - 3);
  return host;
}

bool TConnection::send(std::string_view bytes) {
  while (!bytes.empty() && !m_closed) {
    // A send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return; otherwise SIGPIPE would end the test process.
    const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      m_closed = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return !m_closed;
}

void TConnection::close() {
  // Shuts down without closing: serve still uses the descriptor and closes it once the handler is
  // done.
  if (!m_closed) ::shutdown(m_fd, SHUT_RDWR);
  m_closed = true;
}

void TConnection::reset() {
  // The socket's close, when the script has returned, then sends the reset.
  const linger at_once{1, 0};
  // Lingering for zero seconds makes the later ::close discard unsent data and send a reset.
  // Setting m_closed keeps close() from shutting the socket down in the orderly way first.
  if (!m_closed) ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  m_closed = true;
}

void TConnection::pause(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); !m_stopping && !m_closed && now < until;
       now = std::chrono::steady_clock::now()) {
    // Never past the pause's end, so that a pause sets the connection's pace.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) > 0) {
      char byte;
      // Peeking leaves the byte for serve to read as part of the next request; a result of 0 or
      // less means the peer has closed or failed.
      if (::recv(m_fd, &byte, 1, MSG_PEEK) <= 0) m_closed = true;
      // The peer sent more: it stays readable, so wait without polling it.
      else
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(50)));
    }
  }
}

void TGate::open() {
  std::lock_guard lock(m_mutex);
  m_open = true;
  m_changed.notify_all();
}

bool TGate::is_open() const {
  std::lock_guard lock(m_mutex);
  return m_open;
}

bool TGate::reached() const {
  std::lock_guard lock(m_mutex);
  return m_reached;
}

bool TGate::wait_reached(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [this] { return m_reached; });
}

void TConnection::hold(TGate& gate) {
  std::unique_lock lock(gate.m_mutex);
  gate.m_reached = true;
  gate.m_changed.notify_all();
  // The wait is timed because neither the server's stop nor the peer's close notifies the gate.
  // The mutex is released around pause(), which looks at the socket, so that open() is not blocked
  // meanwhile.
  while (!gate.m_open && !m_stopping && !m_closed) {
    gate.m_changed.wait_for(lock, std::chrono::milliseconds(50));
    if (gate.m_open) break;
    // The peer may have gone meanwhile: a cut connection lets its gate go.
    lock.unlock();
    pause(std::chrono::milliseconds(1));
    lock.lock();
  }
}

void TConnection::reply(std::string_view status, std::string_view body,
                        const std::vector<std::string>& extra_headers) {
  std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& line : extra_headers) head += line + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (send(head)) send(body);
}

TScriptServer::TScriptServer(THandler handler) : m_handler(std::move(handler)) {
  m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (m_listener < 0) throw std::runtime_error("socket");
  const int yes = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, 64) != 0)
    throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  // Started last, when the listener and port are set.
  m_acceptor = std::thread([this] { accept_loop(); });
}

TScriptServer::~TScriptServer() {
  // The order matters: flag first, then the acceptor's join, after which m_threads no longer
  // grows. The shutdowns wake threads blocked in recv. The lock is released before they are
  // joined, because serve takes it on its way out.
  m_stopping = true;
  ::shutdown(m_listener, SHUT_RDWR);
  m_acceptor.join();
  {
    std::lock_guard lock(m_mutex);
    for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : m_threads) thread.join();
  ::close(m_listener);
}

std::string TScriptServer::url(std::string_view path) const {
  return "http://" + host() + std::string(path);
}

std::vector<TRequest> TScriptServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void TScriptServer::accept_loop() {
  while (!m_stopping) {
    pollfd p{m_listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(m_listener, nullptr, nullptr);
    if (fd < 0) continue;
    // Head and body go out in separate sends; without this, Nagle's rule holds the second one
    // back until the peer's delayed acknowledgement, some 40 ms.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ++m_connections;
    // Held until the descriptor is listed and its thread stored, so that serve cannot try to erase
    // the descriptor before it is there.
    std::lock_guard lock(m_mutex);
    m_open.push_back(fd);
    m_threads.emplace_back([this, fd] { serve(fd); });
  }
}

void TScriptServer::serve(int fd) {
  TConnection connection(fd, m_stopping);
  std::string buffer;
  while (!connection.closed() && !m_stopping) {
    std::size_t end;
    // Bytes left from the previous read are searched first, so requests sent back to back are
    // handled in turn.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        connection.close();
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    if (connection.closed()) break;

    TRequest request;
    // Keeps the last header's line end, so that the header loop finds one for every line. For "GET
    // / HTTP/1.1", "Host: a" and the blank line, end is 23: the head takes 25 bytes and 27 leave
    // the buffer.
    request.head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    std::size_t line_end = request.head.find("\r\n");
    const std::string request_line = request.head.substr(0, line_end);
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, second - first - 1);
    for (std::size_t at = line_end + 2; at < request.head.size(); at = line_end + 2) {
      line_end = request.head.find("\r\n", at);
      const std::string line = request.head.substr(at, line_end - at);
      const std::size_t colon = line.find(':');
      std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    {
      // Recorded before the handler runs, so a test sees a request whose answer is still held. The
      // lock ends here, or requests() would block for the whole answer.
      std::lock_guard lock(m_mutex);
      m_requests.push_back(request);
    }
    m_handler(request, connection);
  }
  connection.close();
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that has since been reused.
  std::lock_guard lock(m_mutex);
  std::erase(m_open, fd);
  ::close(fd);
}

std::string chunked(const std::vector<std::string>& pieces, bool with_end) {
  std::string out;
  for (const auto& piece : pieces) {
    char size[32];
    // The size is in hexadecimal: 255 bytes give "ff". Pieces must not be empty, as a size of 0
    // marks the end of the body.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  if (with_end) out += "0\r\n\r\n";
  return out;
}

void serve_ranged(const TRequest& request, TConnection& c, const TRangedBody& served) {
  const std::string_view body = served.body;
  const std::string range = request.header("Range");
  const std::string if_range = request.header("If-Range");
  const std::size_t dash = range.find('-');
  // A list of ranges, or an If-Range that equals neither validator, falls back to the whole body
  // with a 200.
  const bool partial = served.ranges && range.rfind("bytes=", 0) == 0 &&
                       dash != std::string::npos && range.find(',') == std::string::npos &&
                       (if_range.empty() || (!served.etag.empty() && if_range == served.etag) ||
                        (!served.last_modified.empty() && if_range == served.last_modified));
  // stoull stops at the dash. With a body of 150 bytes, "bytes=100-199" gives from 100 and to 150
  // (199 + 1, clamped), so the answer says "bytes 100-149/150" with a length of 50. A start at or
  // past the end is clamped to the size and gets the 416.
  const std::size_t from =
      partial ? std::min<std::size_t>(std::stoull(range.substr(6)), body.size()) : 0;
  if (partial && from == body.size()) {
    c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
           std::to_string(body.size()) + "\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::size_t to =
      partial && dash + 1 < range.size()
          ? std::min<std::size_t>(std::stoull(range.substr(dash + 1)) + 1, body.size())
          : body.size();
  if (served.head_delay.count() > 0) c.pause(served.head_delay);
  std::string head = partial ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                   std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                   std::to_string(body.size()) + "\r\n"
                             : "HTTP/1.1 200 OK\r\n";
  if (!served.etag.empty()) head += "ETag: " + served.etag + "\r\n";
  if (!served.last_modified.empty()) head += "Last-Modified: " + served.last_modified + "\r\n";
  if (!served.content_encoding.empty())
    head += "Content-Encoding: " + served.content_encoding + "\r\n";
  head += "Accept-Ranges: bytes\r\n" +
          (served.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : "Content-Length: " + std::to_string(to - from) + "\r\n\r\n");
  if (!c.send(head)) return;
  // An answer that starts at or after the gate runs through, so a resumed transfer is not held
  // again.
  const bool gated = served.gate && from < served.gate_at;
  for (std::size_t at = from; at < to && at < served.cut_at;) {
    if (gated && at == served.gate_at) c.hold(*served.gate);
    std::size_t end = std::min({at + served.block, to, served.cut_at});
    // Ends a block exactly on the gate, or the equality test above would miss it: with blocks of
    // 16384 and a gate at 20000, blocks end at 16384 and 20000, then the answer holds.
    if (gated && at < served.gate_at) end = std::min(end, served.gate_at);
    std::string block(body.substr(at, end - at));
    // Flipping the bits keeps the length, so the announced Content-Length still fits.
    if (!served.content_encoding.empty())
      for (char& byte : block) byte = static_cast<char>(~byte);
    if (!c.send(served.chunked ? chunked({block}, false) : block)) return;
    at = end;
    if (served.pause.count() > 0) c.pause(served.pause);
  }
  // The answer is complete and the connection stays open for another request. Otherwise the head
  // has promised more than was sent, and drip, if set, takes precedence over stall.
  if (served.cut_at >= to) {
    if (served.chunked) c.send("0\r\n\r\n");
    return;
  }
  if (served.drip.count() > 0) {
    for (std::size_t at = served.cut_at; at < to; ++at) {
      c.pause(served.drip);
      // The pause ends early when the peer goes, hence the check before sending.
      if (c.closed() || !c.send(body.substr(at, 1))) return;
    }
    return;
  }
  if (served.stall)
    c.stall();
  else
    c.close();
}

}  // namespace clipwell::test
