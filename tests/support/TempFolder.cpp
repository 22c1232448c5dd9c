/*
 * Makes temporary folders and lists what a folder holds. ScopedFolder creates a unique folder with
 * mkdtemp and removes it recursively when destroyed; if creation fails, its path stays empty and
 * the test fails. FolderTest keeps one in an optional, so SetUp gives every test a fresh folder
 * and TearDown removes it.
 */
#include "tests/support/TempFolder.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>

namespace marlix::test
{

ScopedFolder::ScopedFolder(const std::string& prefix)
{
    // Always /tmp, not $TMPDIR: tests rely on a short ASCII path.
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()))
        m_dir = tmpl;
    else
        ADD_FAILURE() << "cannot make a temporary folder " << tmpl;
}

ScopedFolder::~ScopedFolder()
{
    std::error_code ec;
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, ec);
}

void FolderTest::SetUp()
{
    m_folder.emplace();
    ASSERT_FALSE(m_folder->Dir().empty());
    dir = m_folder->Dir();
}

void FolderTest::TearDown()
{
    m_folder.reset();
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str()))
    {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns names in no set order, so sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace marlix::test
