/*
 * Builds the query command and runs its statements. runQuery reads the statement text, checks flag
 * combinations, parses parameters and resolves embedding parameters before touching the database.
 * It then resolves the connection, prompts for a missing password and opens the driver, which a
 * guard closes on every later return. Statements run either all in one transaction or one by one,
 * and without --rw each is first planned under EXPLAIN and refused unless its QueryType is 1.
 * Results are truncated, collected and rendered together at the end, followed by a validation
 * error when any statement failed under --continue-on-error.
 */
#include "vyrna-cli/query/cmd.h"

#include <cctype>
#include <ostream>

#include "common/clicfg/clicfg.h"
#include "common/clierr/clierr.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"
#include "vyrna-cli/internal/dbconn/dbconn.h"
#include "vyrna-cli/query/embed/embed.h"
#include "vyrna-cli/query/input.h"
#include "vyrna-cli/query/render.h"
#include "vyrna-cli/query/statements.h"

namespace vyrnacli::query {

namespace cli = platform::cli;
namespace dbt = vyrna::dbtype;
using common::clierr::NewUsageError;
using platform::Error;
using platform::Result;

namespace {

// Message of the usage error returned whenever the EXPLAIN check refuses a statement.
constexpr const char* kWriteRefused = "this command writes; pass --rw to allow it";

// Long help text. The flag rules it states, such as --atomic excluding --continue-on-error and
// --rw gating writes, are enforced in runQuery.
const char* kLong = R"TXT(Use the :schema subcommand to introspect labels, relationship types, and properties before writing Korvex — never guess the schema.

Run a Korvex statement against a Vyrna database via the Vorn protocol. The statement is taken from the
positional argument, or from piped standard input when no argument is given.

--param NAME:embed=<text> sends the text to the configured embedding provider and binds the resulting
vector to $NAME, for both the EXPLAIN preflight and the real run. The sibling leaf `query :embed [text]`
computes a vector without opening a Vorn connection.

Several statements may be passed in one string: they are split on a ";" at the end of a line; a ";" in
the middle of a line is kept verbatim and the terminating ";" is stripped. By default each statement runs
in its own transaction, in order, failing fast on the first error. --atomic runs them all in one
transaction that rolls back if any statement fails. --continue-on-error (non-atomic only) reports each
failure, keeps going and exits non-zero at the end. Several result sets render as a JSON array with
--format json, or as stacked blocks with --format table or toon.

Writes require --rw. Without it an EXPLAIN preflight runs first and statements classified as writes are
blocked.

The connection variables VYRNA_URI, VYRNA_USERNAME, VYRNA_PASSWORD, VYRNA_DATABASE and the embedding
variables VYRNA_EMBED_PROVIDER, VYRNA_EMBED_MODEL, VYRNA_EMBED_BASE_URL, VYRNA_EMBED_DIMENSIONS,
VYRNA_EMBED_API_KEY (with the provider keys OPENAI_API_KEY, HF_TOKEN, GEMINI_API_KEY, GOOGLE_API_KEY) are
read only when accept-env-vars is enabled (run `vyrna-cli config set accept-env-vars true --rw` or set
VYRNA_CLI_ACCEPT_ENV_VARS=1); explicit flags and .env files are never gated. See the documentation of
environment variables for details.)TXT";

const char* kExample = R"TXT(  # Introspect the schema first
  vyrna-cli query :schema --format toon

  # Run an inline read statement (no --rw needed)
  vyrna-cli query "MATCH (n) RETURN count(n) AS n" --format json

  # Pipe a statement from standard input
  echo "MATCH (n) RETURN n LIMIT 5" | vyrna-cli query

  # Pass a typed parameter
  vyrna-cli query "MATCH (p:Person {name: $name}) RETURN p" --param name=Alice

  # Embed text inline as a vector parameter
  vyrna-cli query "CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node RETURN node" --param v:embed="hello world"

  # Use the single running Desktop DBMS
  vyrna-cli query "MATCH (n) RETURN count(n)" --credential desktop

  # Use a saved Desktop connection by its identifier
  vyrna-cli query "MATCH (n) RETURN count(n)" --credential desktop-connection:<uuid>

  # Target a database on the running Desktop DBMS
  vyrna-cli query "MATCH (n) RETURN count(n)" --credential desktop --database movies

  # Use a stored connection profile by name
  vyrna-cli query "MATCH (n) RETURN count(n)" --credential local

  # Run a write statement
  vyrna-cli query "CREATE (:Person {name: 'Alice'})" --rw

  # Run two read statements in one call (results render as a JSON array)
  vyrna-cli query "MATCH (n:Person) RETURN count(n);
  MATCH (m:Movie) RETURN count(m)" --format json

  # Run two write statements atomically
  vyrna-cli query "CREATE (:A);
  CREATE (:B)" --rw --atomic

  # Import write statements, skipping failures
  vyrna-cli query "CREATE (:A);
  CREATE (:B)" --rw --continue-on-error)TXT";

// A flag counts as set only when it exists and its value prints as exactly "true"; a missing flag
// reads as false.
bool boolFlag(cli::Command& cmd, const std::string& name) {
    auto* f = cmd.Flag(name);
    return f && f->Value && f->Value->String() == "true";
}

// A missing or unparsable value reads as 0, which the help texts of --max-rows and
// --truncate-arrays-over treat as no limit.
int64_t intFlag(cli::Command& cmd, const std::string& name) {
    auto* f = cmd.Flag(name);
    if (!f || !f->Value) return 0;
    auto v = cli::ParseInt(f->Value->String());
    return v ? *v : 0;
}

// Letters, digits and underscore; used to tell a keyword apart from the start of a longer word.
bool isWordByte(unsigned char c) { return std::isalnum(c) || c == '_'; }

std::string_view trimLeading(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    return s;
}

// The accept-env-vars setting is passed to the prompt. Errors that already carry a CLI category
// pass through unchanged, so their code and suggestion survive; any other error gets the "query:"
// prefix.
Result<std::string> promptPassword(cli::Command& cmd, const common::clicfg::Config& cfg) {
    const bool accept = cfg.Global && cfg.Global->AcceptEnvVars();
    auto pw = internal::dbconn::PromptPassword(cmd, accept);
    if (!pw && !common::clierr::AsCLIError(pw.error())) return platform::Errorf("query: %w", pw.error());
    return pw;
}

}  // namespace

// Matches EXPLAIN or PROFILE case-insensitively after leading whitespace, and only as a whole
// word. For example, "  explain MATCH (n)" gives {"EXPLAIN", "MATCH (n)"}, while "EXPLAINED" or
// "PROFILE_x" give two empty strings.
std::pair<std::string, std::string> executionMode(std::string_view text) {
    text = trimLeading(text);
    for (std::string_view kw : {"EXPLAIN", "PROFILE"}) {
        if (text.size() < kw.size()) continue;
        bool same = true;
        for (size_t i = 0; i < kw.size() && same; ++i)
            same = std::toupper(static_cast<unsigned char>(text[i])) == kw[i];
        if (!same) continue;
        // A word character right after the keyword means a longer identifier, so the next keyword
        // is tried instead.
        if (text.size() > kw.size() && isWordByte(static_cast<unsigned char>(text[kw.size()]))) continue;
        return {std::string(kw), std::string(trimLeading(text.substr(kw.size())))};
    }
    return {"", ""};
}

// Asks the server for the plan instead of running the statement. A statement already under EXPLAIN
// passes at once. Under PROFILE the keyword is removed and the rest is planned, rather than
// planning "EXPLAIN PROFILE ...". Only QueryType 1 passes; any other type becomes a usage error,
// and a failing EXPLAIN returns its own error.
Error rejectWriteKorvex(cli::Command& cmd, conn* c, const std::string& statement, const dbt::Map& params) {
    auto [keyword, rest] = executionMode(statement);
    if (keyword == "EXPLAIN") return {};
    const std::string toCheck = keyword == "PROFILE" ? rest : statement;
    auto res = runStatementResponse(cmd.Context(), c, "EXPLAIN " + toCheck, &params, true);
    if (!res) return res.error();
    if (res->QueryType == 1) return {};
    return NewUsageError(kWriteRefused).err();
}

// Plans every statement before any of them runs, so in atomic mode one refused statement stops the
// whole batch with nothing executed. The first refusal or error is returned.
Error preflightAll(cli::Command& cmd, conn* c, const std::vector<std::string>& statements, const dbt::Map& params) {
    for (const auto& s : statements)
        if (auto err = rejectWriteKorvex(cmd, c, s, params)) return err;
    return {};
}

// With --rw the statement goes straight to runStatementWrite. Otherwise it is planned first and
// runs through runStatement only when the check passes, which costs two round trips.
Result<queryResult> runOneStatement(cli::Command& cmd, conn* c, const std::string& statement, const dbt::Map& params,
                                    bool allowWrite) {
    if (allowWrite) return runStatementWrite(cmd.Context(), c, statement, &params);
    if (auto err = rejectWriteKorvex(cmd, c, statement, params)) return err;
    return runStatement(cmd.Context(), c, statement, &params);
}

// With no embed jobs no provider is resolved, so embedding settings matter only when a parameter
// uses :embed. Each job's vector is converted element by element into a list value and bound under
// the job's name. The first failure ends the loop, and later jobs are not embedded.
Error resolveEmbedJobs(cli::Command& cmd, const std::shared_ptr<common::clicfg::Config>& cfg, dbt::Map& params,
                       const std::vector<EmbedJob>& jobs) {
    if (jobs.empty()) return {};
    auto conf = embed::Resolve(cmd, cfg);
    if (!conf) return conf.error();
    auto provider = embed::providerFactory(*conf);
    if (!provider) return provider.error();
    for (const auto& job : jobs) {
        auto vec = (*provider)->Embed(cmd.Context(), job.Text);
        if (!vec) return platform::Errorf("query: embed %q: %w", job.Name, vec.error());
        dbt::List list;
        list.reserve(vec->size());
        for (float f : *vec) list.emplace_back(f);
        params.Set(job.Name, dbt::Value(std::move(list)));
    }
    return {};
}

Error runQuery(cli::Command& cmd, const std::vector<std::string>& args,
               const std::shared_ptr<common::clicfg::Config>& cfg) {
    // Failures past this point are not about command-line syntax, so usage text is not printed
    // with them.
    cmd.SilenceUsage = true;
    auto text = readPositionalOrStdin(cmd, args, "Korvex");
    if (!text) return text.error();

    const bool atomic = boolFlag(cmd, "atomic");
    const bool continueOnError = boolFlag(cmd, "continue-on-error");
    // The two modes contradict each other, so this is refused before any parameter, provider or
    // connection work.
    if (atomic && continueOnError)
        return NewUsageError(
                   "--atomic and --continue-on-error are mutually exclusive: --atomic runs all statements in one "
                   "all-or-nothing transaction. Drop --continue-on-error to keep atomic rollback, or drop --atomic "
                   "to run each statement in its own transaction and continue past failures.")
            .err();

    std::vector<std::string> rawParams;
    // The param flag is looked up before its array is read, so a command without it leaves
    // rawParams empty instead of failing.
    if (auto* f = cmd.Flag("param"); f && f->Value) {
        auto got = cmd.Flags().GetStringArray("param");
        if (got) rawParams = *got;
    }
    auto parsed = parseParams(rawParams);
    if (!parsed) return parsed.error();
    dbt::Map params = std::move(parsed->Values);

    // Embeddings first: a failing provider must never lead to a password prompt or a connection.
    if (auto err = resolveEmbedJobs(cmd, cfg, params, parsed->Embeds)) return err;

    // A password is prompted for only when the resolved connection has none.
    auto resolved = resolveConn(cmd, *cfg);
    if (!resolved) return resolved.error();
    conn* c = resolved->get();
    if (c->Password.empty()) {
        auto pw = promptPassword(cmd, *cfg);
        if (!pw) return pw.error();
        c->Password = *pw;
    }
    if (auto err = c->openDriver()) return err;
    // The destructor closes the driver on every return after a successful open, including the
    // error returns below.
    struct Closer {
        conn* c;
        cli::Command& cmd;
        ~Closer() { c->closeDriver(cmd.Context()); }
    } closer{c, cmd};

    // Statements are split once; multi and each result's 1-based index are then passed to
    // truncateResult.
    const auto statements = splitStatements(*text);
    const bool multi = statements.size() > 1;
    const bool allowWrite = boolFlag(cmd, "rw");
    const int64_t truncOver = intFlag(cmd, "truncate-arrays-over");
    const int64_t maxRows = intFlag(cmd, "max-rows");

    std::vector<renderResult> results;
    int failures = 0;
    // Without --rw, every statement is planned before the batch starts. The last argument of
    // runStatementsWithMode is true exactly when --rw is off.
    if (atomic) {
        if (!allowWrite)
            if (auto err = preflightAll(cmd, c, statements, params)) return err;
        auto all = runStatementsWithMode(cmd.Context(), c, statements, &params, !allowWrite);
        if (!all) return all.error();
        int i = 0;
        // Results are numbered from 1, in the order the batch returned them.
        for (auto& r : *all) results.push_back(truncateResult(cmd, std::move(r), truncOver, maxRows, multi, ++i));
    } else {
        for (size_t i = 0; i < statements.size(); ++i) {
            auto r = runOneStatement(cmd, c, statements[i], params, allowWrite);
            if (!r) {
                // Fail-fast returns the first error at once and renders nothing, not even the
                // results of earlier statements.
                if (!continueOnError) return r.error();
                // The failure is reported on stderr right away with its 1-based number, and an
                // error placeholder keeps the remaining results in statement order.
                cmd.ErrOrStderr() << platform::Sprintf("statement %d: %s\n", i + 1, r.error().Message()) << std::flush;
                results.push_back(errorResult(r.error().Message()));
                ++failures;
                continue;
            }
            results.push_back(truncateResult(cmd, std::move(*r), truncOver, maxRows, multi, static_cast<int>(i + 1)));
        }
    }
    renderResults(cmd, *cfg, results);
    // Rendering happens before the error, so successful results still print; for example, two
    // failures out of five give "2 of 5 statements failed".
    if (failures > 0)
        return common::clierr::NewValidationError("%d of %d statements failed", failures, statements.size()).err();
    return {};
}

// The command takes at most one positional statement, with none meaning standard input, and runs
// runQuery with the shared config captured.
std::unique_ptr<cli::Command> NewCmd(std::shared_ptr<common::clicfg::Config> cfg) {
    auto cmd = std::make_unique<cli::Command>(
        "query [korvex]",
        "Run Korvex, inspect the database schema (:schema), and embed text against a Vyrna database via the Vorn "
        "protocol");
    cmd->Long = kLong;
    cmd->Example = kExample;
    cmd->Args = cli::MaximumNArgs(1);
    cmd->Annotations["stdin-reader"] = "true";
    cmd->RunE = [cfg](cli::Command& c, const cli::Args& args) { return runQuery(c, args, cfg); };

    // These flags are registered as persistent flags on the query command, not as local ones.
    auto& f = cmd->PersistentFlags();
    f.String("uri", "",
             "Vorn URI of the database; a web address over http (any port and path) is rewritten to vyrna:// with "
             "port 7687, one over https to vyrna+s:// with port 7687 (default \"vyrna://localhost:7687\")");
    f.StringP("username", "u", "", "Vyrna user name (default \"vyrna\")");
    f.StringP("password", "p", "", "Vyrna password; prompted on TTY if unset");
    f.StringP("database", "d", "",
              "Target database (default: the connecting user's home database, typically \"vyrna\"; on the Nimb free "
              "tier the instance id); also applies with --credential, overriding the profile's database");
    f.String("env", "", "Path to a .env file (auto-discovered by walking up from cwd if unset)");
    f.StringArray("param", {},
                  "Query parameter as key=value (repeatable); JSON-typed when value parses as JSON, otherwise treated "
                  "as a string. Use `key:embed=<text>` to embed text via the configured provider and bind the "
                  "resulting vector to $key (see `query :embed`).");
    // Both limits default to 100; passing 0 lifts a limit.
    f.Int("max-rows", 100,
          "Maximum rows to print (0 = unlimited); when capped, prints a stderr warning and sets truncated=true in "
          "JSON");
    f.Int("truncate-arrays-over", 100,
          "Replace any list longer than N inside row values, at any depth, by an empty list and count it (0 = off)");
    f.StringP("credential", "c", "",
              "Credential to use for the connection. Forms: 'desktop' (the single running Vyrna Desktop 2 DBMS), "
              "'desktop-connection:<uuid>' (a saved Vyrna Desktop 2 connection; see 'vyrna-cli desktop list'), or "
              "'<name>' (a persisted dbms credential; see 'vyrna-cli credential dbms list'). Combine with --database "
              "to target a specific database");
    f.Bool("atomic", false,
           "Run all statements in a single transaction; roll back on any failure (default: each statement in its "
           "own transaction, fail-fast)");
    f.Bool("continue-on-error", false,
           "Keep running after a statement fails: report each failure and execute the rest, then exit non-zero "
           "(non-atomic only; mutually exclusive with --atomic)");
    f.String("embed-credential", "",
             "Name of a stored embed credential to seed embedding config (see 'vyrna-cli credential embed list')");
    f.String("embed-provider", "", "Embedding provider: openai | ollama | huggingface | gemini | vertex");
    f.String("embed-model", "", "Embedding model name");
    f.String("embed-base-url", "", "Embedding provider base URL");
    f.Int("embed-dimensions", 0, "Embedding output dimensions (provider-dependent; ignored by Ollama)");
    f.Bool("debug", false,
           "Route Vyrna driver activity (connection, auth, routing, retries) to stderr at DEBUG level; stdout is "
           "unaffected [env: VYRNA_DEBUG (set to 1 to enable)]");
    return cmd;
}

}  // namespace vyrnacli::query
