// The snapshot and log buttons: saving the live configuration to a snapshot file, loading a
// snapshot file and reporting it, saving the log pane as a text file, clearing the log pane.
#include "app/DialogHelpers.h"
#include "app/MarlixDlg.h"
#include "engine/Report.h"
#include "engine/Snapshot.h"
#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/ReplaceFile.h"
#include "platform/win/Shell.h"
#include "warpblend/GridFeatureData.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
const WCHAR kSnapshotFilter[] = u"Snapshot|*.bin|all files|*.*||";
const WCHAR kLogFilter[] = u"Log file|*.txt|all files|*.*||";
} // namespace

void CMarlixDlg::OnBnClickedSaveSnapshot()
{
    // Saving needs a running manager and at least one valid section in the live configuration.
    if (!m_manager.initialized || m_liveSetup.header.validMask == 0)
        return;
    if (IsChecked(m_chkCommonWarnings) && MessageBox(u"If you have changed the display configuration before, "
                                                     u"\r\nyou should restart the PC before saving "
                                                     u"a snapshot!\r\n\r\nDo you want to continue?\r\n\r\n",
                                                     u"Information", MB_YESNO | MB_ICONINFORMATION) != IDYES)
        return;
    if (!SelectFile(m_strSnapshotPath, false, this, kSnapshotFilter, u"bin", u"Select file"))
        return;

    const std::string ansi = WidePathToAnsi(m_strSnapshotPath);
    // The ANSI path must fit the source field together with its terminating zero: a field of N
    // bytes takes at most N-1 characters.
    if (ansi.size() >= sizeof(m_liveSetup.header.source))
    {
        // The path could not be recorded as the configuration's source: refused, never cut.
        LogPrintf(u"The file name is too long to be used: \"%s\"",
                  static_cast<const WCHAR*>(m_strSnapshotPath));
        return;
    }

    bool saved = false;
    CTextBuffer buffer;
    InitTextBuffer(buffer);
    const uint64_t n = GetSnapshotSize(m_liveSetup);
    // The size must stay below 2^32-1. The buffer gets five spare bytes, so the writer may run
    // past the size it was measured at, but the result must still end exactly at n bytes.
    if (!ansi.empty() && n < 0xFFFFFFFFu && Reserve(buffer, n + 5, false))
    {
        // A source that is already recorded is kept; only an empty one takes this file's path.
        // This change to the live configuration happens before the write is known to succeed.
        if (m_liveSetup.header.source[0] == 0)
        {
            std::memcpy(m_liveSetup.header.source, ansi.c_str(), ansi.size());
            m_liveSetup.header.source[ansi.size()] = 0;
        }
        uint8_t* start = static_cast<uint8_t*>(buffer.data);
        uint8_t* cursor = start;
        // A failed save keeps the file that was there.
        saved = WriteSnapshot(m_liveSetup, &cursor, start + n + 5) && cursor == start + n &&
                ReplaceFileContentsA(ansi.c_str(), start, n);
    }
    Release(buffer);

    if (saved)
        LogPrintf(u"Current state was saved to: \"%s\"", static_cast<const WCHAR*>(m_strSnapshotPath));
    else
        LogPrintf(u"An error occurs during saving current state to file: \"%s\"",
                  static_cast<const WCHAR*>(m_strSnapshotPath));
}

void CMarlixDlg::OnBnClickedLoadSnapshot()
{
    if (!m_manager.initialized)
        return;
    if (!SelectFile(m_strSnapshotPath, true, this, kSnapshotFilter, u"bin", u"Select file"))
        return;

    const std::string ansi = WidePathToAnsi(m_strSnapshotPath);
    bool loaded = false;
    CTextBuffer buffer;
    InitTextBuffer(buffer);
    if (!ansi.empty() && LoadFileToBuffer(buffer, ansi.c_str()))
    {
        const uint8_t* start = static_cast<const uint8_t*>(buffer.data);
        const uint8_t* cursor = start;
        const uint8_t* end = start + buffer.count;
        // The load counts only when the reader consumed the whole file. A file with trailing bytes
        // after a valid snapshot is reported as an error.
        loaded = ReadSnapshot(m_snapshotSetup, &cursor, end) && cursor == end;
    }
    Release(buffer);

    if (loaded)
    {
        LogPrintf(u"Snapshot file: \"%s\" was loaded successful",
                  static_cast<const WCHAR*>(m_strSnapshotPath));
        // The report is built into m_report and shown only when ReportConfiguration succeeds; the
        // load message appears either way.
        if (ReportConfiguration(m_snapshotSetup, m_report))
            AddEngineLog(m_report, false);
    }
    else
        LogPrintf(u"An error occurs during loading of file: \"%s\"",
                  static_cast<const WCHAR*>(m_strSnapshotPath));
    // Controls are re-enabled on success and on failure alike.
    EnableControls(TRUE);
}

void CMarlixDlg::OnBnClickedSaveLog()
{
    if (!SelectFile(m_strLogPath, false, this, kLogFilter, u"txt", u"Select file"))
        return;
    const CString path = m_strLogPath;
    const int count = m_listLog.GetCount();

    std::string utf8;
    bool ok = WidePathToUtf8(path, &utf8) && !utf8.empty();
    FileReplacement file;
    // The text goes to a FileReplacement, and the old file is replaced only by Commit. Any failed
    // conversion, write or commit leaves whatever was there before.
    ok = ok && file.Begin(utf8);
    for (int i = 0; ok && i < count; ++i)
    {
        CString item;
        m_listLog.GetText(i, item);
        // Each list item becomes one ANSI line ended by "\n". For example, "a\r\n" becomes
        // "a\r\n\n"; without its CR, "a" then "\n\n" are written, which gives a blank line after
        // the item.
        const std::string text = WideToAnsi(item.Str()) + "\n";
        // Every CR is dropped; each run between them is one write.
        size_t pos = 0;
        while (ok && pos < text.size())
        {
            size_t cr = text.find('\r', pos);
            if (cr == std::string::npos)
                cr = text.size();
            if (cr > pos)
                ok = file.Write(text.data() + pos, cr - pos);
            // pos moves past the CR, so a run of CRs writes nothing for the empty spans between
            // them.
            pos = cr + 1;
        }
    }
    ok = ok && file.Commit();
    if (!ok)
    {
        LogPrintf(u"An error occurs during save log to file: \"%s\"\r\n", static_cast<const WCHAR*>(path));
        return;
    }
    LogPrintf(u"Log was saved to file: \"%s\"\r\n", static_cast<const WCHAR*>(path));
    // The saved file is opened with its shell association only after a successful commit.
    ShellExecuteW(m_hWnd, u"open", path, u"", u"", SW_SHOWNORMAL);
}

void CMarlixDlg::OnBnClickedClearLog()
{
    m_listLog.ResetContent();
    // The tracked widest extent is reset together with the list's own extent, so the next lines
    // start a new horizontal scroll width.
    m_listLog.m_nMaxExtent = 0;
    m_listLog.SetHorizontalExtent(0);
}
