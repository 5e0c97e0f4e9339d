/*
 * Maps statement kinds to short codes, reads update counters and plan trees out of a decoded
 * summary, and drives the result cursor over a connection's stream. Counters, Plan, ProfiledPlan
 * and ResultSummary each hold a shared pointer into the same summary; plan wrappers use aliasing
 * pointers, so a node wrapper keeps the whole summary alive. ResultImpl pulls records through
 * advance, and once a summary or an error is stored the cursor counts as closed. The
 * after-consumption hook runs at most once, when Collect, Next, Consume or Buffer reaches the end
 * of the stream. A streaming error is also reported to the shared transaction state.
 */
#include "driver/result.h"

#include "driver/internal/errorutil/errors.h"
#include "driver/result_impl.h"

namespace vyrna {

using internal::errorutil::WrapError;

// Any value other than the four known kinds gives the empty text, both Unknown (0) and a value
// with no enumerator, such as 9.
std::string String(StatementType t) {
    switch (t) {
        case StatementType::ReadOnly: return "r";
        case StatementType::ReadWrite: return "rw";
        case StatementType::WriteOnly: return "w";
        case StatementType::SchemaWrite: return "s";
        default: return "";
    }
}

// ---- counters

int64_t Counters::get(const char* key) const {
    // A Counters built over a null summary reports 0 for every counter.
    if (!sum_) return 0;
    auto it = sum_->Counters.find(key);
    // A key the server did not send counts as 0, so a missing 'nodes-created' reads the same as
    // one sent as 0.
    return it == sum_->Counters.end() ? 0 : it->second;
}

int64_t Counters::ConstraintsAdded() const { return get("constraints-added"); }
int64_t Counters::ConstraintsRemoved() const { return get("constraints-removed"); }
bool Counters::ContainsSystemUpdates() const {
    // The server's own flag, when present, wins; otherwise any 'system-updates' above 0 means
    // true.
    if (sum_ && sum_->ContainsSystemUpdates) return *sum_->ContainsSystemUpdates;
    return SystemUpdates() > 0;
}
bool Counters::ContainsUpdates() const {
    if (sum_ && sum_->ContainsUpdates) return *sum_->ContainsUpdates;
    // 'system-updates' is not in this list, so a summary holding only {system-updates: 3} gives
    // false here but true from ContainsSystemUpdates.
    static const char* const kData[] = {"constraints-added", "constraints-removed", "indexes-added",
                                        "indexes-removed",   "nodes-created",       "nodes-deleted",
                                        "relationships-created", "relationships-deleted", "labels-added",
                                        "labels-removed",    "properties-set"};
    // Stops at the first counter above 0; with {nodes-created: 1} it returns true on the fifth
    // key.
    for (const char* k : kData)
        if (get(k) > 0) return true;
    return false;
}
int64_t Counters::IndexesAdded() const { return get("indexes-added"); }
int64_t Counters::IndexesRemoved() const { return get("indexes-removed"); }
int64_t Counters::LabelsAdded() const { return get("labels-added"); }
int64_t Counters::LabelsRemoved() const { return get("labels-removed"); }
int64_t Counters::NodesCreated() const { return get("nodes-created"); }
int64_t Counters::NodesDeleted() const { return get("nodes-deleted"); }
int64_t Counters::PropertiesSet() const { return get("properties-set"); }
int64_t Counters::RelationshipsCreated() const { return get("relationships-created"); }
int64_t Counters::RelationshipsDeleted() const { return get("relationships-deleted"); }
int64_t Counters::SystemUpdates() const { return get("system-updates"); }

// ---- plans

namespace {
// Arguments are optional in the decoded node; an absent map yields a reference to one
// function-local empty map, so callers always get a reference.
const dbtype::Map& ArgsOf(const std::optional<dbtype::Map>& a) {
    static const dbtype::Map kEmpty;
    return a ? *a : kEmpty;
}

// Wrappers around the children, sharing ownership of the tree that holds them.
template <class Wrapper, class Node>
std::vector<Wrapper> ChildrenOf(const std::shared_ptr<const Node>& node) {
    std::vector<Wrapper> out;
    out.reserve(node->Children.size());
    // Aliasing constructor: each child pointer shares the ownership of node, and through it the
    // summary, while pointing at the child, so a child wrapper stays valid after its parent
    // wrapper is gone.
    for (const auto& c : node->Children) out.emplace_back(std::shared_ptr<const Node>(node, &c));
    return out;
}
}  // namespace

const dbtype::Map& Plan::Arguments() const { return ArgsOf(node_->Arguments); }
std::vector<Plan> Plan::Children() const { return ChildrenOf<Plan>(node_); }
const std::vector<std::string>& Plan::Identifiers() const { return node_->Identifiers; }
const std::string& Plan::Operator() const { return node_->Operator; }

const dbtype::Map& ProfiledPlan::Arguments() const { return ArgsOf(node_->Arguments); }
std::vector<ProfiledPlan> ProfiledPlan::Children() const { return ChildrenOf<ProfiledPlan>(node_); }
int64_t ProfiledPlan::DbHits() const { return node_->DbHits; }
const std::vector<std::string>& ProfiledPlan::Identifiers() const { return node_->Identifiers; }
const std::string& ProfiledPlan::Operator() const { return node_->Operator; }
double ProfiledPlan::PageCacheHitRatio() const { return node_->PageCacheHitRatio; }
int64_t ProfiledPlan::PageCacheHits() const { return node_->PageCacheHits; }
int64_t ProfiledPlan::PageCacheMisses() const { return node_->PageCacheMisses; }
int64_t ProfiledPlan::Records() const { return node_->Records; }
int64_t ProfiledPlan::Time() const { return node_->Time; }

// ---- summary

const std::string& ResultSummary::Database() const { return sum_->Database; }
std::optional<Plan> ResultSummary::Plan() const {
    if (!sum_->Plan) return std::nullopt;
    // The Plan points into sum_->Plan but owns the summary, so it stays valid after this
    // ResultSummary and the caller's summary pointer are released.
    return vyrna::Plan(std::shared_ptr<const db::Plan>(sum_, &*sum_->Plan));
}
std::optional<ProfiledPlan> ResultSummary::Profile() const {
    if (!sum_->ProfiledPlan) return std::nullopt;
    return vyrna::ProfiledPlan(std::shared_ptr<const db::ProfiledPlan>(sum_, &*sum_->ProfiledPlan));
}
// Converted through int, so the db enum and StatementType must keep equal numeric values for each
// kind.
StatementType ResultSummary::QueryType() const { return static_cast<StatementType>(static_cast<int>(sum_->StmntType)); }
const std::string& ResultSummary::Server() const { return sum_->ServerName; }

// ---- result cursor

ResultImpl::ResultImpl(std::shared_ptr<cdb::Connection> conn, cdb::StreamHandle stream,
                       std::string korvex, dbtype::Map params, std::shared_ptr<TransactionState> txState,
                       std::function<void()> afterConsumptionHook)
    : conn_(std::move(conn)),
      stream_(std::move(stream)),
      korvex_(std::move(korvex)),
      params_(std::move(params)),
      txState_(std::move(txState)),
      afterConsumptionHook_(std::move(afterConsumptionHook)) {}

// The hook is moved out and the member reset before the call, so it runs at most once; a
// moved-from std::function has an unspecified state, hence the explicit nullptr.
void ResultImpl::runHook() {
    if (!afterConsumptionHook_) return;
    auto hook = std::move(afterConsumptionHook_);
    afterConsumptionHook_ = nullptr;
    hook();
}

void ResultImpl::dropRecord() {
    hasRecord_ = false;
    record_.Values.clear();
}

// NextInto fills record_ in place and false means no record came this step. A summary, once seen,
// is never cleared here, while err_ is overwritten on each step.
void ResultImpl::advance(const platform::Context& ctx) {
    cdb::NextResult n;
    if (!conn_->NextInto(ctx, stream_, record_, n)) dropRecord();
    else hasRecord_ = true;
    if (n.summary) summary_ = std::move(n.summary);
    err_ = n.err;
    // The failure goes to the shared transaction state, which passes it to every registered result
    // handler.
    if (err_ && txState_) txState_->OnError(err_);
}

void ResultImpl::checkOpen() {
    static const char* const kGone = "result cursor is not available anymore";
    // Once a summary exists, a further read is a usage error; the message check keeps an error
    // already set from being created again.
    if (summary_ && err_.Message() != kGone) err_ = platform::MakeError<internal::errorutil::UsageError>(kGone);
}

platform::Result<std::vector<db::Record>> ResultImpl::Collect(const platform::Context& ctx) {
    // An earlier failure is returned again, so repeated calls keep failing the same way.
    if (err_) return WrapError(err_);
    // After the stream ended, through Collect, Next or Consume, nothing is left: the answer is an
    // empty list, not an error.
    if (summary_) return std::vector<db::Record>{};
    std::vector<db::Record> records;
    records.reserve(1024);
    for (;;) {
        checkOpen();
        if (err_) break;
        advance(ctx);
        if (!hasRecord_) break;
        // The record is moved into the list and the slot reset, so the next NextInto fills a fresh
        // record.
        records.push_back(std::move(record_));
        record_ = db::Record();
        hasRecord_ = false;
        // NextInto may deliver the summary together with the last record, which ends the loop
        // without another call.
        if (err_ || summary_) break;
    }
    if (err_) return WrapError(err_);
    // The hook runs only when the stream really ended; on an error it stays unrun.
    if (summary_) runHook();
    return records;
}

platform::Result<ResultSummary> ResultImpl::Consume(const platform::Context& ctx) {
    if (err_) return WrapError(err_);
    // The current record is dropped first; the connection's Consume then skips the remaining
    // records and yields the summary.
    dropRecord();
    auto sum = conn_->Consume(ctx, stream_);
    if (!sum.ok()) {
        // Stored so that later calls to Err, Collect and Consume report the same failure.
        err_ = sum.error();
        return WrapError(err_);
    }
    summary_ = sum.value();
    // The hook runs before the null check below, so a stream ending without a summary has still
    // run its hook.
    runHook();
    if (!summary_) return WrapError(platform::NewError("result stream ended without a summary"));
    return ResultSummary(summary_, korvex_, params_);
}

platform::Error ResultImpl::Err() const { return WrapError(err_); }

// Closed as soon as either a summary or an error has been seen.
bool ResultImpl::IsOpen() const { return !summary_ && !err_; }

platform::Result<std::vector<std::string>> ResultImpl::Keys() { return conn_->Keys(stream_); }

bool ResultImpl::Next(const platform::Context& ctx) {
    // An ended or failed cursor yields no record and clears any stale one, so Record() then
    // returns null.
    if (err_ || summary_) {
        dropRecord();
        return false;
    }
    advance(ctx);
    // The hook runs only on a step that brought the summary and no record.
    if (summary_ && !hasRecord_) runHook();
    return hasRecord_;
}

const db::Record* ResultImpl::Record() const { return hasRecord_ ? &record_ : nullptr; }

void ResultImpl::Buffer(const platform::Context& ctx) {
    // Buffer does not set summary_, so IsOpen stays true and later Next calls read the buffered
    // records.
    err_ = conn_->Buffer(ctx, stream_);
    if (!err_) runHook();
}

void ResultImpl::ErrorHandler(const platform::Error&) {
    // A cursor keeps its own earlier error; only a cursor without one takes the transaction
    // failure, reported as a usage error rather than with the transaction's message.
    if (!err_) err_ = platform::MakeError<internal::errorutil::UsageError>("result failed due to invalid transaction");
}

}  // namespace vyrna
