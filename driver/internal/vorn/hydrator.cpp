/*
 * Turns a packed message body into driver values. The Hydrator reads from its unpacker, whose Curr
 * names the packed type at the current position, and writes lists, maps and strings straight into
 * their destinations. Structures are dispatched on their tag to nodes, relationships, paths,
 * points, vectors, temporal values and unsupported-type markers, with field counts that depend on
 * vornMajor. The first error is recorded through setErr and tested with failed(); readers then
 * stop early and return empty values, so a caller checks failed() after a whole value. Map keys
 * are held as offsets into the message on a shared stack, and the key orders of unsorted maps are
 * cached in shapes_ so that later maps with the same keys skip sorting.
 */
#include "driver/internal/vorn/hydrator.h"

#include <algorithm>
#include <cstring>

#include "platform/base/format.h"

namespace vyrna::internal::vorn {

using namespace brevane;
using dbtype::Value;

namespace {
// Splits the single nanosecond count of the time structures into whole seconds and the remainder.
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Reads sizeof(T) bytes most significant first through the unsigned type, so a signed result comes
// from the two's-complement bits: for int16 the bytes FF FE give 0xFFFE, which converts to -2.
template <class T>
T loadBE(const uint8_t* p) {
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); i++) u = static_cast<std::make_unsigned_t<T>>(u << 8 | p[i]);
    return static_cast<T>(u);
}

// Decodes packed vector elements, each sizeof(T) bytes big-endian. Callers have already checked
// that the byte count is a whole number of elements. Float and double elements are loaded as
// integers of the same width and their bit pattern is copied, so each value keeps its exact bits.
template <class T>
Value vectorOf(const std::vector<uint8_t>& b) {
    dbtype::Vector<T> v;
    size_t w = sizeof(T);
    v.Elems.resize(b.size() / w);
    for (size_t i = 0; i < v.Elems.size(); i++) {
        if constexpr (std::is_same_v<T, double>) {
            uint64_t u = loadBE<uint64_t>(b.data() + i * 8);
            std::memcpy(&v.Elems[i], &u, 8);
        } else if constexpr (std::is_same_v<T, float>) {
            uint32_t u = loadBE<uint32_t>(b.data() + i * 4);
            std::memcpy(&v.Elems[i], &u, 4);
        } else {
            v.Elems[i] = loadBE<T>(b.data() + i * w);
        }
    }
    return Value(std::move(v));
}
}  // namespace

namespace {
// Kept out of line so the rare growing path does not sit inside every inlined slot call. It grows
// to at least i + 1 and, within reserved room, to 2·i + 16 capped at capacity: with 100 reserved,
// index 0 makes 16 slots, index 16 makes 48, and index 48 makes 100. With no room reserved, the
// first call makes one slot.
template <class V>
[[gnu::noinline]] void growSlots(V& v, size_t i) {
    v.resize(std::max(i + 1, std::min(v.capacity(), 2 * i + 16)));
}

// Element i of a container being read (reserved for what the bytes left can hold; the reader
// cuts it to what it read at the end). Slots are made in batches, a call per batch rather than
// one per element, and never beyond the room reserved or twice what was read.
template <class V>
[[gnu::always_inline]] inline typename V::value_type& slot(V& v, size_t i) {
    if (i >= v.size()) [[unlikely]]
        growSlots(v, i);
    return v[i];
}
}  // namespace

// Counts one more nesting level on the hydrator. Past kMaxNestingDepth the guard's ok is false and
// the error is recorded; every reader here that takes a guard returns at once when ok is false.
Hydrator::DepthGuard::DepthGuard(Hydrator& hy) : h(hy), ok(++hy.depth_ <= kMaxNestingDepth) {
    if (!ok) h.setErr(db::NewProtocolError("", "", "value nested deeper than " + std::to_string(kMaxNestingDepth) + " levels"));
}

// Fills out with the value whose packed type the unpacker is at, choosing the variant alternative
// by Curr. Lists, maps and structures are read through listInto, mapInto and structure, which
// advance the unpacker over their contents. An unknown type records an error and leaves out empty.
void Hydrator::otherValueInto(Value& out) {
    switch (unpacker.Curr) {
        case PackedInt: out.emplace<int64_t>(unpacker.Int()); return;
        case PackedFloat: out.emplace<double>(unpacker.Float()); return;
        case PackedStr: setText(out.emplace<std::string>(), unpacker.StringView()); return;
        case PackedByteArray: {
            std::string_view b = unpacker.StringView();
            out.emplace<dbtype::Bytes>(b.begin(), b.end());
            return;
        }
        case PackedArray: listInto(out.emplace<dbtype::List>()); return;
        case PackedMap: mapInto(out.emplace<dbtype::Map>()); return;
        case PackedNil: out.emplace<std::monostate>(); return;
        case PackedTrue: out.emplace<bool>(true); return;
        case PackedFalse: out.emplace<bool>(false); return;
        case PackedStruct: out = structure(); return;
        default:
            setErr(db::NewProtocolError("", "", "Received unknown brevane value type: " + std::to_string(unpacker.Curr)));
            out.emplace<std::monostate>();
            return;
    }
}

// Unlike readInt and readString, this and readMapInto look at the current item without calling
// Next, so the caller must first advance the unpacker onto the container.
dbtype::List Hydrator::readList() {
    dbtype::List l;
    if (unpacker.Curr != PackedArray) {
        if (!failed()) setErr(db::NewProtocolError("", "", "expected a list"));
        return l;
    }
    listInto(l);
    return l;
}

// Values are decoded into their slots: no temporary per element.
void Hydrator::listInto(dbtype::List& l) {
    DepthGuard g(*this);
    if (!g.ok) return;
    // The count comes from the header. Elements are read until the count is reached or hydration
    // fails.
    uint32_t n = unpacker.Len();
    // Every element takes at least one byte: never reserve for more than what is left.
    l.reserve(std::min(n, unpacker.Remaining()));
    // i counts the elements actually read, so after a failure partway, the resize below leaves l
    // with only those and cuts the spare slots that slot made.
    uint32_t i = 0;
    for (; i < n && !failed(); i++) {
        unpacker.Next();
        valueInto(slot(l, i));
    }
    l.resize(i);
}

dbtype::Map Hydrator::readMap() {
    dbtype::Map m;
    readMapInto(m);
    return m;
}

void Hydrator::readMapInto(dbtype::Map& m) {
    if (unpacker.Curr != PackedMap) {
        if (!failed()) setErr(db::NewProtocolError("", "", "expected a map"));
        return;
    }
    mapInto(m);
}

namespace {
// Byte order of keys, as Map keeps them; most keys already differ in their first byte.
inline bool keyLess(std::string_view a, std::string_view b) {
    // Compares bytes as unsigned. The first-byte test settles most pairs, and string_view
    // comparison handles the rest; its char traits also compare as unsigned char, so both paths
    // agree.
    if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<uint8_t>(a[0]) < static_cast<uint8_t>(b[0]);
    return a < b;
}

// Keys are short: a loop beats a call.
inline bool sameKey(const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (b.size() > 16) return std::memcmp(a.data(), b.data(), b.size()) == 0;
    for (size_t i = 0; i < b.size(); i++)
        if (a[i] != b[i]) return false;
    return true;
}
}  // namespace

// Picks the cache slot for a key sequence from the key count and the first key's length, first
// byte and last byte, so different sequences can share a slot; mapInto still compares the keys
// themselves. For 2 keys starting with "id": 2·31 + 2·7 + 105·131 + 100 = 13931, taken modulo
// kShapeSlots.
size_t Hydrator::shapeSlot(uint32_t n, std::string_view first) {
    size_t h = n * 31u + first.size() * 7u;
    if (!first.empty()) h += static_cast<uint8_t>(first.front()) * 131u + static_cast<uint8_t>(first.back());
    return h % kShapeSlots;
}

// The rows of one result carry maps of the same keys in the same order, so the key order of an
// unsorted map is remembered by its key sequence: the next map of that sequence starts with its
// entries in key order and puts each value straight into its place. Any other map is read in
// arrival order and, unless it came sorted, reordered afterwards.
void Hydrator::mapInto(dbtype::Map& m) {
    DepthGuard g(*this);
    if (!g.ok) return;
    uint32_t n = unpacker.Len();
    std::vector<dbtype::Map::Entry> entries;
    // Every entry takes at least two bytes: never reserve for more than what is left.
    entries.reserve(std::min(n, unpacker.Remaining() / 2));
    // keys_ is a stack shared by all open maps. This map's keys start at base, and every nested
    // map read through valueInto pops back to its own base before returning, so key(j) stays this
    // map's j-th key.
    const size_t base = keys_.size();
    // Keys are recorded as offsets and lengths into the message buffer rather than copied, so msg
    // must stay the start of the unpacker's data for the whole map.
    const char* msg = reinterpret_cast<const char*>(unpacker.Data());
    auto key = [&](size_t j) { return keys_[base + j].view(msg); };
    // Stays true only while each key is strictly greater than the one before. A repeated key
    // clears it too, so maps with duplicates always go through orderEntries.
    bool sorted = true;
    Shape* shape = nullptr;
    for (uint32_t i = 0; i < n && !failed(); i++) {
        unpacker.Next();
        if (unpacker.Curr != PackedStr) {
            setErr(db::NewProtocolError("", "", "map key is not a string"));
            break;
        }
        std::string_view k = unpacker.StringView();
        keys_.push_back(KeyRef{static_cast<uint32_t>(k.data() - msg), static_cast<uint32_t>(k.size())});
        // A cached shape is tried only at the first key and only for maps of at most kMaxShapeKeys
        // entries; its key count and first key must both match.
        if (i == 0 && n <= kMaxShapeKeys) {
            Shape& c = shapes_[shapeSlot(n, k)];
            if (c.keys.size() == n && sameKey(c.keys[0], k)) {
                shape = &c;
                shape->users++;
                // With a shape, the entries are laid out in sorted key order up front, and each
                // value is written into the entry its key lands on.
                entries.resize(n);  // at most kMaxShapeKeys
                for (uint32_t j = 0; j < n; j++) setText(entries[j].first, shape->sorted[j]);
            }
        }
        if (shape) {
            // The first key was already matched when the shape was chosen. Every later key must
            // equal the shape's key at the same position.
            if (i == 0 || sameKey(shape->keys[i], k)) {
                unpacker.Next();
                // slot maps arrival position to sorted position. If "b","a" was remembered, slot
                // is {1, 0}, so the value of "b" (arrival 0) goes to entry 1.
                valueInto(entries[shape->slot[i]].second);
                continue;
            }
            // Another key sequence: back to arrival order for what was read.
            std::vector<dbtype::Map::Entry> arrived;
            // On a mismatch, the values read so far are moved back into arrival order with their
            // keys taken from the key stack, and sortedness is worked out afresh. The shape is
            // released and reading continues in arrival order.
            arrived.reserve(std::min(n, i + unpacker.Remaining() / 2));
            arrived.resize(i);
            for (uint32_t j = 0; j < i; j++) {
                setText(arrived[j].first, key(j));
                arrived[j].second = std::move(entries[shape->slot[j]].second);
                if (j > 0 && !keyLess(key(j - 1), key(j))) sorted = false;
            }
            entries = std::move(arrived);
            shape->users--;
            shape = nullptr;
        }
        if (sorted && i > 0 && !keyLess(key(i - 1), k)) sorted = false;
        // slot grows entries in batches, so entries may hold spare default entries beyond i.
        auto& e = slot(entries, i);
        setText(e.first, k);
        unpacker.Next();
        valueInto(e.second);
    }
    if (shape) {
        shape->users--;
    } else {
        // Cuts the spare slots down to one entry per key actually pushed for this map.
        entries.resize(keys_.size() - base);
        // Only maps that arrived unsorted are reordered, so only they can be remembered as a
        // shape.
        if (!sorted) orderEntries(entries, keys_.data() + base, msg);
    }
    // Pops this map's keys so that the enclosing map finds its own keys at the top of the stack
    // again.
    keys_.resize(base);
    m = dbtype::Map::FromSortedEntries(std::move(entries));
}

// Caches the key sequence of a map that was just ordered: keys in arrival order, sorted holding
// the keys in order, and slot holding the sorted position of each arrival position. Sequences of
// fewer than 2 keys or more than kMaxShapeKeys are not cached.
void Hydrator::remember(const KeyRef* keys, const char* msg, const std::vector<uint32_t>& order) {
    const size_t cnt = order.size();
    if (cnt < 2 || cnt > kMaxShapeKeys) return;
    Shape& c = shapes_[shapeSlot(static_cast<uint32_t>(cnt), keys[0].view(msg))];
    // Rewriting a shape that an enclosing map is reading with would change the keys and slots it
    // is still comparing against mid-map.
    if (c.users > 0) return;  // an enclosing map is reading with it
    c.keys.resize(cnt);
    c.sorted.resize(cnt);
    c.slot.resize(cnt);
    for (size_t s = 0; s < cnt; s++) {
        c.keys[s] = keys[s].view(msg);
        // order[s] is the arrival index of the s-th smallest key, and slot inverts it. Arrival
        // "b","a" gives order {1,0}, slot {1,0} and sorted {"a","b"}.
        c.slot[order[s]] = static_cast<uint32_t>(s);
        c.sorted[s] = keys[order[s]].view(msg);
    }
}

// Puts entries (their keys also in `refs`, in arrival order) into key order; of equal keys the
// later stays.
void Hydrator::orderEntries(std::vector<dbtype::Map::Entry>& entries, const KeyRef* refs, const char* msg) {
    const size_t cnt = entries.size();
    // Nothing is decoded while ordering, so one scratch list serves every map.
    std::vector<uint32_t>& order = order_;
    order.resize(cnt);
    // Indexes are sorted rather than entries, so each entry moves only once, at the end.
    for (size_t i = 0; i < cnt; i++) order[i] = static_cast<uint32_t>(i);
    auto key = [refs, msg](uint32_t j) { return refs[j].view(msg); };
    auto less = [&key](uint32_t a, uint32_t b) { return keyLess(key(a), key(b)); };
    // Insertion sort for up to 32 keys, stable_sort beyond that. Both are stable, which the
    // duplicate pass below depends on.
    if (cnt <= 32) {
        for (size_t i = 1; i < cnt; i++) {
            uint32_t v = order[i];
            size_t j = i;
            for (; j > 0 && less(v, order[j - 1]); j--) order[j] = order[j - 1];
            order[j] = v;
        }
    } else {
        std::stable_sort(order.begin(), order.end(), less);
    }
    // Equal keys sit together in arrival order: keep the last of each run.
    size_t w = 0;
    for (size_t i = 0; i < cnt; i++) {
        // Keys "a","b","a" sort to order {0,2,1}. Index 0 is followed by an equal key and is
        // skipped, leaving {2,1}, so the second "a" value wins.
        if (i + 1 < cnt && key(order[i + 1]) == key(order[i])) continue;
        order[w++] = order[i];
    }
    order.resize(w);
    // Only a map without duplicate keys is remembered, because a shape needs one slot per key
    // read.
    if (w == cnt) remember(refs, msg, order);
    std::vector<dbtype::Map::Entry> out;
    out.reserve(w);
    for (uint32_t i : order) out.push_back(std::move(entries[i]));
    entries = std::move(out);
}

// Advances to the next item first, and returns 0 with an error when it is not an integer; an error
// already recorded is kept. readFloat, readStringInto and readStrings follow the same pattern.
int64_t Hydrator::readInt() {
    unpacker.Next();
    if (unpacker.Curr != PackedInt) {
        if (!failed()) setErr(db::NewProtocolError("", "", "expected an integer"));
        return 0;
    }
    return unpacker.Int();
}

double Hydrator::readFloat() {
    unpacker.Next();
    if (unpacker.Curr != PackedFloat) {
        if (!failed()) setErr(db::NewProtocolError("", "", "expected a float"));
        return 0;
    }
    return unpacker.Float();
}

std::string Hydrator::readString() {
    std::string s;
    readStringInto(s);
    return s;
}

void Hydrator::readStringInto(std::string& s) {
    unpacker.Next();
    if (unpacker.Curr != PackedStr) {
        if (!failed()) setErr(db::NewProtocolError("", "", "expected a string"));
        s.clear();
        return;
    }
    setText(s, unpacker.StringView());
}

// Writes v into s. A non-empty s is assigned in place. For an empty s and lengths 1 to 15, the
// string is destroyed and rebuilt with a length fixed at compile time; length 0 leaves it as it
// is.
void Hydrator::setText(std::string& s, std::string_view v) {
    if (!s.empty()) {
        s.assign(v);
        return;
    }
    switch (v.size()) {
        // An empty string holds no text to keep: built anew, with the copy of a fixed size.
#define VYRNA_SHORT_TEXT(K)                                   \
    case K:                                                   \
        std::destroy_at(&s);                                  \
        std::construct_at(&s, v.data(), size_t{K});           \
        return;
        VYRNA_SHORT_TEXT(1) VYRNA_SHORT_TEXT(2) VYRNA_SHORT_TEXT(3) VYRNA_SHORT_TEXT(4) VYRNA_SHORT_TEXT(5)
        VYRNA_SHORT_TEXT(6) VYRNA_SHORT_TEXT(7) VYRNA_SHORT_TEXT(8) VYRNA_SHORT_TEXT(9) VYRNA_SHORT_TEXT(10)
        VYRNA_SHORT_TEXT(11) VYRNA_SHORT_TEXT(12) VYRNA_SHORT_TEXT(13) VYRNA_SHORT_TEXT(14) VYRNA_SHORT_TEXT(15)
#undef VYRNA_SHORT_TEXT
        case 0: return;
        // Text of 16 bytes or more goes through assign.
        default: s.assign(v);
    }
}

// Reads the list header itself, and each element must then be a string. The first non-string stops
// the loop with an error, and out keeps only the strings read before it.
std::vector<std::string> Hydrator::readStrings() {
    std::vector<std::string> out;
    unpacker.Next();
    if (unpacker.Curr != PackedArray) {
        if (!failed()) setErr(db::NewProtocolError("", "", "expected a list of strings"));
        return out;
    }
    uint32_t n = unpacker.Len();
    // Each string takes at least one byte, so the bytes left cap the reservation.
    out.reserve(std::min(n, unpacker.Remaining()));
    uint32_t i = 0;
    for (; i < n && !failed(); i++) {
        unpacker.Next();
        if (unpacker.Curr != PackedStr) {
            if (!failed()) setErr(db::NewProtocolError("", "", "expected a string"));
            break;
        }
        setText(slot(out, i), unpacker.StringView());
    }
    out.resize(i);
    return out;
}

// Returns false and records an error naming msgType when a structure's field count differs from
// the count its tag requires.
bool Hydrator::fieldCount(const char* msgType, uint32_t want, uint32_t got) {
    if (want == got) return true;
    setErr(db::NewProtocolError(msgType, "", platform::Sprintf("Invalid length of struct, expected %d but was %d", want, got)));
    return false;
}

// Reads the structure header, field count then tag, and dispatches on the tag; each branch reads
// exactly its fields. Any failure yields an empty Value and leaves the error for the caller to
// check.
Value Hydrator::structure() {
    DepthGuard g(*this);
    if (!g.ok) return Value();
    uint32_t n = unpacker.Len();
    uint8_t tag = unpacker.StructTag();
    if (failed()) return Value();
    switch (tag) {
        case 'N': return node(n);
        case 'R': return relationship(n);
        case 'r': {
            // Versions before 5 send no element id, so an unbound relationship has 3 fields there
            // and 4 from version 5 on.
            if (!fieldCount("relationnode", vornMajor < 5 ? 3 : 4, n)) return Value();
            relNode r = readRelNode(n);
            if (failed()) return Value();
            // Outside a path an unbound relationship has no ends.
            dbtype::Relationship rel;
            rel.Id = r.id;
            rel.ElementId = std::move(r.elementId);
            rel.Type = std::move(r.name);
            rel.Props = std::move(r.props);
            return rel;
        }
        case 'P': return path(n);
        case 'V': return vector(n);
        case '?': return unsupported(n);
        case 'X': {
            dbtype::Point2D p;
            p.SpatialRefId = static_cast<uint32_t>(readInt());
            p.X = readFloat();
            p.Y = readFloat();
            return failed() ? Value() : Value(p);
        }
        case 'Y': {
            dbtype::Point3D p;
            p.SpatialRefId = static_cast<uint32_t>(readInt());
            p.X = readFloat();
            p.Y = readFloat();
            p.Z = readFloat();
            return failed() ? Value() : Value(p);
        }
        case 'D': case 'T': case 't': case 'd': case 'E': return temporal(tag);
        // The tags 'I' and 'i' are accepted only when useUtc is set, and 'F' and 'f' only when it
        // is not. The other tag of each pair falls through to the unknown-tag error.
        case 'I': case 'i':
            if (useUtc) return temporal(tag);
            break;
        case 'F': case 'f':
            if (!useUtc) return temporal(tag);
            break;
        default: break;
    }
    // Unknown tags, and date-time tags of the wrong mode, end here.
    setErr(db::NewProtocolError("", "", "Received unknown struct tag: " + std::to_string(tag)));
    return Value();
}

// Reads id, type name, properties and, from version 5, the element id. Before version 5 the
// element id is the id in decimal, so id 42 gives "42". The count argument is unused; both callers
// check it first.
Hydrator::relNode Hydrator::readRelNode(uint32_t) {
    relNode r;
    r.id = readInt();
    r.name = readString();
    // readMap checks the current item without advancing, so the unpacker is moved onto the map
    // first.
    unpacker.Next();
    r.props = readMap();
    if (vornMajor >= 5)
        r.elementId = readString();
    else
        r.elementId = std::to_string(r.id);
    return r;
}

// Node fields are id, labels, properties and, from version 5, element id; older versions get the
// id in decimal as element id. The result is shared as a const Node.
Value Hydrator::node(uint32_t n) {
    if (!fieldCount("node", vornMajor < 5 ? 3 : 4, n)) return Value();
    auto p = std::make_shared<dbtype::Node>();
    dbtype::Node& node = *p;
    node.Id = readInt();
    node.Labels = readStrings();
    unpacker.Next();
    readMapInto(node.Props);
    if (vornMajor >= 5)
        readStringInto(node.ElementId);
    else
        node.ElementId = std::to_string(node.Id);
    if (failed()) return Value();
    return Value(std::shared_ptr<const dbtype::Node>(std::move(p)));
}

// Relationship fields are id, start and end ids, type and properties, then from version 5 the
// three element ids, hence 5 or 8 fields. Before version 5 each element id is the matching numeric
// id in decimal.
Value Hydrator::relationship(uint32_t n) {
    if (!fieldCount("relationship", vornMajor < 5 ? 5 : 8, n)) return Value();
    auto p = std::make_shared<dbtype::Relationship>();
    dbtype::Relationship& r = *p;
    r.Id = readInt();
    r.StartId = readInt();
    r.EndId = readInt();
    readStringInto(r.Type);
    unpacker.Next();
    readMapInto(r.Props);
    if (vornMajor >= 5) {
        readStringInto(r.ElementId);
        readStringInto(r.StartElementId);
        readStringInto(r.EndElementId);
    } else {
        r.ElementId = std::to_string(r.Id);
        r.StartElementId = std::to_string(r.StartId);
        r.EndElementId = std::to_string(r.EndId);
    }
    if (failed()) return Value();
    return Value(std::shared_ptr<const dbtype::Relationship>(std::move(p)));
}

// A path arrives as three lists, nodes, unbound relationships and index pairs, which BuildPath
// joins into the path.
Value Hydrator::path(uint32_t n) {
    if (!fieldCount("path", 3, n)) return Value();
    // Advances to a list header and returns its count, or records an error naming the field when
    // the item is not a list.
    auto listHeader = [&](const char* field) -> std::optional<uint32_t> {
        unpacker.Next();
        if (unpacker.Curr != PackedArray) {
            if (!failed()) setErr(db::NewProtocolError("path", field, "expected a list"));
            return std::nullopt;
        }
        return unpacker.Len();
    };
    std::vector<dbtype::Node> nodes;
    auto nn = listHeader("nodes");
    if (!nn) return Value();
    nodes.reserve(std::min(*nn, unpacker.Remaining()));
    for (uint32_t i = 0; i < *nn && !failed(); i++) {
        // Each node is decoded as a full value and must turn out to be a Node.
        Value v = nextValue();
        if (failed()) return Value();
        auto* node = v.Get<dbtype::Node>();
        if (!node) {
            setErr(db::NewProtocolError("path", "nodes", "value could not be cast to Node"));
            return Value();
        }
        nodes.push_back(*node);
    }
    std::vector<dbtype::Relationship> rels;
    auto nr = listHeader("rnodes");
    if (!nr) return Value();
    rels.reserve(std::min(*nr, unpacker.Remaining()));
    for (uint32_t i = 0; i < *nr && !failed(); i++) {
        // Unbound relationships are decoded here rather than through structure(), so each one goes
        // straight into rels. Anything that is not an 'r' structure is an error.
        unpacker.Next();
        bool isRel = false;
        if (unpacker.Curr == PackedStruct) {
            // The guard counts this structure's nesting level, as structure() would.
            DepthGuard g(*this);
            if (!g.ok) return Value();
            uint32_t fn = unpacker.Len();
            uint8_t tag = unpacker.StructTag();
            if (tag == 'r' && !failed()) {
                if (!fieldCount("relationnode", vornMajor < 5 ? 3 : 4, fn)) return Value();
                relNode r = readRelNode(fn);
                dbtype::Relationship rel;
                rel.Id = r.id;
                rel.ElementId = std::move(r.elementId);
                rel.Type = std::move(r.name);
                rel.Props = std::move(r.props);
                rels.push_back(std::move(rel));
                isRel = true;
            }
        } else {
            (void)value();
        }
        if (failed()) return Value();
        // A non-structure item is first read whole by value(); then, like a structure with another
        // tag, it ends the path with this error.
        if (!isRel) {
            setErr(db::NewProtocolError("path", "rnodes", "value could be not cast to *relNode"));
            return Value();
        }
    }
    std::vector<int64_t> indices;
    auto ni = listHeader("indices");
    if (!ni) return Value();
    indices.reserve(std::min(*ni, unpacker.Remaining()));
    for (uint32_t i = 0; i < *ni && !failed(); i++) indices.push_back(readInt());
    if (failed()) return Value();
    if (indices.size() % 2 != 0) {
        setErr(db::NewProtocolError("path", "indices",
                                    "there should be an even number of indices, found " + std::to_string(indices.size())));
        return Value();
    }
    auto p = BuildPath(std::move(nodes), rels, indices);
    if (!p.ok()) {
        setErr(p.error());
        return Value();
    }
    return std::move(*p);
}

// Walks the index pairs from the first node. Each pair (r, n) takes relationship |r|, counted from
// 1, and moves to nodes[n]; r > 0 points the relationship from the current node to nodes[n], and r
// < 0 points it the other way. Nodes {A, B}, one relationship R and indices {1, 1, -1, 0} give R
// from A to B, then, standing on B, R again from A to B.
platform::Result<dbtype::Path> BuildPath(std::vector<dbtype::Node> nodes, const std::vector<dbtype::Relationship>& rels,
                                         const std::vector<int64_t>& indices) {
    dbtype::Path p;
    // With no indices the path is its nodes alone, even when the node list is empty.
    if (indices.empty()) {
        p.Nodes = std::move(nodes);
        return p;
    }
    auto bad = [](std::string why) { return db::NewProtocolError("path", "indices", std::move(why)); };
    if (nodes.empty()) return bad("indices given for a path without nodes");
    if (indices.size() % 2 != 0) return bad("there should be an even number of indices, found " + std::to_string(indices.size()));
    const int64_t nrels = static_cast<int64_t>(rels.size()), nnodes = static_cast<int64_t>(nodes.size());
    p.Relationships.reserve(indices.size() / 2);
    // cur is the node the walk stands on, starting at the first node.
    size_t cur = 0;
    for (size_t i = 0; i < indices.size(); i += 2) {
        int64_t r = indices[i], n = indices[i + 1];
        // INT64_MIN has no absolute value; it is out of range like any index beyond the list.
        if (r == 0 || r == INT64_MIN || (r < 0 ? -r : r) > nrels)
            return bad("relationship index " + std::to_string(r) + " out of range");
        // Node indices count from 0, unlike relationship indices.
        if (n < 0 || n >= nnodes) return bad("node index " + std::to_string(n) + " out of range");
        // Each step copies the relationship, so a relationship used twice appears twice, each copy
        // with its own ends.
        const auto& u = rels[static_cast<size_t>((r < 0 ? -r : r) - 1)];
        const auto& from = nodes[cur];
        const auto& to = nodes[static_cast<size_t>(n)];
        dbtype::Relationship rel;
        rel.Id = u.Id;
        rel.ElementId = u.ElementId;
        rel.Type = u.Type;
        rel.Props = u.Props;
        const auto& start = r > 0 ? from : to;
        const auto& end = r > 0 ? to : from;
        rel.StartId = start.Id;
        rel.StartElementId = start.ElementId;
        rel.EndId = end.Id;
        rel.EndElementId = end.ElementId;
        p.Relationships.push_back(std::move(rel));
        cur = static_cast<size_t>(n);
    }
    p.Nodes = std::move(nodes);
    return p;
}

// A vector is two byte arrays: a one-byte type marker and the packed values. The values' length
// must be a whole number of elements of the marked type.
Value Hydrator::vector(uint32_t n) {
    if (!fieldCount("vector", 2, n)) return Value();
    auto bad = [&](std::string why) {
        setErr(db::NewProtocolError("vector", "", std::move(why)));
        return Value();
    };
    unpacker.Next();
    if (unpacker.Curr != PackedByteArray) return failed() ? Value() : bad("Expected byte array for vector type marker");
    auto typ = unpacker.ByteArray();
    if (failed()) return Value();
    if (typ.size() != 1) return bad("Vector type marker must be exactly 1 byte");
    unpacker.Next();
    if (unpacker.Curr != PackedByteArray) return failed() ? Value() : bad("Expected byte array for vector values");
    auto data = unpacker.ByteArray();
    if (failed()) return Value();
    // The marker picks the element type named in each branch's message. int8 needs no length check
    // because any byte count is a whole number of elements.
    switch (typ[0]) {
        case 0xC1:
            if (data.size() % 8) return bad("Vector values must be multiple of 8 bytes for float64");
            return vectorOf<double>(data);
        case 0xC6:
            if (data.size() % 4) return bad("Vector values must be multiple of 4 bytes for float32");
            return vectorOf<float>(data);
        case 0xC8: return vectorOf<int8_t>(data);
        case 0xC9:
            if (data.size() % 2) return bad("Vector values must be multiple of 2 bytes for int16");
            return vectorOf<int16_t>(data);
        case 0xCA:
            if (data.size() % 4) return bad("Vector values must be multiple of 4 bytes for int32");
            return vectorOf<int32_t>(data);
        case 0xCB:
            if (data.size() % 8) return bad("Vector values must be multiple of 8 bytes for int64");
            return vectorOf<int64_t>(data);
        default: return bad("Unknown vector type marker: " + std::to_string(typ[0]));
    }
}

// Four fields: the type's name, the minimum protocol major and minor, and a map whose "message"
// entry becomes Message when it is a string.
Value Hydrator::unsupported(uint32_t n) {
    if (!fieldCount("unsupported", 4, n)) return Value();
    dbtype::UnsupportedType u;
    u.Name = readString();
    u.MinimumProtocolVersion.Major = static_cast<int>(readInt());
    u.MinimumProtocolVersion.Minor = static_cast<int>(readInt());
    unpacker.Next();
    dbtype::Map extra = readMap();
    if (failed()) return Value();
    if (auto* m = extra.Get("message"))
        if (auto* s = m->Get<std::string>()) u.Message = *s;
    return u;
}

// Builds date, time and duration values from their fields. An offset-based value out of range
// records an error. A named zone that fails to load or convert instead yields an InvalidValue, and
// hydration goes on, since its fields have already been read.
Value Hydrator::temporal(uint8_t tag) {
    using dbtype::TimeValue;
    using dbtype::Zone;
    // Turns a conversion error into a protocol error named after the value type.
    auto range = [&](const char* what, const platform::Error& e) {
        setErr(db::NewProtocolError(what, "", e.Message()));
        return Value();
    };
    switch (tag) {
        case 'D': {
            int64_t days = readInt();
            if (failed()) return Value();
            int64_t wall;
            // The date becomes the day count times 86400 seconds, so day 1 gives 86400. A count
            // whose product overflows int64 is rejected.
            if (__builtin_mul_overflow(days, int64_t{86400}, &wall))
                return range("date", platform::NewError("day count out of range"));
            return dbtype::Date{TimeValue{wall, 0, 0, Zone::Utc()}};
        }
        case 'T': {
            int64_t nanos = readInt(), offset = readInt();
            if (failed()) return Value();
            // Division truncates toward zero: 3500000000 ns gives 3 s and 500000000 ns, and
            // -1500000000 gives -1 s and -500000000 ns.
            auto t = TimeValue::FromWallOffset(nanos / kNanosPerSecond, nanos % kNanosPerSecond, offset);
            if (!t.ok()) return range("time", t.error());
            return dbtype::Time{*t};
        }
        case 't': {
            int64_t nanos = readInt();
            if (failed()) return Value();
            auto t = TimeValue::FromWall(nanos / kNanosPerSecond, nanos % kNanosPerSecond, Zone::Local());
            if (!t.ok()) return range("localtime", t.error());
            return dbtype::LocalTime{*t};
        }
        case 'd': {
            // A local date-time carries its seconds and nanoseconds as separate fields.
            int64_t secs = readInt(), nanos = readInt();
            if (failed()) return Value();
            auto t = TimeValue::FromWall(secs, nanos, Zone::Local());
            if (!t.ok()) return range("localdatetime", t.error());
            return dbtype::LocalDateTime{*t};
        }
        case 'E': {
            dbtype::Duration d;
            d.Months = readInt();
            d.Days = readInt();
            d.Seconds = readInt();
            d.Nanos = readInt();
            if (failed()) return Value();
            return d;
        }
        case 'I': case 'F': {
            // 'I' treats the seconds as an instant and 'F' as wall-clock time, both with a fixed
            // offset.
            int64_t secs = readInt(), nanos = readInt(), offset = readInt();
            if (failed()) return Value();
            auto t = tag == 'I' ? TimeValue::FromInstantOffset(secs, nanos, offset)
                                : TimeValue::FromWallOffset(secs, nanos, offset);
            if (!t.ok()) return range(tag == 'I' ? "utcDateTimeOffset" : "dateTimeOffset", t.error());
            return *t;
        }
        // The same pair of readings as above, with a zone id in place of the offset.
        case 'i': case 'f': {
            int64_t secs = readInt(), nanos = readInt();
            std::string id = readString();
            if (failed()) return Value();
            const char* what = tag == 'i' ? "utcDateTimeNamedZone" : "dateTimeNamedZone";
            auto z = Zone::Load(id);
            if (!z.ok()) return dbtype::InvalidValue{what, z.error()};
            auto t = tag == 'i' ? TimeValue::FromInstant(secs, nanos, *z) : TimeValue::FromWall(secs, nanos, *z);
            if (!t.ok()) return dbtype::InvalidValue{what, t.error()};
            return *t;
        }
        // Not reached from structure(), which passes only the tags handled above.
        default: return Value();
    }
}

}  // namespace vyrna::internal::vorn
