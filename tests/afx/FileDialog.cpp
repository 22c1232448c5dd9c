// The real host's file dialog (Qt's own, also offscreen) driven as a person would: names typed
// in quotes into its file name box are what it answers, whatever the list shows or selects.
#include "tests/afx/AfxTestSupport.h"
#include "tests/support/TempFolder.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace
{
std::u16string W(const std::string& s)
{
    const QString q = QString::fromStdString(s);
    return std::u16string(reinterpret_cast<const char16_t*>(q.utf16()), static_cast<size_t>(q.size()));
}

// The "Open" button, clicked.
void ClickOpen(QFileDialog& dlg)
{
    auto* box = dlg.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* open = box ? box->button(QDialogButtonBox::Open) : nullptr;
    ASSERT_TRUE(open && open->isEnabled());
    open->click();
}

// Processes events until the condition holds or about 3 s have gone.
template <typename F>
bool WaitFor(F condition)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < 3000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// Qt's dialog keeps its history in the user's configuration (QtProject.conf): here in a folder
// of the test program's own.
class ConfigFolder : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_folder.emplace("marlix-config");
        setenv("XDG_CONFIG_HOME", m_folder->Dir().c_str(), 1);
    }
    void TearDown() override { m_folder.reset(); }

private:
    std::optional<marlix::test::ScopedFolder> m_folder;
};
::testing::Environment* const g_config = ::testing::AddGlobalTestEnvironment(new ConfigFolder);

class FileDialogTest : public marlix::test::FolderTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
        AfxEnsureWindowSystem();
        for (const char* name : {"wall.wpx", "wall.bmp", "other.wpx"})
            std::ofstream(P(name)) << name;
        // Whatever stays open after its script is closed, so a fault fails instead of hanging.
        guard.setInterval(50);
        QObject::connect(&guard, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(w))
            {
                warnings.push_back(box->text().toStdString());
                box->done(QMessageBox::Ok);
            }
            else if (w && ++ticks > 100)
                w->close();
        });
        guard.start();
    }
    void TearDown() override
    {
        guard.stop();
        FolderTest::TearDown();
    }
    // "Apply from WPX": several existing files, the "wpx files" filter first.
    afx::FileDialogRequest Request()
    {
        afx::FileDialogRequest r;
        r.open = true;
        r.multi = true;
        r.title = u"Select file(s)";
        r.filter = u"wpx files|*.wpx|all files|*.*||";
        r.filterIndex = 1;
        r.defExt = u"wpx";
        r.flags = OFN_LONGNAMES | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT;
        r.initialFile = W(P("wall.wpx"));
        return r;
    }
    QTimer guard;
    int ticks = 0;
    std::vector<std::string> warnings;
};

// The list shows the .wpx files only and has wall.wpx selected; the person types both names.
TEST_F(FileDialogTest, EveryTypedNameOfAnExistingFileIsAnswered)
{
    struct
    {
        const char* typed;
        std::vector<std::string> answer;
    } cases[] = {
        {"\"wall.wpx\" \"wall.bmp\"", {"wall.wpx", "wall.bmp"}},
        {"\"wall.bmp\" \"wall.wpx\" \"wall.bmp\"", {"wall.bmp", "wall.wpx"}},
        {"\"other\" \"wall.bmp\"", {"other.wpx", "wall.bmp"}}, // the default extension, as Windows adds it
        {"other.wpx", {"other.wpx"}},
        // Names the list does not show at all: "Open" stays enabled for them.
        {"wall.bmp", {"wall.bmp"}},
        {"\"wall.bmp\"", {"wall.bmp"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.typed);
        bool selected = false;
        const afx::FileDialogAnswer a = afx::RunQtFileDialog(Request(), [&](QFileDialog& dlg) {
            auto* list = dlg.findChild<QListView*>(QStringLiteral("listView"));
            auto* edit = dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_TRUE(list && edit);
            selected = WaitFor([&] { return list->selectionModel()->hasSelection(); });
            // Typed as a person types: into the box that has the focus.
            QApplication::setActiveWindow(&dlg);
            edit->setFocus(Qt::OtherFocusReason);
            ASSERT_TRUE(WaitFor([&] { return edit->hasFocus(); }));
            edit->setText(QString::fromUtf8(c.typed));
            QApplication::processEvents();
            ClickOpen(dlg);
        });
        EXPECT_TRUE(selected) << "the list had no selection before the names were typed";
        ASSERT_TRUE(a.ok);
        std::vector<std::u16string> expected;
        for (const auto& name : c.answer)
            expected.push_back(W(P(name)));
        EXPECT_EQ(a.paths, expected);
    }
    EXPECT_TRUE(warnings.empty());
}

// A typed name that names no file keeps the dialog open with a warning; corrected, it answers.
TEST_F(FileDialogTest, ATypedNameOfNoFileKeepsTheDialogOpen)
{
    int shown = 0;
    const afx::FileDialogAnswer a = afx::RunQtFileDialog(Request(), [&](QFileDialog& dlg) {
        ++shown;
        auto* edit = dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(edit);
        edit->setText(QStringLiteral("\"wall.wpx\" \"wal.bmp\""));
        ClickOpen(dlg); // the warning comes and goes (the guard answers it)
        EXPECT_TRUE(dlg.isVisible()) << "the dialog took a name of no file";
        edit->setText(QStringLiteral("\"wall.wpx\" \"wall.bmp\""));
        ClickOpen(dlg);
    });
    EXPECT_EQ(shown, 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.paths, (std::vector<std::u16string>{W(P("wall.wpx")), W(P("wall.bmp"))}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("\"wal.bmp\" names no file."), std::string::npos) << warnings[0];
}
} // namespace
