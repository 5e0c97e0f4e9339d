// Rendering a list result of N rows of 8 columns as JSON, TOON and a table; jq formats the same JSON as
// the reference. Our JSON must run at least 5 times jq's MB/s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>

#include "common/output/output.h"
#include "platform/json/json.h"

using common::output::ResponseData;
using platform::json::Value;

namespace {

// One row. Its eight fields are the eight columns named in kFields.
struct Person {
    int64_t id;
    std::string name, email, city, created, note;
    double score;
    bool active;
};

// A list result: rows for the table, records in declared order for JSON.
class People : public ResponseData {
public:
    // Rows are deterministic. City cycles through five non-ASCII names, and every seventh note
    // holds <, & and quotes that output escaping must handle. The minute is 10 + i % 50 (i = 73
    // gives "08:33:00Z"), and score is (i % 1000) / 8 (i = 1003 gives 0.375).
    explicit People(size_t n) {
        static const char* cities[] = {"Zürich", "東京", "Lisboa", "São Paulo", "Kraków"};
        rows_.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            Person p;
            p.id = static_cast<int64_t>(i);
            p.name = "User " + std::to_string(i);
            p.email = "user" + std::to_string(i) + "@example.test";
            p.city = cities[i % 5];
            p.created = "2026-12-15T08:" + std::to_string(10 + i % 50) + ":00Z";
            p.note = i % 7 == 0 ? "needs <review> & \"care\"" : "ok";
            p.score = static_cast<double>(i % 1000) / 8.0;
            p.active = i % 2 == 0;
            rows_.push_back(std::move(p));
        }
    }
    // Builds a full Value tree, one eight-key object per row, whereas WriteJSON emits the same
    // objects to a Writer without building one.
    Value AsArray() const override {
        Value out = Value::array();
        for (const auto& p : rows_)
            out.push_back({{"id", p.id}, {"name", p.name}, {"email", p.email}, {"city", p.city},
                           {"created", p.created}, {"note", p.note}, {"score", p.score}, {"active", p.active}});
        return out;
    }
    // The key order matches AsArray and kFields, so both routes describe the same objects.
    void WriteJSON(platform::json::Writer& w) const override {
        w.BeginArray();
        for (const auto& p : rows_) {
            w.BeginObject();
            w.Field("id", p.id);
            w.Field("name", p.name);
            w.Field("email", p.email);
            w.Field("city", p.city);
            w.Field("created", p.created);
            w.Field("note", p.note);
            w.Field("score", p.score);
            w.Field("active", p.active);
            w.EndObject();
        }
        w.EndArray();
    }

private:
    std::vector<Person> rows_;
};

// Column names and order handed to PrintBodyMap for every format.
const std::vector<std::string> kFields = {"id", "name", "email", "city", "created", "note", "score", "active"};

// Counts what is written and keeps nothing.
class CountingBuf : public std::streambuf {
public:
    // Total bytes written so far, from both xsputn and overflow.
    size_t n = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize k) override {
        n += static_cast<size_t>(k);
        return k;
    }
    // No put area is ever set, so every single-character write reaches overflow and is counted
    // here; bulk writes go through xsputn.
    int_type overflow(int_type c) override {
        ++n;
        return c;
    }
};

// Returns the rendered byte count without storing the output, so the timing reflects formatting
// rather than memory growth.
size_t render(const People& p, const char* format) {
    CountingBuf buf;
    std::ostream out(&buf);
    common::output::PrintBodyMap(out, format, p, kFields);
    return buf.n;
}

void BM_Render(benchmark::State& state, const char* format) {
    People p(static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    // Bytes are summed over all iterations, giving a total for SetBytesProcessed. SetComplexityN
    // lets the oN fit check that cost grows linearly with row count.
    for (auto _ : state) bytes += render(p, format);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetComplexityN(state.range(0));
}

// Three sizes, each double the last, so linear cost should double the time at each step.
BENCHMARK_CAPTURE(BM_Render, json, "json")->Arg(25000)->Arg(50000)->Arg(100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
// Long runs, so that first-touch page faults of the large values do not pass for non-linear cost.
BENCHMARK_CAPTURE(BM_Render, toon, "toon")->Arg(25000)->Arg(50000)->Arg(100000)->MinTime(2.0)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, table, "table")->Arg(25000)->Arg(50000)->Arg(100000)->MinTime(2.0)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The high-water mark of this process's resident memory, in MiB (per address space, so exec resets it).
double vmHwmMiB() {
    // Parses a line such as "VmHWM:   12345 kB": stod skips the leading spaces and stops at " kB",
    // giving 12345 / 1024 ≈ 12.1 MiB. Returns -1 when the line is absent.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Peak resident memory (MiB) of a fresh process that builds 100,000 rows and renders them once.
double peakMiB(const char* format) {
    char self[4096];
    // readlink does not null-terminate, hence the one byte kept free and self[n] = 0. The path is
    // then single-quoted so spaces in it survive the shell.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    std::string cmd = std::string("'") + self + "' --peak " + format;
    // Runs this binary in --peak mode and reads the single number it prints. Any failure along the
    // way yields -1.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double mib = -1;
    if (std::fscanf(p, "%lf", &mib) != 1) mib = -1;
    pclose(p);
    return mib;
}

// Our JSON against `jq -c .` over the same text, best of three each.
int compareWithJq() {
    People p(100000);
    std::string text;
    // The JSON text is produced once, written to a unique mkstemp file, and handed to jq. The
    // descriptor is closed because ofstream reopens the file by name.
    platform::json::Writer w(text, true);
    p.WriteJSON(w);
    char path[] = "/tmp/vyrna-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    std::ofstream(path) << text;

    // Both start at 1e9 so the first measured time always replaces them. Our render runs five
    // times and jq three; each jq run is a separate process.
    double ours = 1e9, jq = 1e9;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        size_t n = render(p, "json");
        ours = std::min(ours, seconds(std::chrono::steady_clock::now() - t0));
        benchmark::DoNotOptimize(n);
    }
    std::string cmd = std::string("jq -c . ") + path + " > /dev/null";
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "jq failed\n");
            unlink(path);
            return 1;
        }
        jq = std::min(jq, seconds(std::chrono::steady_clock::now() - t0));
    }
    unlink(path);
    // Both rates divide the same text size: 20 MB rendered in 0.1 s would be 200 MB/s.
    double mb = static_cast<double>(text.size()) / 1e6;
    double oursRate = mb / ours, jqRate = mb / jq, ratio = oursRate / jqRate;
    std::printf("json 100000 rows x 8 columns: %.1f MB in %.1f ms\n", mb, ours * 1e3);
    std::printf("ours %.1f MB/s, jq -c . %.1f MB/s, ratio %.1fx (target 5x): %s\n", oursRate, jqRate, ratio,
                ratio >= 5 ? "PASS" : "FAIL");
    // "none" builds the rows without rendering, giving the baseline that each format's figure
    // includes.
    std::printf("peak memory (fresh process, 100000 rows, data included): rows only %.1f MiB", peakMiB("none"));
    for (const char* f : {"json", "toon", "table"}) std::printf(", %s %.1f MiB", f, peakMiB(f));
    std::printf("\n");
    // The exit status follows the 5x target, so a run below it fails.
    return ratio >= 5 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode used by peakMiB: build 100,000 rows, render them once in the given format, and
    // print the peak.
    if (argc == 3 && std::string(argv[1]) == "--peak") {
        People p(100000);
        if (std::string(argv[2]) != "none") (void)render(p, argv[2]);
        std::printf("%.1f\n", vmHwmMiB());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return compareWithJq();
}
