// The owner-drawn list and the dialog helpers, driven inside a small test dialog.
#include "app/DialogHelpers.h"
#include "app/HListBox.h"
#include "tests/afx/AfxTestSupport.h"

#include <functional>
#include <string>
#include <vector>

using namespace afxtest;

namespace
{
// Private message number that the dialog's PreTranslateMessage answers by ending the modal loop
// with 5; WM_USER + 22 keeps it clear of the standard window messages.
constexpr UINT WM_TEST_PRIVATE = WM_USER + 22;

// Test dialog that owns two CHListBox controls and an edit, and counts what its overrides see so
// the tests can check which messages reached the dialog and which the controls took.
class CListDlg : public CDialog
{
public:
    CListDlg() : CDialog(IDD_TEST) {}
    // Bound to IDC_LIST in DoDataExchange; the AddLines, extent and font tests use it.
    CHListBox m_list;
    // Bound to IDC_ONE_ROW; the wheel test fills it so that only the wheel can change the top
    // index.
    CHListBox m_oneRow;
    CEdit m_edit;
    // Step handed to StepNumericEdit for m_edit; the step test sets it per case before the key or
    // wheel event.
    int step = 100;
    int commits = 0;
    int okCount = 0;
    // Counts wheel messages that reach PreTranslateMessage for any window other than the edit; the
    // wheel test expects it to stay 0, which shows the list consumed them.
    int dialogWheels = 0;
    // Counts WM_TEST_PRIVATE messages taken by the modal loop; the pump test reads it to show
    // PumpMessages left the message queued.
    int privateSeen = 0;

    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Control(pDX, IDC_LIST, m_list);
        DDX_Control(pDX, IDC_ONE_ROW, m_oneRow);
        DDX_Control(pDX, IDC_EDIT, m_edit);
    }
    // Checks run in order: the private message ends the dialog first, wheels for other windows are
    // only counted and fall through, and edit messages go to StepNumericEdit; anything not
    // consumed reaches CDialog.
    BOOL PreTranslateMessage(MSG* pMsg) override
    {
        // Only a private message posted to the dialog itself counts, so one aimed at a child
        // window passes on unchanged.
        if (pMsg->message == WM_TEST_PRIVATE && pMsg->hwnd == m_hWnd)
        {
            ++privateSeen;
            EndDialog(5);
            return TRUE;
        }
        if (pMsg->message == WM_MOUSEWHEEL && pMsg->hwnd != m_edit.m_hWnd)
            ++dialogWheels;
        // The hwnd check comes first, so StepNumericEdit only sees messages for m_edit; when it
        // handles one it calls Commit through the member pointer, and returning TRUE keeps Enter
        // from reaching OnOK.
        if (pMsg->hwnd == m_edit.m_hWnd &&
            StepNumericEdit(pMsg, &m_edit, this, static_cast<NumericEditCommit>(&CListDlg::Commit), step))
            return TRUE;
        return CDialog::PreTranslateMessage(pMsg);
    }
    void OnOK() override
    {
        ++okCount;
        CDialog::OnOK();
    }
    // Commit target for StepNumericEdit; the tests compare this counter to 1 after each step or
    // Enter.
    void Commit() { ++commits; }
};

// Fixture whose Run opens a CListDlg modally and runs the test body from the host's dialog
// callback, so the controls are live and messages go through the real modal loop.
class ListTest : public HostFixture
{
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        RegisterTestTemplates();
    }
    // Runs the body inside the dialog's modal loop; the dialog ends with IDOK afterwards.
    INT_PTR Run(const std::function<void(CListDlg&)>& body, bool end = true)
    {
        CListDlg dlg;
        host->ExpectDialog(IDD_TEST, [&](CDialog&) {
            body(dlg);
            // With end false the body's posted messages decide how the dialog ends; the pump test
            // relies on this to get 5 back from DoModal.
            if (end)
                dlg.EndDialog(IDCANCEL);
        });
        // DoModal returns only after the callback has run and the dialog has ended, so the return
        // value is whatever EndDialog was last given.
        return dlg.DoModal();
    }
};

std::vector<std::u16string> Items(const CListBox& list)
{
    return afx::test::Lines(list);
}

// One AddLines case: the text handed in and the list items expected afterwards.
struct AddCase
{
    const char16_t* text;
    std::vector<std::u16string> items;
};

TEST_F(ListTest, AddLinesAddsOneItemPerLine)
{
    // The cases show AddLines splits on "\n" only and keeps "\r" in the items, a trailing "\n"
    // adds no empty item ("a\n" gives one item), a lone "\n" gives one empty item, and an empty
    // text adds none.
    const AddCase cases[] = {
        {u" \r\n \r\n    please wait ...\r\n \r\n \r\n", {u" \r", u" \r", u"    please wait ...\r", u" \r", u" \r"}},
        {u"no line feed", {u"no line feed"}},
        {u"a\n\nb", {u"a", u"", u"b"}},
        {u"a\n", {u"a"}},
        {u"\n", {u""}},
        {u"", {}},
    };
    Run([&](CListDlg& d) {
        for (const AddCase& c : cases)
        {
            // Each case starts from an empty list so the items compared are only those of this
            // case.
            d.m_list.ResetContentAndExtent();
            CString text(c.text);
            AddLines(d.m_list, text);
            // AddLines consumes its argument: the CString is empty after the call.
            EXPECT_TRUE(text.IsEmpty());
            EXPECT_EQ(Items(d.m_list), c.items) << afxtest::Utf8(c.text);
            // The last added item is selected; with no items this is -1, which GetCurSel reports
            // for no selection.
            EXPECT_EQ(d.m_list.GetCurSel(), static_cast<int>(c.items.size()) - 1);
        }
        // An empty text selects the last item already there.
        CString two(u"x\ny");
        AddLines(d.m_list, two);
        // Moving the selection away first proves the empty AddLines below reselects the last item
        // rather than leaving the selection where it was.
        d.m_list.SetCurSel(0);
        CString empty;
        AddLines(d.m_list, empty);
        EXPECT_EQ(d.m_list.GetCount(), 2);
        EXPECT_EQ(d.m_list.GetCurSel(), 1);
    });
}

// The horizontal extent follows the widest line measured so far and is reset only by
// ResetContentAndExtent.
TEST_F(ListTest, ExtentGrowsToTheWidestLineAndNeverShrinks)
{
    Run([&](CListDlg& d) {
        CHListBox& list = d.m_list;
        EXPECT_EQ(list.m_nMaxExtent, 0);
        // The list starts with no extent, so the first measured line sets both m_nMaxExtent and
        // the window's horizontal extent.
        UpdateHorizontalExtent(list, u"abcdefgh");
        const int eight = list.m_nMaxExtent;
        EXPECT_GT(eight, 0);
        EXPECT_EQ(list.GetHorizontalExtent(), eight);
        // A narrower line leaves the maximum unchanged.
        UpdateHorizontalExtent(list, u"abc");
        EXPECT_EQ(list.m_nMaxExtent, eight);

        // The longest line of a multi-line text counts, wherever it stands.
        list.ResetContentAndExtent();
        EXPECT_EQ(list.GetHorizontalExtent(), 0);
        // After the reset, a multi-line text counts its widest line even when it is neither first
        // nor last, giving the same extent as "abcdefgh" alone.
        UpdateHorizontalExtent(list, u"ab\nabcdefgh\nabc\n");
        EXPECT_EQ(list.m_nMaxExtent, eight);

        CString longer(u"short\nabcdefghijklmnopqrstuvwxyz\n");
        // AddLines updates the extent as well, so adding a longer line raises the maximum and the
        // window's extent follows it.
        AddLines(list, longer);
        EXPECT_GT(list.m_nMaxExtent, eight);
        EXPECT_EQ(list.GetHorizontalExtent(), list.m_nMaxExtent);
    });
}

// ItemFont falls back to another font once the list's own m_font is gone, and measuring still
// works with that fallback.
TEST_F(ListTest, WithoutItsFontTheListMeasuresWithTheWindowFont)
{
    Run([&](CListDlg& d) {
        EXPECT_EQ(d.m_list.ItemFont(), &d.m_list.m_font);
        // Deleting the GDI object leaves m_font without a handle, which makes ItemFont return a
        // different font.
        d.m_list.m_font.DeleteObject();
        ASSERT_NE(d.m_list.ItemFont(), nullptr);
        EXPECT_NE(d.m_list.ItemFont(), &d.m_list.m_font);
        CString text(u"still measured\n");
        AddLines(d.m_list, text);
        EXPECT_GT(d.m_list.m_nMaxExtent, 0);
    });
}

// The wheel moves the top index of the list by three items per notch and never lets the message
// reach the dialog.
TEST_F(ListTest, WheelScrollsThreeItemsAndIsAlwaysEaten)
{
    Run([&](CListDlg& d) {
        // With a single item there is nothing to scroll: a notch still returns true and the top
        // index stays 0.
        d.m_oneRow.AddString(u"only");
        EXPECT_TRUE(afx::test::Wheel(d, IDC_ONE_ROW, -120));
        EXPECT_EQ(d.m_oneRow.GetTopIndex(), 0);
        EXPECT_EQ(d.dialogWheels, 0);

        for (int i = 1; i < 100; ++i)
            d.m_oneRow.AddString(u"item");
        // With 100 items, top 98 and a notch towards the user (negative delta) would give 101,
        // which is clamped to 99, the last index.
        d.m_oneRow.SetTopIndex(98);
        ASSERT_EQ(d.m_oneRow.GetTopIndex(), 98);
        afx::test::Wheel(d, IDC_ONE_ROW, -120); // towards the user
        EXPECT_EQ(d.m_oneRow.GetTopIndex(), 99);
        // A notch away from the user moves back three: 99 - 3 = 96.
        afx::test::Wheel(d, IDC_ONE_ROW, 120);
        EXPECT_EQ(d.m_oneRow.GetTopIndex(), 96);
        d.m_oneRow.SetTopIndex(1);
        // From top 1 a notch away would give -2, which is clamped to 0.
        afx::test::Wheel(d, IDC_ONE_ROW, 120);
        EXPECT_EQ(d.m_oneRow.GetTopIndex(), 0);
        // None of the wheels above reached PreTranslateMessage's counter, so the list consumed
        // each one.
        EXPECT_EQ(d.dialogWheels, 0);
    });
}

// One StepNumericEdit case: the step, the starting text, a key or a wheel notch with modifiers,
// and the text expected afterwards.
struct StepCase
{
    const char* name;
    int step;
    const char16_t* start;
    // A virtual key code to press; 0 means the case sends a wheel notch of delta instead.
    int vk; // 0: a wheel notch of delta
    int delta;
    bool shift, ctrl;
    const char16_t* expected;
};

TEST_F(ListTest, StepNumericEditStepsAndCommits)
{
    // From the expectations: Shift multiplies the step by ten (200 + 1000 = 1200), Ctrl divides it
    // by ten but not below one (200 + 10 = 210, and step 1 still gives 51), and Down can go below
    // zero (50 - 100 = -50). Text without a leading number steps from 0, and "12px" steps from 12.
    // A notch away (positive delta) steps down (500 → 400), towards the user steps up, and Shift
    // with the wheel gives 5 + 10 = 15.
    const StepCase cases[] = {
        {"up", 100, u"200", VK_UP, 0, false, false, u"300"},
        {"upShift", 100, u"200", VK_UP, 0, true, false, u"1200"},
        {"upCtrl", 100, u"200", VK_UP, 0, false, true, u"210"},
        {"downBelowZero", 100, u"50", VK_DOWN, 0, false, false, u"-50"},
        {"ctrlKeepsStepOne", 1, u"50", VK_UP, 0, false, true, u"51"},
        {"ctrlStepTen", 10, u"50", VK_DOWN, 0, false, true, u"49"},
        {"lettersStepFromZero", 1, u"abc", VK_UP, 0, false, false, u"1"},
        {"leadingNumber", 10, u"12px", VK_UP, 0, false, false, u"22"},
        {"wheelAway", 100, u"500", 0, 120, false, false, u"400"},
        {"wheelTowards", 100, u"500", 0, -120, false, false, u"600"},
        {"wheelShift", 1, u"5", 0, -120, true, false, u"15"},
    };
    Run([&](CListDlg& d) {
        for (const StepCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            d.step = c.step;
            d.commits = 0;
            d.m_edit.SetWindowText(c.start);
            // The key or wheel below is routed to whichever control has the focus, so the edit
            // must hold it for PreTranslateMessage's hwnd check to match.
            ASSERT_TRUE(afx::test::MoveFocus(d, IDC_EDIT));
            if (c.vk)
                afx::test::PressKey(d, c.vk, c.shift, c.ctrl);
            else
                afx::test::Wheel(d, IDC_EDIT, c.delta, c.shift, c.ctrl);
            CString text;
            d.m_edit.GetWindowText(text);
            EXPECT_EQ(text.Str(), std::u16string(c.expected));
            // Every step commits exactly once, for keys and wheel notches alike.
            EXPECT_EQ(d.commits, 1);
        }
        // Enter commits and does not end the dialog; other keys are left alone.
        d.commits = 0;
        d.m_edit.SetWindowText(u"7");
        // Enter goes through StepNumericEdit and is consumed there: it commits, and OnOK is never
        // called, so the dialog stays open.
        afx::test::PressKey(d, VK_RETURN);
        EXPECT_EQ(d.commits, 1);
        EXPECT_EQ(d.okCount, 0);
        // A key that neither steps nor commits falls through without a commit.
        afx::test::PressKey(d, 'A');
        EXPECT_EQ(d.commits, 1);
    });
}

// StepNumericEdit returns false when any of the message, dialog or commit is missing, and for
// message kinds it does not handle, here WM_CHAR.
TEST(StepNumericEdit, MissingPartsAreNotHandled)
{
    MSG msg{};
    msg.message = WM_KEYDOWN;
    msg.wParam = VK_UP;
    CEdit edit;
    CDialog dlg(IDD_TEST);
    const NumericEditCommit commit = &CDialog::OnOK;
    // A null message is refused even though the other arguments are all set.
    EXPECT_FALSE(StepNumericEdit(nullptr, &edit, &dlg, commit, 1));
    EXPECT_FALSE(StepNumericEdit(&msg, &edit, nullptr, commit, 1));
    EXPECT_FALSE(StepNumericEdit(&msg, &edit, &dlg, nullptr, 1));
    // Every pointer is set here; only the message kind makes the call return false.
    msg.message = WM_CHAR;
    EXPECT_FALSE(StepNumericEdit(&msg, &edit, &dlg, commit, 1));
}

// One NormalizeNumericEdit case: the edit text, the optional minimum, the stored value before the
// call, and the expected written text, resulting value and return value.
struct NormalizeCase
{
    const char16_t* text;
    bool useMinimum;
    int minimum;
    // The value held before the call; the return value reports whether the normalized number
    // differs from it.
    int stored;
    const char16_t* written;
    int value;
    bool changed;
};

TEST_F(ListTest, NormalizeNumericEditRewritesTheEdit)
{
    // From the cases: "0" with minimum 1 becomes "1" and counts as changed only when the stored
    // value was not already 1; "-5" is raised to a minimum of 0 but kept without one; "abc" reads
    // as 0; "  42x" reads as 42; and "99999999999" is clamped to 2147483647, the largest int.
    const NormalizeCase cases[] = {
        {u"0", true, 1, 50, u"1", 1, true},     {u"0", true, 1, 1, u"1", 1, false},
        {u"-5", true, 0, 200, u"0", 0, true},   {u"-5", false, 0, 0, u"-5", -5, true},
        {u"abc", false, 0, 0, u"0", 0, false},  {u"  42x", false, 0, 42, u"42", 42, false},
        {u"99999999999", false, 0, 0, u"2147483647", 2147483647, true},
    };
    Run([&](CListDlg& d) {
        for (const NormalizeCase& c : cases)
        {
            SCOPED_TRACE(afxtest::Utf8(c.text));
            d.m_edit.SetWindowText(c.text);
            // The value goes in as the stored number and comes out as the normalized one.
            int value = c.stored;
            EXPECT_EQ(NormalizeNumericEdit(value, d.m_edit, c.useMinimum, c.minimum), c.changed);
            EXPECT_EQ(value, c.value);
            CString text;
            d.m_edit.GetWindowText(text);
            EXPECT_EQ(text.Str(), std::u16string(c.written));
            int start = -1, end = -1;
            d.m_edit.GetSel(start, end);
            // After rewriting the text, the caret sits at its end.
            EXPECT_EQ(start, text.GetLength());
        }
    });
}

// PumpMessages dispatches queued messages for the dialog but leaves the private message in the
// queue for the modal loop.
TEST_F(ListTest, PumpMessagesLeavesPrivateMessagesToTheModalLoop)
{
    int seenDuringPump = -1;
    CListDlg* dialog = nullptr;
    const INT_PTR result = Run(
        [&](CListDlg& d) {
            dialog = &d;
            // Posted in this order, the private message sits in front of WM_APP + 1, so the pump
            // has to step over it rather than stop at the first message.
            d.PostMessage(WM_TEST_PRIVATE);
            d.PostMessage(WM_APP + 1);
            // At least the WM_APP + 1 message is counted as pumped.
            EXPECT_GE(PumpMessages(d.GetSafeHwnd()), 1u);
            seenDuringPump = d.privateSeen;
        },
        false);
    EXPECT_EQ(seenDuringPump, 0);
    // The body returned with end false, so only the modal loop's PreTranslateMessage taking the
    // private message can have ended the dialog with 5.
    EXPECT_EQ(result, 5); // the loop took the private message afterwards
}

// SelectFile forwards its arguments to the file dialog request unchanged and writes the chosen
// path back only when the dialog succeeds.
TEST_F(ListTest, SelectFileAsksWithTheCallersParameters)
{
    CString path(u"/tmp/old.bin");
    // The host answers the next file dialog with success and this single path.
    host->PushFileAnswer({true, {u"/data/new.bin"}});
    EXPECT_TRUE(SelectFile(path, false, nullptr, u"Snapshot|*.bin|all files|*.*||", u"bin", u"Select file"));
    EXPECT_EQ(path.Str(), u"/data/new.bin");
    ASSERT_EQ(host->fileRequests.size(), 1u);
    const afx::FileDialogRequest& save = host->fileRequests[0];
    EXPECT_FALSE(save.open);
    EXPECT_FALSE(save.multi);
    // With false as the second argument the request is for a save dialog with these flags; the
    // open request further down differs in flags as well.
    EXPECT_EQ(save.flags, 0x280800u);
    EXPECT_EQ(save.filterIndex, 1u);
    EXPECT_EQ(save.title, u"Select file");
    EXPECT_EQ(save.defExt, u"bin");
    EXPECT_EQ(save.filter, u"Snapshot|*.bin|all files|*.*||");
    EXPECT_EQ(save.initialFile, u"/tmp/old.bin");

    // A cancelled dialog makes SelectFile return false and leaves the path as it was.
    host->PushFileAnswer({false, {}});
    EXPECT_FALSE(SelectFile(path, true, nullptr, u"feature data files|*.gfd|all files|*.*||", u"gfd",
                            u"Select file to use"));
    EXPECT_EQ(path.Str(), u"/data/new.bin");
    ASSERT_EQ(host->fileRequests.size(), 2u);
    EXPECT_TRUE(host->fileRequests[1].open);
    EXPECT_EQ(host->fileRequests[1].flags, 0x281800u);
}

// SelectWarpFiles replaces the list with the files chosen in a multi-select open dialog, in the
// order the dialog returned them.
TEST_F(ListTest, SelectWarpFilesKeepsTheDialogsOrder)
{
    std::vector<CString> files{CString(u"/old.wpx")};
    // The answer is deliberately unsorted and includes a file of another extension, so the test
    // can show that neither sorting nor filtering by extension happens.
    host->PushFileAnswer({true, {u"/w/c.wpx", u"/w/a.wpx", u"/w/b.bmp"}});
    EXPECT_TRUE(SelectWarpFiles(files, nullptr));
    // The earlier entry is gone: the result holds only the three chosen files.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].Str(), u"/w/c.wpx");
    EXPECT_EQ(files[1].Str(), u"/w/a.wpx");
    EXPECT_EQ(files[2].Str(), u"/w/b.bmp");
    const afx::FileDialogRequest& r = host->fileRequests.at(0);
    EXPECT_TRUE(r.open);
    EXPECT_TRUE(r.multi);
    EXPECT_EQ(r.flags, 0x281A00u);
    EXPECT_EQ(r.title, u"Select file(s)");
    EXPECT_EQ(r.defExt, u"wpx");
    EXPECT_EQ(r.filter, u"wpx files|*.wpx|all files|*.*||");
    // No initial file is suggested, even though the list held one before the call.
    EXPECT_EQ(r.initialFile, u"");

    host->PushFileAnswer({false, {}});
    EXPECT_FALSE(SelectWarpFiles(files, nullptr));
    // Cancelling leaves the earlier selection untouched.
    EXPECT_EQ(files.size(), 3u);
}
} // namespace
