// The files mapped into this process whose names begin with one of some prefixes
// (from /proc/self/maps), one path a line and sorted, empty when none is: the
// plug-in idle tests check that a CPU-only process keeps no device library loaded.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>

namespace nodra::test {

inline std::string mappedFilesNamed(std::initializer_list<const char*> prefixes) {
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const std::string name = std::filesystem::path(path).filename().string();
        for (const char* prefix : prefixes)
            if (name.rfind(prefix, 0) == 0) files.insert(path);
    }
    std::string text;
    for (const std::string& file : files) text += file + "\n";
    return text;
}

}  // namespace nodra::test
