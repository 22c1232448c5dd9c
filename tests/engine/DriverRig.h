// Runs the simulated driver on a rig given as text: the rig goes to a temporary file named by
// MARLIX_RIG, so every session of the test reads exactly this rig.
#pragma once

#include "platform/nvapi/Simulator.h"
#include "platform/win/Dwm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

inline std::string ReadTextFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class DriverRig
{
public:
    DriverRig() : m_path(std::string(P_tmpdir) + "/marlix-engine-rig-" + std::to_string(getpid()) + ".json") {}
    ~DriverRig() { Clear(); }

    void Load(const std::string& text)
    {
        {
            std::ofstream f(m_path, std::ios::binary | std::ios::trunc);
            f << text;
        }
        setenv(nvsim::kRigEnvVar, m_path.c_str(), 1);
        nvsim::Reset();
        ResetDwm();
    }

    void Clear()
    {
        nvsim::Reset();
        ResetDwm();
        unsetenv(nvsim::kRigEnvVar);
        std::remove(m_path.c_str());
    }

private:
    std::string m_path;
};
