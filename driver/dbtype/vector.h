// Vectors: fixed-type lists of numbers stored and returned as one value.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vyrna::dbtype {

// Text of one float element at its own width (Infinity, -Infinity, NaN, 3.0, 0.5, 1e-05 ...).
std::string FormatVectorFloat(double v, bool is32);

template <class T>
struct Vector {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, int8_t> ||
                  std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>);
    std::vector<T> Elems;

    // The type name of the text form.
    static constexpr const char* TypeName() {
        if constexpr (std::is_same_v<T, double>) return "FLOAT NOT NULL";
        else if constexpr (std::is_same_v<T, float>) return "FLOAT32 NOT NULL";
        else if constexpr (std::is_same_v<T, int8_t>) return "INTEGER8 NOT NULL";
        else if constexpr (std::is_same_v<T, int16_t>) return "INTEGER16 NOT NULL";
        else if constexpr (std::is_same_v<T, int32_t>) return "INTEGER32 NOT NULL";
        else return "INTEGER NOT NULL";
    }
    // The element-type code on the wire.
    static constexpr uint8_t TypeCode() {
        if constexpr (std::is_same_v<T, double>) return 0xC1;
        else if constexpr (std::is_same_v<T, float>) return 0xC6;
        else if constexpr (std::is_same_v<T, int8_t>) return 0xC8;
        else if constexpr (std::is_same_v<T, int16_t>) return 0xC9;
        else if constexpr (std::is_same_v<T, int32_t>) return 0xCA;
        else return 0xCB;
    }

    // "vector([%s], %d, %s)".
    std::string String() const {
        std::string s = "vector([";
        for (size_t i = 0; i < Elems.size(); i++) {
            if (i) s += ", ";
            if constexpr (std::is_floating_point_v<T>)
                s += FormatVectorFloat(static_cast<double>(Elems[i]), std::is_same_v<T, float>);
            else
                s += std::to_string(static_cast<int64_t>(Elems[i]));
        }
        s += "], " + std::to_string(Elems.size()) + ", " + TypeName() + ")";
        return s;
    }
    bool operator==(const Vector&) const = default;
};

using VectorFloat64 = Vector<double>;
using VectorFloat32 = Vector<float>;
using VectorInt8 = Vector<int8_t>;
using VectorInt16 = Vector<int16_t>;
using VectorInt32 = Vector<int32_t>;
using VectorInt64 = Vector<int64_t>;

}  // namespace vyrna::dbtype
