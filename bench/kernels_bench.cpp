// The text kernels of a transfer on a real-size pocket query: the image scanner, the entity
// repair and the GPX writer (with every image reference refused, so nothing is fetched).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "transfer/gpx_writer.h"
#include "transfer/image_scanner.h"

namespace {

std::string pocketQuery() {
    std::ifstream in(NPQ_TESTDATA_DIR "/gpx/multi-cache-pq-myfinds-crlf.gpx", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Entity-heavy text of about megabytes MB: one repair in every 24 bytes.
std::string escapedText(std::size_t megabytes) {
    const std::string piece = "&amp;lt;b&amp;gt;x y z ";
    std::string text;
    text.reserve(megabytes << 20);
    while (text.size() < (megabytes << 20))
        text += piece;
    return text;
}

void BM_FindNextImage(benchmark::State& state) {
    const std::string text = pocketQuery();
    for (auto _ : state) {
        int32_t start = 0;
        int32_t end = 0;
        std::size_t found = 0;
        for (std::size_t at = 0; findNextImage(text.c_str() + at, start, end); at += end)
            ++found;
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindNextImage);

// Times repair on fresh copies of an entity-heavy text of state.range(0) MB.
template <typename Repair> void timeRepair(benchmark::State& state, Repair repair) {
    const std::string text = escapedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        char* buffer = strdup(text.c_str());
        state.ResumeTiming();
        repair(&buffer);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The writer's one-pass repair, at 16 to 128 MB: the time per byte stays the same.
void BM_Repair(benchmark::State& state) {
    timeRepair(state, [](char** text) { repairEscapedEntities(text); });
}
BENCHMARK(BM_Repair)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

// The general replacement, once for each entity.
void BM_ReplaceStringTwice(benchmark::State& state) {
    timeRepair(state, [](char** text) {
        replaceString(text, "&amp;lt", "&lt");
        replaceString(text, "&amp;gt", "&gt");
    });
}
BENCHMARK(BM_ReplaceStringTwice)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_Writer(benchmark::State& state) {
    std::string text = pocketQuery();
    // No image type survives, so every reference is refused before any fetch.
    for (const char* type : {".jpg", ".JPG", ".png", ".gif", ".bmp", ".jpeg"}) {
        for (auto at = text.find(type); at != std::string::npos; at = text.find(type, at))
            text.replace(at + 1, 3, "txt");
    }
    const char* path = "/tmp/npq-bench-writer.gpx";
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(path);
        char* buffer = strdup(text.c_str());
        state.ResumeTiming();
        benchmark::DoNotOptimize(writeGPXFile("/tmp/", "media/images/", path, &buffer));
        std::free(buffer);
    }
    std::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
