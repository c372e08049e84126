#pragma once
// Resolves a YouTube video identifier to the address of its stream.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "resolve/endpoints.h"

namespace clipwell {

// Makes a client with the common session set-up.
using TSessionMaker = std::function<std::unique_ptr<THttpClient>()>;

// The text between "t=" and the next "&" of a final query, with the position arithmetic that
// gives the first key=value pair when there is no "t=".
std::string youtube_token(std::string_view final_query);

// The token address when the "/v/" redirect carries a token, otherwise the cache address. Every
// failure of the request is dropped.
std::string get_yt_url(const std::string& identifier, const TSessionMaker& make_session,
                       const TEndpoints& endpoints = default_endpoints);

}  // namespace clipwell
