// Packing and unpacking of typical records, beside msgpack-cxx decoding the same data as MessagePack.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <msgpack.hpp>

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vorn/hydrator.h"
#include "driver/internal/vorn/incoming.h"
#include "driver/internal/vorn/outgoing.h"
#include "driver/internal/testutil/memstream.h"

namespace {

using namespace vyrna;
// Every builder and decoder loop runs this many records, so each benchmark iteration and each
// per-iteration byte count covers exactly kRecords records.
constexpr int kRecords = 1'000'000;

// Builds record i as a four-entry map. Age cycles through 30..79 (i = 73 gives 30 + 23 = 53) and
// score grows by a half per index (i = 7 gives 3.5), so values differ from record to record while
// the tags stay fixed.
dbtype::Value record(int i) {
    return dbtype::Map{{"name", "Alice"}, {"age", 30 + i % 50}, {"score", 0.5 * i},
                       {"tags", dbtype::List{"red", "green", "blue"}}};
}

// One record as a server sends it: the encoder refuses nodes, so the node structure is written by hand.
void packRecord(internal::vorn::Outgoing& o, const dbtype::Value& r, int i) {
    // Precondition: r must hold a Map, because the pointer from Get is dereferenced directly.
    // Callers pass values built by record().
    const auto& m = *r.Get<dbtype::Map>();
    // The header counts one entry more than the map has, for the hand-written node field: a
    // four-entry record announces five.
    o.packer.MapHeader(m.size() + 1);
    for (const auto& [k, v] : m) {
        o.packer.String(k);
        o.packX(v);
    }
    o.packer.String("node");
    // The node is written as a struct tagged 'N' with four fields in this order: the numeric id i,
    // a one-label list, a two-entry property map, and i again as a string. A reader expecting
    // another count or order would misread every record after it.
    o.packer.StructHeader('N', 4);
    o.packer.Int64(i);
    o.packer.ArrayHeader(1);
    o.packer.String("Person");
    o.packer.MapHeader(2);
    o.packer.String("name");
    o.packer.String("Ada");
    o.packer.String("born");
    o.packer.Int64(1815);
    o.packer.String(std::to_string(i));
}

// The Brevane bytes of kRecords records, back to back.
const std::vector<uint8_t>& brevaneBytes() {
    // The buffer is built once, on the first call, through a function-local static, so its
    // encoding cost stays out of the timed loops; later calls return the same buffer.
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b;
        internal::vorn::Outgoing o;
        // Begin points the packer's output at b, and End closes it after the last record; End's
        // result is not checked.
        o.packer.Begin(&b);
        for (int i = 0; i < kRecords; i++) packRecord(o, record(i), i);
        (void)o.packer.End();
        return b;
    }();
    return buf;
}

// The same records as MessagePack, the node as a map of its four fields.
const msgpack::sbuffer& msgpackBytes() {
    // Lazily built once, like brevaneBytes. Here the node carries its field names as map keys, so
    // each record is a five-key map whose last value is itself a map.
    static msgpack::sbuffer buf = [] {
        msgpack::sbuffer sb;
        msgpack::packer<msgpack::sbuffer> pk(sb);
        for (int i = 0; i < kRecords; i++) {
            pk.pack_map(5);
            pk.pack("name"); pk.pack("Alice");
            pk.pack("age"); pk.pack(30 + i % 50);
            pk.pack("score"); pk.pack(0.5 * i);
            pk.pack("tags"); pk.pack_array(3); pk.pack("red"); pk.pack("green"); pk.pack("blue");
            pk.pack("node");
            pk.pack_map(4);
            pk.pack("id"); pk.pack(i);
            pk.pack("element_id"); pk.pack(std::to_string(i));
            pk.pack("labels"); pk.pack_array(1); pk.pack("Person");
            pk.pack("props"); pk.pack_map(2); pk.pack("name"); pk.pack("Ada"); pk.pack("born"); pk.pack(1815);
        }
        return sb;
    }();
    return buf;
}

// Decodes the whole Brevane buffer with a fresh Hydrator and returns the sum of map sizes, five
// per record when each decodes whole. That makes 5,000,000 for all records, and the sum keeps the
// work observable to DoNotOptimize.
size_t unpackOurs() {
    const auto& b = brevaneBytes();
    internal::vorn::Hydrator h;
    h.unpacker.Reset(b);
    size_t n = 0;
    for (int i = 0; i < kRecords; i++) {
        dbtype::Value v = h.nextValue();
        auto* m = v.Get<dbtype::Map>();
        // A non-map value or a decoder failure aborts the whole run, so a broken decoder cannot
        // report a fast time.
        if (!m || h.failed()) std::abort();
        n += m->size();
    }
    return n;
}

size_t unpackMsgpack() {
    const auto& b = msgpackBytes();
    size_t off = 0, n = 0;
    for (int i = 0; i < kRecords; i++) {
        // unpack advances off past each decoded object, so successive calls walk the back-to-back
        // records. Each handle owns its object only until the next iteration replaces it.
        msgpack::object_handle oh = msgpack::unpack(b.data(), b.size(), off);
        // The map size is read without a type check, relying on every object being the five-key
        // map written by msgpackBytes.
        n += oh.get().via.map.size;
    }
    return n;
}

// The same records as a server streams them: one framed RECORD message each, the record's values
// being the map's values and the node.
const std::vector<uint8_t>& recordStream() {
    // Each body is framed as one chunk: a two-byte big-endian length, the body, then the two zero
    // bytes that end the message. A 300-byte body gives 0x01 0x2C. Only the low 16 bits of the
    // size are written, so one chunk carries at most 65,535 bytes.
    static std::vector<uint8_t> buf = [] {
        internal::vorn::Outgoing o;
        std::vector<uint8_t> body, out;
        for (int i = 0; i < kRecords; i++) {
            // clear keeps body's capacity, so the buffer is reused across all records instead of
            // being reallocated.
            body.clear();
            o.packer.Begin(&body);
            dbtype::Value r = record(i);
            const auto& m = *r.Get<dbtype::Map>();
            // Struct tag 0x71 with one field, the value list. The map's keys are dropped because a
            // record carries its values by position; the list holds the four values plus the node.
            o.packer.StructHeader(0x71, 1);
            o.packer.ArrayHeader(m.size() + 1);
            for (const auto& [k, v] : m) o.packX(v);
            o.packer.StructHeader('N', 4);
            o.packer.Int64(i);
            o.packer.ArrayHeader(1);
            o.packer.String("Person");
            o.packer.MapHeader(2);
            o.packer.String("name");
            o.packer.String("Ada");
            o.packer.String("born");
            o.packer.Int64(1815);
            o.packer.String(std::to_string(i));
            (void)o.packer.End();
            out.push_back(static_cast<uint8_t>(body.size() >> 8));
            out.push_back(static_cast<uint8_t>(body.size()));
            out.insert(out.end(), body.begin(), body.end());
            out.push_back(0);
            out.push_back(0);
        }
        return out;
    }();
    return buf;
}

// The record stream as MessagePack: one array per record, the node as a map of its four fields.
const msgpack::sbuffer& msgpackRecordBytes() {
    // Each record becomes a five-element array: age, name, score, the tag list, then the node as a
    // four-key map.
    static msgpack::sbuffer buf = [] {
        msgpack::sbuffer sb;
        msgpack::packer<msgpack::sbuffer> pk(sb);
        for (int i = 0; i < kRecords; i++) {
            pk.pack_array(5);
            pk.pack(30 + i % 50);
            pk.pack("Alice");
            pk.pack(0.5 * i);
            pk.pack_array(3); pk.pack("red"); pk.pack("green"); pk.pack("blue");
            pk.pack_map(4);
            pk.pack("id"); pk.pack(i);
            pk.pack("element_id"); pk.pack(std::to_string(i));
            pk.pack("labels"); pk.pack_array(1); pk.pack("Person");
            pk.pack("props"); pk.pack_map(2); pk.pack("name"); pk.pack("Ada"); pk.pack("born"); pk.pack(1815);
        }
        return sb;
    }();
    return buf;
}

// Reads and decodes every RECORD of the stream the way a connection does.
size_t decodeRecords() {
    const auto& bytes = recordStream();
    // MemStream serves the prebuilt stream from memory, so only reading and decoding are timed.
    // Incoming and Response are reused for every record.
    internal::testutil::MemStream s(bytes.data(), bytes.size());
    internal::vorn::Incoming in;
    internal::vorn::Response r;
    platform::Context ctx = platform::Context::Background();
    size_t n = 0;
    for (int i = 0; i < kRecords; i++) {
        // next yields a non-empty value on error. That, or any message other than a record, aborts
        // the run.
        if (in.next(ctx, s, r) || !r.isRecord()) std::abort();
        // Adds five per record: the four map values plus the node.
        n += r.record.Values.size();
    }
    return n;
}

size_t decodeRecordsMsgpack() {
    const auto& b = msgpackRecordBytes();
    size_t off = 0, n = 0;
    for (int i = 0; i < kRecords; i++) {
        msgpack::object_handle oh = msgpack::unpack(b.data(), b.size(), off);
        n += oh.get().via.array.size;
    }
    return n;
}

// Records are built before the timed loop so that only encoding is measured. The buffer is
// reserved to the prebuilt Brevane size so growth reallocations stay out of the timing; that call
// also builds the shared Brevane buffer if it does not exist yet.
void BM_Pack(benchmark::State& st) {
    std::vector<dbtype::Value> recs;
    recs.reserve(kRecords);
    for (int i = 0; i < kRecords; i++) recs.push_back(record(i));
    std::vector<uint8_t> b;
    b.reserve(brevaneBytes().size());
    internal::vorn::Outgoing o;
    for (auto _ : st) {
        b.clear();
        o.packer.Begin(&b);
        for (int i = 0; i < kRecords; i++) packRecord(o, recs[static_cast<size_t>(i)], i);
        (void)o.packer.End();
        benchmark::DoNotOptimize(b.data());
    }
    // b still holds the last iteration's output. Every iteration writes the same records, so
    // iterations times size is the total number of bytes produced.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
    st.SetItemsProcessed(st.iterations() * kRecords);
}

void BM_UnpackBrevane(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(unpackOurs());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * brevaneBytes().size()));
    st.SetItemsProcessed(st.iterations() * kRecords);
}

void BM_UnpackMsgpackReference(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(unpackMsgpack());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * msgpackBytes().size()));
    st.SetItemsProcessed(st.iterations() * kRecords);
}

void BM_DecodeRecordStream(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(decodeRecords());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * recordStream().size()));
    st.SetItemsProcessed(st.iterations() * kRecords);
}

void BM_DecodeRecordsMsgpackReference(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(decodeRecordsMsgpack());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * msgpackRecordBytes().size()));
    st.SetItemsProcessed(st.iterations() * kRecords);
}

// Times are shown in milliseconds, and each benchmark runs for at least a second, because a single
// iteration handles a million records.
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UnpackBrevane)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UnpackMsgpackReference)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeRecordStream)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeRecordsMsgpackReference)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Times a single call of f, which processes kRecords records: a call taking 0.5 s gives 2,000,000
// records/s.
double recordsPerSecond(size_t (*f)()) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    return kRecords / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of several runs of each, taken in turn so that a burst of load on a shared machine
// falls on both sides alike.
std::pair<double, double> bestRecordsPerSecond(size_t (*ours)(), size_t (*ref)()) {
    // Five alternating rounds. max keeps the fastest rate of each side, since interference can
    // only lower a rate.
    double a = 0, b = 0;
    for (int i = 0; i < 5; i++) {
        a = std::max(a, recordsPerSecond(ours));
        b = std::max(b, recordsPerSecond(ref));
    }
    return {a, b};
}

}  // namespace

// Benchmark flags in argv are consumed by Initialize. The two standalone comparisons run
// afterwards whatever filter was given.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto [ours, ref] = bestRecordsPerSecond(unpackOurs, unpackMsgpack);
    // MB/s is records/s times bytes per record over 1e6: for example, 2,000,000 records/s at 80
    // bytes per record gives 160 MB/s. A ratio above 1 means Brevane decoded faster.
    std::printf("unpack records/s: brevane %.0f (%.1f MB/s), msgpack-cxx %.0f (%.1f MB/s), ratio %.2f\n", ours,
                ours * brevaneBytes().size() / kRecords / 1e6, ref, ref * msgpackBytes().size() / kRecords / 1e6,
                ours / ref);
    auto [recs, recsRef] = bestRecordsPerSecond(decodeRecords, decodeRecordsMsgpack);
    std::printf("RECORD stream records/s: vorn %.0f (%.1f MB/s), msgpack-cxx %.0f (%.1f MB/s), ratio %.2f\n", recs,
                recs * recordStream().size() / kRecords / 1e6, recsRef,
                recsRef * msgpackRecordBytes().size() / kRecords / 1e6, recs / recsRef);
    return 0;
}
