/*
 * Builds an HTTP client whose proxy, idle callback and user agent are set before the caller gets
 * it.
 */
#include "download/session.h"

namespace clipwell {

std::unique_ptr<THttpClient> make_session(const TProxyInputs& proxy,
                                          std::function<void(THttpClient&)> idle) {
  auto client = std::make_unique<THttpClient>();
  if (proxy.use) {
    TProxy settings{proxy.server, text_to_int(proxy.port), {}, {}};
    // A blank username leaves both credentials empty, so a password given alone is not passed on.
    if (!text_trim(proxy.username).empty()) {
      settings.username = proxy.username;
      settings.password = proxy.password;
    }
    client->set_proxy(settings);
  }
  if (idle) {
    client->on_work = [idle](THttpClient& sender, std::int64_t) { idle(sender); };
    client->on_wait = idle;
  }
  client->set_user_agent(user_agent);
  return client;
}

}  // namespace clipwell
