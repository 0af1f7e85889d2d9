/*
 * Reads, writes, lists and clears the files that tests lay out or check on the mounted folders.
 * Laying out goes through makeUnit, which empties the root before it writes the identification
 * file, so whatever else a test puts on the unit must come after it. The reading side takes what
 * is not there as empty: no bytes, no files, no log lines.
 */
#include "unit_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testing_support {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool fileExists(const std::string& path) {
    return fs::exists(path);
}

void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void clearUnit() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(kUnitRoot, ignored))
        fs::remove_all(entry.path(), ignored);
}

void makeUnit(const std::string& idFileBytes) {
    clearUnit();
    writeFile(kUnitIdPath, idFileBytes);
}

std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::istringstream log(readFile(kLogPath));
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

} // namespace testing_support
