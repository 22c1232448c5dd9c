// Temporary folders for tests: one for a block of code, one for every test of a fixture, and
// the names a folder holds.
//
//   marlix::test::ScopedFolder folder;     // removed with everything in it when it goes
//   WriteSomething(folder.Path("a.bin"));
//
//   class MyTest : public marlix::test::FolderTest {};  // `dir`, and P(name) for a path in it
//   TEST_F(MyTest, Something) { EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a"})); }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marlix::test
{

// A fresh folder /tmp/<prefix>-XXXXXX while it lives; the test fails when none can be made.
class ScopedFolder
{
public:
    explicit ScopedFolder(const std::string& prefix = "marlix-test");
    ~ScopedFolder();
    ScopedFolder(const ScopedFolder&) = delete;
    ScopedFolder& operator=(const ScopedFolder&) = delete;

    const std::string& Dir() const { return m_dir; } // "" when it could not be made
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

// A folder of the test's own, removed after it.
class FolderTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    std::string P(const std::string& name) const { return dir + "/" + name; }
    std::string dir;

private:
    std::optional<ScopedFolder> m_folder;
};

// The names in a folder, sorted.
std::vector<std::string> FolderEntries(const std::string& folder);

} // namespace marlix::test
