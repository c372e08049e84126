#pragma once
// Resolves a Google Video play link to its download address.

#include <string>
#include <string_view>

#include "resolve/endpoints.h"
#include "resolve/youtube.h"

namespace clipwell {

// The text between "docid=" and the next "&", or to the end of the link.
std::string google_document_id(std::string_view link);

// The download address built from the hosted player page, or empty when a value is missing.
std::string google_download_address(std::string_view page,
                                    const TEndpoints& endpoints = default_endpoints);

// Empty when the identifier is empty, the page cannot be fetched, or a value is missing.
std::string convert_to(const std::string& link, const TSessionMaker& make_session,
                       const TEndpoints& endpoints = default_endpoints);

}  // namespace clipwell
