// A COM port's entry in the SERIALCOMM listing (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), which a
// USB adapter's driver writes while the adapter is plugged in and removes when it goes: a test
// says when its port is there (appear) and when it has gone (vanish), as kolvar-reopen~ looks
// for a COMn name there without opening it. Entries of the port that were there before the
// test (Wine lists the COM ports it maps) are taken away while it runs and put back at its end.
#pragma once

#include <string>
#include <utility>
#include <vector>
#include <windows.h>

class ListedComPort
{
public:
    explicit ListedComPort(std::string comName) : port(std::move(comName))
    {
        // The whole HARDWARE branch is volatile: a key made here must be too.
        DWORD disposition = 0;
        ok = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_VOLATILE,
                             KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key,
                             &disposition) == ERROR_SUCCESS;
        if (ok)
            for (const auto &entry : entriesOfThePort())
                if (RegDeleteValueA(key, entry.c_str()) == ERROR_SUCCESS)
                    before.push_back(entry);
    }
    ~ListedComPort()
    {
        if (!ok)
            return;
        vanish();
        for (const std::string &entry : before)
            setEntry(entry);
        RegCloseKey(key);
    }
    ListedComPort(const ListedComPort &) = delete;
    ListedComPort &operator=(const ListedComPort &) = delete;

    bool good() const { return ok; }
    const std::string &name() const { return port; }
    // The port is listed from now on (as "\Device\KolvarTest_COMn" = "COMn").
    bool appear() { return ok && setEntry(ownEntry()); }
    // The port is listed no more.
    bool vanish()
    {
        return ok && (RegDeleteValueA(key, ownEntry().c_str()) == ERROR_SUCCESS || !listed());
    }
    // Whether the listing holds the port now, under any entry.
    bool listed() const { return !entriesOfThePort().empty(); }

private:
    static constexpr const char *kKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

    std::string ownEntry() const { return "\\Device\\KolvarTest_" + port; }
    bool setEntry(const std::string &entry)
    {
        return RegSetValueExA(key, entry.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE *>(port.c_str()),
                              static_cast<DWORD>(port.size() + 1)) == ERROR_SUCCESS;
    }
    // The names of the values whose data is the port's name (case aside, as Windows compares).
    std::vector<std::string> entriesOfThePort() const
    {
        std::vector<std::string> out;
        for (DWORD i = 0;; ++i) {
            char name[256], data[256];
            DWORD nameSize = sizeof name, dataSize = sizeof data - 1, type = 0;
            if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type,
                              reinterpret_cast<BYTE *>(data), &dataSize) != ERROR_SUCCESS)
                break;
            data[dataSize] = '\0';
            if (type == REG_SZ && lstrcmpiA(data, port.c_str()) == 0)
                out.emplace_back(name, nameSize);
        }
        return out;
    }

    std::string port;
    HKEY key = nullptr;
    bool ok = false;
    std::vector<std::string> before;
};
