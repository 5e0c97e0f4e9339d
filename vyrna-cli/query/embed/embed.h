// Embeddings: the configuration of one invocation (stored credential, .env file, environment, flags)
// and the providers that turn a text into a vector.
//
//   auto conf = embed::Resolve(cmd, cfg);              // no network, no provider
//   auto prov = embed::providerFactory(*conf);         // never embed::New directly
//   auto vec = (*prov)->Embed(cmd.Context(), "hello");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "vyrna-cli/query/embed/vertex.h"

namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::query::embed {

struct Config {
    std::string Provider;
    std::string Model;
    std::string BaseURL;  // empty: the provider's default
    std::string APIKey;   // secret
    int64_t Dimensions = 0;  // 0 or less: the provider's default
    std::string UserAgent;
    std::string VertexProject;
    std::string VertexLocation;
    bool AcceptEnvVars = false;  // chooses the wording of messages only
};

class Provider {
public:
    virtual ~Provider() = default;
    virtual platform::Result<std::vector<float>> Embed(const platform::Context& ctx, const std::string& text) = 0;
};
using ProviderPtr = std::shared_ptr<Provider>;

// The configuration of one invocation; cfg may be null. On failure nothing was contacted.
platform::Result<Config> Resolve(platform::cli::Command& cmd, const std::shared_ptr<common::clicfg::Config>& cfg);

// One of the five providers by its exact name; usage errors for none or another name.
platform::Result<ProviderPtr> New(const Config& cfg);
// How every caller obtains a provider (tests substitute fakes).
inline std::function<platform::Result<ProviderPtr>(const Config&)> providerFactory = New;

std::string missingAPIKeyMessage(const std::string& provider, bool acceptEnvVars);
std::string missingAPIKeySuggestion(bool acceptEnvVars);

// ---- pieces of Resolve, for tests ----

std::map<std::string, std::string> loadDotenv(const common::clicfg::Config* cfg, std::ostream& stderrW);
std::string resolveAPIKey(const common::clicfg::Config* cfg, const std::string& provider, const std::string& storedKey,
                          const std::map<std::string, std::string>& dotenv);
std::vector<std::string> providerKeyEnvVars(const std::string& provider);
bool providerNeedsKey(const std::string& provider);
// Replaces dims when text is a decimal machine-word integer; leaves it otherwise.
void parseDimensions(const std::string& text, int64_t& dims);

// The base address a provider talks to when none is configured; empty for vertex and unknown names.
std::string builtinBaseURL(const std::string& provider);
inline std::function<std::string(const std::string&)> defaultBaseURL = builtinBaseURL;

// ---- pieces of the providers, for tests ----

inline constexpr uint64_t maxResponseBodyBytes = 10u << 20;
inline constexpr int64_t geminiNativeDimensions = 3072;

// The error with the values of key, api_key, access_token and token query parameters replaced by
// "REDACTED"; the result wraps nothing.
platform::Error redactSensitiveURLParams(const platform::Error& err);
// v / |v| in double precision; all zeros stay as they are.
std::vector<float> l2Normalize(const std::vector<float>& v);
// One path segment: everything but unreserved characters percent-encoded.
std::string pathEscape(const std::string& segment);

// An OAuth 2.0 access token source for the cloud-platform scope.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    virtual platform::Result<std::string> Token(const platform::Context& ctx) = 0;
};
using TokenSourcePtr = std::shared_ptr<TokenSource>;

// Application-default credentials (see adc.h).
platform::Result<TokenSourcePtr> defaultTokenSource(const platform::Context& ctx);
inline std::function<platform::Result<TokenSourcePtr>(const platform::Context&)> findDefaultTokenSource =
    defaultTokenSource;
// "https://<location>-<regional host suffix>".
std::string defaultVertexURLHostPrefix(const std::string& location);
inline std::function<std::string(const std::string&)> vertexURLHostPrefix = defaultVertexURLHostPrefix;

}  // namespace vyrnacli::query::embed
