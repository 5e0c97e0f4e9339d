// The response decoder: Brevane values and value structures into driver values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/db/errors.h"
#include "driver/dbtype/value.h"
#include "driver/internal/brevane/brevane.h"
#include "platform/base/error.h"

namespace vyrna::internal::vorn {

// Lists, maps, structures and failure causes nested deeper than this fail the message, so that
// hostile input cannot exhaust the stack.
inline constexpr int kMaxNestingDepth = 128;

class Hydrator {
public:
    brevane::Unpacker unpacker;
    // The decoder's first error; once set it stays for the life of the connection.
    platform::Error err;
    int vornMajor = 5;
    bool useUtc = true;

    // Decodes the value whose marker has just been read (unpacker.Next()).
    dbtype::Value value() {
        dbtype::Value v;
        valueInto(v);
        return v;
    }
    // The same, built in place in `out` (whatever it held is replaced). The common scalars are
    // decoded inline: most values of a row are one, and a call per value shows.
    [[gnu::always_inline]] void valueInto(dbtype::Value& out) {
        switch (unpacker.Curr) {
            case brevane::PackedStr: setText(out.emplace<std::string>(), unpacker.StringView()); return;
            case brevane::PackedInt: out.emplace<int64_t>(unpacker.Int()); return;
            case brevane::PackedFloat: out.emplace<double>(unpacker.Float()); return;
            default: otherValueInto(out);
        }
    }
    // Reads the next value.
    dbtype::Value nextValue() {
        unpacker.Next();
        return value();
    }
    // The current value must be a Map; reads its entries.
    dbtype::Map readMap();
    // The same, read into `m`.
    void readMapInto(dbtype::Map& m);
    // The current value must be a List.
    dbtype::List readList();

    // Sets s to v. The library copies the text of a string with a call per string whatever its
    // length; the short texts of a row are copied here with their length known.
    [[gnu::flatten]] static void setText(std::string& s, std::string_view v);

    void setErr(platform::Error e) {
        if (!err) err = std::move(e);
    }
    // Whether reading must stop (the reader or the decoder failed).
    bool failed() const { return err || unpacker.Err; }

protected:
    struct relNode {
        int64_t id = 0;
        std::string elementId, name;
        dbtype::Map props;
    };
    struct DepthGuard {
        Hydrator& h;
        bool ok;
        explicit DepthGuard(Hydrator& hy);
        ~DepthGuard() { h.depth_--; }
    };

    void otherValueInto(dbtype::Value& out);
    dbtype::Value structure();
    void listInto(dbtype::List& l);
    void mapInto(dbtype::Map& m);
    // A key of a map being read: where it stands in the message (one word, cheap to keep).
    struct KeyRef {
        uint32_t off, len;
        std::string_view view(const char* msg) const { return {msg + off, len}; }
    };
    void orderEntries(std::vector<dbtype::Map::Entry>& entries, const KeyRef* refs, const char* msg);
    void remember(const KeyRef* keys, const char* msg, const std::vector<uint32_t>& order);
    bool fieldCount(const char* msgType, uint32_t want, uint32_t got);
    int64_t readInt();
    double readFloat();
    std::string readString();
    // The same, into s.
    void readStringInto(std::string& s);
    std::vector<std::string> readStrings();
    relNode readRelNode(uint32_t n);
    dbtype::Value node(uint32_t n);
    dbtype::Value relationship(uint32_t n);
    dbtype::Value path(uint32_t n);
    dbtype::Value vector(uint32_t n);
    dbtype::Value unsupported(uint32_t n);
    dbtype::Value temporal(uint8_t tag);

    int depth_ = 0;
    // Keys of the maps being read; each map pops its own.
    std::vector<KeyRef> keys_;
    std::vector<uint32_t> order_;
    // The key order of recently read unsorted maps, by key sequence (keys in arrival order, and
    // the sorted place of each). A map reading with one counts as a user; users are never replaced.
    struct Shape {
        std::vector<std::string> keys, sorted;
        std::vector<uint32_t> slot;
        int users = 0;
    };
    static constexpr uint32_t kMaxShapeKeys = 32;
    static constexpr size_t kShapeSlots = 64;
    static size_t shapeSlot(uint32_t n, std::string_view first);
    std::array<Shape, kShapeSlots> shapes_;
};

// Assembles a path from its parts; fails on indices that do not fit the lists.
platform::Result<dbtype::Path> BuildPath(std::vector<dbtype::Node> nodes,
                                         const std::vector<dbtype::Relationship>& rels,
                                         const std::vector<int64_t>& indices);

}  // namespace vyrna::internal::vorn
