// The dialog framework the application is written against: application object, windows,
// modal dialogs from templates, controls bound by id, message maps, data exchange, file
// dialogs, strings and the drawing objects of an owner-drawn list. Drawn with Qt widgets;
// nothing of Qt shows through this header.
#pragma once

#include "platform/afx/afxres.h"
#include "platform/afx/afxstr.h"
#include "platform/win/WinTypes.h"

#include <memory>
#include <string>
#include <vector>

class QWidget;
class QFont;
class QPainter;

// ---------------------------------------------------------------------------------------------
// Constants, messages, plain records

// Wide literals as the framework's code writes them: _T("x") is u"x".
#define _T(x) u##x
#define TEXT(x) u##x

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define ID_HELP 0xE146

#define MB_OK 0x0L
#define MB_OKCANCEL 0x1L
#define MB_YESNO 0x4L
#define MB_ICONERROR 0x10L
#define MB_ICONQUESTION 0x20L
#define MB_ICONWARNING 0x30L
#define MB_ICONINFORMATION 0x40L

#define WM_NULL 0x0000
#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_SETTEXT 0x000C
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_ICONERASEBKGND 0x0027
#define WM_DRAWITEM 0x002B
#define WM_MEASUREITEM 0x002C
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_QUERYDRAGICON 0x0037
#define WM_SETICON 0x0080
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_MOUSEWHEEL 0x020A
#define WM_MOUSEHWHEEL 0x020E
#define WM_USER 0x0400
#define WM_APP 0x8000

#define BN_CLICKED 0
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define CBN_SELCHANGE 1
#define LBN_SELCHANGE 1

#define EM_SETSEL 0x00B1
#define LB_ADDSTRING 0x0180
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETCOUNT 0x018B
#define LB_SETHORIZONTALEXTENT 0x0194
#define LB_GETHORIZONTALEXTENT 0x0193
#define CB_ADDSTRING 0x0143
#define CB_RESETCONTENT 0x014B
#define CB_GETCURSEL 0x0147
#define CB_SETCURSEL 0x014E
#define CB_GETCOUNT 0x0146

#define LB_ERR (-1)
#define LB_ERRSPACE (-2)
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)

#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define BST_INDETERMINATE 2

#define SC_CLOSE 0xF060
#define ICON_SMALL 0
#define ICON_BIG 1
#define SIZE_RESTORED 0

#define PM_NOREMOVE 0x0
#define PM_REMOVE 0x1

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_DELETE 0x2E
#define VK_F1 0x70

#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008

#define ODT_LISTBOX 2
#define ODA_DRAWENTIRE 0x1
#define ODS_SELECTED 0x1
#define ODS_FOCUS 0x10

#define DT_TOP 0x0
#define DT_LEFT 0x0
#define DT_CENTER 0x1
#define DT_RIGHT 0x2
#define DT_VCENTER 0x4
#define DT_BOTTOM 0x8
#define DT_WORDBREAK 0x10
#define DT_SINGLELINE 0x20
#define DT_NOPREFIX 0x800

#define TRANSPARENT 1
#define OPAQUE 2

#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_BTNTEXT 18

#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXICON 11
#define SM_CYICON 12

#define MF_STRING 0x0L
#define MF_SEPARATOR 0x800L

#define FW_NORMAL 400
#define FW_MEDIUM 500
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define PROOF_QUALITY 2

#define ICC_WIN95_CLASSES 0xFF

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)(((WORD)(l)) | (((DWORD)(WORD)(h)) << 16)))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)(((WORD)(l)) | (((DWORD)(WORD)(h)) << 16)))
#define GET_WHEEL_DELTA_WPARAM(w) ((short)HIWORD(w))
#define WHEEL_DELTA 120

typedef DWORD COLORREF;
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(c) ((BYTE)(c))
#define GetGValue(c) ((BYTE)(((WORD)(c)) >> 8))
#define GetBValue(c) ((BYTE)((c) >> 16))

typedef HICON HCURSOR;
typedef struct HFONT__* HFONT;
typedef struct HBRUSH__* HBRUSH;
typedef struct HMENU__* HMENU;
typedef struct __POSITION* POSITION;

struct MSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate; // the modifier keys (MK_SHIFT, MK_CONTROL) when the message was made
};
typedef MSG* LPMSG;

struct DRAWITEMSTRUCT
{
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
};
typedef DRAWITEMSTRUCT* LPDRAWITEMSTRUCT;

struct MEASUREITEMSTRUCT
{
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
};
typedef MEASUREITEMSTRUCT* LPMEASUREITEMSTRUCT;

struct TEXTMETRICW
{
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
};
typedef TEXTMETRICW TEXTMETRIC;

struct LOGFONTW
{
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[32];
};

struct INITCOMMONCONTROLSEX
{
    DWORD dwSize;
    DWORD dwICC;
};
inline BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*)
{
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Windows services of the user-interface side

// The window's messages in [minMsg, maxMsg] (0, 0: all) that wait in the queue: posted ones,
// and the window system's own input and painting, which come out as one WM_NULL message per
// batch. Private messages (WM_USER up to below WM_APP) are only ever taken by a modal loop.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT minMsg, UINT maxMsg, UINT removeMsg);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Dispatches what waits for the window and its children outside the private range, without
// pre-translation; returns the number of messages dispatched.
UINT AfxPumpMessages(HWND hwnd);
// Negative (high bit set) while the key is down, as seen by the message being translated.
SHORT GetKeyState(int vk);
COLORREF GetSysColor(int index);
int GetSystemMetrics(int index);
int MulDiv(int number, int numerator, int denominator);

// ---------------------------------------------------------------------------------------------
// Geometry

typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

class CPoint : public POINT
{
public:
    CPoint() { x = y = 0; }
    CPoint(int ix, int iy) { x = ix, y = iy; }
};

class CSize : public SIZE
{
public:
    CSize() { cx = cy = 0; }
    CSize(int x, int y) { cx = x, cy = y; }
};

class CRect : public RECT
{
public:
    CRect() { left = top = right = bottom = 0; }
    CRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
    CRect(const RECT& r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    BOOL IsRectEmpty() const { return right <= left || bottom <= top; }
    void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
    void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
    void DeflateRect(int dx, int dy) { left += dx, right -= dx, top += dy, bottom -= dy; }
    operator LPRECT() { return this; }
    operator const RECT*() const { return this; }
};

// ---------------------------------------------------------------------------------------------
// Objects, run-time classes, message maps

class CObject;
struct CRuntimeClass
{
    const char* m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    CRuntimeClass* (*m_pfnGetBaseClass)();
    BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject
{
public:
    virtual ~CObject() = default;
    static CRuntimeClass* GetThisClass();
    virtual CRuntimeClass* GetRuntimeClass() const;
    BOOL IsKindOf(const CRuntimeClass* cls) const;
};

#define RUNTIME_CLASS(c) (c::GetThisClass())
#define DECLARE_DYNAMIC(c)                                                                          \
public:                                                                                             \
    static CRuntimeClass* GetThisClass();                                                           \
    CRuntimeClass* GetRuntimeClass() const override;
#define IMPLEMENT_DYNAMIC(c, base)                                                                  \
    CRuntimeClass* c::GetThisClass()                                                                \
    {                                                                                               \
        static CRuntimeClass rc = {#c, (int)sizeof(c), 0xFFFF, nullptr, &base::GetThisClass};      \
        return &rc;                                                                                 \
    }                                                                                               \
    CRuntimeClass* c::GetRuntimeClass() const { return c::GetThisClass(); }

class CCmdTarget;
typedef void (CCmdTarget::*AFX_PMSG)();

enum AfxSig
{
    AfxSig_end = 0,
    AfxSig_vv,   // void ()
    AfxSig_vwl,  // void (UINT, LPARAM)
    AfxSig_vwii, // void (UINT, int, int)
    AfxSig_hv,   // HCURSOR ()
    AfxSig_lwl,  // LRESULT (WPARAM, LPARAM)
};

union AfxMessageFunction
{
    AFX_PMSG pfn;
    void (CCmdTarget::*pfn_vwl)(UINT, LPARAM);
    void (CCmdTarget::*pfn_vwii)(UINT, int, int);
    HCURSOR (CCmdTarget::*pfn_hv)();
    LRESULT (CCmdTarget::*pfn_lwl)(WPARAM, LPARAM);
};

struct AFX_MSGMAP_ENTRY
{
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    int nSig;
    AfxMessageFunction fn;
};

struct AFX_MSGMAP
{
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                                                       \
protected:                                                                                          \
    static const AFX_MSGMAP* GetThisMessageMap();                                                   \
    const AFX_MSGMAP* GetMessageMap() const override;                                               \
                                                                                                    \
public:

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                      \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }               \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                                 \
    {                                                                                               \
        typedef theClass ThisClass;                                                                 \
        typedef baseClass TheBaseClass;                                                             \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                                           \
    {0, 0, 0, 0, AfxSig_end, {nullptr}}                                                             \
    }                                                                                               \
    ;                                                                                               \
    (void)sizeof(ThisClass);                                                                        \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]};   \
    return &messageMap;                                                                             \
    }

#define ON_COMMAND(id, fn) {WM_COMMAND, 0, (UINT)(id), (UINT)(id), AfxSig_vv, {.pfn = static_cast<void (CCmdTarget::*)()>(fn)}},
#define ON_CONTROL(code, id, fn) {WM_COMMAND, (UINT)(code), (UINT)(id), (UINT)(id), AfxSig_vv, {.pfn = static_cast<void (CCmdTarget::*)()>(fn)}},
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_EN_KILLFOCUS(id, fn) ON_CONTROL(EN_KILLFOCUS, id, fn)
#define ON_EN_CHANGE(id, fn) ON_CONTROL(EN_CHANGE, id, fn)
#define ON_CBN_SELCHANGE(id, fn) ON_CONTROL(CBN_SELCHANGE, id, fn)
#define ON_LBN_SELCHANGE(id, fn) ON_CONTROL(LBN_SELCHANGE, id, fn)
#define ON_MESSAGE(msg, fn) {(UINT)(msg), 0, 0, 0, AfxSig_lwl, {.pfn_lwl = static_cast<LRESULT (CCmdTarget::*)(WPARAM, LPARAM)>(fn)}},
#define ON_WM_SYSCOMMAND() {WM_SYSCOMMAND, 0, 0, 0, AfxSig_vwl, {.pfn_vwl = static_cast<void (CCmdTarget::*)(UINT, LPARAM)>(&ThisClass::OnSysCommand)}},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, 0, AfxSig_vv, {.pfn = static_cast<void (CCmdTarget::*)()>(&ThisClass::OnPaint)}},
#define ON_WM_QUERYDRAGICON() {WM_QUERYDRAGICON, 0, 0, 0, AfxSig_hv, {.pfn_hv = static_cast<HCURSOR (CCmdTarget::*)()>(&ThisClass::OnQueryDragIcon)}},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, AfxSig_vv, {.pfn = static_cast<void (CCmdTarget::*)()>(&ThisClass::OnDestroy)}},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, AfxSig_vv, {.pfn = static_cast<void (CCmdTarget::*)()>(&ThisClass::OnClose)}},
#define ON_WM_SIZE() {WM_SIZE, 0, 0, 0, AfxSig_vwii, {.pfn_vwii = static_cast<void (CCmdTarget::*)(UINT, int, int)>(&ThisClass::OnSize)}},

#define afx_msg

class CCmdTarget : public CObject
{
public:
    // Looks the command up in the message maps (this class first, then its bases) and calls
    // the handler; FALSE when no entry takes it.
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    friend class CWnd;
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
    LRESULT CallEntry(const AFX_MSGMAP_ENTRY* e, WPARAM wParam, LPARAM lParam);
};

// ---------------------------------------------------------------------------------------------
// Drawing objects

class CGdiObject : public CObject
{
public:
    void* m_hObject = nullptr;
    void* GetSafeHandle() const { return m_hObject; }
    virtual BOOL DeleteObject();
    ~CGdiObject() override;
};

class CBrush : public CGdiObject
{
public:
    CBrush() = default;
    explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
    BOOL CreateSolidBrush(COLORREF color);
    BOOL DeleteObject() override;
    COLORREF GetColor() const { return m_color; }

private:
    COLORREF m_color = 0;
};

class CFont : public CGdiObject
{
public:
    // Height > 0 is the cell height in pixels, < 0 the character height; the face is matched
    // by the font system ("Courier" finds a fixed-pitch face).
    BOOL CreateFont(int nHeight, int nWidth, int nEscapement, int nOrientation, int nWeight, BYTE bItalic,
                    BYTE bUnderline, BYTE cStrikeOut, BYTE nCharSet, BYTE nOutPrecision, BYTE nClipPrecision,
                    BYTE nQuality, BYTE nPitchAndFamily, LPCWSTR lpszFacename);
    BOOL CreateFontIndirect(const LOGFONTW* lf);
    BOOL DeleteObject() override;
    CFont() = default;
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;
    ~CFont() override { DeleteObject(); }
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }
    // The Qt font behind a handle (null when deleted).
    const QFont* Font() const;
    void AttachFont(const QFont& font);
};

class CMenu : public CObject
{
public:
    struct Item
    {
        UINT flags;
        UINT_PTR id;
        CString text;
    };
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCWSTR lpszNewItem = nullptr);
    const std::vector<Item>& Items() const { return m_items; }

private:
    std::vector<Item> m_items;
};

// A device context: a painter while painting, or only a measuring context.
class CDC : public CObject
{
public:
    CDC();
    ~CDC() override;
    HDC m_hDC = nullptr;
    HDC GetSafeHdc() const { return m_hDC; }
    static CDC* FromHandle(HDC hdc) { return reinterpret_cast<CDC*>(hdc); }
    operator HDC() const { return m_hDC; }

    CFont* SelectObject(CFont* font);
    CBrush* SelectObject(CBrush* brush);
    COLORREF SetTextColor(COLORREF color);
    COLORREF GetTextColor() const { return m_textColor; }
    int SetBkMode(int mode);
    COLORREF SetBkColor(COLORREF color);
    void FillRect(LPCRECT rect, CBrush* brush);
    void FrameRect(LPCRECT rect, CBrush* brush);
    void FillSolidRect(LPCRECT rect, COLORREF color);
    int DrawText(LPCWSTR text, int count, LPRECT rect, UINT format);
    int DrawText(const CString& text, LPRECT rect, UINT format);
    CSize GetTextExtent(LPCWSTR text, int count) const;
    CSize GetTextExtent(const CString& text) const;
    BOOL GetTextMetrics(TEXTMETRICW* tm) const;
    BOOL DrawIcon(int x, int y, HICON icon);

    // Layer side: a painter to draw with (null: measuring only) and the window's font.
    void Begin(QPainter* painter, const QFont& windowFont);

protected:
    QPainter* m_painter = nullptr;
    std::unique_ptr<CFont> m_windowFont; // what is selected before anything else
    CFont* m_pFont = nullptr;
    CBrush* m_pBrush = nullptr;
    COLORREF m_textColor = 0;
    COLORREF m_bkColor = 0xFFFFFF;
    int m_bkMode = OPAQUE;
    const QFont& CurrentFont() const;
};

class CWnd;
class CClientDC : public CDC
{
public:
    explicit CClientDC(CWnd* wnd);
};

class CPaintDC : public CDC
{
public:
    explicit CPaintDC(CWnd* wnd);
};

// ---------------------------------------------------------------------------------------------
// Windows

class CDialog;

class CWnd : public CCmdTarget
{
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd();
    ~CWnd() override;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return GetSafeHwnd(); }

    // The object bound to a window, or null.
    static CWnd* FromHandlePermanent(HWND hwnd);
    // The bound object, or a temporary one that lives as long as the window.
    static CWnd* FromHandle(HWND hwnd);
    static CWnd* GetFocus();

    BOOL EnableWindow(BOOL bEnable = TRUE);
    // The window's own flag (not whether a parent is disabled).
    BOOL IsWindowEnabled() const;
    BOOL IsWindowVisible() const;
    BOOL ShowWindow(int nCmdShow);
    void SetWindowText(LPCWSTR text);
    int GetWindowText(LPWSTR buf, int maxCount) const;
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;
    CWnd* SetFocus();
    CWnd* GetDlgItem(int nID) const;
    int GetDlgCtrlID() const;
    CWnd* GetParent() const;
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);
    BOOL Attach(HWND hwnd);
    HWND Detach();
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    CFont* GetFont() const;
    void SetFont(CFont* font, BOOL bRedraw = TRUE);
    HICON SetIcon(HICON icon, BOOL bBigIcon);
    CMenu* GetSystemMenu(BOOL bRevert) const;
    BOOL IsIconic() const;
    void GetClientRect(LPRECT rect) const;
    void Invalidate(BOOL bErase = TRUE);
    void UpdateWindow();
    CDC* GetDC();
    int ReleaseDC(CDC* dc);
    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);

    virtual BOOL PreTranslateMessage(MSG* pMsg);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void PreSubclassWindow() {}

    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnDestroy();
    afx_msg void OnClose();
    afx_msg void OnSize(UINT nType, int cx, int cy);

    // Layer side.
    QWidget* Widget() const;

protected:
    // What the window does with a message nobody mapped (the current one for Default()).
    LRESULT Default();
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    DECLARE_MESSAGE_MAP()

private:
    mutable std::unique_ptr<CFont> m_fontOfWindow;
};

class CDataExchange
{
public:
    CDataExchange(CWnd* dlg, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(dlg) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Binds the control object to the dialog's control of that id (once).
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

namespace afx_detail
{
struct DialogState;
}

class CDialog : public CWnd
{
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Builds the window from the template, runs OnInitDialog, shows it and runs the modal loop
    // until EndDialog; then OnDestroy while the controls still exist. Result: the last value
    // given to EndDialog, or -1 when the template is unknown.
    virtual INT_PTR DoModal();
    // Stores the result (a later call replaces it) and ends the modal loop when control
    // returns to it. A child that has the focus loses it here, to the dialog itself.
    void EndDialog(int nResult);
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX) {}
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    virtual void OnOK();
    virtual void OnCancel();
    // The standard dialog keys: Enter presses the focused push button or else the default
    // button (nothing when it is disabled), Escape is IDCANCEL.
    BOOL PreTranslateMessage(MSG* pMsg) override;

    UINT GetTemplateId() const { return m_nIDHelp; }
    BOOL IsModalRunning() const;
    CWnd* m_pParentWnd;

    // Layer side.
    afx_detail::DialogState* State() const { return m_state.get(); }

protected:
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    DECLARE_MESSAGE_MAP()

private:
    UINT m_nIDHelp;
    std::unique_ptr<afx_detail::DialogState> m_state;
    friend struct afx_detail::DialogState;
};

class CButton : public CWnd
{
    DECLARE_DYNAMIC(CButton)
public:
    int GetCheck() const;
    void SetCheck(int nCheck);
};

class CEdit : public CWnd
{
    DECLARE_DYNAMIC(CEdit)
public:
    void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE);
    void GetSel(int& nStartChar, int& nEndChar) const;
};

class CStatic : public CWnd
{
    DECLARE_DYNAMIC(CStatic)
};

class CComboBox : public CWnd
{
    DECLARE_DYNAMIC(CComboBox)
public:
    int AddString(LPCWSTR text);
    int InsertString(int index, LPCWSTR text);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    DWORD_PTR GetItemData(int index) const;
    int SetItemData(int index, DWORD_PTR data);
    void GetLBText(int index, CString& text) const;
    int GetLBTextLen(int index) const;
};

class CListBox : public CWnd
{
    DECLARE_DYNAMIC(CListBox)
public:
    int AddString(LPCWSTR text);
    int InsertString(int index, LPCWSTR text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const;
    int GetText(int index, LPWSTR buf) const;
    void GetText(int index, CString& text) const;
    int GetTextLen(int index) const;
    int GetCurSel() const;
    int SetCurSel(int index);
    DWORD_PTR GetItemData(int index) const;
    int SetItemData(int index, DWORD_PTR data);
    int GetTopIndex() const;
    int SetTopIndex(int index);
    void SetHorizontalExtent(int cxExtent);
    int GetHorizontalExtent() const;
    int GetItemHeight(int index) const;

    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);
    virtual void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct);
};

// ---------------------------------------------------------------------------------------------
// File dialogs

#define OFN_READONLY 0x1
#define OFN_OVERWRITEPROMPT 0x2
#define OFN_HIDEREADONLY 0x4
#define OFN_ALLOWMULTISELECT 0x200
#define OFN_PATHMUSTEXIST 0x800
#define OFN_FILEMUSTEXIST 0x1000
#define OFN_EXPLORER 0x80000
#define OFN_LONGNAMES 0x200000

struct OPENFILENAMEW
{
    DWORD lStructSize;
    HWND hwndOwner;
    LPCWSTR lpstrFilter;   // pairs separated by zeros, ended by two
    DWORD nFilterIndex;
    LPWSTR lpstrFile;
    DWORD nMaxFile;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    LPCWSTR lpstrDefExt;
};

class CFileDialog : public CWnd
{
public:
    // lpszFilter: "desc|pattern|desc|pattern||".
    explicit CFileDialog(BOOL bOpenFileDialog, LPCWSTR lpszDefExt = nullptr, LPCWSTR lpszFileName = nullptr,
                         DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR lpszFilter = nullptr,
                         CWnd* pParentWnd = nullptr, DWORD dwSize = 0, BOOL bVistaStyle = TRUE);
    ~CFileDialog() override;
    OPENFILENAMEW m_ofn;
    virtual INT_PTR DoModal();
    CString GetPathName() const;
    POSITION GetStartPosition() const;
    CString GetNextPathName(POSITION& pos) const;

private:
    BOOL m_bOpenFileDialog;
    CWnd* m_pParentWnd;
    std::u16string m_filterText;   // as the caller gave it
    std::u16string m_filterZeros;  // what m_ofn points at
    std::u16string m_defExt;
    std::vector<WCHAR> m_fileBuf;
    std::vector<std::u16string> m_paths;
};

int AfxMessageBox(LPCWSTR text, UINT type = MB_OK);

// ---------------------------------------------------------------------------------------------
// Application

class CWinApp : public CCmdTarget
{
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;
    CWnd* m_pMainWnd = nullptr;
    LPCWSTR m_pszAppName = nullptr;
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
    // The application's own message loop (only when InitInstance returned TRUE).
    virtual int Run();
    void SetRegistryKey(LPCWSTR) {}
    HICON LoadIcon(UINT nIDResource) const;
    afx_msg void OnHelp() {}

protected:
    DECLARE_MESSAGE_MAP()
};

class CWinAppEx : public CWinApp
{
public:
    explicit CWinAppEx(BOOL bResourceSmartUpdate = FALSE) {}
    BOOL InitInstance() override { return CWinApp::InitInstance(); }
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetResourceHandle();
HICON AfxLoadIcon(UINT id);

// The program's entry: records the command line, starts the window system (its offscreen
// form when there is no display), runs InitInstance and ExitInstance of the application
// object and returns the exit code.
int AfxWinMain(int argc, char** argv);

// Starts the window system for programs and tests that have no application object, once;
// the offscreen platform when there is no display. Safe to call repeatedly.
void AfxEnsureWindowSystem();
