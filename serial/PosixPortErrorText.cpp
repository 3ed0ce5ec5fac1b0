// The words for a failed port call on POSIX systems, from errno.
#include "PortErrorText.h"

#include <cerrno>
#include <cstring>

namespace
{

// The errors a port is likely to meet, by name; any other is given by number.
const char *errnoName(int e)
{
    static const struct {
        int code;
        const char *name;
    } names[] = {{EPERM, "EPERM"},         {EINTR, "EINTR"},        {EIO, "EIO"},
                 {ENXIO, "ENXIO"},         {EBADF, "EBADF"},        {EAGAIN, "EAGAIN"},
                 {ENOMEM, "ENOMEM"},       {EACCES, "EACCES"},      {EBUSY, "EBUSY"},
                 {ENODEV, "ENODEV"},       {EINVAL, "EINVAL"},      {ENFILE, "ENFILE"},
                 {EMFILE, "EMFILE"},       {ENOTTY, "ENOTTY"},      {EROFS, "EROFS"},
                 {EPIPE, "EPIPE"},         {ELOOP, "ELOOP"},        {ENAMETOOLONG, "ENAMETOOLONG"},
                 {ETIMEDOUT, "ETIMEDOUT"}, {ECANCELED, "ECANCELED"}};
    for (const auto &n : names)
        if (n.code == e)
            return n.name;
    return nullptr;
}

// strerror_r is the GNU one on glibc (returns the text) and the POSIX one elsewhere (fills
// the buffer and returns 0); these two overloads take either result.
[[maybe_unused]] const char *errorTextOf(const char *text, const char *)
{
    return text;
}
[[maybe_unused]] const char *errorTextOf(int rc, const char *buf)
{
    return rc == 0 ? buf : "";
}

// strerror's words (in the user's language where the C library has them) and the error's
// name: "input/output error (EIO)".
std::string systemWords(int e)
{
    char buf[256] = "";
    std::string words = errorTextOf(strerror_r(e, buf, sizeof buf), buf);
    if (words.empty())
        words = "unknown error";
    if (words[0] >= 'A' && words[0] <= 'Z')
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    const char *name = errnoName(e);
    return words + " (" + (name ? std::string(name) : "errno " + std::to_string(e)) + ")";
}

std::string openWords(int e)
{
    if (e == EACCES)
        return std::string(kPermissionDeniedText) +
               " (on Linux, add yourself to the dialout group: sudo adduser $USER dialout, then "
               "log in again)";
    // TIOCEXCL makes a second open fail with EBUSY; flock (which holds against root too)
    // with EWOULDBLOCK.
    if (e == EBUSY || e == EWOULDBLOCK || e == EAGAIN)
        return kInUseText;
    if (e == ENOENT || e == ENXIO || e == ENODEV || e == ENOTDIR)
        return kNoSuchDeviceText;
    // ENOTTY from isatty(): a file, a pipe, /dev/null.
    if (e == ENOTTY || e == EISDIR)
        return kNotASerialPortText;
    return systemWords(e);
}

} // namespace

std::string portErrorText(PortCall call, unsigned long systemError, const std::string &)
{
    const int e = static_cast<int>(systemError);
    if (e == 0)
        return kNoSystemReason;
    if (call == PortCall::Open)
        return openWords(e);
    if (e == ETIMEDOUT)
        return writeTimeoutText();
    return systemWords(e);
}

unsigned long outOfMemoryError()
{
    return ENOMEM;
}
