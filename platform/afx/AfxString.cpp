/*
 * Implements CString's editing, searching and formatting on a UTF-16 std::u16string held in m_str.
 * Positions and counts are ints clamped into range rather than rejected, and a search that finds
 * nothing gives -1. Format and AppendFormat pass printf-style arguments to VStrFormatW, and
 * LoadString reads the resource string table through AfxFindString. GetBuffer and ReleaseBuffer
 * work as a pair: callers write into the returned storage, then ReleaseBuffer trims it to the real
 * length.
 */
#include "platform/afx/afxstr.h"

#include "platform/afx/afxres.h"
#include "platform/win/CodePage.h"
#include "platform/win/Format.h"

CString::CString(const char* ansi) : m_str(ansi ? AnsiToWide(ansi) : std::u16string())
{
}

int CString::Find(WCHAR ch, int start) const
{
    // A start equal to the length is rejected here, unlike the substring search, which allows it.
    if (start < 0 || start >= GetLength())
        return -1;
    const size_t i = m_str.find(ch, static_cast<size_t>(start));
    return i == std::u16string::npos ? -1 : static_cast<int>(i);
}

int CString::Find(const WCHAR* sub, int start) const
{
    // A start equal to the length is allowed, so an empty substring can match at the end.
    if (!sub || start < 0 || start > GetLength())
        return -1;
    const size_t i = m_str.find(sub, static_cast<size_t>(start));
    return i == std::u16string::npos ? -1 : static_cast<int>(i);
}

int CString::ReverseFind(WCHAR ch) const
{
    const size_t i = m_str.rfind(ch);
    return i == std::u16string::npos ? -1 : static_cast<int>(i);
}

CString CString::Left(int count) const
{
    if (count <= 0)
        return CString();
    return CString(m_str.substr(0, static_cast<size_t>(count)));
}

CString CString::Mid(int first) const
{
    // Passing the full length as the count is enough, because substr stops at the end of the
    // string.
    return Mid(first, GetLength());
}

CString CString::Mid(int first, int count) const
{
    if (first < 0)
        first = 0;
    if (count <= 0 || first >= GetLength())
        return CString();
    return CString(m_str.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

CString CString::Right(int count) const
{
    if (count <= 0)
        return CString();
    // A count past the end returns a copy of the whole string.
    if (count >= GetLength())
        return *this;
    return CString(m_str.substr(m_str.size() - static_cast<size_t>(count)));
}

int CString::Delete(int index, int count)
{
    if (index < 0)
        index = 0;
    if (count > 0 && index < GetLength())
        m_str.erase(static_cast<size_t>(index), static_cast<size_t>(count));
    return GetLength();
}

int CString::Insert(int index, WCHAR ch)
{
    const WCHAR text[2] = {ch, 0};
    return Insert(index, text);
}

int CString::Insert(int index, const WCHAR* text)
{
    if (index < 0)
        index = 0;
    if (index > GetLength())
        index = GetLength();
    if (text)
        m_str.insert(static_cast<size_t>(index), text);
    return GetLength();
}

int CString::Replace(WCHAR oldCh, WCHAR newCh)
{
    int n = 0;
    for (auto& c : m_str)
        if (c == oldCh)
        {
            c = newCh;
            ++n;
        }
    return n;
}

int CString::Replace(const WCHAR* oldText, const WCHAR* newText)
{
    if (!oldText || !*oldText)
        return 0;
    const std::u16string from(oldText), to(newText ? newText : u"");
    int n = 0;
    // Each search resumes after the inserted text, so it is never scanned again. For example,
    // replacing "a" with "aa" in "aaa" matches at 0, 2 and 4, gives "aaaaaa" and returns 3.
    for (size_t i = m_str.find(from); i != std::u16string::npos; i = m_str.find(from, i + to.size()))
    {
        m_str.replace(i, from.size(), to);
        ++n;
    }
    return n;
}

int CString::Compare(const WCHAR* other) const
{
    // Gives the sign of the code-unit ordering, with a null treated as an empty string.
    return m_str.compare(other ? other : u"");
}

void CString::FormatV(const WCHAR* fmt, va_list args)
{
    m_str = fmt ? VStrFormatW(fmt, args) : std::u16string();
}

void CString::Format(const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    FormatV(fmt, args);
    va_end(args);
}

void CString::AppendFormat(const WCHAR* fmt, ...)
{
    if (!fmt)
        return;
    va_list args;
    va_start(args, fmt);
    m_str += VStrFormatW(fmt, args);
    va_end(args);
}

BOOL CString::LoadString(UINT id)
{
    const WCHAR* text = AfxFindString(id);
    m_str = text ? text : u"";
    return text != nullptr;
}

WCHAR* CString::GetBuffer(int minLength)
{
    // Growing pads with zero code units, and a smaller request never shrinks the string.
    if (minLength > GetLength())
        m_str.resize(static_cast<size_t>(minLength));
    return m_str.data();
}

void CString::ReleaseBuffer(int newLength)
{
    // A negative length cuts the string at its first zero code unit, as for text written into the
    // buffer by C-style code.
    if (newLength < 0)
    {
        const size_t z = m_str.find(u'\0');
        if (z != std::u16string::npos)
            m_str.resize(z);
    }
    else if (static_cast<size_t>(newLength) <= m_str.size())
        m_str.resize(static_cast<size_t>(newLength));
}
