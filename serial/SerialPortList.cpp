// Sorting and the choice of listing; the listings themselves are per system.
#include "SerialPortList.h"

#include <algorithm>
#include <cctype>

namespace
{

bool isDigit(char c)
{
    // The cast matters: isdigit() is undefined for a negative char.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// "COM2" < "COM10": runs of digits compare as numbers, everything else byte by byte.
bool naturalLess(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Skips leading zeros but keeps a run's last digit, so "007" becomes "7" and "000"
            // becomes "0".
            while (i < a.size() && a[i] == '0' && i + 1 < a.size() && isDigit(a[i + 1]))
                ++i;
            while (j < b.size() && b[j] == '0' && j + 1 < b.size() && isDigit(b[j + 1]))
                ++j;
            size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            // Without leading zeros the longer run is the larger number ("2" before "10"), so
            // nothing is converted and no length can overflow.
            if (ei - i != ej - j)
                return ei - i < ej - j;
            const int c = a.compare(i, ei - i, b, j, ej - j);
            if (c != 0)
                return c < 0;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // One name is used up here; it goes first, so "COM" sorts before "COM1".
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b; // equal as numbers ("ttyS01", "ttyS1"): any fixed order
}

} // namespace

void tidyPortNames(std::vector<std::string> &names)
{
    std::sort(names.begin(), names.end(), naturalLess);
    // unique() drops only neighbours, so it needs the sort, and a comparison that never calls two
    // different names equal: otherwise "ttyS1" could land between two copies of "ttyS01".
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Cut last, so duplicates take up no places and the names dropped are the highest in order.
    if (names.size() > kMaxListedPorts)
        names.resize(kMaxListedPorts);
}

std::vector<std::string> listSerialPorts(const SerialPortRoots &roots)
{
#if defined(_WIN32)
    return listWindowsSerialPorts(roots);
#elif defined(__APPLE__)
    return listMacSerialPorts(roots);
#else
    return listLinuxSerialPorts(roots);
#endif
}
