#include "http/session.h"

namespace clipwell {

namespace {

// The port as a number from 1 to 65535. Blanks around it do not count, after it as before it.
int port_of(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const std::int32_t port = text_to_int(text);
  // libcurl ignores any other value or takes it for its default port: the proxy is never tried.
  if (port < 1 || port > 65535)
    throw TFailure("'" + text_trim(text) + "' is not a valid port number");
  return port;
}

}  // namespace

std::unique_ptr<THttpClient> make_session(const TProxyInputs& proxy, TStopSignal* stop) {
  auto client = std::make_unique<THttpClient>();
  // With no server named the connection is direct, whatever the port says.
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
