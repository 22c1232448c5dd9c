// Dialog templates, string and icon resources as compiled-in tables.
//
// A template lists its controls as a resource script would: class, id, style, caption and
// the rectangle in dialog units. The layer turns one into widgets when a dialog on it runs.
#pragma once

#include "platform/win/WinTypes.h"

class QPainter;

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_EX_APPWINDOW 0x00040000L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_FIXEDSYS 0x0008L
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)
// Button styles.
#define BS_PUSHBUTTON 0x0L
#define BS_DEFPUSHBUTTON 0x1L
#define BS_CHECKBOX 0x2L
#define BS_AUTOCHECKBOX 0x3L
#define BS_TYPEMASK 0xFL
#define BS_MULTILINE 0x2000L
// Edit styles.
#define ES_LEFT 0x0L
#define ES_CENTER 0x1L
#define ES_RIGHT 0x2L
#define ES_AUTOHSCROLL 0x80L
// Static styles.
#define SS_LEFT 0x0L
#define SS_CENTER 0x1L
#define SS_RIGHT 0x2L
#define SS_ICON 0x3L
#define SS_TYPEMASK 0x1FL
#define SS_NOPREFIX 0x80L
// List box styles.
#define LBS_NOTIFY 0x1L
#define LBS_OWNERDRAWFIXED 0x10L
#define LBS_HASSTRINGS 0x40L
#define LBS_NOINTEGRALHEIGHT 0x100L
// Combo box styles.
#define CBS_DROPDOWNLIST 0x3L

// Control classes (the values of the predefined window classes).
enum AfxControlClass : WORD
{
    AFX_CTL_BUTTON = 0x80,
    AFX_CTL_EDIT = 0x81,
    AFX_CTL_STATIC = 0x82,
    AFX_CTL_LISTBOX = 0x83,
    AFX_CTL_COMBOBOX = 0x85,
};

#define IDC_STATIC (-1)

struct AfxDlgItemTemplate
{
    int id;                // IDC_STATIC for labels
    AfxControlClass kind;  // class
    DWORD style;           // WS_ and class styles; WS_DISABLED makes it start disabled
    const WCHAR* text;     // caption; for SS_ICON the icon id as decimal text
    short x, y, cx, cy;    // dialog units
};

struct AfxDlgTemplate
{
    UINT id;
    DWORD style;
    DWORD exStyle;
    short cx, cy;          // dialog units
    const WCHAR* caption;
    const WCHAR* fontFace; // "MS Shell Dlg": the desktop's dialog font
    WORD pointSize;
    WORD weight;           // 0 or 400: normal
    BYTE charset;
    const AfxDlgItemTemplate* items;
    int count;
};

// The tables register themselves once at start-up; later registrations of an id replace
// earlier ones.
void AfxRegisterDialogTemplate(const AfxDlgTemplate* tmpl);
const AfxDlgTemplate* AfxFindDialogTemplate(UINT id);

void AfxRegisterString(UINT id, const WCHAR* text);
// Null when there is no such string.
const WCHAR* AfxFindString(UINT id);

// An icon is drawn at the size asked for (16, 32, 48 pixels) on a transparent square.
typedef void (*AfxIconPainter)(QPainter& painter, int size);
void AfxRegisterIcon(UINT id, AfxIconPainter painter);
bool AfxHasIcon(UINT id);
