// Starts a driver session, reads the whole live configuration and prints the configuration report
// (converted from the ANSI code page to UTF-8). The rig is the one MARLIX_RIG names, else the built-in one.
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "engine/Report.h"
#include "platform/nvapi/Simulator.h"
#include "platform/win/CodePage.h"

#include <cstdio>
#include <string>

int main()
{
    // The rig's platform keys first: the engine looks them up before the session starts.
    nvsim::ApplyRigPlatformOfNextRig(true);
    CNvDisplayManager manager;
    int32_t status = 0;
    if (!manager.Initialize(&status))
    {
        std::fprintf(stderr, "rigreport: the driver did not start (status %d)\n", status);
        return 1;
    }
    CDisplaySetup setup;
    if (!manager.GetDesktopConfiguration(&setup, 63, &status))
        std::fprintf(stderr, "rigreport: reading the configuration failed (status %d)\n", status);

    CTextBuffer report;
    InitTextBuffer(report);
    if (!ReportConfiguration(setup, report))
    {
        std::fprintf(stderr, "rigreport: the report could not be written\n");
        Release(report);
        return 1;
    }
    std::string text = AnsiToUtf8(std::string(TextOf(report), TextLength(report)));
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            out += c;
    std::fwrite(out.data(), 1, out.size(), stdout);
    Release(report);
    return 0;
}
