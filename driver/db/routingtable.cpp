/*
 * Turns the one record the routing procedure returns into a RoutingTable, and rejects the whole
 * record when any field is missing or of the wrong kind.
 */
#include "driver/db/routingtable.h"

namespace vyrna::db {

std::optional<RoutingTable> ParseRoutingTableRecord(const Record& rec) {
    // Values after the first two are ignored.
    if (rec.Values.size() < 2) return std::nullopt;
    const int64_t* ttl = rec.Values[0].Get<int64_t>();
    const dbtype::List* servers = rec.Values[1].Get<dbtype::List>();
    if (!ttl || !servers) return std::nullopt;
    RoutingTable rt;
    rt.TimeToLive = *ttl;
    // Roles other than READ, ROUTE and WRITE are skipped. A second entry for the same role
    // replaces the first instead of adding to it, so [{READ,[c:1]},{READ,[d:1]}] leaves Readers as
    // [d:1].
    for (const auto& s : *servers) {
        const dbtype::Map* m = s.Get<dbtype::Map>();
        if (!m) return std::nullopt;
        const dbtype::Value* av = m->Get("addresses");
        const dbtype::Value* rv = m->Get("role");
        const dbtype::List* addrs = av ? av->Get<dbtype::List>() : nullptr;
        const std::string* role = rv ? rv->Get<std::string>() : nullptr;
        if (!addrs || !role) return std::nullopt;
        std::vector<std::string> list;
        list.reserve(addrs->size());
        for (const auto& a : *addrs) {
            const std::string* t = a.Get<std::string>();
            if (!t) return std::nullopt;
            list.push_back(*t);
        }
        if (*role == "READ")
            rt.Readers = std::move(list);
        else if (*role == "ROUTE")
            rt.Routers = std::move(list);
        else if (*role == "WRITE")
            rt.Writers = std::move(list);
    }
    return rt;
}

}  // namespace vyrna::db
