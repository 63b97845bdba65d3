// The registry: REG_DWORD and REG_SZ values under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, in
// memory for the process. Key paths and value names are compared without regard to ASCII case.
// When KOVA_REGISTRY_FILE names a file, the registry is loaded from it on first use and saved to
// it after every change: one "ROOT\path<TAB>name<TAB>type<TAB>value" line a value (REG_SZ
// values as UTF-8, with \\, \t and \n escaped). Malformed lines are skipped with a diagnostic
// each. Unlike the rest of the window layer the registry may be used from any thread.
#pragma once

#include <cstdint>
#include <string>

struct HKEY__;

namespace KovaOS {

using HKEY = ::HKEY__*;
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002u));

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;
constexpr long ERROR_MORE_DATA = 234;
constexpr int kMaxRegistryValueBytes = 4096;

// Codes as the Windows calls answer them: 0, ERROR_FILE_NOT_FOUND (2) for a missing key or
// value, ERROR_INVALID_HANDLE (6), ERROR_INVALID_PARAMETER (87), ERROR_MORE_DATA.
long regOpenKeyEx(HKEY root, const char16_t* subKey, uint32_t options, uint32_t access,
                  HKEY* result);
long regCreateKeyEx(HKEY root, const char16_t* subKey, uint32_t reserved, char16_t* keyClass,
                    uint32_t options, uint32_t access, void* security, HKEY* result,
                    uint32_t* disposition);
// data null: *size receives the size. REG_SZ data is UTF-16 with its terminator.
long regQueryValueEx(HKEY key, const char16_t* name, uint32_t* reserved, uint32_t* type,
                     uint8_t* data, uint32_t* size);
long regSetValueEx(HKEY key, const char16_t* name, uint32_t reserved, uint32_t type,
                   const uint8_t* data, uint32_t size);
long regCloseKey(HKEY key);

// Forgets every key and open handle; the next call loads KOVA_REGISTRY_FILE again.
void resetRegistry();
// Adds the values of a registry file's text (the loader of KOVA_REGISTRY_FILE; fuzzed). Answers
// the number of lines skipped.
int loadRegistryText(const std::string& text);

} // namespace KovaOS
