#include "http/name_lookup.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <QObject>

#include "event/local_wait.h"
#include "text/text.h"

namespace clipwell {

std::string proxy_host(const std::string& server) {
  const std::string typed = text_trim(server);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, typed.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return typed;
  std::string name = host;
  curl_free(host);
  // An address of IPv6 comes in brackets, which the resolver does not take.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  return name;
}

namespace {

// One lookup, shared by the thread that asks and the thread that waits for it: either may be
// the last to let go, since a stopped wait leaves the lookup to finish on its own.
struct TLookup {
  std::mutex mutex;
  bool done = false;
  int code = 0;
  int error = 0;                // errno after EAI_SYSTEM
  QObject* receiver = nullptr;  // the waiting thread's, while it waits
  TLocalWait* wait = nullptr;
};

// Asks the resolver as libcurl does, for any address family and a stream socket.
void ask(const std::string& host, TLookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // libcurl hands an international name on in its ASCII form.
  if (std::any_of(host.begin(), host.end(), [](char c) { return (c & 0x80) != 0; }))
    hints.ai_flags |= AI_IDN;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const int error = errno;
  if (found) ::freeaddrinfo(found);
  std::lock_guard lock(lookup.mutex);
  lookup.done = true;
  lookup.code = code;
  lookup.error = error;
  // Posted events die with their receiver, so a wait that has gone is never woken.
  if (lookup.receiver)
    QMetaObject::invokeMethod(
        lookup.receiver, [wait = lookup.wait] { wait->quit(); }, Qt::QueuedConnection);
}

}  // namespace

std::optional<TSocketFailure> lookup_failure(const std::string& host, TStopSignal* stop) {
  auto lookup = std::make_shared<TLookup>();
  TLocalWait wait;
  QObject receiver;
  {
    std::lock_guard lock(lookup->mutex);
    lookup->receiver = &receiver;
    lookup->wait = &wait;
  }
  try {
    std::thread([lookup, host] { ask(host, *lookup); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the answer still matters more than the window's pace.
    {
      std::lock_guard lock(lookup->mutex);
      lookup->receiver = nullptr;
    }
    ask(host, *lookup);
  }

  bool stopped = stop && stop->raised();
  std::optional<TStopSignal::TWatch> watch;
  if (stop)
    watch.emplace(*stop, [&] {
      stopped = true;
      wait.quit();
    });
  const auto done = [&] {
    std::lock_guard lock(lookup->mutex);
    return lookup->done;
  };
  while (!stopped && !done()) wait.run();
  std::lock_guard lock(lookup->mutex);
  lookup->receiver = nullptr;
  if (!lookup->done) return std::nullopt;
  switch (lookup->code) {
    case 0:
      // It failed a moment ago and answers now.
      return TSocketFailure(EAI_AGAIN, std::string(::gai_strerror(EAI_AGAIN)) + ".");
    case EAI_SYSTEM:
      return TSocketFailure(lookup->error, std::string(std::strerror(lookup->error)) + ".");
    default:
      return TSocketFailure(lookup->code, std::string(::gai_strerror(lookup->code)) + ".");
  }
}

}  // namespace clipwell
