// ptyhub: the device end of the COM ports that the Windows tests open under Wine.
//
// Makes one pseudo-terminal per port name, writes "NAME /dev/pts/N" lines to DIR/ports
// (which the test script maps into Wine's registry) and serves the ptys' device ends to
// Windows programs over loopback TCP, since those cannot reach a pty master themselves.
// The port number goes to DIR/tcp-port; DIR/ready appears when everything is set up.
//
// A client connection starts with one command line:
//   ATTACH NAME   the line is emptied both ways, "OK" is answered, and from then on the
//                 connection is the device end: its bytes go to the port, the port's bytes
//                 come back. A newer ATTACH of the same port replaces the older one.
//   RESUME NAME   as ATTACH, but what waits on the line stays and is delivered.
//   QUEUED NAME   answers the number of bytes waiting to be read on the port side.
//   UNREAD NAME   answers the number of bytes the port wrote that the device end has not
//                 read (none is read while no connection is attached).
//   TERMIOS NAME  answers the port's line settings as "key=value" words.
//   PTY           makes a pseudo-terminal for this connection alone, answers "OK PATH" (a
//                 Windows program opens it by that path) and is its device end; when the
//                 connection ends, the pty is closed: the port side sees a hang-up.
// Every answer is one line. The named ports' ptys stay open until ptyhub ends (SIGTERM), so
// a client that goes away never hangs the line up: Wine's server must be stopped before that.
//
// Native Linux code, built by scripts/run-windows-tests.sh with the build machine's compiler.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Port {
    std::string name;
    std::string path;
    int master = -1;
    int keeper = -1;      // our own open port side: keeps the raw settings between openers
    int client = -1;      // attached connection, or -1
    std::string toPort;   // bytes from the client not yet taken by the pty
    bool ownLine = false; // made by PTY: closed when its client goes
};

// A raw pseudo-terminal: master and keeper, its path.
bool openRawPty(Port &p)
{
    char name[256];
    if (openpty(&p.master, &p.keeper, name, nullptr, nullptr) != 0)
        return false;
    termios t;
    tcgetattr(p.keeper, &t);
    cfmakeraw(&t);
    tcsetattr(p.keeper, TCSANOW, &t);
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    fcntl(p.master, F_SETFD, FD_CLOEXEC);
    fcntl(p.keeper, F_SETFD, FD_CLOEXEC);
    p.path = name;
    return true;
}

struct Pending {
    int fd;
    std::string line; // command being read
};

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onSignal(int)
{
    stopRequested = 1;
}

bool writeFile(const std::string &path, const std::string &text)
{
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    std::fputs(text.c_str(), f);
    if (std::fclose(f) != 0)
        return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void sendAll(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

speed_t speedValue(speed_t s)
{
    switch (s) {
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    default:
        return 0;
    }
}

std::string describeTermios(const Port &p)
{
    termios t;
    if (tcgetattr(p.keeper, &t) != 0)
        return "ERROR tcgetattr";
    char line[512];
    std::snprintf(line, sizeof line,
                  "ispeed=%u ospeed=%u csize=%d parenb=%d cstopb=%d crtscts=%d ixon=%d "
                  "ixoff=%d ixany=%d icanon=%d echo=%d isig=%d opost=%d icrnl=%d istrip=%d "
                  "vstart=%d vstop=%d",
                  static_cast<unsigned>(speedValue(cfgetispeed(&t))),
                  static_cast<unsigned>(speedValue(cfgetospeed(&t))),
                  (t.c_cflag & CSIZE) == CS8   ? 8
                  : (t.c_cflag & CSIZE) == CS7 ? 7
                  : (t.c_cflag & CSIZE) == CS6 ? 6
                                               : 5,
                  !!(t.c_cflag & PARENB), !!(t.c_cflag & CSTOPB), !!(t.c_cflag & CRTSCTS),
                  !!(t.c_iflag & IXON), !!(t.c_iflag & IXOFF), !!(t.c_iflag & IXANY),
                  !!(t.c_lflag & ICANON), !!(t.c_lflag & ECHO), !!(t.c_lflag & ISIG),
                  !!(t.c_oflag & OPOST), !!(t.c_iflag & ICRNL), !!(t.c_iflag & ISTRIP),
                  t.c_cc[VSTART], t.c_cc[VSTOP]);
    return line;
}

void detach(Port &p)
{
    if (p.client >= 0)
        ::close(p.client);
    p.client = -1;
    p.toPort.clear();
}

// Empties the line both ways, so one test's leftovers never reach the next.
void flushLine(Port &p)
{
    tcflush(p.keeper, TCIOFLUSH);
    tcflush(p.master, TCIOFLUSH);
    char buf[4096];
    while (::read(p.master, buf, sizeof buf) > 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || std::strcmp(argv[1], "--dir") != 0) {
        std::fprintf(stderr, "usage: ptyhub --dir DIR NAME...\n");
        return 2;
    }
    const std::string dir = argv[2];
    std::map<std::string, Port> ports;
    std::string listing;
    for (int i = 3; i < argc; ++i) {
        Port p;
        p.name = argv[i];
        if (!openRawPty(p)) {
            std::perror("openpty");
            return 1;
        }
        listing += p.name + " " + p.path + "\n";
        ports[p.name] = p;
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    setNonBlocking(listener);

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (!writeFile(dir + "/ports", listing) ||
        !writeFile(dir + "/tcp-port", std::to_string(ntohs(addr.sin_port)) + "\n") ||
        !writeFile(dir + "/ready", "")) {
        std::perror("writing to --dir");
        return 1;
    }

    std::vector<Pending> pending;
    while (!stopRequested) {
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        for (const Pending &c : pending)
            fds.push_back({c.fd, POLLIN, 0});
        std::vector<std::pair<Port *, size_t>> polled; // attached ports and their fds' index
        for (auto &kv : ports) {
            Port &p = kv.second;
            if (p.client < 0)
                continue;
            polled.push_back({&p, fds.size()});
            // Take no more from the client while the pty is full.
            fds.push_back({p.client, static_cast<short>(p.toPort.size() < 65536 ? POLLIN : 0), 0});
            fds.push_back(
                {p.master, static_cast<short>(POLLIN | (p.toPort.empty() ? 0 : POLLOUT)), 0});
        }
        if (poll(fds.data(), fds.size(), 200) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("poll");
            return 1;
        }

        // Command lines of the connections polled this round (their fds follow the listener).
        std::vector<Pending> waiting;
        for (size_t i = 0; i < pending.size(); ++i) {
            Pending c = pending[i];
            bool done = false;
            if (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char ch;
                const ssize_t n = ::read(c.fd, &ch, 1);
                if (n <= 0) {
                    ::close(c.fd);
                    done = true;
                } else if (ch != '\n') {
                    if (c.line.size() < 256)
                        c.line += ch;
                } else {
                    const size_t space = c.line.find(' ');
                    const std::string cmd = c.line.substr(0, space);
                    const std::string name =
                        space == std::string::npos ? "" : c.line.substr(space + 1);
                    auto it = ports.find(name);
                    Port fresh;
                    if (cmd == "PTY") {
                        fresh.ownLine = true;
                        if (!openRawPty(fresh)) {
                            sendAll(c.fd, "ERROR openpty\n");
                            ::close(c.fd);
                        } else {
                            fresh.name = "pty " + fresh.path;
                            fresh.client = c.fd;
                            ports[fresh.name] = fresh;
                            sendAll(c.fd, "OK " + fresh.path + "\n");
                        }
                    } else if (it == ports.end()) {
                        sendAll(c.fd, "ERROR unknown port '" + name + "'\n");
                        ::close(c.fd);
                    } else if (cmd == "ATTACH" || cmd == "RESUME") {
                        Port &p = it->second;
                        detach(p);
                        if (cmd == "ATTACH")
                            flushLine(p);
                        p.client = c.fd;
                        sendAll(c.fd, "OK\n");
                    } else if (cmd == "QUEUED") {
                        int queued = -1;
                        ioctl(it->second.keeper, FIONREAD, &queued);
                        sendAll(c.fd, std::to_string(queued) + "\n");
                        ::close(c.fd);
                    } else if (cmd == "UNREAD") {
                        int unread = -1;
                        ioctl(it->second.master, FIONREAD, &unread);
                        sendAll(c.fd, std::to_string(unread) + "\n");
                        ::close(c.fd);
                    } else if (cmd == "TERMIOS") {
                        sendAll(c.fd, describeTermios(it->second) + "\n");
                        ::close(c.fd);
                    } else {
                        sendAll(c.fd, "ERROR unknown command '" + cmd + "'\n");
                        ::close(c.fd);
                    }
                    done = true;
                }
            }
            if (!done)
                waiting.push_back(c);
        }
        pending.swap(waiting);

        if (fds[0].revents & POLLIN) {
            const int c = accept(listener, nullptr, nullptr);
            if (c >= 0) {
                fcntl(c, F_SETFD, FD_CLOEXEC);
                pending.push_back({c, ""});
            }
        }

        // Attached connections; one attached or replaced in this round waits for the next.
        for (const auto &entry : polled) {
            Port &p = *entry.first;
            const pollfd cl = fds[entry.second];
            const pollfd ms = fds[entry.second + 1];
            if (p.client < 0 || cl.fd != p.client)
                continue;
            char buf[8192];
            if (cl.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(p.client, buf, sizeof buf);
                if (n <= 0) {
                    detach(p);
                    if (p.ownLine) { // the hang-up
                        ::close(p.master);
                        ::close(p.keeper);
                        p.master = p.keeper = -1;
                    }
                    continue;
                }
                p.toPort.append(buf, static_cast<size_t>(n));
            }
            if (!p.toPort.empty()) {
                const ssize_t n = ::write(p.master, p.toPort.data(), p.toPort.size());
                if (n > 0)
                    p.toPort.erase(0, static_cast<size_t>(n));
            }
            if (ms.revents & POLLIN) {
                const ssize_t n = ::read(p.master, buf, sizeof buf);
                if (n > 0)
                    sendAll(p.client, std::string(buf, static_cast<size_t>(n)));
            }
        }
    }

    for (auto &kv : ports) {
        detach(kv.second);
        ::close(kv.second.master);
        ::close(kv.second.keeper);
    }
    ::close(listener);
    return 0;
}
