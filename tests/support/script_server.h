#pragma once
// An HTTP server for tests on 127.0.0.1 with an ephemeral port. Each request goes to a script
// (a handler) that writes whatever bytes the case needs: good answers, faults, stalls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace clipwell::test {

struct TRequest {
  std::string method;
  std::string target;  // as on the request line: a path, or a whole address through a proxy
  std::string head;    // every line up to the blank line, exactly as received
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (case-insensitive), empty when there is none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The path and query, also when the target is a whole address.
  std::string path() const;
  std::string host() const;
};

// A point in a scripted answer where the server holds until the test opens it: a job is then
// surely in the middle of its transfer, however busy the machine. Once open it stays open.
class TGate {
 public:
  void open();
  bool is_open() const;
  // True once an answer has come to the gate (and held there, unless it was open).
  bool reached() const;
  // Waits until an answer has come to the gate, at most limit.
  bool wait_reached(std::chrono::milliseconds limit) const;

 private:
  friend class TConnection;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_open = false;
  bool m_reached = false;
};

class TConnection {
 public:
  TConnection(int fd, const std::atomic<bool>& stopping) : m_fd(fd), m_stopping(stopping) {}
  // False once the peer has gone.
  bool send(std::string_view bytes);
  void close();
  // Closes the connection with a reset: what is still on its way is thrown away.
  void reset();
  bool closed() const { return m_closed; }
  // Sends nothing until the peer closes or the server stops.
  void stall() { pause(std::chrono::hours(1)); }
  // Sends nothing for a while; ends early when the peer closes or the server stops.
  void pause(std::chrono::milliseconds duration);
  // Sends nothing until the gate opens; ends early when the peer closes or the server stops,
  // so that a test that fails never leaves the server waiting.
  void hold(TGate& gate);

  // A whole answer with a Content-Length.
  void reply(std::string_view status, std::string_view body,
             const std::vector<std::string>& extra_headers = {});

 private:
  int m_fd;
  const std::atomic<bool>& m_stopping;
  bool m_closed = false;
};

class TScriptServer {
 public:
  using THandler = std::function<void(const TRequest&, TConnection&)>;

  explicit TScriptServer(THandler handler);
  ~TScriptServer();
  TScriptServer(const TScriptServer&) = delete;
  TScriptServer& operator=(const TScriptServer&) = delete;

  std::uint16_t port() const { return m_port; }
  std::string url(std::string_view path = "/") const;
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::vector<TRequest> requests() const;
  int connections() const { return m_connections; }

 private:
  void accept_loop();
  void serve(int fd);

  THandler m_handler;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_connections{0};
  mutable std::mutex m_mutex;
  std::vector<TRequest> m_requests;
  std::vector<int> m_open;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

// Answers as a server that knows ranges: "Range: bytes=N-" gets a 206 with the rest and
// "bytes=N-M" one with those bytes, unless an "If-Range" names another entity tag; anything else
// gets the whole body with a 200. Both carry the entity tag. The body goes out in blocks with a
// pause after each (which holds each connection to a rate), and the connection is closed once
// the bytes up to cut_at (an offset in the whole body) are out. With a gate, an answer that
// begins before gate_at holds once the bytes up to gate_at are out, until the gate opens.
struct TRangedBody {
  std::string_view body;
  std::string etag = "\"v1\"";  // none when empty
  std::string last_modified{};  // none when empty
  std::size_t cut_at = std::string::npos;
  std::size_t block = 16384;
  std::chrono::milliseconds pause{0};
  bool stall = false;  // at cut_at, fall silent instead of closing
  // At cut_at, go on with one byte this often instead of closing: a crawl that no stall sees.
  std::chrono::milliseconds drip{0};
  bool ranges = true;    // false: says "Accept-Ranges: bytes" but answers every range with a 200
  bool chunked = false;  // the body in chunks, without a length
  std::shared_ptr<TGate> gate = nullptr;
  std::size_t gate_at = 0;
  // Sent as "Content-Encoding", with every byte of the body changed as a coding would: they are
  // not the file's bytes.
  std::string content_encoding{};
  // Before the head of its answer, the server waits this long.
  std::chrono::milliseconds head_delay{0};
};
void serve_ranged(const TRequest& request, TConnection& c, const TRangedBody& served);

// The body in chunked framing, one chunk per piece.
std::string chunked(const std::vector<std::string>& pieces, bool with_end = true);

}  // namespace clipwell::test
