// Fixed-width Windows types as the rest of the code uses them.
// Widths follow Windows (LLP64): LONG and DWORD are 32 bits, never the LP64 long.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// The _PTR types and SIZE_T are fixed at 64 bits here, whatever the pointer width of the build.
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef uint64_t DWORD_PTR;
typedef uint64_t SIZE_T;
typedef float FLOAT;
typedef char CHAR;
typedef unsigned char UCHAR;
// WCHAR is char16_t, so wide strings are u"" literals and fit std::u16string.
typedef char16_t WCHAR;
typedef BYTE BOOLEAN;
typedef LONG HRESULT;

typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;

typedef void* HANDLE;
// Each handle is a pointer to its own incomplete struct, so one handle type cannot be passed where
// another is expected. HMODULE is the same type as HINSTANCE.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HMONITOR__* HMONITOR;
typedef struct HWND__* HWND;
typedef struct HKEY__* HKEY;
typedef struct HDC__* HDC;
typedef struct HICON__* HICON;

typedef LONG_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;

typedef intptr_t (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

#define S_OK ((HRESULT)0)
// 0x80004005 exceeds INT32_MAX. The cast to the 32-bit HRESULT makes it negative, which is what
// FAILED tests.
#define E_FAIL ((HRESULT)0x80004005L)
// Any non-negative HRESULT counts as success, not only S_OK.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

struct SYSTEMTIME
{
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
// Eight 16-bit fields with no padding give 16 bytes; the check keeps the Windows layout.
static_assert(sizeof(SYSTEMTIME) == 16);

struct LUID
{
    DWORD LowPart;
    LONG HighPart;
};
static_assert(sizeof(LUID) == 8);

struct RECT
{
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
static_assert(sizeof(RECT) == 16);

struct POINT
{
    LONG x;
    LONG y;
};

struct POINTL
{
    LONG x;
    LONG y;
};

struct SIZE
{
    LONG cx;
    LONG cy;
};

struct GUID
{
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
// 4 + 2 + 2 + 8 bytes with no padding makes 16.
static_assert(sizeof(GUID) == 16);
