/*
 * Tests a simulated registry and known-folder lookup. The fixture resets both before and after
 * each test, and `TearDown` fails the test if any key handle is still open. `ReadClientPath`
 * repeats the session's two-step read: it asks for the size first and reads only when 1 to 259
 * bytes will fit its 260-byte buffer. It returns "(no key)" when the key cannot be opened and an
 * empty string when no usable value is read. Other tests cover names matched whatever their case,
 * size reports on short buffers, ANSI conversion, handle checks and the Program Files folder.
 */
#include "platform/win/KnownFolders.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// A full path with a hive prefix, used by the `Registry*` setup helpers. `RegOpenKeyExA` takes
// `HKEY_LOCAL_MACHINE` and the rest of the path instead.
constexpr const char* kKey = "HKLM\\SOFTWARE\\NVIDIA Corporation\\NvControlPanel2";

class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetRegistry();
        ResetKnownFolders();
    }
    void TearDown() override
    {
        EXPECT_EQ(RegistryOpenHandleCount(), 0) << "a key was left open";
        ResetRegistry();
        ResetKnownFolders();
    }

    // Reads the client path as the session does: a value of 1 to 259 bytes into 260 characters.
    static std::string ReadClientPath()
    {
        // Zeroed so that a skipped or failed read returns the empty string.
        char buffer[260] = {};
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NVIDIA Corporation\\NvControlPanel2", 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return "(no key)";
        DWORD type = 0, size = 0;
        // The first query passes no buffer and gets the size with the terminating zero. A size of
        // 260 or more is left unread, since the value might then fill the buffer with no room
        // left.
        if (RegQueryValueExA(key, "InstalledClientDll", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size >= 1 &&
            size <= 259)
        {
            // `size` is both the capacity passed in and the length returned.
            if (RegQueryValueExA(key, "InstalledClientDll", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
                ERROR_SUCCESS)
                buffer[0] = 0;
        }
        RegCloseKey(key);
        return buffer;
    }
};

TEST_F(RegistryTest, ClientLibraryPathLookUp)
{
    struct Case
    {
        const char* name;
        void (*fill)();
        const char* expected;
    };
    // In "258 characters fit", 258 characters plus the zero make 259 bytes, which are read; a null
    // `expected` means compare with 258 'a'. In the ANSI case the é becomes byte 0xE9, and the
    // character with no ANSI form becomes '?'.
    const Case cases[] = {
        {"no key", [] {}, "(no key)"},
        {"key without value", [] { RegistryCreateKey(kKey); }, ""},
        {"usable value", [] { RegistrySetString(kKey, "InstalledClientDll", "/sim/cpl-client.dll"); },
         "/sim/cpl-client.dll"},
        {"value names differ in case", [] { RegistrySetString("hklm\\software\\nvidia corporation\\nvcontrolpanel2",
                                                              "installedclientdll", "/x.dll"); },
         "/x.dll"},
        {"size 0", [] { RegistrySetRaw(kKey, "InstalledClientDll", REG_SZ, nullptr, 0); }, ""},
        {"258 characters fit", [] { RegistrySetString(kKey, "InstalledClientDll", std::string(258, 'a').c_str()); },
         nullptr},
        {"259 characters and the zero are 260 bytes", [] {
             RegistrySetString(kKey, "InstalledClientDll", std::string(259, 'a').c_str());
         }, ""},
        {"ANSI conversion", [] { RegistrySetString(kKey, "InstalledClientDll", "/caf\u00e9/\u4e2d.dll"); },
         "/caf\xe9/?.dll"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each `fill` adds to what is there, so the registry is cleared before every case.
        ResetRegistry();
        c.fill();
        std::string got = ReadClientPath();
        if (c.expected)
            EXPECT_EQ(got, c.expected);
        else
            EXPECT_EQ(got, std::string(258, 'a'));
    }
}

TEST_F(RegistryTest, QueryReportsSizesAndShortBuffers)
{
    RegistrySetString(kKey, "InstalledClientDll", "abc");
    RegistrySetDword(kKey, "Count", 0x01020304);
    HKEY key = nullptr;
    // Parent keys open whatever their case, and a sub-key opens relative to an open key. Closing
    // the parent afterwards leaves the sub-key usable.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\NVIDIA CORPORATION", 0, KEY_READ, &key), ERROR_SUCCESS);
    HKEY sub = nullptr;
    ASSERT_EQ(RegOpenKeyExA(key, "NvControlPanel2", 0, KEY_READ, &sub), ERROR_SUCCESS);  // relative to an open key
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(sub, "InstalledClientDll", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // 4 = "abc" plus its zero.
    EXPECT_EQ(size, 4u);
    char small[3] = {'x', 'x', 'x'};
    size = sizeof(small);
    // A 3-byte buffer is too short: the call gives `ERROR_MORE_DATA` and sets `size` to the 4
    // bytes needed.
    EXPECT_EQ(RegQueryValueExA(sub, "InstalledClientDll", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);

    WCHAR wide[8] = {};
    size = sizeof(wide);
    EXPECT_EQ(RegQueryValueExW(sub, u"installedclientdll", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size),
              ERROR_SUCCESS);
    // The wide read is 8 bytes: four UTF-16 units, the zero included. The value name is matched
    // whatever its case.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(wide), u"abc");

    DWORD count = 0;
    size = sizeof(count);
    EXPECT_EQ(RegQueryValueExA(sub, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(count, 0x01020304u);

    DWORD reserved = 0;
    // A non-null reserved pointer, or a buffer without a size, is refused as invalid; a missing
    // value gives `ERROR_FILE_NOT_FOUND`.
    EXPECT_EQ(RegQueryValueExA(sub, "Count", &reserved, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(sub, "Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(sub, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
}

TEST_F(RegistryTest, OpeningFailsForMissingKeysAndBadHandles)
{
    RegistryCreateKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B");
    // Seeded with a non-null value to show that a failed open sets the output to null.
    HKEY key = reinterpret_cast<HKEY>(uintptr_t{1});
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\C", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\A", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // A leading backslash makes the path fail, and an unknown handle value gives
    // `ERROR_INVALID_HANDLE` instead of not-found.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\A", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(uintptr_t{0x42}), "x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    // An unknown hive prefix is refused.
    EXPECT_FALSE(RegistryCreateKey("HKXX\\SOFTWARE"));

    // A parent exists through its sub-key, and survives the sub-key's deletion.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A second close of the same handle fails, so handles are not reused after closing.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(RegistryDeleteKey("HKLM\\SOFTWARE\\A\\B"));
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // Closing a predefined root key succeeds and does not count as a leaked handle.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ProgramFilesFolder)
{
    PWSTR path = nullptr;
    // The default Program Files path is "/opt"; each returned string is freed with
    // `CoTaskMemFree`.
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path), S_OK);
    EXPECT_EQ(std::u16string(path), u"/opt");
    CoTaskMemFree(path);

    SetKnownFolderPathUtf8(FOLDERID_ProgramFiles, "/srv/Programme \u00e9");
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path), S_OK);
    EXPECT_EQ(std::u16string(path), u"/srv/Programme \u00e9");
    CoTaskMemFree(path);

    // Clearing the path makes the lookup fail and sets the output to null, which `CoTaskMemFree`
    // accepts.
    SetKnownFolderPath(FOLDERID_ProgramFiles, nullptr);
    path = reinterpret_cast<PWSTR>(uintptr_t{1});
    EXPECT_TRUE(FAILED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path)));
    EXPECT_EQ(path, nullptr);
    CoTaskMemFree(path);

    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_TRUE(FAILED(SHGetKnownFolderPath(other, 0, nullptr, &path)));
    // An unknown folder id fails, and a null output pointer gives `E_INVALIDARG`.
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, nullptr), E_INVALIDARG);

    // `ResetKnownFolders` restores the default "/opt".
    ResetKnownFolders();
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path), S_OK);
    EXPECT_EQ(std::u16string(path), u"/opt");
    CoTaskMemFree(path);
}

}  // namespace
