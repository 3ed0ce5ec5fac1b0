// Values a test writes into a key under HKEY_LOCAL_MACHINE, removed again when it ends (the
// key too, if the test made it).
#pragma once

#include <string>
#include <vector>
#include <windows.h>

class RegistryValues
{
public:
    // A key under HARDWARE must be volatile, as that whole branch is.
    explicit RegistryValues(const std::string &subkey, bool volatileKey = false) : path(subkey)
    {
        DWORD disposition = 0;
        ok = RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr,
                             volatileKey ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key,
                             &disposition) == ERROR_SUCCESS;
        made = ok && disposition == REG_CREATED_NEW_KEY;
    }
    ~RegistryValues()
    {
        if (!ok)
            return;
        for (const std::string &name : names)
            RegDeleteValueA(key, name.c_str());
        RegCloseKey(key);
        if (made)
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    }
    RegistryValues(const RegistryValues &) = delete;
    RegistryValues &operator=(const RegistryValues &) = delete;

    bool good() const { return ok; }
    bool set(const std::string &name, DWORD type, const void *data, DWORD size)
    {
        names.push_back(name);
        return ok && RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE *>(data),
                                    size) == ERROR_SUCCESS;
    }
    bool setString(const std::string &name, const std::string &value)
    {
        return set(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
    }

private:
    std::string path;
    HKEY key = nullptr;
    bool ok = false;
    bool made = false;
    std::vector<std::string> names;
};
