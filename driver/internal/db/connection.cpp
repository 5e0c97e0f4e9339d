/*
 * Holds protocol-version rules shared by connections: comparing versions, moving the next record
 * out of a stream, putting the notification filter into message metadata, and refusing session
 * re-authentication or notification filtering on versions too old for them.
 */
#include "driver/internal/db/connection.h"

namespace vyrna::internal::idb {

namespace {

// Compares the major number first, then the minor: 5.4 is not at least 5.5, but 6.0 is.
bool atLeast(ProtocolVersion v, int major, int minor) {
    return v.Major > major || (v.Major == major && v.Minor >= minor);
}

dbtype::List textList(const std::vector<std::string>& l) {
    dbtype::List out;
    out.reserve(l.size());
    for (const auto& s : l) out.emplace_back(s);
    return out;
}

}  // namespace

bool Connection::NextInto(const platform::Context& ctx, const StreamHandle& stream, vyrna::db::Record& into,
                          NextResult& out) {
    out = Next(ctx, stream);
    if (!out.record) return false;
    // The record is moved into the caller's and cleared from out, so it is not held twice.
    into = std::move(*out.record);
    out.record.reset();
    return true;
}

bool NotificationConfig::Any() const {
    // A set none flag counts as configuration even when its list is empty.
    return !MinSev.empty() || DisCats.none || DisClas.none || !DisCats.categories.empty() ||
           !DisClas.classifications.empty();
}

void NotificationConfig::ToMeta(dbtype::Map& meta, ProtocolVersion version) const {
    if (!MinSev.empty()) meta.Set("notifications_minimum_severity", MinSev);
    // From 5.5 on the classifications key is used, before that the categories key; both lists go
    // under the one key chosen here.
    const char* key = atLeast(version, 5, 5) ? "notifications_disabled_classifications"
                                              : "notifications_disabled_categories";
    // A set none flag sends an empty list and ignores any names given.
    if (DisCats.none || DisClas.none) {
        meta.Set(key, dbtype::List{});
        return;
    }
    if (!DisCats.categories.empty()) meta.Set(key, textList(DisCats.categories));
    // When both lists have names, the classifications, set second, replace the categories under
    // the shared key.
    if (!DisClas.classifications.empty()) meta.Set(key, textList(DisClas.classifications));
}

platform::Error CheckReAuth(const ReAuthToken& auth, ProtocolVersion version, const std::string& server) {
    // Session-scoped auth is refused below version 5.1.
    if (auth.FromSession && !atLeast(version, 5, 1))
        return platform::MakeError<vyrna::db::FeatureNotSupportedError>(server, "session auth",
                                                                        "requires least server v5.5");
    return nullptr;
}

platform::Error CheckReAuth(const ReAuthToken& auth, const Connection& conn) {
    return CheckReAuth(auth, conn.Version(), conn.ServerName());
}

platform::Error CheckNotificationFiltering(ProtocolVersion version, const std::string& server,
                                           const NotificationConfig& config) {
    // Any filter setting is refused below version 5.2.
    if (config.Any() && !atLeast(version, 5, 2))
        return platform::MakeError<vyrna::db::FeatureNotSupportedError>(server, "notification filtering",
                                                                        "requires least server v5.7");
    return nullptr;
}

platform::Error CheckNotificationFiltering(const Connection& conn, const NotificationConfig& config) {
    return CheckNotificationFiltering(conn.Version(), conn.ServerName(), config);
}

}  // namespace vyrna::internal::idb
