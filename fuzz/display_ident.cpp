// Parses arbitrary text as a display identification and prints what it found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "warpblend/DisplayIdent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    DisplayIdent ident;
    if (!ParseDisplayIdent(&ident, text.c_str()))
        return 0;
    if (std::strlen(ident.strOSDispID) >= sizeof(ident.strOSDispID))
        std::abort();
    char out[kIdentTextSize];
    if (PrintDisplayIdentXml(ident, out, sizeof(out)))
    {
        DisplayIdent again;
        // What the product prints it must read back. The parser folds a carriage return in an attribute into
        // a line feed, so the name is compared once it has been through one round.
        if (!ParseDisplayIdent(&again, out) || again.gridDisplayID != ident.gridDisplayID)
            std::abort();
        char second[kIdentTextSize];
        DisplayIdent third;
        if (!PrintDisplayIdentXml(again, second, sizeof(second)) || !ParseDisplayIdent(&third, second) ||
            std::strcmp(third.strOSDispID, again.strOSDispID) != 0 ||
            std::strlen(again.strOSDispID) != std::strlen(ident.strOSDispID))
            std::abort();
    }
    return 0;
}
