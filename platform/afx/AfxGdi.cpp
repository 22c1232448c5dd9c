/*
 * Maps GDI-style brushes, fonts and device contexts onto Qt painting and font metrics. CBrush and
 * CFont keep their handle in m_hObject: a brush points at itself, and a font points at a heap
 * QFont that it owns. CDC keeps a QPainter, the selected font and brush, and the text and
 * background colours. Begin must run before any drawing or measuring, and it installs the window's
 * font as the fallback selection. With a null painter, as in CClientDC and CPaintDC, DrawText and
 * the metric calls still measure, while fills and icons draw nothing; CMenu only records its
 * items.
 */
#include "platform/afx/AfxPrivate.h"

#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QTextLayout>

using namespace afx_detail;

// The handle of a brush is its own object; that of a font is a QFont it owns.
CGdiObject::~CGdiObject() = default;

// Clears only the handle and reports whether one was set, so a second call returns FALSE;
// subclasses free what the handle points at before calling this.
BOOL CGdiObject::DeleteObject()
{
    const BOOL had = m_hObject != nullptr;
    m_hObject = nullptr;
    return had;
}

BOOL CBrush::CreateSolidBrush(COLORREF color)
{
    m_color = color;
    // The colour lives in m_color; a non-null handle only marks the brush as created.
    m_hObject = this;
    return TRUE;
}

BOOL CBrush::DeleteObject()
{
    return CGdiObject::DeleteObject();
}

BOOL CFont::CreateFont(int nHeight, int, int, int, int nWeight, BYTE bItalic, BYTE bUnderline, BYTE cStrikeOut, BYTE, BYTE,
                       BYTE, BYTE, BYTE nPitchAndFamily, LPCWSTR lpszFacename)
{
    // Frees any earlier QFont so that a second CreateFont does not leak the first.
    DeleteObject();
    auto* f = new QFont(ToQ(lpszFacename));
    QFontMetrics probe(*f);
    // For a positive cell height, suppose nHeight is 20 and a 20-pixel font measures 25 high: the
    // pixel size becomes 20*20/25 = 16. A negative value is used directly as the pixel size, and
    // zero keeps the face's default size.
    if (nHeight > 0)
    {
        // A cell height: scale the em size so that ascent + descent comes out at nHeight.
        QFont test(*f);
        test.setPixelSize(nHeight);
        const int cell = QFontMetrics(test).height();
        f->setPixelSize(std::max(1, cell > 0 ? nHeight * nHeight / cell : nHeight));
    }
    else if (nHeight < 0)
        f->setPixelSize(-nHeight);
    // A zero or negative weight keeps the default; any other weight is clamped to 100..900 before
    // use.
    if (nWeight > 0)
        f->setWeight(static_cast<QFont::Weight>(std::clamp(nWeight, 100, 900)));
    f->setItalic(bItalic != 0);
    f->setUnderline(bUnderline != 0);
    f->setStrikeOut(cStrikeOut != 0);
    // "Courier" and fixed-pitch requests find a monospace face through the font system.
    const QString face = ToQ(lpszFacename).toLower();
    // The low two bits of nPitchAndFamily equal to 1 request fixed pitch.
    if (face.startsWith(QStringLiteral("courier")) || (nPitchAndFamily & 0x3) == 1)
        f->setStyleHint(QFont::TypeWriter);
    m_hObject = f;
    return TRUE;
}

// Width, escapement, orientation, charset, precision and quality are passed through, but
// CreateFont ignores them.
BOOL CFont::CreateFontIndirect(const LOGFONTW* lf)
{
    if (!lf)
        return FALSE;
    return CreateFont(lf->lfHeight, lf->lfWidth, lf->lfEscapement, lf->lfOrientation, lf->lfWeight, lf->lfItalic,
                      lf->lfUnderline, lf->lfStrikeOut, lf->lfCharSet, lf->lfOutPrecision, lf->lfClipPrecision,
                      lf->lfQuality, lf->lfPitchAndFamily, lf->lfFaceName);
}

BOOL CFont::DeleteObject()
{
    // Deleting null does nothing, so this is harmless on a font that was never created.
    delete static_cast<QFont*>(m_hObject);
    return CGdiObject::DeleteObject();
}

const QFont* CFont::Font() const
{
    return static_cast<const QFont*>(m_hObject);
}

void CFont::AttachFont(const QFont& font)
{
    DeleteObject();
    m_hObject = new QFont(font);
}

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCWSTR lpszNewItem)
{
    m_items.push_back({nFlags, nIDNewItem, CString(lpszNewItem)});
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// CDC

CDC::CDC()
{
    // The DC's handle is its own address.
    m_hDC = reinterpret_cast<HDC>(this);
}

CDC::~CDC() = default;

void CDC::Begin(QPainter* painter, const QFont& windowFont)
{
    m_painter = painter;
    // The DC owns this copy of the window font and selects it, so CurrentFont has a font even when
    // the caller selects none.
    m_windowFont = std::make_unique<CFont>();
    m_windowFont->AttachFont(windowFont);
    m_pFont = m_windowFont.get();
}

const QFont& CDC::CurrentFont() const
{
    // A static default QFont, so the returned reference stays valid when neither font exists.
    static const QFont fallback;
    if (m_pFont && m_pFont->Font())
        return *m_pFont->Font();
    if (m_windowFont && m_windowFont->Font())
        return *m_windowFont->Font();
    return fallback;
}

CFont* CDC::SelectObject(CFont* font)
{
    CFont* old = m_pFont;
    // A null font leaves the selection unchanged but still returns the current font; by contrast,
    // SelectObject for a brush accepts null.
    if (font)
        m_pFont = font;
    return old;
}

CBrush* CDC::SelectObject(CBrush* brush)
{
    CBrush* old = m_pBrush;
    m_pBrush = brush;
    return old;
}

COLORREF CDC::SetTextColor(COLORREF color)
{
    const COLORREF old = m_textColor;
    m_textColor = color;
    return old;
}

int CDC::SetBkMode(int mode)
{
    const int old = m_bkMode;
    m_bkMode = mode;
    return old;
}

COLORREF CDC::SetBkColor(COLORREF color)
{
    const COLORREF old = m_bkColor;
    m_bkColor = color;
    return old;
}

void CDC::FillRect(LPCRECT rect, CBrush* brush)
{
    if (!m_painter || !rect || !brush)
        return;
    // GDI rectangles exclude their right and bottom edges, while a QRect built from two corners
    // includes both. For example, left 0 and right 10 give 10 pixels.
    m_painter->fillRect(QRect(QPoint(rect->left, rect->top), QPoint(rect->right - 1, rect->bottom - 1)),
                        ToQColor(brush->GetColor()));
}

void CDC::FrameRect(LPCRECT rect, CBrush* brush)
{
    // An empty or inverted rectangle draws nothing; otherwise the frame is drawn as four one-pixel
    // strips on the inclusive edges.
    if (!m_painter || !rect || !brush || rect->right <= rect->left || rect->bottom <= rect->top)
        return;
    const QColor c = ToQColor(brush->GetColor());
    const int l = rect->left, t = rect->top, r = rect->right - 1, b = rect->bottom - 1;
    m_painter->fillRect(QRect(l, t, r - l + 1, 1), c);
    m_painter->fillRect(QRect(l, b, r - l + 1, 1), c);
    m_painter->fillRect(QRect(l, t, 1, b - t + 1), c);
    m_painter->fillRect(QRect(r, t, 1, b - t + 1), c);
}

void CDC::FillSolidRect(LPCRECT rect, COLORREF color)
{
    // Goes through FillRect, so the same edge and null-painter rules apply.
    CBrush b(color);
    FillRect(rect, &b);
}

int CDC::DrawText(LPCWSTR text, int count, LPRECT rect, UINT format)
{
    if (!text || !rect)
        return 0;
    // A negative count means the text ends at its terminating zero.
    std::u16string s = count < 0 ? std::u16string(text) : std::u16string(text, static_cast<size_t>(count));
    QString q = ToQ(s);
    const QFont& font = CurrentFont();
    const QFontMetrics fm(font);
    const QRect r(QPoint(rect->left, rect->top), QPoint(rect->right - 1, rect->bottom - 1));
    // DT_RIGHT takes precedence over DT_CENTER.
    int flags = (format & DT_RIGHT) ? Qt::AlignRight : (format & DT_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
    if (format & DT_SINGLELINE)
    {
        // One line: line breaks draw as nothing.
        q.remove(u'\r');
        q.replace(u'\n', u' ');
        flags |= Qt::TextSingleLine | ((format & DT_VCENTER) ? Qt::AlignVCenter : (format & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop);
    }
    else
    {
        // Several lines from the top (DT_VCENTER needs DT_SINGLELINE), breaking at LF and,
        // with DT_WORDBREAK, between words.
        q.remove(u'\r');
        flags |= Qt::AlignTop;
        if (format & DT_WORDBREAK)
            flags |= Qt::TextWordWrap;
    }
    // The bound is computed even without a painter, so measuring DCs still get a height; that
    // height is of the laid-out text and is not clipped to the rectangle.
    const QRect bound = fm.boundingRect(r, flags, q);
    if (m_painter)
    {
        m_painter->save();
        m_painter->setFont(font);
        m_painter->setPen(ToQColor(m_textColor));
        // OPAQUE fills only the part of the text's bound that lies inside the rectangle.
        if (m_bkMode == OPAQUE)
            m_painter->fillRect(bound.intersected(r), ToQColor(m_bkColor));
        // Clipping keeps the text inside the rectangle; save and restore return the painter's
        // font, pen and clip to what they were.
        m_painter->setClipRect(r, Qt::IntersectClip);
        m_painter->drawText(r, flags, q);
        m_painter->restore();
    }
    return bound.height();
}

int CDC::DrawText(const CString& text, LPRECT rect, UINT format)
{
    return DrawText(text.GetString(), text.GetLength(), rect, format);
}

CSize CDC::GetTextExtent(LPCWSTR text, int count) const
{
    if (!text)
        return CSize();
    const std::u16string s = count < 0 ? std::u16string(text) : std::u16string(text, static_cast<size_t>(count));
    const QFontMetrics fm(CurrentFont());
    // Gives the width of the whole string as one line and the height of a single line.
    return CSize(fm.horizontalAdvance(ToQ(s)), fm.height());
}

CSize CDC::GetTextExtent(const CString& text) const
{
    return GetTextExtent(text.GetString(), text.GetLength());
}

BOOL CDC::GetTextMetrics(TEXTMETRICW* tm) const
{
    if (!tm)
        return FALSE;
    const QFontMetrics fm(CurrentFont());
    *tm = TEXTMETRICW{};
    tm->tmHeight = fm.height();
    tm->tmAscent = fm.ascent();
    tm->tmDescent = fm.descent();
    tm->tmExternalLeading = fm.leading();
    tm->tmAveCharWidth = fm.averageCharWidth();
    tm->tmMaxCharWidth = fm.maxWidth();
    tm->tmWeight = CurrentFont().weight();
    return TRUE;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon)
{
    const QIcon* i = IconOf(icon);
    if (!m_painter || !i)
        return FALSE;
    // Icons are always drawn at 32 by 32 pixels.
    m_painter->drawPixmap(x, y, i->pixmap(32, 32));
    return TRUE;
}

CClientDC::CClientDC(CWnd* wnd)
{
    QWidget* w = wnd ? wnd->Widget() : nullptr;
    // No painter is set: the DC only measures, using the widget's font or, without a widget, the
    // application font.
    Begin(nullptr, w ? w->font() : QApplication::font());
}

CPaintDC::CPaintDC(CWnd* wnd)
{
    // Painting happens in the widgets' own paint events; this one only measures.
    QWidget* w = wnd ? wnd->Widget() : nullptr;
    Begin(nullptr, w ? w->font() : QApplication::font());
}
