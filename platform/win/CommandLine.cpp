/*
 * Keeps one process-wide command line and converts between argument lists and that text.
 * SetProcessCommandLine turns UTF-8 arguments into UTF-16, and SetProcessCommandLineW joins them
 * into the text GetCommandLineW hands out, quoting each with QuoteCommandLineArg.
 * CommandLineToArgvW splits such a text back into one malloc'd block that LocalFree releases.
 * Quoting and splitting share the same backslash and quote rules; only the program name is handled
 * without escapes.
 */
#include "platform/win/CommandLine.h"

#include "platform/win/CodePage.h"
#include "platform/win/ModulePath.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
// Function-local static built on first use; GetCommandLineW points into it, so replacing it ends
// that pointer's life.
std::u16string& ProcessLine()
{
    static std::u16string line;
    return line;
}

bool IsBlank(WCHAR c)
{
    return c == u' ' || c == u'\t';
}
} // namespace

std::u16string QuoteCommandLineArg(const std::u16string& arg)
{
    // An empty argument must be quoted or it would vanish when split: a pair of quotes gives one
    // empty element.
    const bool needsQuotes = arg.empty() || arg.find_first_of(u" \t\"") != std::u16string::npos;
    if (!needsQuotes)
        return arg;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    // Backslashes are counted, not copied, until the next character shows whether they precede a
    // quote. Example: one backslash then a quote is written as three backslashes and the quote,
    // and splitting that odd run gives back one backslash and a literal quote.
    for (WCHAR c : arg)
    {
        if (c == u'\\')
        {
            ++backslashes;
            continue;
        }
        if (c == u'"')
            out.append(backslashes * 2 + 1, u'\\');
        else
            out.append(backslashes, u'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, u'\\'); // the closing quote must stay a delimiter
    out += u'"';
    return out;
}

void SetProcessCommandLineW(const std::vector<std::u16string>& args)
{
    std::u16string line;
    for (size_t i = 0; i < args.size(); ++i)
    {
        if (i)
            line += u' ';
        if (i == 0)
        {
            // The program name knows no escapes: quote it only when it holds a blank.
            if (args[0].find_first_of(u" \t") != std::u16string::npos && args[0].find(u'"') == std::u16string::npos)
                line += u"\"" + args[0] + u"\"";
            else
                line += args[0];
        }
        else
            line += QuoteCommandLineArg(args[i]);
    }
    ProcessLine() = line;
}

void SetProcessCommandLine(int argc, const char* const* argv)
{
    std::vector<std::u16string> args;
    // Stops at argc or at the first null entry, whichever comes first; a null argv gives an empty
    // line, which CommandLineToArgvW turns into the module path.
    for (int i = 0; i < argc && argv && argv[i]; ++i)
        args.push_back(Utf8ToWide(argv[i]));
    SetProcessCommandLineW(args);
}

LPCWSTR GetCommandLineW()
{
    return ProcessLine().c_str();
}

LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs)
{
    if (!numArgs)
        return nullptr;
    *numArgs = 0;
    std::vector<std::u16string> args;
    const std::u16string text = cmdLine ? std::u16string(cmdLine) : std::u16string();
    if (text.empty())
    {
        WCHAR path[MAX_PATH + 1] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
        args.emplace_back(path);
    }
    else
    {
        size_t i = 0;
        const size_t n = text.size();
        // Element 0: no escapes at all.
        std::u16string first;
        // A leading quote runs element 0 to the next quote, which is dropped; with no closing
        // quote it runs to the end.
        if (text[0] == u'"')
        {
            i = 1;
            while (i < n && text[i] != u'"')
                first += text[i++];
            if (i < n)
                ++i;
        }
        else
        {
            while (i < n && !IsBlank(text[i]))
                first += text[i++];
        }
        args.push_back(first);
        for (;;)
        {
            while (i < n && IsBlank(text[i]))
                ++i;
            if (i >= n)
                break;
            std::u16string arg;
            bool quoted = false;
            // quoted keeps blanks inside the element; a quote left open runs the element to the
            // end of the text.
            while (i < n && (quoted || !IsBlank(text[i])))
            {
                if (text[i] == u'\\')
                {
                    size_t count = 0;
                    while (i < n && text[i] == u'\\')
                        ++count, ++i;
                    // Example: three backslashes before a quote give one backslash and a literal
                    // quote; four give two backslashes and leave i on the quote, so the next pass
                    // toggles quoted.
                    if (i < n && text[i] == u'"')
                    {
                        arg.append(count / 2, u'\\');
                        if (count % 2)
                        {
                            arg += u'"';
                            ++i;
                        }
                        // an even count leaves the quote to the delimiter rule below
                    }
                    else
                        arg.append(count, u'\\');
                    continue;
                }
                if (text[i] == u'"')
                {
                    if (quoted && i + 1 < n && text[i + 1] == u'"')
                    {
                        arg += u'"';
                        i += 2;
                        continue;
                    }
                    quoted = !quoted;
                    ++i;
                    continue;
                }
                arg += text[i++];
            }
            args.push_back(arg);
        }
    }
    // One block: the pointer table, then the texts.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    // One pointer per element plus a null terminator; with 8-byte pointers, elements a and bc need
    // 3*8 + (2+3)*2 = 34 bytes.
    for (const auto& a : args)
        bytes += (a.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(bytes));
    if (!block)
        return nullptr;
    auto** table = reinterpret_cast<LPWSTR*>(block);
    auto* texts = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
    for (size_t k = 0; k < args.size(); ++k)
    {
        table[k] = texts;
        std::memcpy(texts, args[k].c_str(), (args[k].size() + 1) * sizeof(WCHAR));
        texts += args[k].size() + 1;
    }
    table[args.size()] = nullptr;
    *numArgs = static_cast<int>(args.size());
    return table;
}

HANDLE LocalFree(HANDLE mem)
{
    // Matches the malloc in CommandLineToArgvW; only such a block may be passed here.
    std::free(mem);
    return nullptr;
}
