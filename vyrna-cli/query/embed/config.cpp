// Resolution of the embedding configuration: stored credential, then the walked-up .env file, then
// the environment (when accepted), then the command line.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <ostream>

#include "buildinfo.h"
#include "common/clicfg/clicfg.h"
#include "common/clicfg/dotenv/dotenv.h"
#include "common/clicfg/envfile/envfile.h"
#include "common/clierr/clierr.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"
#include "vyrna-cli/internal/dbconn/dbconn.h"
#include "vyrna-cli/query/embed/embed.h"

namespace vyrnacli::query::embed {

namespace clicfg = common::clicfg;
namespace creds = common::clicfg::credentials;
using common::clierr::NewUsageError;
using platform::Error;
using platform::Result;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

// The flag when the command has it (own or inherited) and the command line set it.
platform::cli::Flag* changedFlag(platform::cli::Command& cmd, const std::string& name) {
    // Changed separates a flag the user gave from its default, so a flag given with an empty value
    // still counts.
    auto* f = cmd.Flag(name);
    return f && f->Changed ? f : nullptr;
}

// A flag with no value object reads as empty.
std::string flagText(const platform::cli::Flag& f) { return f.Value ? f.Value->String() : std::string(); }

bool isKnownProvider(const std::string& p) {
    // Names are matched exactly, case included. The stored-key address check in Resolve runs only
    // for these names.
    return p == "openai" || p == "ollama" || p == "huggingface" || p == "gemini" || p == "vertex";
}

struct Dotenv {
    std::map<std::string, std::string> values;
    std::string path;
};

Dotenv loadDotenvFile(const clicfg::Config* cfg, std::ostream& stderrW) {
    Dotenv out;
    if (!cfg || !cfg->Nimb || !cfg->Nimb->Fs()) return out;
    auto& fsys = *cfg->Nimb->Fs();
    // The same start as the connection's .env search.
    auto wd = internal::dbconn::workingDirFn();
    if (!wd) return out;
    auto found = clicfg::envfile::Find(fsys, *wd);
    if (!found.found) return out;
    // Only a file found in a parent directory is announced, not one in the working directory
    // itself.
    if (found.foundAbove) stderrW << platform::Sprintf("info: loading .env from %s\n", found.path);
    auto text = fsys.ReadFile(found.path);
    if (!text) return out;
    out.values = clicfg::dotenv::ParseLenient(*text).values;
    // path is set only after the file was read, so it stays empty whenever values does.
    out.path = found.path;
    return out;
}

// Where a member's value came from, as a message names it.
struct Source {
    // None means nothing set the member, Stored means the stored credential did. text is filled
    // only by the .env and environment layers, for example "VYRNA_EMBED_BASE_URL in /home/u/.env".
    enum Kind { None, Stored, DotenvFile, Environment, FlagLine } kind = None;
    std::string text;
};

struct KeyPick {
    std::string key;
    // fromStore stays true until a non-empty value from a .env file or the environment replaces
    // the stored key.
    bool fromStore = true;
};

// Later values win. The generic name comes first, then the provider names in list order, and every
// .env value is applied before any environment value. For example, with GOOGLE_API_KEY and
// GEMINI_API_KEY both in the environment, GEMINI_API_KEY is applied last and wins. A generic
// environment key also beats OPENAI_API_KEY from .env.
KeyPick pickAPIKey(const clicfg::Config* cfg, const std::string& provider, const std::string& storedKey,
                   const std::map<std::string, std::string>& dotenv) {
    KeyPick pick{storedKey, true};
    std::vector<std::string> names = {"VYRNA_EMBED_API_KEY"};
    // The provider is lower-cased, so "OpenAI" still picks up OPENAI_API_KEY.
    const auto p = lower(provider);
    if (p == "gemini") {
        names.push_back("GOOGLE_API_KEY");
        names.push_back("GEMINI_API_KEY");
    } else if (p == "openai") {
        names.push_back("OPENAI_API_KEY");
    } else if (p == "huggingface") {
        names.push_back("HF_TOKEN");
    }
    auto apply = [&](const std::string& v) {
        // An empty value never replaces the key, so setting an empty variable does not clear a
        // stored key.
        if (v.empty()) return;
        pick.key = v;
        pick.fromStore = false;
    };
    for (const auto& n : names) {
        auto it = dotenv.find(n);
        if (it != dotenv.end()) apply(it->second);
    }
    if (cfg)
        for (const auto& n : names) apply(cfg->GatedGetenv(n));
    return pick;
}

// The address a stored key would go to under the given provider and base.
std::string keyTarget(const std::string& provider, const std::string& baseURL) {
    // An empty base means the provider's default address. So openai with "" and openai with the
    // default URL spelled out compare equal.
    return baseURL.empty() ? defaultBaseURL(provider) : baseURL;
}

}  // namespace

std::string builtinBaseURL(const std::string& provider) {
    // Only exact provider names match. vertex and any other name get an empty base.
    if (provider == "openai") return buildinfo::kEmbedOpenAIBaseURL;
    if (provider == "ollama") return "http://localhost:11434";
    if (provider == "huggingface") return buildinfo::kEmbedHuggingFaceBaseURL;
    if (provider == "gemini") return buildinfo::kEmbedGeminiBaseURL;
    return "";
}

std::vector<std::string> providerKeyEnvVars(const std::string& provider) {
    const auto p = lower(provider);
    // Within one source, these lists run from highest to lowest precedence, the reverse of the
    // order pickAPIKey applies them. The messages use them in this order.
    if (p == "gemini") return {"GEMINI_API_KEY", "GOOGLE_API_KEY", "VYRNA_EMBED_API_KEY"};
    if (p == "openai") return {"OPENAI_API_KEY", "VYRNA_EMBED_API_KEY"};
    if (p == "huggingface") return {"HF_TOKEN", "VYRNA_EMBED_API_KEY"};
    return {"VYRNA_EMBED_API_KEY"};
}

bool providerNeedsKey(const std::string& provider) {
    const auto p = lower(provider);
    // The comparison ignores case. Every provider except ollama and vertex needs a key, unknown
    // names included.
    return p != "ollama" && p != "vertex";
}

std::string missingAPIKeyMessage(const std::string& provider, bool acceptEnvVars) {
    const auto vars = join(providerKeyEnvVars(provider), ", ");
    // The environment variables are offered as a way to supply the key only when accept-env-vars
    // is on. Otherwise the message names them as a reason to turn it on.
    if (acceptEnvVars)
        return platform::Sprintf(
            "missing API key for %s: set %s, add it to a .env file, or store one with `vyrna-cli credential embed add`",
            provider, vars);
    return platform::Sprintf(
        "missing API key for %s: add it to a .env file, or store one with `vyrna-cli credential embed add` (or "
        "enable accept-env-vars to read %s)",
        provider, vars);
}

std::string missingAPIKeySuggestion(bool acceptEnvVars) {
    if (acceptEnvVars)
        return "provide a key via an env var or a .env file, or see `vyrna-cli credential embed add --help` to store "
               "one";
    return "provide a key via a .env file, or see `vyrna-cli credential embed add --help` to store one (or enable "
           "accept-env-vars to read the provider's key env vars)";
}

// Changes dims only when the whole text is a base-10 int64. One leading '+' is allowed, skipped by
// hand because from_chars rejects it, and "+-" is refused. For example, "+12" gives 12, while
// "12a", "1.5" and "99999999999999999999" (out of range) leave the old value.
void parseDimensions(const std::string& text, int64_t& dims) {
    if (text.empty()) return;
    const char* b = text.data();
    const char* e = b + text.size();
    const bool plus = *b == '+';
    if (plus) ++b;
    if (b == e || (plus && *b == '-')) return;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v, 10);
    if (ec == std::errc() && p == e) dims = v;
}

std::map<std::string, std::string> loadDotenv(const clicfg::Config* cfg, std::ostream& stderrW) {
    // Returns the values only, for callers that have no use for the file's path.
    return loadDotenvFile(cfg, stderrW).values;
}

std::string resolveAPIKey(const clicfg::Config* cfg, const std::string& provider, const std::string& storedKey,
                          const std::map<std::string, std::string>& dotenv) {
    return pickAPIKey(cfg, provider, storedKey, dotenv).key;
}

namespace {

std::shared_ptr<creds::DbmsCredential> resolveSelectedDbmsCred(platform::cli::Command& cmd,
                                                               const clicfg::Config* cfg) {
    // --credential picks a DBMS credential by name, otherwise the default one is used. An unknown
    // name yields null rather than an error, so embedding selection falls through to the default
    // embed credential.
    if (!cfg || !cfg->Credentials || !cfg->Credentials->Dbms) return nullptr;
    const auto& dbms = *cfg->Credentials->Dbms;
    if (auto* f = changedFlag(cmd, "credential")) {
        auto got = dbms.Get(flagText(*f));
        return got ? *got : nullptr;
    }
    auto def = dbms.GetDefault();
    return def ? *def : nullptr;
}

// Precedence is --embed-credential, then the embed credential linked from the selected DBMS
// credential, then the default embed credential. A missing name from either of the first two is a
// usage error. A missing default just yields null, and Resolve goes on with no stored values.
Result<std::shared_ptr<creds::EmbedCredential>> pickBaseEmbedCred(platform::cli::Command& cmd,
                                                                  const clicfg::Config* cfg) {
    using Ptr = std::shared_ptr<creds::EmbedCredential>;
    if (!cfg || !cfg->Credentials || !cfg->Credentials->Embed) return Ptr();
    const auto& embeds = *cfg->Credentials->Embed;
    if (auto* f = changedFlag(cmd, "embed-credential")) {
        const auto name = flagText(*f);
        auto got = embeds.Get(name);
        if (!got)
            return Error(NewUsageError(
                "embed credential %q not found; run 'vyrna-cli credential embed list' to see available credentials",
                name));
        return *got;
    }
    if (auto profile = resolveSelectedDbmsCred(cmd, cfg); profile && !profile->EmbedCredential.empty()) {
        auto got = embeds.Get(profile->EmbedCredential);
        if (!got)
            return Error(NewUsageError(
                "dbms credential %q references missing embed credential %q; run 'vyrna-cli credential dbms "
                "set-embed %s' to update",
                profile->Name, profile->EmbedCredential, profile->Name));
        return *got;
    }
    auto def = embeds.GetDefault();
    return def ? *def : Ptr();
}

}  // namespace

// Overlay order is the stored credential, then the .env layer, then the environment layer, then
// flags, with each later one winning. For example, the model from --embed-model beats
// VYRNA_EMBED_MODEL in the environment, which beats the .env value, which beats the stored model.
// The API key and the stored-key address check come after all layers, against the final provider.
Result<Config> Resolve(platform::cli::Command& cmd, const std::shared_ptr<clicfg::Config>& cfgPtr) {
    const clicfg::Config* cfg = cfgPtr.get();
    auto base = pickBaseEmbedCred(cmd, cfg);
    if (!base) return base.error();
    const auto& stored = *base;

    Config c;
    Source providerSrc, baseSrc;
    if (stored) {
        c.Provider = stored->Provider;
        c.Model = stored->Model;
        c.BaseURL = stored->BaseURL;
        c.Dimensions = stored->Dimensions;
        c.APIKey = stored->APIKey;
        c.VertexProject = stored->VertexProject;
        c.VertexLocation = stored->VertexLocation;
        // Provider and base are marked Stored so the address check can later tell whether any
        // layer moved them.
        providerSrc = baseSrc = {Source::Stored, ""};
    }

    auto dotenv = loadDotenvFile(cfg, cmd.ErrOrStderr());
    // Applies one source for the four variables. Only non-empty lookups overwrite, so an empty
    // variable keeps the previous layer's value. The variable name and its place are recorded when
    // provider or base moves.
    auto layer = [&](auto lookup, Source::Kind kind, const std::string& where) {
        auto set = [&](const char* name, std::string& member, Source* src) {
            auto v = lookup(name);
            if (v.empty()) return;
            member = v;
            if (src) *src = {kind, std::string(name) + " " + where};
        };
        set("VYRNA_EMBED_PROVIDER", c.Provider, &providerSrc);
        set("VYRNA_EMBED_MODEL", c.Model, nullptr);
        set("VYRNA_EMBED_BASE_URL", c.BaseURL, &baseSrc);
        // An unparsable dimensions value keeps the earlier layer's number, because parseDimensions
        // leaves it unchanged.
        parseDimensions(lookup("VYRNA_EMBED_DIMENSIONS"), c.Dimensions);
    };
    layer(
        [&](const char* n) {
            auto it = dotenv.values.find(n);
            return it == dotenv.values.end() ? std::string() : it->second;
        },
        Source::DotenvFile, "in " + dotenv.path);
    // Runs after the .env layer so the environment overrides it. With no config object, neither
    // the .env file nor the environment is consulted.
    if (cfg)
        layer([&](const char* n) { return cfg->GatedGetenv(n); }, Source::Environment, "in the environment");

    // Flags apply even when empty, unlike the layers, so passing --embed-model "" clears the
    // model.
    if (auto* f = changedFlag(cmd, "embed-provider")) c.Provider = flagText(*f), providerSrc = {Source::FlagLine, ""};
    if (auto* f = changedFlag(cmd, "embed-model")) c.Model = flagText(*f);
    if (auto* f = changedFlag(cmd, "embed-base-url")) c.BaseURL = flagText(*f), baseSrc = {Source::FlagLine, ""};
    if (auto* f = changedFlag(cmd, "embed-dimensions")) parseDimensions(flagText(*f), c.Dimensions);

    // The key chain starts from whatever key the stored credential supplied and uses the final
    // provider's variable names.
    auto key = pickAPIKey(cfg, c.Provider, c.APIKey, dotenv.values);
    c.APIKey = key.key;
    c.AcceptEnvVars = cfg && cfg->Global && cfg->Global->AcceptEnvVars();

    // An empty provider skips this check, so a run with no embedding configured still resolves.
    if (!c.Provider.empty() && providerNeedsKey(c.Provider) && c.APIKey.empty())
        return Error(NewUsageError("%s", missingAPIKeyMessage(c.Provider, c.AcceptEnvVars)));

    // A stored key goes only where it was stored for. A .env file or the environment may point the
    // configuration elsewhere without the user noticing; only a flag names a new address on purpose.
    if (stored && key.fromStore && !c.APIKey.empty() && isKnownProvider(c.Provider) && providerNeedsKey(c.Provider) &&
        providerSrc.kind != Source::FlagLine && baseSrc.kind != Source::FlagLine) {
        const auto storedTarget = keyTarget(stored->Provider, stored->BaseURL);
        const auto target = keyTarget(c.Provider, c.BaseURL);
        if (target != storedTarget) {
            std::vector<std::string> by;
            // The message names only the layers that actually moved the address or the provider,
            // with the base first.
            if (baseSrc.kind != Source::Stored && baseSrc.kind != Source::None) by.push_back(baseSrc.text);
            if (providerSrc.kind != Source::Stored && providerSrc.kind != Source::None) by.push_back(providerSrc.text);
            return Error(NewUsageError(
                             "embed credential %q: its API key is stored for %s, but %s would send it to %s; pass "
                             "--embed-base-url to send the stored key there, or set the provider's key in the "
                             "environment or the .env file",
                             stored->Name, storedTarget.empty() ? "its own address" : storedTarget,
                             join(by, " and "), target.empty() ? "another address" : target)
                             .WithSuggestion("name the address on the command line with --embed-base-url if the "
                                             "stored key belongs there"));
        }
    }

    // The version comes from the config, or "dev" when it is empty or absent, for example
    // "vyrna-cli/v1.2.3".
    c.UserAgent = "vyrna-cli/v" + (cfg && !cfg->Version.empty() ? cfg->Version : std::string("dev"));
    return c;
}

}  // namespace vyrnacli::query::embed
