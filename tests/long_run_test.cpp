// One process doing a lot: many transfers in a row and one geocache with very many images.
// Neither memory nor open descriptors may grow, and every answer must be right; the
// sanitizer build adds the leak check at exit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "server_process.h"
#include "test_server.h"
#include "transfer/download_geocache.h"
#include "transfers.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

int32_t download(const std::string& gpx) {
    return transferText(gpx).answer;
}

// Under AddressSanitizer freed memory stays in quarantine, so the resident size grows by
// design; its leak check at exit takes the place of this measure.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

const std::regex kRelinked("\\d+_\\d+\\.(png|gif|jpg)");

TEST(LongRun, TwoHundredTransfersInOneProcess) {
    makeUnit("Unit ID=147\n");
    // The server runs apart, so that only the transfers count towards this process.
    ServerProcess server(NPQ_EXAMPLES_DIR);
    const std::string gpx = "<gpx>&lt;img src=&quot;" + server.url("/images/compass.png") +
                            "&quot;&gt; <img src='" + server.url("/images/route.gif") +
                            "'> <img src=\"" + server.url("/gone.jpg") + "\"></gpx>";
    long residentAfterWarmUp = 0;
    int descriptorsAfterWarmUp = 0;
    for (int call = 1; call <= 200; ++call) {
        ASSERT_EQ(download(gpx), 0) << "call " << call;
        if (call == 20) {
            residentAfterWarmUp = residentKilobytes();
            descriptorsAfterWarmUp = openDescriptors();
        }
    }
    // Connections to the server come and go, at most one for each image of a call; nothing
    // else may stay open.
    EXPECT_LE(openDescriptors(), descriptorsAfterWarmUp + 3);
    if (kResidentSizeIsMeaningful) {
        EXPECT_LT(residentKilobytes() - residentAfterWarmUp, 1024) << "kilobytes gained";
    }
    const auto gpxFiles = filesBelow("/volumes/QUENDRAL/Geocaches");
    EXPECT_EQ(gpxFiles.size(), 200u);
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Images/geocaches").size(), 400u);
    const std::string last = readFile(gpxFiles.back());
    EXPECT_EQ(std::distance(std::sregex_iterator(last.begin(), last.end(), kRelinked),
                            std::sregex_iterator()),
              2);
}

TEST(LongRun, TenThousandImagesInOneGeocache) {
    makeUnit("Unit ID=148\n");
    TestServer server;
    // The warm-up opens as many connections as a transfer may keep to one server.
    std::string warmUp;
    for (int i = 0; i < 12; ++i) {
        server.route("/warm-up" + std::to_string(i) + ".png", answer(200, "once"));
        warmUp += "<img src='" + server.url("/warm-up" + std::to_string(i) + ".png") + "'>";
    }
    ASSERT_EQ(download(warmUp), 0);
    std::string gpx = "<gpx>";
    for (int i = 0; i < 10'000; ++i) {
        const std::string target = "/img/" + std::to_string(i) + ".png";
        server.route(target, answer(200, "image " + std::to_string(i)));
        gpx += "&lt;img src=&quot;" + server.url(target) + "&quot;&gt;\n";
    }
    gpx += "</gpx>";
    makeUnit("Unit ID=148\n");
    const int descriptors = openDescriptors();
    EXPECT_EQ(download(gpx), 0);
    // The connections may differ from those of the warm-up, no more than a server may have.
    EXPECT_LE(openDescriptors(), descriptors + 6);
    EXPECT_LE(server.connections(), 6) << "the connections of the warm-up for all images";
    const auto images = filesBelow("/volumes/QUENDRAL/media/images");
    EXPECT_EQ(images.size(), 10'000u);
    const auto gpxFiles = filesBelow("/volumes/QUENDRAL/Geocaches");
    ASSERT_EQ(gpxFiles.size(), 1u);
    const std::string written = readFile(gpxFiles[0]);
    EXPECT_EQ(written.find("http://"), std::string::npos) << "every image relinked";
    EXPECT_EQ(std::distance(std::sregex_iterator(written.begin(), written.end(), kRelinked),
                            std::sregex_iterator()),
              10'000);
}

// A text of more than 2 GiB, with its one image beyond the first 2^31 bytes: positions that
// far must neither overflow nor be cut. The text is a mapping of zero pages, so it takes no
// memory; only the unit holds its 2 GiB.
TEST(LongRun, ImageBeyondTwoGigabytes) {
    makeUnit("Unit ID=147\n");
    TestServer server;
    server.route("/far.png", answer(200, "far png"));
    const std::string tail = "<img src='" + server.url("/far.png") + "'>end";
    const std::size_t at = (std::size_t{1} << 31) + 4096;
    const std::size_t length = at + tail.size();
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* text = static_cast<char*>(mapped);
    std::memcpy(text + at, tail.data(), tail.size());
    WholeText whole(text, length);
    const TransferOutcome outcome = transferGeocache(whole, TransferControl{});
    munmap(mapped, length);
    EXPECT_EQ(outcome.answer, 0);

    const auto images = filesBelow("/volumes/QUENDRAL/Images/geocaches");
    ASSERT_EQ(images.size(), 1u);
    const std::string name = images[0].substr(images[0].rfind('/') + 1);
    const auto gpxFiles = filesBelow("/volumes/QUENDRAL/Geocaches");
    ASSERT_EQ(gpxFiles.size(), 1u);
    const int fd = ::open(gpxFiles[0].c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string expected = "<img src='" + name + "'>end";
    std::string end(expected.size() + 1, '\0');
    EXPECT_EQ(::pread(fd, end.data(), end.size(), static_cast<off_t>(at) - 1),
              static_cast<ssize_t>(end.size()));
    EXPECT_EQ(end, std::string(1, '\0') + expected);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(at + expected.size()));
    ::close(fd);
    std::remove(gpxFiles[0].c_str());
}

} // namespace
