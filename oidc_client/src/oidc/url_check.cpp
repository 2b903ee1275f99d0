#include "oidc/url_check.h"

#include "text/url.h"

namespace tavlo::oidc {

std::optional<std::string> absolute_url_error(std::string_view text) {
  UrlParseResult r = parse_url(text);
  if (r.url) return std::nullopt;
  return std::move(r.error);
}

}  // namespace tavlo::oidc
