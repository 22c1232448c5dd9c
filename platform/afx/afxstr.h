// CString: a wide (UTF-16) string with the framework's operations and formatting.
#pragma once

#include "platform/win/WinTypes.h"

#include <cstdarg>
#include <string>

// Each operation works on the one std::u16string member, so lengths and indices count UTF-16 code
// units, and a surrogate pair counts as two.
class CString
{
public:
    CString() = default;
    // A null pointer gives an empty string rather than failing.
    CString(const WCHAR* text) : m_str(text ? text : u"") {}
    // Exactly length units are copied, zeros included; a null pointer gives an empty string
    // whatever length says.
    CString(const WCHAR* text, int length) : m_str(text ? std::u16string(text, static_cast<size_t>(length)) : std::u16string()) {}
    // ANSI text, converted from Windows-1252.
    explicit CString(const char* ansi);
    // A negative repeat count is clamped to zero: CString(u'-', 3) is "---", and CString(u'x', -2)
    // is empty.
    CString(WCHAR ch, int repeat = 1) : m_str(static_cast<size_t>(repeat > 0 ? repeat : 0), ch) {}
    CString(const std::u16string& s) : m_str(s) {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    BOOL IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    // The index must lie in [0, GetLength()); it goes straight to the std::u16string subscript.
    WCHAR GetAt(int i) const { return m_str[static_cast<size_t>(i)]; }
    void SetAt(int i, WCHAR c) { m_str[static_cast<size_t>(i)] = c; }
    WCHAR operator[](int i) const { return GetAt(i); }
    // The pointer stays valid only until the string is next changed, by the rules of
    // std::basic_string.
    const WCHAR* GetString() const { return m_str.c_str(); }
    operator const WCHAR*() const { return m_str.c_str(); }
    const std::u16string& Str() const { return m_str; }

    int Find(WCHAR ch, int start = 0) const;
    int Find(const WCHAR* sub, int start = 0) const;
    int ReverseFind(WCHAR ch) const;
    CString Left(int count) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Right(int count) const;
    // Removes count characters at index; returns the new length.
    int Delete(int index, int count = 1);
    int Insert(int index, WCHAR ch);
    int Insert(int index, const WCHAR* text);
    int Replace(WCHAR oldCh, WCHAR newCh);
    int Replace(const WCHAR* oldText, const WCHAR* newText);
    int Compare(const WCHAR* other) const;

    // The framework's formatting: "%s" takes wide text, "%S" ANSI text (Windows-1252).
    void Format(const WCHAR* fmt, ...);
    void FormatV(const WCHAR* fmt, va_list args);
    void AppendFormat(const WCHAR* fmt, ...);
    // The string resource of that id; FALSE (and empty) when there is none.
    BOOL LoadString(UINT id);

    WCHAR* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

    // A null pointer assigns the empty string.
    CString& operator=(const WCHAR* text)
    {
        m_str = text ? text : u"";
        return *this;
    }
    CString& operator+=(const CString& s)
    {
        m_str += s.m_str;
        return *this;
    }
    CString& operator+=(const WCHAR* s)
    {
        // A null pointer appends nothing.
        if (s)
            m_str += s;
        return *this;
    }
    CString& operator+=(WCHAR c)
    {
        m_str += c;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_str + b.m_str); }
    // Here and in the next operator, a null operand counts as the empty string.
    friend CString operator+(const CString& a, const WCHAR* b) { return CString(a.m_str + (b ? b : u"")); }
    friend CString operator+(const WCHAR* a, const CString& b) { return CString((a ? std::u16string(a) : std::u16string()) + b.m_str); }
    friend CString operator+(const CString& a, WCHAR c) { return CString(a.m_str + c); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    // A null pointer compares equal to an empty CString, so CString() == nullptr is true.
    friend bool operator==(const CString& a, const WCHAR* b) { return a.m_str == (b ? b : u""); }
    friend bool operator!=(const CString& a, const CString& b) { return a.m_str != b.m_str; }
    friend bool operator!=(const CString& a, const WCHAR* b) { return !(a == b); }
    // Ordering is by raw code unit values, so u"Z" (0x5A) sorts before u"a" (0x61).
    friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }

private:
    std::u16string m_str;
};
typedef CString CStringW;
