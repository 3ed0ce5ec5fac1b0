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

// An attached port and where its two descriptors are in the poll set: the client's, then
// the master's.
struct Polled {
    Port *port;
    size_t at;
};

// The ports, the connections still sending their command line, and the listener; one round
// of poll() at a time.
class Hub
{
public:
    ~Hub();
    bool openPorts(char **names, int count);
    bool listen();
    // Writes DIR/ports, DIR/tcp-port and then DIR/ready.
    bool announce(const std::string &dir) const;
    // Waits up to 200 ms and serves what came; false if the wait failed.
    bool serveOnce();

private:
    std::vector<pollfd> pollSet(std::vector<Polled> &polled);
    void readCommands(const std::vector<pollfd> &fds);
    bool readCommandByte(Pending &c);
    void runCommand(int fd, const std::string &line);
    void attachPty(int fd);
    void accept();
    void relay(Port &p, const pollfd &client, const pollfd &master);

    std::map<std::string, Port> ports;
    std::string listing; // "NAME /dev/pts/N" lines of the named ports
    std::vector<Pending> pending;
    int listener = -1;
    sockaddr_in addr{};
};

Hub::~Hub()
{
    for (auto &kv : ports) {
        detach(kv.second);
        ::close(kv.second.master);
        ::close(kv.second.keeper);
    }
    if (listener >= 0)
        ::close(listener);
}

bool Hub::openPorts(char **names, int count)
{
    for (int i = 0; i < count; ++i) {
        Port p;
        p.name = names[i];
        if (!openRawPty(p))
            return false;
        listing += p.name + " " + p.path + "\n";
        ports[p.name] = p;
    }
    return true;
}

bool Hub::listen()
{
    listener = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return false;
    setNonBlocking(listener);
    return true;
}

bool Hub::announce(const std::string &dir) const
{
    return writeFile(dir + "/ports", listing) &&
           writeFile(dir + "/tcp-port", std::to_string(ntohs(addr.sin_port)) + "\n") &&
           writeFile(dir + "/ready", "");
}

bool Hub::serveOnce()
{
    std::vector<Polled> polled;
    std::vector<pollfd> fds = pollSet(polled);
    if (poll(fds.data(), fds.size(), 200) < 0) {
        if (errno == EINTR)
            return true;
        std::perror("poll");
        return false;
    }
    readCommands(fds);
    if (fds[0].revents & POLLIN)
        accept();
    // Attached connections; one attached or replaced in this round waits for the next.
    for (const Polled &entry : polled) {
        Port &p = *entry.port;
        if (p.client >= 0 && fds[entry.at].fd == p.client)
            relay(p, fds[entry.at], fds[entry.at + 1]);
    }
    return true;
}

// The listener, the connections sending a command line, then each attached port's client and
// master.
std::vector<pollfd> Hub::pollSet(std::vector<Polled> &polled)
{
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (const Pending &c : pending)
        fds.push_back({c.fd, POLLIN, 0});
    for (auto &kv : ports) {
        Port &p = kv.second;
        if (p.client < 0)
            continue;
        polled.push_back({&p, fds.size()});
        // Take no more from the client while the pty is full.
        fds.push_back({p.client, static_cast<short>(p.toPort.size() < 65536 ? POLLIN : 0), 0});
        fds.push_back({p.master, static_cast<short>(POLLIN | (p.toPort.empty() ? 0 : POLLOUT)), 0});
    }
    return fds;
}

// Command lines of the connections polled this round (their fds follow the listener).
void Hub::readCommands(const std::vector<pollfd> &fds)
{
    std::vector<Pending> waiting;
    for (size_t i = 0; i < pending.size(); ++i) {
        Pending c = pending[i];
        const bool done =
            (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && readCommandByte(c);
        if (!done)
            waiting.push_back(c);
    }
    pending.swap(waiting);
}

// One byte of a command line; true once the connection is done with (run or closed).
bool Hub::readCommandByte(Pending &c)
{
    char ch;
    const ssize_t n = ::read(c.fd, &ch, 1);
    if (n <= 0) {
        ::close(c.fd);
        return true;
    }
    if (ch != '\n') {
        if (c.line.size() < 256)
            c.line += ch;
        return false;
    }
    runCommand(c.fd, c.line);
    return true;
}

// Every answer is one line; a connection that does not become a device end is closed.
void Hub::runCommand(int fd, const std::string &line)
{
    const size_t space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string name = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "PTY") {
        attachPty(fd);
        return;
    }
    auto it = ports.find(name);
    std::string answer;
    if (it == ports.end()) {
        answer = "ERROR unknown port '" + name + "'";
    } else if (cmd == "ATTACH" || cmd == "RESUME") {
        Port &p = it->second;
        detach(p);
        if (cmd == "ATTACH")
            flushLine(p);
        p.client = fd;
        sendAll(fd, "OK\n");
        return;
    } else if (cmd == "QUEUED") {
        int queued = -1;
        ioctl(it->second.keeper, FIONREAD, &queued);
        answer = std::to_string(queued);
    } else if (cmd == "TERMIOS") {
        answer = describeTermios(it->second);
    } else {
        answer = "ERROR unknown command '" + cmd + "'";
    }
    sendAll(fd, answer + "\n");
    ::close(fd);
}

void Hub::attachPty(int fd)
{
    Port fresh;
    fresh.ownLine = true;
    if (!openRawPty(fresh)) {
        sendAll(fd, "ERROR openpty\n");
        ::close(fd);
        return;
    }
    fresh.name = "pty " + fresh.path;
    fresh.client = fd;
    ports[fresh.name] = fresh;
    sendAll(fd, "OK " + fresh.path + "\n");
}

void Hub::accept()
{
    const int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) {
        fcntl(c, F_SETFD, FD_CLOEXEC);
        pending.push_back({c, ""});
    }
}

// Client to pty, pty to client. A client that goes away detaches; a PTY line of its own then
// hangs up.
void Hub::relay(Port &p, const pollfd &client, const pollfd &master)
{
    char buf[8192];
    if (client.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(p.client, buf, sizeof buf);
        if (n <= 0) {
            detach(p);
            if (p.ownLine) {
                ::close(p.master);
                ::close(p.keeper);
                p.master = p.keeper = -1;
            }
            return;
        }
        p.toPort.append(buf, static_cast<size_t>(n));
    }
    if (!p.toPort.empty()) {
        const ssize_t n = ::write(p.master, p.toPort.data(), p.toPort.size());
        if (n > 0)
            p.toPort.erase(0, static_cast<size_t>(n));
    }
    if (master.revents & POLLIN) {
        const ssize_t n = ::read(p.master, buf, sizeof buf);
        if (n > 0)
            sendAll(p.client, std::string(buf, static_cast<size_t>(n)));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || std::strcmp(argv[1], "--dir") != 0) {
        std::fprintf(stderr, "usage: ptyhub --dir DIR NAME...\n");
        return 2;
    }
    Hub hub;
    if (!hub.openPorts(argv + 3, argc - 3)) {
        std::perror("openpty");
        return 1;
    }
    if (!hub.listen()) {
        std::perror("listen");
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (!hub.announce(argv[2])) {
        std::perror("writing to --dir");
        return 1;
    }
    while (!stopRequested) {
        if (!hub.serveOnce())
            return 1;
    }
    return 0;
}
