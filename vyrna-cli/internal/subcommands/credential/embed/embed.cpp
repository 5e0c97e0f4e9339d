#include "vyrna-cli/internal/subcommands/credential/embed/embed.h"

#include <algorithm>

#include "common/clierr/clierr.h"
#include "common/redact/redact.h"
#include "vyrna-cli/internal/subcommands/credential/credcommon/credcommon.h"
#include "vyrna-cli/query/embed/vertex.h"

namespace vyrnacli::subcommands::credential::embed {

using common::clicfg::ConfigPtr;
namespace credentials = common::clicfg::credentials;
using common::clierr::NewUsageError;
using platform::Error;
using platform::cli::Args;
using platform::cli::Command;
namespace cc = credcommon;

const std::vector<std::string>& validProviders() {
    static const std::vector<std::string> v = {"openai", "ollama", "huggingface", "gemini", "vertex"};
    return v;
}

namespace {

const std::vector<std::string> embedCredentialFields = {"name", "provider", "model", "base_url", "dimensions",
                                                        "default"};

// "[a b c]"
std::string bracketed(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) s += (i ? " " : "") + names[i];
    return s + "]";
}

std::unique_ptr<Command> newAddCmd(ConfigPtr cfg) {
    auto cmd = std::make_unique<Command>("add", "Adds an embed credential");
    cmd->Long =
        "Adds an embedding-provider credential. The provider is one of openai, ollama, huggingface,\n"
        "gemini and vertex.\n\n"
        "--api-key is optional for ollama, and may be left out for openai, huggingface and gemini when\n"
        "the key comes from OPENAI_API_KEY, HF_TOKEN, GEMINI_API_KEY, GOOGLE_API_KEY or\n"
        "VYRNA_EMBED_API_KEY. vertex uses application-default credentials (no --api-key) and needs\n"
        "--vertex-project and --vertex-location.\n\n"
        "The first one added becomes the default; switch with `credential embed use <name>`.";
    cmd->Example =
        "# Add an OpenAI credential\n"
        "vyrna-cli credential embed add --name openai-small --provider openai --model text-embedding-3-small --rw\n\n"
        "# Add a local Ollama model\n"
        "vyrna-cli credential embed add --name ollama-local --provider ollama --model nomic-embed-text "
        "--base-url http://localhost:11434 --rw\n\n"
        "# Add a Hugging Face model with fixed dimensions\n"
        "vyrna-cli credential embed add --name hf --provider huggingface --model BAAI/bge-small-en-v1.5 "
        "--dimensions 384 --rw\n\n"
        "# Add a Gemini model\n"
        "vyrna-cli credential embed add --name gemini --provider gemini --model text-embedding-004 --rw\n\n"
        "# Add a Vertex AI model\n"
        "vyrna-cli credential embed add --name vertex --provider vertex --model text-embedding-005 "
        "--vertex-project my-project-123 --vertex-location us-central1 --rw";
    cc::MarkWrite(*cmd);
    struct Vals {
        std::string name, provider, model, apiKey, baseURL, vertexProject, vertexLocation;
        int dimensions = 0;
    };
    auto v = std::make_shared<Vals>();
    cmd->Flags().StringVar(&v->name, "name", "", "(required) Name");
    cmd->Flags().StringVar(&v->provider, "provider", "",
                           "(required) Provider (one of: openai, ollama, huggingface, gemini, vertex)");
    cmd->Flags().StringVar(&v->model, "model", "", "(required) Model");
    cmd->Flags().StringVar(&v->apiKey, "api-key", "", "API key for the provider");
    cmd->Flags().StringVar(&v->baseURL, "base-url", "", "Base URL for the provider (overrides provider default)");
    cmd->Flags().IntVar(&v->dimensions, "dimensions", 0,
                        "Embedding dimensions (provider-specific; 0 means provider default)");
    cmd->Flags().StringVar(&v->vertexProject, "vertex-project", "", "GCP project ID (required when --provider=vertex)");
    cmd->Flags().StringVar(&v->vertexLocation, "vertex-location", "",
                           "GCP region for Vertex AI (required when --provider=vertex)");
    (void)cmd->MarkFlagRequired("name");
    (void)cmd->MarkFlagRequired("provider");
    (void)cmd->MarkFlagRequired("model");
    cmd->RunE = [cfg, v](Command&, const Args&) -> Error {
        const auto& providers = validProviders();
        if (std::find(providers.begin(), providers.end(), v->provider) == providers.end())
            return NewUsageError("invalid --provider %q: must be one of %s", v->provider, bracketed(providers)).err();
        if (v->provider == "vertex") {
            if (v->vertexProject.empty() || v->vertexLocation.empty())
                return NewUsageError("--provider=vertex requires both --vertex-project and --vertex-location").err();
            if (Error err = query::embed::ValidateVertexProject(v->vertexProject)) return err;
            if (Error err = query::embed::ValidateVertexLocation(v->vertexLocation)) return err;
        } else if (!v->vertexProject.empty() || !v->vertexLocation.empty()) {
            return NewUsageError("--vertex-* flags only apply when --provider=vertex").err();
        }
        if (!v->apiKey.empty()) common::redact::RegisterSecretValue(v->apiKey);
        return cfg->Credentials->Embed->Add(v->name, v->provider, v->model, v->baseURL, v->apiKey, v->dimensions,
                                            v->vertexProject, v->vertexLocation);
    };
    return cmd;
}

cc::Subtree embeddings() {
    return cc::SubtreeOf(&credentials::Credentials::Embed, &credentials::Credentials::RemoveEmbed,
                         embedCredentialFields);
}

std::unique_ptr<Command> newListCmd(ConfigPtr cfg) {
    return cc::NewListCmd(
        cfg,
        {"list", "Lists embed credentials", "Lists the stored embedding-provider credentials. The API key is never shown.",
         "# List embedding credentials as a table\nvyrna-cli credential embed list\n\n"
         "# List embedding credentials as JSON (with the Vertex project and region)\n"
         "vyrna-cli credential embed list --format json\n\n"
         "# List embedding credentials in toon format\nvyrna-cli credential embed list --format toon"},
        embeddings(), platform::cli::NoArgs);
}

std::unique_ptr<Command> newRemoveCmd(ConfigPtr cfg) {
    return cc::NewRemoveCmd(
        cfg,
        {"remove <name>", "Removes an embed credential",
         "Removes an embedding credential by name. Removal does not cascade: profiles linked to it keep\n"
         "their embed-credential value, and the stale link is reported when a query uses it;\n"
         "`credential dbms list` finds linked profiles and `credential dbms set-embed <dbms-name>` clears\n"
         "a link.",
         "# Remove an embedding credential, confirming at the prompt\nvyrna-cli credential embed remove openai-small --rw\n\n"
         "# Remove an embedding credential non-interactively\n"
         "vyrna-cli credential embed remove openai-small --yes --force --rw\n\n"
         "# Remove a local model's credential\nvyrna-cli credential embed remove ollama-local --yes --force --rw"},
        embeddings());
}

std::unique_ptr<Command> newUseCmd(ConfigPtr cfg) {
    return cc::NewUseCmd(
        cfg,
        {"use <name>", "Sets the default embed credential to be used",
         "Makes the named embedding credential the default, used when no --embed-credential flag, no\n"
         "VYRNA_EMBED_* variable, no .env value and no profile link decides first.",
         "# Use the OpenAI credential by default\nvyrna-cli credential embed use openai-small --rw\n\n"
         "# Use a local model by default\nvyrna-cli credential embed use ollama-local --rw\n\n"
         "# Switch to the Vertex AI credential\nvyrna-cli credential embed use vertex --rw"},
        embeddings());
}

}  // namespace

std::unique_ptr<Command> NewCmd(ConfigPtr cfg) {
    auto group = std::make_unique<Command>("embed", "Manage and view embed credential values");
    group->Long =
        "Stored embedding-provider credentials (provider, model, base URL, dimensions, optional API key),\n"
        "used by `query --param NAME:embed=<text>` and `query :embed [text]` when no --embed-* flag or\n"
        "VYRNA_EMBED_* variable overrides them. Providers: openai, ollama, huggingface, gemini, vertex.";
    group->AddCommand(newAddCmd(cfg));
    group->AddCommand(newListCmd(cfg));
    group->AddCommand(newRemoveCmd(cfg));
    group->AddCommand(newUseCmd(cfg));
    return group;
}

}  // namespace vyrnacli::subcommands::credential::embed
