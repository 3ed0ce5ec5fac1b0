/*
 * Speaks a line-based command protocol to the hub over TCP and then uses the same socket as a raw
 * byte stream. A link opens a connection, sends one command and waits for an OK; from then on send
 * and receive carry the device's bytes until hangUp. Questions about a port go through ask, which
 * opens a connection of its own for each, so their answers do not mix with the bytes of a link.
 * Failures are not thrown: a constructor leaves connected false with the reason in errorText, and
 * the other calls return false, -1 or an empty string.
 */
#include "DeviceLink.h"

#include "WinsockStart.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace
{

SOCKET connectHub(std::string &error)
{
    if (!startWinsock()) {
        error = "WSAStartup failed";
        return INVALID_SOCKET;
    }
    const char *hub = std::getenv("KOLVAR_PTYHUB");
    if (!hub || !*hub) {
        error = "KOLVAR_PTYHUB is not set (run the tests through scripts/run-windows-tests.sh)";
        return INVALID_SOCKET;
    }
    const std::string hubAddress(hub);
    // The last colon splits host from port: in "host:port" it is at 4, so the host is the 4
    // characters before it and the port starts at 5.
    const size_t colon = hubAddress.rfind(':');
    if (colon == std::string::npos) {
        error = "KOLVAR_PTYHUB is not host:port: " + hubAddress;
        return INVALID_SOCKET;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(hubAddress.c_str() + colon + 1)));
    // inet_pton reads only numeric addresses and returns 1 on success, so a host name such as
    // localhost is refused here.
    if (inet_pton(AF_INET, hubAddress.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
        error = "KOLVAR_PTYHUB has no IPv4 address: " + hubAddress;
        return INVALID_SOCKET;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = "socket failed";
        return INVALID_SOCKET;
    }
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        error = "cannot reach the hub at " + hubAddress;
        closesocket(s);
        return INVALID_SOCKET;
    }
    // Sends small writes at once; otherwise TCP may hold them back to join them with later ones,
    // which would upset the timing a test sees.
    const BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay),
               sizeof noDelay);
    return s;
}

bool sendAll(SOCKET s, const char *p, size_t n)
{
    while (n > 0) {
        // send takes an int length and may accept less than it is given, so the loop goes on from
        // what was taken: 100000 bytes go as 65536 and then 34464 if each call takes its whole
        // chunk.
        const int chunk = n > 65536 ? 65536 : static_cast<int>(n);
        const int w = ::send(s, p, chunk, 0);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One line from the hub (without its newline); empty on failure.
std::string readLine(SOCKET s, int timeoutMs)
{
    std::string line;
    // The limit is for the whole line, not for each byte.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        WSAPOLLFD p{s, POLLRDNORM, 0};
        // The check of left must come first: a negative timeout would make WSAPoll wait without
        // end.
        if (left <= 0 || WSAPoll(&p, 1, static_cast<INT>(left)) <= 0)
            return "";
        char ch;
        // Reads one byte at a time so that nothing after the newline is taken. Those bytes already
        // belong to the device stream and must be left for receive.
        if (recv(s, &ch, 1, 0) != 1)
            return line;
        if (ch == '\n')
            return line;
        line += ch;
    }
}

} // namespace

DeviceLink::DeviceLink(const std::string &name, Attach how) : sock(INVALID_SOCKET), comPort(name)
{
    SOCKET s = connectHub(errorText);
    if (s == INVALID_SOCKET)
        return;
    const std::string cmd = (how == Attach::EmptyTheLine ? "ATTACH " : "RESUME ") + name + "\n";
    const std::string answer = sendAll(s, cmd.data(), cmd.size()) ? readLine(s, 5000) : "";
    if (answer != "OK") {
        errorText = "hub refused " + name + ": " + answer;
        closesocket(s);
        return;
    }
    // Set only after the hub agreed, so the destructor has nothing to close after a refusal.
    sock = s;
    connected = true;
}

DeviceLink::DeviceLink() : sock(INVALID_SOCKET)
{
    SOCKET s = connectHub(errorText);
    if (s == INVALID_SOCKET)
        return;
    const std::string answer = sendAll(s, "PTY\n", 4) ? readLine(s, 5000) : "";
    // A test for the start of the answer only. From "OK /dev/pts/5" the substr(3) below keeps
    // "/dev/pts/5", slash included.
    if (answer.rfind("OK /", 0) != 0) {
        errorText = "hub made no pty: " + answer;
        closesocket(s);
        return;
    }
    comPort = answer.substr(3);
    sock = s;
    connected = true;
}

DeviceLink::~DeviceLink()
{
    hangUp();
}

void DeviceLink::hangUp()
{
    // connected guards the socket, so a second hangUp, or the destructor after one, does not close
    // the handle again.
    if (connected)
        closesocket(static_cast<SOCKET>(sock));
    connected = false;
}

bool DeviceLink::send(const void *data, size_t n)
{
    return connected && sendAll(static_cast<SOCKET>(sock), static_cast<const char *>(data), n);
}

std::string DeviceLink::receive(int timeoutMs, size_t max)
{
    std::string got;
    if (!connected)
        return got;
    const SOCKET s = static_cast<SOCKET>(sock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Gathers until max bytes are in, the time is up or the connection ends, and returns what it
    // has in each case. It does not stop at the first bytes, so with a large max it uses the whole
    // timeout.
    while (got.size() < max) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        WSAPOLLFD p{s, POLLRDNORM, 0};
        if (left <= 0 || WSAPoll(&p, 1, static_cast<INT>(left)) <= 0)
            break;
        char buf[4096];
        // Never asks for more than is still wanted: with max 5000, at most 4096 and then the
        // remaining 904, so later bytes stay in the socket for the next call.
        const size_t want = max - got.size() < sizeof buf ? max - got.size() : sizeof buf;
        const int n = recv(s, buf, static_cast<int>(want), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

bool DeviceLink::waitQueued(size_t n, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The cast keeps the comparison signed: the -1 of an unreachable hub must count as too few,
    // not as a huge number. The hub is asked before the clock is looked at, so even a timeout of 0
    // gets one try.
    while (queued(comPort) < static_cast<long>(n)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string DeviceLink::ask(const std::string &line)
{
    std::string error;
    SOCKET s = connectHub(error);
    if (s == INVALID_SOCKET)
        return "";
    const std::string cmd = line + "\n";
    const std::string answer = sendAll(s, cmd.data(), cmd.size()) ? readLine(s, 5000) : "";
    closesocket(s);
    return answer;
}

long DeviceLink::queued(const std::string &port)
{
    const std::string answer = ask("QUEUED " + port);
    // -1 sets "no answer" apart from an empty queue, which is 0.
    return answer.empty() ? -1 : std::atol(answer.c_str());
}

std::string DeviceLink::termios(const std::string &port)
{
    return ask("TERMIOS " + port);
}

long termiosField(const std::string &line, const std::string &key)
{
    const std::string k = key + "=";
    size_t at = 0;
    while ((at = line.find(k, at)) != std::string::npos) {
        // Takes the key only at the start of a word. For "flag" in "cflag=5 flag=3" the hit at 1
        // follows a 'c' and is passed over; the one at 8 follows a space and gives 3.
        if (at == 0 || line[at - 1] == ' ')
            return std::atol(line.c_str() + at + k.size());
        at += k.size();
    }
    return -1;
}
