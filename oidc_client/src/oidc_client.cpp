// OpenID Connect discovery and token requests.
namespace tavlo::oidc {}
