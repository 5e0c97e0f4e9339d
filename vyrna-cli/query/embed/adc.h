// Application-default credentials of Google Cloud, for the Vertex AI provider: a service-account key
// (RS256-signed assertion) or an authorized user's refresh token, exchanged for OAuth 2.0 access tokens.
//
// Lookup order: the file named by GOOGLE_APPLICATION_CREDENTIALS, then the gcloud well-known file
// ($CLOUDSDK_CONFIG or ~/.config/gcloud, application_default_credentials.json). The metadata server
// of cloud machines is not asked: its link-local address is refused for every outside request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "buildinfo.h"
#include "platform/base/error.h"
#include "vyrna-cli/query/embed/embed.h"

namespace vyrnacli::query::embed {

inline constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// The token endpoint of authorized-user files and of service-account files that name none.
inline std::function<std::string()> googleTokenURL = [] { return std::string(buildinfo::kGoogleTokenURL); };
// Seconds since the epoch, for assertions and token expiry.
int64_t systemNowUnix();
inline std::function<int64_t()> adcNowUnix = systemNowUnix;

// A token source for a credentials file's JSON text (types "service_account" and "authorized_user").
platform::Result<TokenSourcePtr> tokenSourceFromJSON(const std::string& text);

}  // namespace vyrnacli::query::embed
