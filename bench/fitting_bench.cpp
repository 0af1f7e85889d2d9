// The pictures of the fitting benchmark, and fitting them as the host does.
//   npq-fitting-bench make FOLDER COUNT   COUNT photos of 12 MP, 3-5 MB each: every fifth
//                                         turned by its EXIF tag, every seventh progressive
//   npq-fitting-bench fit FOLDER [off]    fits every partial file in FOLDER, as many side by
//                                         side as the process has cores; "off" only reads
//                                         them, as a transfer without fitting would not even
// Prints "BEFORE AFTER FITTED PEAK_KB": the bytes before and after, how many were fitted, and
// the process's peak resident memory.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device/partial_files.h"
#include "fit/fitting_workers.h"
#include "fit/picture_fitting.h"
#include "platform/image_fitting.h"
#include "test_pictures.h"

namespace {

int make(const std::string& folder, int count) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::thread::hardware_concurrency(); ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                const bool progressive = i % 7 == 3;
                std::string photo =
                    testing_support::photoJpeg(4000, 3000, 75 + i % 4 * 4, progressive, i);
                if (i % 5 == 2)
                    photo = testing_support::withCameraExif(photo, i % 10 == 2 ? 6 : 8);
                char name[64];
                std::snprintf(name, sizeof name, "/photo%03d.jpg", i);
                std::ofstream(folder + name, std::ios::binary) << photo;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    return 0;
}

int fit(const std::string& folder, bool off) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().string().ends_with(kPartialSuffix))
            paths.push_back(entry.path().string());
    std::atomic<uint64_t> before{0}, after{0};
    std::atomic<int> fitted{0};
    {
        FittingWorkers workers;
        for (const std::string& path : paths)
            workers.submit([&, path] {
                FitLimits limits;
                if (off)
                    limits.longestSide = kPicturesAsOnTheWeb;
                const FitOutcome outcome = fitImageFile(path.c_str(), "jpg", limits);
                before += outcome.bytesBefore;
                after += outcome.bytesAfter;
                fitted += outcome.result == FitResult::Fitted;
            });
        workers.wait();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%llu %llu %d %ld\n", static_cast<unsigned long long>(before.load()),
                static_cast<unsigned long long>(after.load()), fitted.load(), usage.ru_maxrss);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "make") == 0)
        return make(argv[2], std::atoi(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "fit") == 0) {
        // As the host's main does.
        prepareProcessForFitting();
        return fit(argv[2], argc >= 4 && std::strcmp(argv[3], "off") == 0);
    }
    std::fprintf(stderr, "usage: npq-fitting-bench make FOLDER COUNT | fit FOLDER [off]\n");
    return 2;
}
