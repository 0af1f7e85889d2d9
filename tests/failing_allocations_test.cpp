// A whole transfer with each of its heap allocations failing in turn: the plug-in, loaded by
// nphost, puts a small geocache with three images from a loopback server onto the unit, once
// normally to count the allocations it makes from its loading on, then once for every one of
// them with that allocation failing. nphost's own allocations (the browser's) are neither
// counted nor failed. Every run must end without a crash, free every block the plug-in's own
// code allocated, leave nothing cut off or orphaned on the unit, and answer 0 only when the
// geocache on the unit is whole: its text, and every image it references by a local name.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_server.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

const std::string kGeocaches = "/volumes/QUENDRAL/Geocaches";
const std::string kImages = "/volumes/QUENDRAL/Images/geocaches";

struct Outcome {
    bool exited = false; // ended by exit(), not by a signal
    int status = -1;
    std::string answer;
    // The allocations counted, and the blocks the plug-in's own code allocated and left.
    unsigned long allocations = 0;
    long leftBlocks = -1;
};

// DownloadGeocache of the file gpx through nphost with allocation failAt failing (0: none);
// the count of allocations goes to countFile.
Outcome transfer(const std::string& gpx, unsigned long failAt, const std::string& countFile) {
    // exec, so that the status is nphost's own: a shell in between would turn its death by a
    // signal into an exit status.
    const std::string command =
        "exec env NPQ_ALLOCATIONS_AFTER=npquendral NPQ_FAIL_ALLOCATION=" + std::to_string(failAt) +
        " NPQ_ALLOCATION_COUNT=" + countFile + " LD_PRELOAD=" + NPQ_FAILING_ALLOCATIONS + " " +
        NPQ_NPHOST_PATH + " " + NPQ_PLUGIN_PATH + " DownloadGeocache @" + gpx + " 2>/dev/null";
    Outcome run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.answer.append(buffer, n);
    const int status = pclose(pipe);
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : -1;
    if (FILE* counts = std::fopen(countFile.c_str(), "r")) {
        if (std::fscanf(counts, "%lu %ld", &run.allocations, &run.leftBlocks) != 2)
            run.leftBlocks = -1;
        std::fclose(counts);
    }
    std::remove(countFile.c_str());
    return run;
}

std::string baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

struct Image {
    std::string url;
    std::string bytes;
};

// What is wrong with the unit after a run that answered answer, or "" when nothing is.
std::string checkUnit(const std::string& answer, const std::string& text,
                      const std::vector<Image>& images) {
    const auto gpxFiles = filesBelow(kGeocaches);
    const auto imageFiles = filesBelow(kImages);
    for (const auto& files : {gpxFiles, imageFiles})
        for (const std::string& file : files)
            if (file.find(".quendral-part") != std::string::npos)
                return "a partial file stayed: " + file;
    if (answer != "0\n") {
        if (!gpxFiles.empty() || !imageFiles.empty())
            return "a failed call left files on the unit";
        return "";
    }
    if (gpxFiles.size() != 1)
        return "answer 0 without one geocache file";
    // Each image is referenced by its local name, whose file holds all its bytes, or by its
    // web address; nothing else of the text differs.
    std::string written = readFile(gpxFiles[0]);
    for (const std::string& file : imageFiles) {
        const std::string name = baseName(file);
        const std::size_t at = written.find(name);
        if (at == std::string::npos)
            return "an orphaned image: " + file;
        // The reference is the whole source attribute's value, up to its quote.
        const std::size_t begin = written.rfind('\'', at) + 1;
        const std::size_t end = written.find('\'', at);
        const std::string bytes = readFile(file);
        const auto image = std::find_if(images.begin(), images.end(),
                                        [&](const Image& i) { return i.bytes == bytes; });
        if (image == images.end())
            return "an image file that is not whole: " + file;
        written.replace(begin, end - begin, image->url);
    }
    if (written != text)
        return "the text on the unit is not the page's: " + written;
    return "";
}

TEST(FailingAllocations, NoAllocationFailureCrashesLeaksOrAnswersZeroForLess) {
    TestServer server;
    std::vector<Image> images;
    for (int i = 0; i < 3; ++i) {
        const std::string target = "/image" + std::to_string(i) + ".jpg";
        Image image{server.url(target), std::string(2000 + 1000 * i, static_cast<char>('a' + i))};
        server.route(target, answer(200, image.bytes));
        images.push_back(image);
    }
    std::string text = "<gpx><wpt><desc>";
    for (const Image& image : images)
        text += "<img src='" + image.url + "'/>";
    text += "</desc></wpt></gpx>";
    const std::string gpx = "/tmp/geocache.gpx";
    writeFile(gpx, text);
    const std::string countFile = "/tmp/allocations";

    makeUnit("Unit ID=147\n");
    const Outcome normal = transfer(gpx, 0, countFile);
    ASSERT_TRUE(normal.exited);
    ASSERT_EQ(normal.status, 0);
    ASSERT_EQ(normal.answer, "0\n");
    ASSERT_EQ(filesBelow(kImages).size(), images.size()) << "a normal run stores every image";
    ASSERT_EQ(checkUnit(normal.answer, text, images), "");
    ASSERT_EQ(normal.leftBlocks, 0) << "the plug-in leaks in a normal run";
    const unsigned long count = normal.allocations;
    ASSERT_GT(count, 0u);
    std::fprintf(stderr, "allocations of a normal run: %lu\n", count);

    std::size_t zeros = 0;
    for (unsigned long n = 1; n <= count; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
        makeUnit("Unit ID=147\n");
        const Outcome run = transfer(gpx, n, countFile);
        ASSERT_TRUE(run.exited) << "the run crashed";
        ASSERT_EQ(run.leftBlocks, 0) << "blocks the plug-in allocated were never freed";
        ASSERT_TRUE(run.answer == "0\n" || run.answer == "1\n" || run.answer.empty()) << run.answer;
        ASSERT_EQ(checkUnit(run.answer, text, images), "") << "answer " << run.answer;
        zeros += run.answer == "0\n" ? 1 : 0;
    }
    std::fprintf(stderr, "runs that answered 0: %zu of %lu\n", zeros, count);
}

} // namespace
