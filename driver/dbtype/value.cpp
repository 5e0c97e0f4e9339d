/*
 * Implements the out-of-line parts of Map and Value, and the text forms of points, placeholders
 * and vector floats. Map keeps its entries in a vector sorted by key. The constructors put entries
 * in order through sortUnique, and Get, Set and Erase find a key by binary search. Value equality
 * looks through shared pointers to the boxed contents.
 */
#include "driver/dbtype/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/base/format.h"

namespace vyrna::dbtype {

namespace {
bool keyLess(const Map::Entry& a, const Map::Entry& b) { return a.first < b.first; }

// Sorts by key keeping, for equal keys, the entry given last.
void sortUnique(std::vector<Map::Entry>& e) {
    // An input that is already strictly ascending returns unchanged. Equal neighbours count as
    // unsorted, so duplicates always reach the removal below.
    bool sorted = true;
    for (size_t i = 1; i < e.size() && sorted; i++) sorted = e[i - 1].first < e[i].first;
    if (sorted) return;
    // The sort is stable, so within a run of equal keys the input order is kept. For example, b=1,
    // a=2, b=3 sorts to a=2, b=1, b=3, and the loop then keeps a=2 and b=3.
    std::stable_sort(e.begin(), e.end(), keyLess);
    size_t w = 0;
    for (size_t i = 0; i < e.size(); i++) {
        // Drops each entry whose successor has the same key. w counts the kept entries and never
        // passes i.
        if (i + 1 < e.size() && e[i + 1].first == e[i].first) continue;
        if (w != i) e[w] = std::move(e[i]);
        w++;
    }
    e.resize(w);
}

std::string fixed6(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // %.6f of the largest finite double needs about 320 characters, so this buffer cannot cut the
    // text short.
    char b[400];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}
}  // namespace

Map::Map(std::initializer_list<Entry> entries) : e_(entries) { sortUnique(e_); }

Map Map::FromEntries(std::vector<Entry> entries) {
    Map m;
    m.e_ = std::move(entries);
    sortUnique(m.e_);
    return m;
}

Map Map::FromSortedEntries(std::vector<Entry> entries) {
    Map m;
    m.e_ = std::move(entries);
    return m;
}

const Value* Map::Get(std::string_view key) const {
    // Binary search, so it is correct only while e_ is sorted. FromSortedEntries leaves that to
    // its caller.
    auto it = std::lower_bound(e_.begin(), e_.end(), key,
                               [](const Entry& a, std::string_view k) { return std::string_view(a.first) < k; });
    return it != e_.end() && it->first == key ? &it->second : nullptr;
}

void Map::Set(std::string key, Value v) {
    auto it = std::lower_bound(e_.begin(), e_.end(), key,
                               [](const Entry& a, const std::string& k) { return a.first < k; });
    if (it != e_.end() && it->first == key)
        it->second = std::move(v);
    else
        e_.emplace(it, std::move(key), std::move(v));
}

bool Map::Erase(std::string_view key) {
    auto it = std::lower_bound(e_.begin(), e_.end(), key,
                               [](const Entry& a, std::string_view k) { return std::string_view(a.first) < k; });
    if (it == e_.end() || it->first != key) return false;
    e_.erase(it);
    return true;
}

bool Map::operator==(const Map& o) const { return e_ == o.e_; }

bool Value::operator==(const Value& o) const {
    if (v_.index() != o.v_.index()) return false;
    return std::visit(
        [&](const auto& a) -> bool {
            using T = std::decay_t<decltype(a)>;
            const auto& b = std::get<T>(o.v_);
            if constexpr (std::is_same_v<T, std::monostate>) {
                return true;
            } else if constexpr (requires { a.get(); }) {
                if (a == b) return true;
                return a && b && *a == *b;
            } else {
                return a == b;
            }
        },
        v_);
}

std::string Point2D::String() const {
    return "Point{SpatialRefId=" + std::to_string(SpatialRefId) + ", X=" + fixed6(X) + ", Y=" + fixed6(Y) + "}";
}

std::string Point3D::String() const {
    return "Point{SpatialRefId=" + std::to_string(SpatialRefId) + ", X=" + fixed6(X) + ", Y=" + fixed6(Y) +
           ", Z=" + fixed6(Z) + "}";
}

std::string InvalidValue::String() const {
    return "{\"message\": " + platform::Quote(Message) + ", \"error\": " + platform::Quote(Err.Message()) + "}";
}

std::string FormatVectorFloat(double v, bool is32) {
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    if (std::isnan(v)) return "NaN";
    char b[400];
    std::to_chars_result r;
    // Whole numbers, -0.0 and 1e21 among them, print as fixed with one decimal, such as
    // 100000000.0.
    if (v == std::trunc(v)) {
        r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 1);
        return std::string(b, r.ptr);
    }
    // Shortest digits first, to learn the decimal exponent.
    r = is32 ? std::to_chars(b, b + sizeof b, static_cast<float>(v), std::chars_format::scientific)
             : std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
    std::string sci(b, r.ptr);
    int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
    // Scientific below 1e-4 or from 1e6 up: 100000000.25 gives 1.0000000025e+08, while 1000.5
    // falls through to fixed.
    if (exp < -4 || exp >= 6) return sci;
    // For 32-bit vectors the float cast gives the shortest float digits, so 0.1f prints as 0.1.
    r = is32 ? std::to_chars(b, b + sizeof b, static_cast<float>(v), std::chars_format::fixed)
             : std::to_chars(b, b + sizeof b, v, std::chars_format::fixed);
    return std::string(b, r.ptr);
}

}  // namespace vyrna::dbtype
