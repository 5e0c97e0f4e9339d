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
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    Value(std::nullptr_t);
    Value(bool b);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T i) {
        if constexpr (std::is_signed_v<T> || sizeof(T) < 8)
            v_.emplace<int64_t>(static_cast<int64_t>(i));
        else
            v_.emplace<uint64_t>(static_cast<uint64_t>(i));
    }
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

    // Replaces the value by a T built in place (decoders fill containers where they stand).
    template <class T, class... A>
    T& emplace(A&&... a) {
        return v_.emplace<T>(std::forward<A>(a)...);
    }

private:
    Variant v_;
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

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::Value(std::nullptr_t) {}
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
