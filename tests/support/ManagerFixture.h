// Test helper for the engine and the warp and blend tests: a display manager session on a rig of
// the test's own, with the live configuration read.
//
//   class MyTest : public marlix::test::ManagerTest {};
//   TEST_F(MyTest, Something) {
//       Start(rigJson);                      // loads the rig, starts the session, reads `live`
//       ASSERT_TRUE(manager.SomeCall(..., &log)) << Log();
//   }
//
// SessionPerRigTest holds its manager by pointer instead: every Start ends the previous session and
// begins a new one on a new manager, and reads nothing.
//
// Header-only: the support library does not link the engine.
#pragma once

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"

#include "tests/support/RigFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace marlix::test
{
class ManagerTest : public RigTest
{
protected:
    CNvDisplayManager manager;
    CDisplaySetup live;
    CTextBuffer log;

    void SetUp() override
    {
        RigTest::SetUp();
        InitTextBuffer(log);
    }
    void TearDown() override
    {
        Release(log);
        RigTest::TearDown();
    }
    // Loads the rig, starts a session on it and reads the live configuration.
    void Start(const std::string& rig)
    {
        UseRig(rig);
        manager.initialized = 0; // a new rig resets the driver: the session starts again
        int32_t status = -1;
        ASSERT_TRUE(manager.Initialize(&status)) << status;
        Reread();
    }
    // Reads the whole live configuration again; a fixture adds the checks its rigs need.
    virtual void Reread()
    {
        int32_t status = -1;
        ASSERT_TRUE(manager.GetDesktopConfiguration(&live, kSectionAll, &status)) << status;
    }
    std::string Log() const { return TextOf(log); }
};

class SessionPerRigTest : public RigTest
{
protected:
    std::unique_ptr<CNvDisplayManager> manager = std::make_unique<CNvDisplayManager>();
    CTextBuffer log;

    void SetUp() override
    {
        RigTest::SetUp();
        InitTextBuffer(log);
    }
    void TearDown() override
    {
        manager.reset();
        Release(log);
        RigTest::TearDown();
    }
    // Ends the session of the previous rig, loads this one and starts a new session with an empty
    // call log.
    void Start(const std::string& rig)
    {
        manager.reset();
        UseRig(rig);
        manager = std::make_unique<CNvDisplayManager>();
        int32_t status = -1;
        ASSERT_TRUE(manager->Initialize(&status)) << status;
        nvsim::ClearCalls();
    }
    std::string Log() const { return TextOf(log); }
};
} // namespace marlix::test
