// File helpers for tests that run inside scripts/sandbox, where /volumes and /Temp are
// private tmpfs mounts.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

inline const std::string kUnitRoot = "/volumes/QUENDRAL/";
inline const std::string kUnitIdPath = "/volumes/QUENDRAL/SYS/USBTRANS/UNIT_ID.DAT";
inline const std::string kLogPath = "/Temp/log1.txt";

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Removes everything below the unit's root, leaving the (mounted) root itself.
void clearUnit();
// A unit whose identification file holds bytes.
void makeUnit(const std::string& idFileBytes);
// The paths of the plain files below folder, sorted.
std::vector<std::string> filesBelow(const std::string& folder);
// The log's lines without their line feeds.
std::vector<std::string> logLines();

} // namespace testing_support
