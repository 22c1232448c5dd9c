// Test helper for every area: runs the simulated driver on a rig of the test's own.
//
//   class MyTest : public marlix::test::RigTest {};
//   TEST_F(MyTest, Something) {
//       UseRig(marlix::test::ExampleRig("example-2x2.json"));  // or any JSON text
//       ASSERT_EQ(NvAPI_Initialize(), 0);
//       ... calls ...
//       EXPECT_EQ(CountCalls("Sleep"), 1);
//   }
//
// UseRig writes the text to <temp folder>/rig.json, points MARLIX_RIG at it and
// resets the in-process driver, so the next NvAPI_Initialize loads it. Sleep is
// replaced by a recorder that logs "Sleep" (args "ms=N") into the driver's call
// log, in order with the driver calls. The fixture removes its folder, unsets
// MARLIX_RIG, resets the driver and fails a test that left strict-mode
// violations behind (call ClearViolations() when a test provokes them).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nvapi/Simulator.h"

namespace marlix::test {

// Text of a file (empty when it cannot be read).
std::string ReadTextFile(const std::string& path);
// Makes the file hold exactly text.
void WriteTextFile(const std::string& path, const std::string& text);

#ifdef MARLIX_SOURCE_DIR
// Text of a sample rig shipped in platform/nvapi/rigs/.
inline std::string ExampleRig(const std::string& fileName)
{
    return ReadTextFile(std::string(MARLIX_SOURCE_DIR) + "/platform/nvapi/rigs/" + fileName);
}
#endif

class RigTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the rig and makes it the driver's rig file; returns its path.
    std::string UseRig(const std::string& json);
    // The same at path (its folders made); returns path.
    std::string UseRigAt(const std::string& path, const std::string& json);
    // The rig file as the driver last wrote it.
    std::string RigFileText() const;
    const std::string& Folder() const { return m_folder; }

    static const std::vector<nvsim::CallRecord>& Calls() { return nvsim::Calls(); }
    static int CountCalls(const std::string& function);
    static const nvsim::State& State();  // fails the test when no rig is loaded
    static void ClearViolations() { nvsim::ClearViolations(); }

private:
    std::string m_folder;
    std::string m_rigPath;
};

}  // namespace marlix::test
