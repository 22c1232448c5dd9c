// The snapshot and log buttons of the main dialog: files written and read, the question before
// saving, the source recorded, the log file's form, the failures' single log items.
#include "tests/app/MarlixDlgTestSupport.h"

#include "engine/Snapshot.h"
#include "tests/support/FileConditions.h"
#include "tests/support/ReplaceCases.h"

#include <cstring>

using namespace dlgtest;

// Each test starts from the 2x2 example rig. Last reads back(), so it is used only after a click
// has added a log line.
class DlgSnapshot : public DlgTest
{
protected:
    void SetUp() override
    {
        DlgTest::SetUp();
        UseRig(marlix::test::ExampleRig("example-2x2.json"));
    }
    static std::u16string Last(CMarlixDlg& dlg) { return LogOf(dlg).back(); }
};

TEST_F(DlgSnapshot, SaveAndLoadRoundTripWithTheFirstPathAsSource)
{
    const std::string first = Path("first.bin");
    const std::string second = Path("second.bin");
    // Answers are consumed in order: the first save writes first, the second save writes second,
    // and the load reads second.
    AnswerFile(first);
    AnswerFile(second);
    AnswerFile(second);
    Run(
        [&](CMarlixDlg& dlg)
        {
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            EXPECT_EQ(Last(dlg), u"Current state was saved to: \"" + Wide(first) + u"\"");
            // The file is exactly one snapshot image of the live setup, and its source field now
            // holds the first path.
            EXPECT_EQ(ReadFile(first).size(), GetSnapshotSize(dlg.m_liveSetup));
            EXPECT_EQ(std::string(dlg.m_liveSetup.header.source), first);

            // A refresh keeps the source; the second file records the first path.
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_REFRESH));
            EXPECT_GE(FindPart(LogOf(dlg), Wide(first)), 0);
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            // c_str() stops at the first zero byte, so only the file's leading text is compared:
            // the second save recorded the first path, not its own.
            EXPECT_EQ(std::string(ReadFile(second).c_str()), first);

            // Click reports false here because no snapshot has been loaded yet.
            EXPECT_FALSE(afx::test::Click(dlg, IDC_BTN_APPLY_SNAPSHOT)); // nothing loaded yet
            const size_t before = LogOf(dlg).size();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_LOAD_SNAPSHOT));
            const Lines lines = LogOf(dlg);
            // A load adds at least two lines: the success line, then a Source line holding the
            // first path, both searched from before.
            ASSERT_GT(lines.size(), before + 1);
            EXPECT_EQ(lines[before], u"Snapshot file: \"" + Wide(second) + u"\" was loaded successful");
            EXPECT_GE(FindPart(lines, u"Source:", static_cast<int>(before)), 0);
            EXPECT_GE(FindPart(lines, Wide(first), static_cast<int>(before)), 0);
            EXPECT_EQ(dlg.m_snapshotSetup.header.validMask, dlg.m_liveSetup.header.validMask);
            EXPECT_EQ(Enabled(dlg).count(IDC_BTN_APPLY_SNAPSHOT), 1u);
        });
    // Three dialogs were requested: save, save, load. Only the first request's fields are checked
    // in full, and its flags are compared as a raw value.
    ASSERT_EQ(host->fileRequests.size(), 3u);
    const afx::FileDialogRequest& save = host->fileRequests[0];
    EXPECT_FALSE(save.open);
    EXPECT_EQ(save.filter, u"Snapshot|*.bin|all files|*.*||");
    EXPECT_EQ(save.defExt, u"bin");
    EXPECT_EQ(save.title, u"Select file");
    EXPECT_EQ(save.flags, 0x280800u);
    EXPECT_TRUE(host->fileRequests[2].open);
    // The load dialog starts on the path of the second save.
    EXPECT_EQ(host->fileRequests[2].initialFile, Wide(second)); // the path kept from the last use
    // No message box appears in this run.
    EXPECT_TRUE(host->messageBoxes.empty());
}

TEST_F(DlgSnapshot, WithWarningsTheQuestionComesFirstAndNoStopsIt)
{
    theApp.m_settings.bApiCommonWarnings = 1;
    // Answers are taken in order: the first click gets no and the second gets yes.
    host->PushMessageBoxAnswer(IDNO);
    host->PushMessageBoxAnswer(IDYES);
    const std::string file = Path("asked.bin");
    AnswerFile(file);
    Run(
        [&](CMarlixDlg& dlg)
        {
            const size_t before = LogOf(dlg).size();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            // After no, nothing is logged and no file dialog is even requested, so the question
            // comes before the file choice.
            EXPECT_EQ(LogOf(dlg).size(), before);
            EXPECT_TRUE(host->fileRequests.empty());
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            EXPECT_EQ(Last(dlg), u"Current state was saved to: \"" + Wide(file) + u"\"");
        });
    // One box per click; the first one's text, caption and style are checked.
    ASSERT_EQ(host->messageBoxes.size(), 2u);
    EXPECT_EQ(host->messageBoxes[0].text,
              u"If you have changed the display configuration before, \r\nyou should "
              u"restart the PC before saving a snapshot!\r\n\r\nDo you want to "
              u"continue?\r\n\r\n");
    EXPECT_EQ(host->messageBoxes[0].caption, u"Information");
    EXPECT_EQ(host->messageBoxes[0].type, UINT(MB_YESNO | MB_ICONINFORMATION));
}

TEST_F(DlgSnapshot, LoadingAFileThatIsNotExactlyAnImageFails)
{
    const std::string good = Path("good.bin");
    const std::string longer = Path("longer.bin");
    const std::string empty = Path("empty.bin");
    AnswerFile(good);
    AnswerFile(longer);
    AnswerFile(empty);
    AnswerFile(Path("missing.bin"));
    // Without a writer, opening this FIFO for reading would block, so each load of it must fail
    // without waiting.
    const std::string fifo = Path("fifo.bin"); // no writer: must not be waited on
    ASSERT_TRUE(marlix::test::MakeFifo(fifo));
    AnswerFile(fifo);
    // The watch is read after Run; Fired() being true means the FIFO was waited on.
    marlix::test::FifoWatch watch(fifo);
    Run(
        [&](CMarlixDlg& dlg)
        {
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            // Rebuilds the image plus one extra byte 'x', so its size is one more than an image.
            std::ofstream(longer, std::ios::binary) << ReadFile(good) << 'x';
            // Creates a file of zero bytes.
            std::ofstream(empty, std::ios::binary).flush();
            for (const std::string& path : {longer, empty, Path("missing.bin"), fifo})
            {
                const size_t before = LogOf(dlg).size();
                ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_LOAD_SNAPSHOT));
                // Every bad file (one byte long, empty, missing, FIFO) must add exactly one line;
                // path is printed to show which one failed.
                ASSERT_EQ(LogOf(dlg).size(), before + 1) << path;
                EXPECT_EQ(Last(dlg), u"An error occurs during loading of file: \"" + Wide(path) + u"\"");
            }
        });
    EXPECT_FALSE(watch.Fired()) << "the snapshot FIFO was waited on";
}

TEST_F(DlgSnapshot, SaveFailuresGiveOneItemAndNeverReplaceAGoodFile)
{
    const std::string good = Path("keep.bin");
    // A file already present whose content must survive every failed save.
    std::ofstream(good, std::ios::binary) << "precious";
    const std::string lossy = Path("\u4e00.bin"); // no Windows-1252 form: the ANSI open refuses it
    // Three hundred characters plus the folder and extension are more than the source field can
    // hold.
    const std::string tooLong = Path(std::string(300, 'n') + ".bin"); // cannot be recorded as the source
    // Answers are consumed in order: missing folder, too long, then the path with no Windows-1252
    // form.
    AnswerFile(Path("no/such/folder/x.bin"));
    AnswerFile(tooLong);
    AnswerFile(lossy);
    Run(
        [&](CMarlixDlg& dlg)
        {
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            EXPECT_EQ(Last(dlg), u"An error occurs during saving current state to file: \"" +
                                     Wide(Path("no/such/folder/x.bin")) + u"\"");
            // The failed save has set the empty source already.
            EXPECT_EQ(std::string(dlg.m_liveSetup.header.source), Path("no/such/folder/x.bin"));

            // Clears the source so the next save can show that a too-long name leaves it empty.
            dlg.m_liveSetup.header.source[0] = 0;
            const size_t before = LogOf(dlg).size();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            // The too-long name is refused with one line and the source stays empty.
            EXPECT_EQ(LogOf(dlg).size(), before + 1);
            EXPECT_EQ(Last(dlg), u"The file name is too long to be used: \"" + Wide(tooLong) + u"\"");
            EXPECT_EQ(dlg.m_liveSetup.header.source[0], 0);

            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            EXPECT_EQ(Last(dlg),
                      u"An error occurs during saving current state to file: \"" + Wide(lossy) + u"\"");
            // The source keeps the path with the character that has no Windows-1252 form turned
            // into '?'.
            EXPECT_EQ(std::string(dlg.m_liveSetup.header.source), Path("?.bin"));
        });
    // No file was created for that path, the preexisting file is unchanged, and no file starting
    // with ".marlix-save-" is left in the folder; rfind with position 0 tests only the prefix.
    EXPECT_FALSE(std::filesystem::exists(lossy));
    EXPECT_EQ(ReadFile(good), "precious");
    for (const auto& e : std::filesystem::directory_iterator(Folder()))
        EXPECT_EQ(e.path().filename().string().rfind(".marlix-save-", 0), std::string::npos) << e.path();
}

TEST_F(DlgSnapshot, SaveLogWritesAnsiLinesWithoutCarriageReturnsAndOpensTheFile)
{
    const std::string log = Path("log.txt");
    const std::string emptyLog = Path("empty.txt");
    AnswerFile(log);
    AnswerFile(emptyLog);
    AnswerFile(Path("no/such/folder/log.txt"));
    Run(
        [&](CMarlixDlg& dlg)
        {
            // Clearing the log also sets its horizontal extent back to 0.
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_CLEAR_LOG));
            EXPECT_EQ(dlg.m_listLog.GetCount(), 0);
            EXPECT_EQ(dlg.m_listLog.m_nMaxExtent, 0);
            EXPECT_EQ(dlg.m_listLog.GetHorizontalExtent(), 0);
            // Three items: one ending in a carriage return, one with an embedded CR LF and a
            // degree sign, and an empty one.
            dlg.m_listLog.AddString(u"first\r");
            dlg.m_listLog.AddString(u"a\r\nb 90\u00B0");
            dlg.m_listLog.AddString(u"");
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_LOG));
            // Carriage returns are dropped and each item ends with a newline: "first\r" becomes
            // "first\n", the CR LF item becomes "a\nb 90" with the degree sign as the single byte
            // 0xB0, and the empty item gives a lone "\n".
            EXPECT_EQ(ReadFile(log), "first\na\nb 90\xB0\n\n");
            EXPECT_EQ(LogOf(dlg).back(), u"Log was saved to file: \"" + Wide(log) + u"\"\r\n");

            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_CLEAR_LOG));
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_LOG));
            // An empty log gives an empty file, and after the earlier clear the log holds only the
            // success line.
            EXPECT_EQ(ReadFile(emptyLog), "");
            EXPECT_EQ(LogOf(dlg), Lines{u"Log was saved to file: \"" + Wide(emptyLog) + u"\"\r\n"});

            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_LOG));
            EXPECT_EQ(LogOf(dlg).back(), u"An error occurs during save log to file: \"" +
                                             Wide(Path("no/such/folder/log.txt")) + u"\"\r\n");
        });
    // Only the two saved files are opened; the failed save opens nothing.
    EXPECT_EQ(host->shellOpens, (std::vector<std::u16string>{Wide(log), Wide(emptyLog)}));
    ASSERT_EQ(host->fileRequests.size(), 3u);
    EXPECT_EQ(host->fileRequests[0].filter, u"Log file|*.txt|all files|*.*||");
    EXPECT_EQ(host->fileRequests[0].defExt, u"txt");
}

TEST_F(DlgSnapshot, SnapshotAndLogFilesGetTheSharedReplaceCases)
{
    Run(
        [&](CMarlixDlg& dlg)
        {
            // Puts a known source into the live setup before any snapshot is saved.
            std::strcpy(dlg.m_liveSetup.header.source, "/recorded/first.bin");
            marlix::test::ReplaceWriter snapshot;
            // The save succeeds only if the click worked and the log ends with the success line
            // for that exact path.
            snapshot.save = [&](const std::string& path)
            {
                AnswerFile(path);
                return afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT) &&
                       Last(dlg) == u"Current state was saved to: \"" + Wide(path) + u"\"";
            };
            ASSERT_TRUE(snapshot.save(Path("fresh.bin")));
            // The first save supplies the reference image every replace case must leave on disk,
            // whatever the path.
            const std::string image = ReadFile(Path("fresh.bin"));
            ASSERT_EQ(image.size(), GetSnapshotSize(dlg.m_liveSetup));
            snapshot.old = "an older snapshot";
            snapshot.expected = [&](const std::string&) { return image; };
            // The longest path the source field can take, one byte being kept for the terminating
            // zero.
            snapshot.maxPath = sizeof dlg.m_liveSetup.header.source - 1;
            std::filesystem::create_directory(Path("snapshots"));
            marlix::test::CheckReplaceCases(Path("snapshots"), snapshot);

            marlix::test::ReplaceWriter log;
            log.save = [&](const std::string& path)
            {
                // The log is reset to one line before each save, so every case expects "one
                // line\n".
                dlg.m_listLog.ResetContent();
                dlg.m_listLog.AddString(u"one line\r");
                AnswerFile(path);
                return afx::test::Click(dlg, IDC_BTN_SAVE_LOG) &&
                       Last(dlg) == u"Log was saved to file: \"" + Wide(path) + u"\"\r\n";
            };
            log.old = "an older log\n";
            log.expected = [](const std::string&) { return std::string("one line\n"); };
            std::filesystem::create_directory(Path("logs"));
            marlix::test::CheckReplaceCases(Path("logs"), log);
        });
}

TEST_F(DlgSnapshot, ACancelledDialogAddsNothing)
{
    // One cancelled answer for each of the three file dialogs.
    CancelFile();
    CancelFile();
    CancelFile();
    Run(
        [&](CMarlixDlg& dlg)
        {
            const Lines before = LogOf(dlg);
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_LOAD_SNAPSHOT));
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_LOG));
            // The log is the same as before the three clicks.
            EXPECT_EQ(LogOf(dlg), before);
        });
}
