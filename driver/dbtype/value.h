// The values a query returns and a caller may pass as parameters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "driver/dbtype/temporal.h"
#include "driver/dbtype/vector.h"
#include "platform/base/error.h"

namespace vyrna::dbtype {

class Value;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Value>;

// A map from text to value, kept sorted by key bytes (so output order is fixed); one entry per key.
class Map {
public:
    struct Entry;
    using const_iterator = std::vector<Entry>::const_iterator;

    Map();
    ~Map();
    Map(const Map&);
    Map(Map&&) noexcept;
    Map& operator=(const Map&);
    Map& operator=(Map&&) noexcept;
    Map(std::initializer_list<Entry> entries);
    // From entries in any order; for a repeated key the last one wins.
    static Map FromEntries(std::vector<Entry> entries);
    // From entries already in ascending key order, one per key (not checked).
    static Map FromSortedEntries(std::vector<Entry> entries);

    const Value* Get(std::string_view key) const;
    bool Contains(std::string_view key) const { return Get(key) != nullptr; }
    // Inserts or replaces.
    void Set(std::string key, Value v);
    bool Erase(std::string_view key);
    size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    bool operator==(const Map& o) const;

private:
    std::vector<Entry> e_;
};

struct Node;
struct Relationship;
struct Path;
struct InvalidValue;
struct UnsupportedType;

struct Point2D {
    double X = 0, Y = 0;
    uint32_t SpatialRefId = 0;
    std::string String() const;  // "Point{SpatialRefId=%d, X=%f, Y=%f}"
    bool operator==(const Point2D&) const = default;
};

struct Point3D {
    double X = 0, Y = 0, Z = 0;
    uint32_t SpatialRefId = 0;
    std::string String() const;
    bool operator==(const Point3D&) const = default;
};

struct ProtocolVersion {
    int Major = 0, Minor = 0;
    bool operator==(const ProtocolVersion&) const = default;
};

template <class T>
struct IsBoxed : std::false_type {};
template <> struct IsBoxed<Node> : std::true_type {};
template <> struct IsBoxed<Relationship> : std::true_type {};
template <> struct IsBoxed<Path> : std::true_type {};
template <> struct IsBoxed<InvalidValue> : std::true_type {};
template <> struct IsBoxed<UnsupportedType> : std::true_type {};
template <class T> struct IsBoxed<Vector<T>> : std::true_type {};

// The kinds a value can be, in the order of Value's alternatives.
enum class Kind {
    Null, Bool, Int, Uint, Float, String, Bytes, List, Map,
    Node, Relationship, Path, Point2D, Point3D,
    Date, Time, LocalTime, LocalDateTime, DateTime, Duration,
    VectorFloat64, VectorFloat32, VectorInt8, VectorInt16, VectorInt32, VectorInt64,
    InvalidValue, UnsupportedType,
};

// One value. Graph entities, vectors and placeholders are held behind shared immutable pointers,
// so copying a value is cheap and a value stays small. `Uint` exists only for parameters: an
// unsigned 64-bit number that the encoder refuses above 2^63-1; the decoder never makes one.
class Value {
public:
    using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, List, Map,
                                 std::shared_ptr<const Node>, std::shared_ptr<const Relationship>,
                                 std::shared_ptr<const Path>, Point2D, Point3D, Date, Time, LocalTime,
                                 LocalDateTime, TimeValue, Duration, std::shared_ptr<const VectorFloat64>,
                                 std::shared_ptr<const VectorFloat32>, std::shared_ptr<const VectorInt8>,
                                 std::shared_ptr<const VectorInt16>, std::shared_ptr<const VectorInt32>,
                                 std::shared_ptr<const VectorInt64>, std::shared_ptr<const InvalidValue>,
                                 std::shared_ptr<const UnsupportedType>>;

    Value();
    Value(const Value& o) { copyFrom(o); }
    Value(Value&& o) noexcept { moveFrom(o); }
    Value& operator=(const Value& o) {
        if (this != &o) {
            Value tmp(o);
            destroy();
            moveFrom(tmp);
        }
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            destroy();
            moveFrom(o);
        }
        return *this;
    }
    ~Value() { destroy(); }
    Value(std::nullptr_t);
    Value(bool b);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T i) : v_(std::in_place_type<std::conditional_t<std::is_signed_v<T> || sizeof(T) < 8, int64_t, uint64_t>>, i) {}
    Value(double f);
    Value(float f);
    Value(std::string s);
    Value(const char* s);
    Value(std::string_view s);
    Value(Bytes b);
    Value(List l);
    Value(Map m);
    Value(Node n);
    Value(Relationship r);
    Value(Path p);
    Value(Point2D p);
    Value(Point3D p);
    Value(Date d);
    Value(Time t);
    Value(LocalTime t);
    Value(LocalDateTime t);
    Value(TimeValue t);
    Value(Duration d);
    template <class T>
    Value(Vector<T> v) : v_(std::make_shared<const Vector<T>>(std::move(v))) {}
    Value(InvalidValue v);
    Value(UnsupportedType v);
    template <class T>
    Value(std::shared_ptr<const T> p) : v_(std::move(p)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool IsNull() const { return v_.index() == 0; }

    // The value as T, or nullptr when it is not a T. For the boxed kinds T is the plain type (Node).
    template <class T>
    const T* Get() const {
        if constexpr (IsBoxed<T>::value) {
            auto* p = std::get_if<std::shared_ptr<const T>>(&v_);
            return p ? p->get() : nullptr;
        } else {
            return std::get_if<T>(&v_);
        }
    }
    template <class T>
    bool Is() const { return Get<T>() != nullptr; }

    const Variant& variant() const { return v_; }
    bool operator==(const Value& o) const;

    // Replaces the value by a T built in place (decoders fill containers where they stand). Should
    // building the T throw, the value is left null.
    template <class T, class... A>
    [[gnu::always_inline]] T& emplace(A&&... a) {
        destroy();
        if constexpr (std::is_nothrow_constructible_v<T, A...>) {
            std::construct_at(&v_, std::in_place_type<T>, std::forward<A>(a)...);
        } else {
            try {
                std::construct_at(&v_, std::in_place_type<T>, std::forward<A>(a)...);
            } catch (...) {
                std::construct_at(&v_);
                throw;
            }
        }
        return *std::get_if<T>(&v_);
    }

private:
    // The variant sits in a union so that destroying, moving and replacing a value switch on its
    // kind inline: the variant's own members go through a table of functions, an indirect call per
    // value, which is most of the cost of a decoded tree of small values.
    union {
        Variant v_;
    };

public:
    // The kinds destroyed by doing nothing.
    static constexpr uint32_t kTrivialKinds =
        1u << int(Kind::Null) | 1u << int(Kind::Bool) | 1u << int(Kind::Int) | 1u << int(Kind::Uint) |
        1u << int(Kind::Float) | 1u << int(Kind::Point2D) | 1u << int(Kind::Point3D) | 1u << int(Kind::Date) |
        1u << int(Kind::Time) | 1u << int(Kind::LocalTime) | 1u << int(Kind::LocalDateTime) |
        1u << int(Kind::DateTime) | 1u << int(Kind::Duration);

private:
    // Ends the held alternative; v_ must be constructed again before use.
    [[gnu::always_inline]] void destroy() noexcept;
    void destroyHeld(size_t index) noexcept;
    // Constructs v_ (not alive) from o's alternative.
    void moveFrom(Value& o) noexcept;
    void copyFrom(const Value& o);
};

struct Node {
    int64_t Id = 0;
    std::string ElementId;
    std::vector<std::string> Labels;
    Map Props;
    bool operator==(const Node&) const = default;
};

struct Relationship {
    int64_t Id = 0;
    std::string ElementId;
    int64_t StartId = 0;
    std::string StartElementId;
    int64_t EndId = 0;
    std::string EndElementId;
    std::string Type;
    Map Props;
    bool operator==(const Relationship&) const = default;
};

struct Path {
    std::vector<Node> Nodes;
    std::vector<Relationship> Relationships;
    bool operator==(const Path&) const = default;
};

// Stands where a value arrived but could not be built (an unknown zone id, for example).
struct InvalidValue {
    std::string Message;
    platform::Error Err;
    std::string String() const;  // {"message": %q, "error": %q}
    bool operator==(const InvalidValue& o) const { return Message == o.Message && Err.Message() == o.Err.Message(); }
};

// Stands where the server sent a type the negotiated protocol cannot carry.
struct UnsupportedType {
    std::string Name;
    ProtocolVersion MinimumProtocolVersion;
    std::optional<std::string> Message;
    std::string String() const { return "UnsupportedType[" + Name + "]"; }
    bool operator==(const UnsupportedType&) const = default;
};

struct Map::Entry {
    std::string first;
    Value second;
    Entry() = default;
    // A key with a null value, for decoders that fill the value in place.
    explicit Entry(std::string_view k) : first(k) {}
    Entry(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
    bool operator==(const Entry&) const = default;
};

inline Map::Map() = default;
inline Map::~Map() = default;
inline Map::Map(const Map&) = default;
inline Map::Map(Map&&) noexcept = default;
inline Map& Map::operator=(const Map&) = default;
inline Map& Map::operator=(Map&&) noexcept = default;
inline size_t Map::size() const { return e_.size(); }
inline bool Map::empty() const { return e_.empty(); }
inline Map::const_iterator Map::begin() const { return e_.begin(); }
inline Map::const_iterator Map::end() const { return e_.end(); }

// Applies f<I>() for the kind I the value holds (a switch the compiler lays out itself).
#define VYRNA_VALUE_KINDS(X)                                                                              \
    X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) \
    X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27)
static_assert(std::variant_size_v<Value::Variant> == 28, "VYRNA_VALUE_KINDS lists every alternative");
static_assert([]<size_t... I>(std::index_sequence<I...>) {
    return ((!(Value::kTrivialKinds >> I & 1) ||
             std::is_trivially_destructible_v<std::variant_alternative_t<I, Value::Variant>>) && ...);
}(std::make_index_sequence<28>()), "kTrivialKinds holds only kinds without a destructor");

inline void Value::destroy() noexcept {
    const size_t i = v_.index();
    if (i < 32 && (kTrivialKinds >> i & 1)) [[likely]]
        return;
    // Text is the commonest kind with a destructor.
    if (i == size_t(Kind::String))
        std::destroy_at(std::get_if<std::string>(&v_));
    else
        destroyHeld(i);
}

inline void Value::destroyHeld(size_t i) noexcept {
    switch (i) {
#define VYRNA_DESTROY(I)                                                                                  \
    case I:                                                                                               \
        if constexpr (!std::is_trivially_destructible_v<std::variant_alternative_t<I, Variant>>)          \
            std::destroy_at(std::get_if<I>(&v_));                                                         \
        return;
        VYRNA_VALUE_KINDS(VYRNA_DESTROY)
#undef VYRNA_DESTROY
        default: v_.~Variant();
    }
}

inline void Value::moveFrom(Value& o) noexcept {
    switch (o.v_.index()) {
#define VYRNA_MOVE(I)                                                                                     \
    case I: std::construct_at(&v_, std::in_place_index<I>, std::move(*std::get_if<I>(&o.v_))); return;
        VYRNA_VALUE_KINDS(VYRNA_MOVE)
#undef VYRNA_MOVE
        default: std::construct_at(&v_);
    }
}

inline void Value::copyFrom(const Value& o) {
    switch (o.v_.index()) {
#define VYRNA_COPY(I)                                                                                     \
    case I: std::construct_at(&v_, std::in_place_index<I>, *std::get_if<I>(&o.v_)); return;
        VYRNA_VALUE_KINDS(VYRNA_COPY)
#undef VYRNA_COPY
        default: std::construct_at(&v_);
    }
}
#undef VYRNA_VALUE_KINDS

inline Value::Value() : v_() {}
inline Value::Value(std::nullptr_t) : v_() {}
inline Value::Value(bool b) : v_(b)  {}
inline Value::Value(double f) : v_(f)  {}
inline Value::Value(float f) : v_(static_cast<double>(f))  {}
inline Value::Value(std::string s) : v_(std::move(s))  {}
inline Value::Value(const char* s) : v_(std::string(s))  {}
inline Value::Value(std::string_view s) : v_(std::string(s))  {}
inline Value::Value(Bytes b) : v_(std::move(b))  {}
inline Value::Value(List l) : v_(std::move(l))  {}
inline Value::Value(Map m) : v_(std::move(m))  {}
inline Value::Value(Point2D p) : v_(p)  {}
inline Value::Value(Point3D p) : v_(p)  {}
inline Value::Value(Date d) : v_(d)  {}
inline Value::Value(Time t) : v_(t)  {}
inline Value::Value(LocalTime t) : v_(t)  {}
inline Value::Value(LocalDateTime t) : v_(t)  {}
inline Value::Value(TimeValue t) : v_(t)  {}
inline Value::Value(Duration d) : v_(d)  {}
inline Value::Value(Node n) : v_(std::make_shared<const Node>(std::move(n))) {}
inline Value::Value(Relationship r) : v_(std::make_shared<const Relationship>(std::move(r))) {}
inline Value::Value(Path p) : v_(std::make_shared<const Path>(std::move(p))) {}
inline Value::Value(InvalidValue v) : v_(std::make_shared<const InvalidValue>(std::move(v))) {}
inline Value::Value(UnsupportedType v) : v_(std::make_shared<const UnsupportedType>(std::move(v))) {}

}  // namespace vyrna::dbtype
