// What a process holds right now, read from /proc: for "nothing left behind" checks.
#pragma once

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace testinfo
{

inline std::vector<std::string> fdTargets(pid_t pid = 0)
{
    const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[512];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0)
            out.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(d);
    return out;
}

inline int countFdsTo(const std::string &path, pid_t pid = 0)
{
    int n = 0;
    for (const auto &t : fdTargets(pid))
        n += t == path;
    return n;
}

inline int threadCount(pid_t pid = 0)
{
    const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The files mapped into a process (its program, libraries, data files), each once.
inline std::set<std::string> mappedFiles(pid_t pid = 0)
{
    std::ifstream maps(pid ? "/proc/" + std::to_string(pid) + "/maps" : "/proc/self/maps");
    std::set<std::string> out;
    std::string line;
    while (std::getline(maps, line)) {
        // address perms offset device inode [path]; the path may hold spaces.
        std::istringstream fields(line);
        std::string skip;
        for (int i = 0; i < 5; ++i)
            fields >> skip;
        std::string path;
        std::getline(fields >> std::ws, path);
        if (!path.empty() && path[0] == '/')
            out.insert(path);
    }
    return out;
}

} // namespace testinfo
