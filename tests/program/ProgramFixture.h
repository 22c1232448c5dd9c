// What the tests of the real program share: the small sample rig and its warp and blend maps,
// the environment of a scripted run, and a folder with a copy of the program.
#pragma once

#include "tests/support/ProgramRun.h"
#include "tests/support/RigFixture.h"
#include "tests/support/TempFolder.h"
#include "tools/warpgen/WarpGen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace marlix::test::program
{
namespace fs = std::filesystem;
using nlohmann::json;

using marlix::test::kKilled;
using marlix::test::kProgramBound;
using marlix::test::ReadTextFile;
using marlix::test::RunProgram;
using marlix::test::WriteTextFile;

// The end of a long output, for failure messages.
inline std::string Tail(const std::string& text)
{
    constexpr size_t kShown = 2000;
    return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The 2 x 2 sample rig with cells of 64 x 36 and overlaps of 8 and 4, so that maps stay small.
inline json SmallRig()
{
    json rig = json::parse(marlix::test::ExampleRig("example-2x2.json"));
    json& grid = rig["grids"][0];
    grid["displaySettings"]["width"] = 64;
    grid["displaySettings"]["height"] = 36;
    for (json& entry : grid["entries"])
    {
        if (entry.contains("overlapX"))
            entry["overlapX"] = 8;
        if (entry.contains("overlapY"))
            entry["overlapY"] = 4;
    }
    rig["paths"][0]["sourceMode"]["width"] = 120;
    rig["paths"][0]["sourceMode"]["height"] = 68;
    return rig;
}

// Warp and blend maps for that grid, identified for its first display.
inline void WriteWall(const std::string& base)
{
    warpgen::GridSpec g;
    g.cellWidth = 64;
    g.cellHeight = 36;
    g.overlapX = 8;
    g.overlapY = 4;
    warpgen::WarpEntrySpec e;
    e.magic = "wpx4";
    e.width = int32_t(g.cols) * g.cellWidth;
    e.height = int32_t(g.rows) * g.cellHeight;
    e.samples = warpgen::SampleWarpMap(g);
    e.identText = warpgen::DisplayIdentXml("\\\\.\\DISPLAY1", 4097, 0, 0, g.rows, g.cols, 64, 36);
    warpgen::BitmapSpec b;
    b.width = e.width;
    b.height = e.height;
    b.pixels = warpgen::SampleBlendPixels(g);
    ASSERT_TRUE(warpgen::WriteFile(base + ".wpx", warpgen::BuildWarpEntry(e)));
    ASSERT_TRUE(warpgen::WriteFile(base + ".bmp", warpgen::BuildBitmap(b)));
}

// The environment of a scripted run on DIR/rig.json, offscreen, the log echoed to standard output.
inline std::map<std::string, std::string> ScriptEnv(const std::string& dir)
{
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"MARLIX_LOG_STDOUT", "1"},
            {"MARLIX_RIG", dir + "rig.json"},
            {"XDG_STATE_HOME", dir},
            {"XDG_CONFIG_HOME", dir},
            {"LSAN_OPTIONS", "suppressions=" MARLIX_SOURCE_DIR "/tests/afx/lsan.supp:print_suppressions=0"}};
}

// files/ holds wall.wpx and wall.bmp; prog/marlix is the program, so that the settings of a run
// whose /D is refused stay out of the build tree.
class ProgramFixture : public marlix::test::FolderTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
        files = P("files/");
        prog = P("prog/");
        fs::create_directories(files);
        fs::create_directories(prog);
        exe = prog + "marlix";
        if (link(MARLIX_PROGRAM, exe.c_str()) != 0)
            fs::copy_file(MARLIX_PROGRAM, exe);
        WriteWall(files + "wall");
    }

    // {case}: the case's folder, {files} and {prog} the shared ones.
    std::string ExpandFolders(const std::string& text, const std::string& caseDir) const
    {
        return Replace(Replace(Replace(text, "{case}", caseDir), "{files}", files), "{prog}", prog);
    }

    std::string files, prog, exe;
};
} // namespace marlix::test::program
