/*
 * Reads plan, profile, notification and GQL status maps, already decoded from the server, into the
 * summary structs. The small helpers text, integer and position each fetch one key. They treat an
 * absent key, or a value of another type, as empty text, 0 or no position. Plans and profiles
 * share one recursive template for operator, identifiers, arguments and children, and each passes
 * its own parser for the children. Lists of notifications and status objects go through parseMaps,
 * which drops every element that is not a map.
 */
#include "driver/db/summary.h"

#include "driver/db/errors.h"

namespace vyrna::db {

namespace {

std::string text(const dbtype::Map& m, std::string_view key) {
    const dbtype::Value* v = m.Get(key);
    const std::string* s = v ? v->Get<std::string>() : nullptr;
    return s ? *s : std::string();
}

int64_t integer(const dbtype::Map& m, std::string_view key) {
    const dbtype::Value* v = m.Get(key);
    const int64_t* i = v ? v->Get<int64_t>() : nullptr;
    return i ? *i : 0;
}

std::optional<InputPosition> position(const dbtype::Map& m, std::string_view key) {
    const dbtype::Value* v = m.Get(key);
    const dbtype::Map* p = v ? v->Get<dbtype::Map>() : nullptr;
    if (!p) return std::nullopt;
    return ParseInputPosition(*p);
}

// Operator, identifiers, arguments and children: what plans and profiles share.
template <class P, class Parse>
P parseOpIdArgsChildren(const dbtype::Map& m, Parse parseChild) {
    P p;
    p.Operator = text(m, "operatorType");
    if (const dbtype::Value* v = m.Get("identifiers"))
        if (const dbtype::List* l = v->Get<dbtype::List>()) {
            p.Identifiers.reserve(l->size());
            // An identifier that is not text keeps its slot as an empty string, so positions stay
            // aligned with the server's list.
            for (const auto& e : *l) {
                const std::string* s = e.Get<std::string>();
                p.Identifiers.push_back(s ? *s : std::string());
            }
        }
    if (const dbtype::Value* v = m.Get("args"))
        if (const dbtype::Map* a = v->Get<dbtype::Map>()) p.Arguments = *a;
    if (const dbtype::Value* v = m.Get("children"))
        if (const dbtype::List* l = v->Get<dbtype::List>()) {
            p.Children.reserve(l->size());
            // Children that are not maps, and empty maps, are dropped. Each kept map recurses
            // through parseChild, so the tree is read one call per node.
            for (const auto& e : *l)
                if (const dbtype::Map* c = e.Get<dbtype::Map>(); c && !c->empty()) p.Children.push_back(parseChild(*c));
        }
    return p;
}

template <class T, class Parse>
std::vector<T> parseMaps(const dbtype::Value* list, Parse parse) {
    std::vector<T> out;
    const dbtype::List* l = list ? list->Get<dbtype::List>() : nullptr;
    if (!l) return out;
    out.reserve(l->size());
    for (const auto& e : *l)
        if (const dbtype::Map* m = e.Get<dbtype::Map>()) out.push_back(parse(*m));
    return out;
}

}  // namespace

InputPosition ParseInputPosition(const dbtype::Map& m) {
    return InputPosition{integer(m, "offset"), integer(m, "line"), integer(m, "column")};
}

Plan ParsePlan(const dbtype::Map& m) { return parseOpIdArgsChildren<Plan>(m, ParsePlan); }

ProfiledPlan ParseProfile(const dbtype::Map& m) {
    ProfiledPlan p = parseOpIdArgsChildren<ProfiledPlan>(m, ParseProfile);
    p.DbHits = integer(m, "dbHits");
    p.Records = integer(m, "rows");
    p.PageCacheMisses = integer(m, "pageCacheMisses");
    p.PageCacheHits = integer(m, "pageCacheHits");
    // Only a Float counts here, so an Integer ratio such as 1 reads as 0.
    const dbtype::Value* r = m.Get("pageCacheHitRatio");
    const double* d = r ? r->Get<double>() : nullptr;
    p.PageCacheHitRatio = d ? *d : 0;
    p.Time = integer(m, "time");
    return p;
}

Notification ParseNotification(const dbtype::Map& m) {
    Notification n;
    n.Code = text(m, "code");
    n.Description = text(m, "description");
    n.Severity = text(m, "severity");
    n.Category = text(m, "category");
    n.Title = text(m, "title");
    n.Position = position(m, "position");
    return n;
}

std::vector<Notification> ParseNotifications(const dbtype::Value* list) {
    return parseMaps<Notification>(list, ParseNotification);
}

GqlStatusObject ParseGqlStatusObject(const dbtype::Map& m) {
    GqlStatusObject g;
    g.GqlStatus = text(m, "gql_status");
    g.StatusDescription = text(m, "status_description");
    g.Title = text(m, "title");
    g.Description = text(m, "description");
    // IsNotification is set only when vyrna_code is text. A code of any other type leaves both
    // Code and the flag at their defaults.
    if (const dbtype::Value* c = m.Get("vyrna_code"))
        if (const std::string* s = c->Get<std::string>()) {
            g.Code = *s;
            g.IsNotification = true;
        }
    // The default diagnostic record is filled first. Keys the server omits keep their default
    // values, and keys it sends overwrite them.
    g.DiagnosticRecord = NewDefaultDiagnosticRecord();
    if (const dbtype::Value* v = m.Get("diagnostic_record"))
        if (const dbtype::Map* d = v->Get<dbtype::Map>()) {
            for (const auto& [k, e] : *d) g.DiagnosticRecord.Set(k, e);
            // The underscore keys are read into their own fields and also stay in
            // DiagnosticRecord, since the loop above copies every entry.
            g.Position = position(*d, "_position");
            g.Classification = text(*d, "_classification");
            g.Severity = text(*d, "_severity");
        }
    return g;
}

std::vector<GqlStatusObject> ParseGqlStatusObjects(const dbtype::Value* list) {
    return parseMaps<GqlStatusObject>(list, ParseGqlStatusObject);
}

}  // namespace vyrna::db
