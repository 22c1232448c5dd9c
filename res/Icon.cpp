// Icon 128: a wall of four overlapping displays with a blended seam.
#include "platform/afx/afxres.h"
#include "res/resource.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QRectF>

namespace
{
// Draws a two-by-two grid of rounded rectangles inside a 6% margin. Each rectangle is 0.56 of the
// inner width and 0.40 of its height. ox works out to minus oy, so the columns overlap. For size
// 32: m = 1.92, w = 15.77, h = 11.26, ox = -3.38.
void PaintMainIcon(QPainter& p, int size)
{
    const qreal s = size;
    const qreal m = s * 0.06;
    const qreal w = (s - 2 * m) * 0.56, h = (s - 2 * m) * 0.40;
    const qreal ox = s - 2 * m - 2 * w, oy = (s - 2 * m) * 0.12;
    p.setPen(QPen(QColor(30, 40, 60), std::max(1.0, s / 32.0)));
    const QColor fills[4] = {QColor(52, 120, 220), QColor(70, 170, 230), QColor(60, 150, 110), QColor(90, 190, 120)};
    int k = 0;
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col, ++k)
        {
            // Rows step by 0.92 h, so the lower row overlaps the upper one by 8% of its height.
            const QRectF r(m + col * (w + ox), m + oy + row * h * 0.92, w, h);
            QLinearGradient g(r.topLeft(), r.bottomRight());
            g.setColorAt(0, fills[k].lighter(130));
            g.setColorAt(1, fills[k]);
            p.setBrush(g);
            p.drawRoundedRect(r, s / 24.0, s / 24.0);
        }
    // The blended overlap between the columns.
    const QRectF seam(m + w + ox - s * 0.08, m + oy, s * 0.08 + (-ox > 0 ? -ox : 0), h * 1.92);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 90));
    p.drawRect(seam);
    // A stand.
    p.setBrush(QColor(30, 40, 60));
    // The stand is centred at 0.46 s to 0.54 s and runs from the lower row's bottom to the bottom
    // margin.
    p.drawRect(QRectF(s * 0.46, m + oy + h * 1.92, s * 0.08, s - (m + oy + h * 1.92) - m));
}
} // namespace

void RegisterIcons()
{
    AfxRegisterIcon(IDR_MAINFRAME, &PaintMainIcon);
}
