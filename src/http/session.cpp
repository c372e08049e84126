#include "http/session.h"

namespace clipwell {

namespace {

// The port text as an integer; blanks after it do not count, as blanks before it do not.
std::int32_t port_number(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text_to_int(text);
}

// The port of a named proxy, from 1 to 65535: libcurl ignores any other value or takes it for
// its default port, so the proxy would never be tried.
int port_of(const std::string& text) {
  const std::int32_t port = port_number(text);
  if (port < 1 || port > 65535)
    throw TFailure("'" + text_trim(text) + "' is not a valid port number");
  return port;
}

}  // namespace

std::unique_ptr<THttpClient> make_session(const TProxyInputs& proxy, TStopSignal* stop) {
  // A ticked box converts the port before anything else, a server named or not.
  if (proxy.use) port_number(proxy.port);
  auto client = std::make_unique<THttpClient>();
  // With no server named the connection is direct, whatever number the port holds.
  if (proxy.use && !text_trim(proxy.server).empty()) {
    TProxy settings{proxy.server, port_of(proxy.port), {}, {}};
    if (!text_trim(proxy.username).empty()) {
      settings.username = proxy.username;
      settings.password = proxy.password;
    }
    client->set_proxy(settings);
  }
  client->set_stop(stop);
  client->set_user_agent(user_agent);
  return client;
}

}  // namespace clipwell
