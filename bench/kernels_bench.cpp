// The text kernels of a transfer on a real-size pocket query and on large texts: the image
// scanner, the on-the-fly entity repair, the general replacement, and the relinking writer
// writing to /dev/null (so that the disk does not count).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/gpx_exports.h"
#include "transfer/entity_repair.h"
#include "transfer/gpx_writer.h"
#include "transfer/image_fetch.h"
#include "transfer/image_scanner.h"

namespace {

std::string pocketQuery() {
    std::ifstream in(NPQ_TESTDATA_DIR "/gpx/29-caches-images-in-quot-entities-and-cdata.gpx",
                     std::ios::binary);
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

void BM_FindImageRefs(benchmark::State& state) {
    const std::string text = pocketQuery();
    for (auto _ : state) {
        ImageRefs refs;
        benchmark::DoNotOptimize(findImageRefs(text.data(), text.size(), refs));
        benchmark::DoNotOptimize(refs.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindImageRefs);

// The search for "src" in a text without any, of state.range(0) MB.
void BM_FindSrc(benchmark::State& state) {
    const std::string text = escapedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(findSrc(text.data(), text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindSrc)->Arg(64)->Unit(benchmark::kMillisecond);

// The repair on the fly, at 16 to 128 MB: the time per byte stays the same.
void BM_Repair(benchmark::State& state) {
    const std::string text = escapedText(static_cast<std::size_t>(state.range(0)));
    std::string block(256 * 1024, '\0');
    for (auto _ : state) {
        const char* in = text.data();
        while (in != text.data() + text.size()) {
            char* out = block.data();
            copyRepaired(in, text.data() + text.size(), out, block.data() + block.size());
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Repair)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

// The general replacement, once for each entity, on fresh copies.
void BM_ReplaceStringTwice(benchmark::State& state) {
    const std::string text = escapedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        char* buffer = strdup(text.c_str());
        state.ResumeTiming();
        replaceString(&buffer, "&amp;lt", "&lt");
        replaceString(&buffer, "&amp;gt", "&gt");
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplaceStringTwice)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

// Every image stored, under one name.
void storeEveryImage(ImageRefs& refs) {
    for (ImageRef& ref : refs) {
        ref.stored = true;
        std::snprintf(ref.name, sizeof ref.name, "%s", "2026121_1230001.png");
    }
}

// The writer's three passes, with every image relinked, on the pocket query and on 64 MB.
void BM_WriteRelinked(benchmark::State& state) {
    const std::string text =
        state.range(0) == 0 ? pocketQuery() : escapedText(static_cast<std::size_t>(state.range(0)));
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        WriterMemory memory;
        memory.allocate();
        GpxWriter writer(sink, memory);
        const bool written = writer.take(text, true) && writer.finish() &&
                             (storeEveryImage(memory.refs), writer.writeRelinked());
        benchmark::DoNotOptimize(written);
    }
    ::close(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteRelinked)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
