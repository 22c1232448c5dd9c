// Parses arbitrary arguments (the input split at line feeds and zeros, read as UTF-8) as the
// process command line, and checks what the parse keeps: the quoting gives the arguments back,
// every field is terminated inside its size, only known bits are set, the numbers stay inside
// their bounds and the notes name real options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "platform/win/CodePage.h"
#include "platform/win/CommandLine.h"

namespace
{
void Check(bool ok)
{
    if (!ok)
        std::abort();
}

size_t FieldLength(const WCHAR (&field)[kAppPathSize])
{
    size_t n = 0;
    while (n < static_cast<size_t>(kAppPathSize) && field[n])
        ++n;
    Check(n < static_cast<size_t>(kAppPathSize));
    return n;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::u16string> args{u"/opt/marlix/marlix"};
    std::string arg;
    for (size_t i = 0; i <= size; ++i)
    {
        if (i == size || data[i] == '\n' || data[i] == 0)
        {
            args.push_back(Utf8ToWide(arg));
            arg.clear();
        }
        else
            arg += static_cast<char>(data[i]);
    }
    SetProcessCommandLineW(args);

    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    Check(argv != nullptr && static_cast<size_t>(argc) == args.size());
    for (int a = 1; a < argc; ++a)
        Check(std::u16string(argv[a]) == args[static_cast<size_t>(a)]);
    LocalFree(reinterpret_cast<HANDLE>(argv));

    CCommandLineOptions o;
    Check(o.Parse() == 1 && o.parsed == 1);
    Check((o.given & ~0x3Fu) == 0 && (o.operations & ~0x3FFu) == 0 && (o.features & ~0x1Fu) == 0);
    Check(o.waitMs >= 0 && static_cast<uint32_t>(o.waitMs) <= kMaxCommandLineWaitMs);
    Check(o.tesselation >= 0 && static_cast<uint32_t>(o.tesselation) <= kMaxCommandLineTesselation);
    Check(((o.given & kGivenTesselation) != 0) == (o.tesselation != 0));
    FieldLength(o.folder);
    // The bits are those of the kept text: a later value replaces, never adds.
    Check(o.operations == ParseOperationKeywords(o.operationsText));
    Check(o.features == ParseFeatureKeywords(o.featuresText));
    Check(FieldLength(o.operationsText) > 0 || !(o.given & kGivenOperations));
    for (const CString& file : o.warpFiles)
        Check(file.Str().size() < static_cast<size_t>(kAppPathSize));
    Check(o.warpFiles.empty() == !(o.given & kGivenWarpFiles));
    for (const CmdLineNote& n : o.notes)
    {
        // Notes on arguments that name no option carry no option letter.
        const bool noLetter = n.option == 0 && (n.kind == kNoteNoSuchOption || n.kind == kNoteDash);
        Check(noLetter || (n.option != 0 && std::u16string(u"DFOTVW").find(n.option) != std::u16string::npos));
        Check(n.kind <= kNoteDash);
        Check(n.kind < kNoteNoSuchOption || n.text.size() >= 2);
        Check(n.kind != kNoteNotANumber || n.option == u'W' || n.option == u'T');
        Check(n.kind != kNoteTooLong || n.text.size() >= static_cast<size_t>(kAppPathSize));
        Check(n.kind != kNoteUnknownWord || (!n.text.empty() && n.text.back() != u' '));
    }
    if (o.ResolveWarpFilePaths(u"/base/"))
        for (const CString& file : o.warpFiles)
            Check(IsAbsolutePath(file));
    return 0;
}
