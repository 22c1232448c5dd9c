/*
 * Runs each test against the in-process simulated driver with a rig file in a private temporary
 * folder. SetUp makes the folder, resets the simulator, keeps scanout data and points the sleep
 * hook at a recorder that writes each wait into the simulator's call log. UseRig and UseRigAt
 * write the JSON, set the rig environment variable and reset again, so the next initialization
 * loads that rig. TearDown turns any recorded contract violations into a test failure, then undoes
 * each SetUp step and removes the folder.
 */
#include "tests/support/RigFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/SysTime.h"

namespace marlix::test {

namespace {

void RecordSleep(DWORD ms)
{
    // The wait joins the same log as the driver calls, so tests can check both how many waits
    // there were and where each one falls between those calls.
    nvsim::LogExternalCall("Sleep", "ms=" + std::to_string(ms), 0);
}

}  // namespace

std::string ReadTextFile(const std::string& path)
{
    // If the file cannot be opened, nothing is streamed and the result is an empty string.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void RigTest::SetUp()
{
    char tmpl[] = "/tmp/marlix-rig-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    m_folder = dir;
    nvsim::Reset();
    nvsim::KeepScanoutData(true);  // tests read the received warp and blend values back
    SetSleepHook(RecordSleep);
}

void RigTest::TearDown()
{
    if (!nvsim::Violations().empty())
    {
        std::string all;
        for (const std::string& v : nvsim::Violations())
            all += "  " + v + "\n";
        ADD_FAILURE() << "driver contract violations:\n" << all;
    }
    SetSleepHook(nullptr);
    nvsim::Reset();
    unsetenv(nvsim::kRigEnvVar);
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
}

std::string RigTest::UseRig(const std::string& json)
{
    return UseRigAt(m_folder + "/rig.json", json);
}

std::string RigTest::UseRigAt(const std::string& path, const std::string& json)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    m_rigPath = path;
    std::ofstream(m_rigPath, std::ios::binary) << json;
    setenv(nvsim::kRigEnvVar, m_rigPath.c_str(), 1);
    nvsim::Reset();
    return m_rigPath;
}

std::string RigTest::RigFileText() const
{
    return ReadTextFile(m_rigPath);
}

int RigTest::CountCalls(const std::string& function)
{
    int n = 0;
    for (const nvsim::CallRecord& c : nvsim::Calls())
        n += c.function == function;
    return n;
}

const nvsim::State& RigTest::State()
{
    // When no rig is loaded, the EXPECT has already failed the test, and this static empty state
    // still gives callers a valid reference.
    static const nvsim::State empty;
    const nvsim::State* s = nvsim::CurrentState();
    EXPECT_NE(s, nullptr) << "no rig loaded";
    return s ? *s : empty;
}

}  // namespace marlix::test
