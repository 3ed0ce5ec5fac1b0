// A fresh directory under /tmp, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h> // mkdtemp on macOS

class TempDir
{
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kolvar-test-XXXXXX";
        const char *made = mkdtemp(tmpl);
        dir = made ? made : "";
    }
    ~TempDir()
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !dir.empty(); }
    const std::string &root() const { return dir; }
    std::string path(const std::string &name) const { return dir + "/" + name; }

private:
    std::string dir;
};
