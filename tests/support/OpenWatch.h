// Counts the opens of one file by anyone, from now on (Linux inotify): to see that a port is
// looked for without being opened, and how often it is tried. stat() and the like are not
// counted. Linux only. The kernel merges an event into the one before it while that is
// unread and the same: the closes are watched too, so that open, close, open stay apart.
#pragma once

#include <string>
#include <unistd.h>
#ifdef __linux__
#    include <sys/inotify.h>
#endif

namespace testsupport
{

class OpenWatch
{
public:
    // Whether this system can watch opens at all (a test that needs it skips elsewhere).
    static constexpr bool available()
    {
#ifdef __linux__
        return true;
#else
        return false;
#endif
    }

#ifdef __linux__
    explicit OpenWatch(const std::string &path)
        : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch(fd >= 0 ? inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE) : -1)
    {
    }
#else
    explicit OpenWatch(const std::string &) : fd(-1), watch(-1) {}
#endif
    ~OpenWatch()
    {
        if (fd >= 0)
            ::close(fd);
    }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;

    bool ok() const
    {
        return watch >= 0;
    }
    // The opens seen so far.
    int opens()
    {
#ifdef __linux__
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if (e->mask & IN_OPEN)
                    ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
#else
        return count;
#endif
    }

private:
    const int fd;
    const int watch;
    int count = 0;
};

} // namespace testsupport
