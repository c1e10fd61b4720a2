// SPDX-License-Identifier: GPL-3.0-or-later
#include "render.h"

#include "dataenv.h"

#include "core/error.h"
#include "ui/resources.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace report {

namespace {

// Places a report's sections on pages and paints them, working in twips (1/20 point) from
// measuring to drawing. ReportRows first copies the rows out of the record set; layoutReport then
// measures growing text boxes, fixes each detail's height and breaks the pages; renderReport
// scales the painter and draws the placed sections. Measuring and drawing share fontFor, forLayout
// and layOut, so a box sized by one holds the text drawn by the other. The layout points into the
// ReportDesign, which must outlive it.
constexpr int TwipsPerPoint = 20;
// A text that does not fit its box is drawn smaller, down to this share of its font, before it is
// clipped: a printed record should not lose the end of a long note.
constexpr double SmallestFontShare = 0.6;

// A 10 point font becomes 200 units, or 120 at a share of 0.6. The floor of 1 is there because Qt
// rejects a pixel size of 0 or less.
QFont fontFor(const ReportFont& f, double share = 1.0)
{
    QFont font(f.family);
    // Pixel sizes in twips: the painter draws in twips, so the size holds on every device.
    font.setPixelSize(std::max(1, qRound(f.pointSize * TwipsPerPoint * share)));
    font.setBold(f.bold);
    // Hinting would round glyph shapes to the device's pixels, while the text is measured in twips
    // and painted scaled.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QString forLayout(QString text)
{
    // The pair goes first; otherwise the single replacements below would turn one "\r\n" into two
    // line breaks. QTextLayout breaks at LineSeparator, not at a plain newline.
    text.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
    text.replace(QLatin1Char('\r'), QChar::LineSeparator);
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

// Lays the text out in `width`; returns the height it takes.
qreal layOut(QTextLayout& layout, qreal width)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width comes before the height is read, since it decides which characters the line
        // takes and so how tall it is.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

// The height the text takes in a box of this width, at the font as designed.
qreal textHeight(const QString& text, const ReportFont& font, qreal width)
{
    if (text.isEmpty())
        return 0;
    QTextLayout layout(forLayout(text), fontFor(font));
    return layOut(layout, width);
}

void drawText(QPainter& p, const QRectF& box, const QString& text, const ReportFont& font)
{
    if (text.isEmpty())
        return;
    const QFont full = fontFor(font);
    QTextLayout layout(forLayout(text), full);
    qreal height = layOut(layout, box.width());
    bool fits = height <= box.height();
    double share = 1.0;
    // Steps down by 5% from 1.0 to 0.6, eight tries at most, laying out afresh each time because
    // smaller text also wraps differently. The 1e-9 absorbs the rounding of repeated subtraction,
    // so that the step to 0.6 itself is not lost.
    while (!fits && share - 0.05 >= SmallestFontShare - 1e-9) {
        share -= 0.05;
        layout.clearLayout();
        layout.setFont(fontFor(font, share));
        height = layOut(layout, box.width());
        fits = height <= box.height();
    }
    if (fits) {
        // Smaller text keeps the baseline of the designed size, so it lines up with its label.
        qreal drop = 0;
        // With ascents of 180 and 144 the text moves down 36, but no further than the height left
        // over in the box, so its last line stays inside.
        if (share < 1.0)
            drop = std::clamp(QFontMetricsF(full).ascent() - QFontMetricsF(layout.font()).ascent(), 0.0,
                              box.height() - height);
        layout.draw(&p, box.topLeft() + QPointF(0, drop));
        return;
    }
    p.save();
    // Reached with the text at the smallest share; drawing from the top loses the end.
    // Intersecting keeps the clip that drawSection may have set for a cut section.
    p.setClipRect(box, Qt::IntersectClip);
    layout.draw(&p, box.topLeft());
    p.restore();
}

void drawPicture(QPainter& p, const QRectF& box, const QPixmap& pixmap)
{
    if (pixmap.isNull())
        return;
    QSizeF size = pixmap.size();
    // Fits the picture inside the box without distortion: a square one in a 1000 by 500 box
    // becomes 500 by 500, centred with 250 free on either side.
    size.scale(box.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(), size);
    target.moveCenter(box.center());
    p.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
}

struct Pictures {
    QPixmap computer = ui::reportComputerPicture();
    QPixmap key = ui::reportKeyPicture();
    const QPixmap& of(Picture p) const { return p == Picture::Key ? key : computer; }
};

void drawSection(QPainter& p, const ReportDesign& design, const PlacedSection& placed, const ReportRows& rows,
                 const Pictures& pictures, int clipBottom)
{
    const ReportSection& s = *placed.section;
    if (placed.height <= 0)
        return;
    p.save();
    if (placed.clipped)
        p.setClipRect(QRectF(placed.left, placed.top, design.reportWidth, clipBottom - placed.top));
    // Every growing box in the section gets the whole extra height, not just what its own text
    // needs. A section designed at 300 and placed at 500 makes a growing box of 240 up to 440
    // tall; the other controls keep their size and place.
    const int extra = placed.height - s.height;
    // A cut section shows only down to the footer; a growing box ends there too, so that its text
    // is fitted into what shows.
    const int bottom = placed.clipped ? std::min(clipBottom, placed.top + placed.height) : placed.top + placed.height;
    for (const ReportControl& c : s.controls) {
        QRectF box(placed.left + c.left, placed.top + c.top, c.width, c.height);
        if (c.canGrow)
            box.setBottom(std::min(placed.top + c.top + c.height + extra, bottom));
        switch (c.kind) {
        case ReportControl::Label: drawText(p, box, c.caption, design.fontOf(c)); break;
        case ReportControl::TextBox: drawText(p, box, rows.text(placed.row, c.dataField), design.fontOf(c)); break;
        case ReportControl::Image: drawPicture(p, box, pictures.of(c.picture)); break;
        }
    }
    p.restore();
}

} // namespace

ReportRows ReportRows::take(const CommandRecordset& rs)
{
    ReportRows out;
    out.fields = rs.fieldNames();
    out.rows.reserve(size_t(rs.RecordCount()));
    // Values are copied by row and field number, in the order of `fields`, which is what lets
    // text() use a name's position there as the column.
    for (int r = 0; r < rs.RecordCount(); ++r) {
        std::vector<store::Value> row;
        row.reserve(size_t(out.fields.size()));
        for (int f = 0; f < int(out.fields.size()); ++f)
            row.push_back(rs.value(r, f));
        out.rows.push_back(std::move(row));
    }
    return out;
}

QString ReportRows::text(int row, const QString& field) const
{
    const int f = int(fields.indexOf(field));
    // Sections other than details are placed with row -1, so a bound text box in a header or
    // footer shows nothing.
    if (row < 0 || row >= count() || f < 0)
        return QString();
    return rows[size_t(row)][size_t(f)].value_or(QString());
}

int PageLayout::detailCount() const
{
    return int(std::count_if(sections.begin(), sections.end(),
                             [](const PlacedSection& s) { return s.section->kind == ReportSection::Detail; }));
}

ReportLayout layoutReport(const ReportDesign& design, const std::vector<int>& detailHeights, QSize pageTwips)
{
    const ReportSection& reportHeader = design.section(ReportSection::ReportHeader);
    const ReportSection& pageHeader = design.section(ReportSection::PageHeader);
    const ReportSection& detail = design.section(ReportSection::Detail);
    const ReportSection& pageFooter = design.section(ReportSection::PageFooter);
    const ReportSection& reportFooter = design.section(ReportSection::ReportFooter);

    const int left = design.leftMargin;
    const int bodyTop = design.topMargin + pageHeader.height;
    // Never above the body's top, even when margins, header and footer together exceed the paper;
    // the body then has no height.
    const int footerTop = std::max(bodyTop, pageTwips.height() - design.bottomMargin - pageFooter.height);

    ReportLayout out;
    out.page = pageTwips;
    int y = 0;
    auto startPage = [&] {
        out.pages.emplace_back();
        out.pages.back().sections.push_back({&pageHeader, left, design.topMargin, pageHeader.height});
        y = bodyTop;
    };
    // With a body from 2000 to 3000, details of 400 go at 2000 and 2400; a third would end at
    // 3200, so it opens a new page. Ending exactly at 3000 still fits. One of 1200 on a fresh page
    // is marked clipped and leaves y at 3200, which sends the next section of any height to a new
    // page. Sections of height 0 never cause a break.
    auto place = [&](const ReportSection& s, int height, int row) {
        // A page that holds only its header takes the section even when it is too tall for it.
        if (height > 0 && y + height > footerTop && y > bodyTop)
            startPage();
        out.pages.back().sections.push_back({&s, left, y, height, row, height > 0 && y + height > footerTop});
        y += height;
    };

    // Must come before the first place(), which adds to the last page; it also gives a report
    // without rows one page.
    startPage();
    place(reportHeader, reportHeader.height, -1);
    for (size_t r = 0; r < detailHeights.size(); ++r)
        place(detail, std::max(detail.height, detailHeights[r]), int(r));
    place(reportFooter, reportFooter.height, -1);
    // Footers are added once all pages exist, so each page's footer is last in its list and is
    // painted over what lies beneath it.
    for (PageLayout& page : out.pages)
        page.sections.push_back({&pageFooter, left, footerTop, pageFooter.height});
    return out;
}

ReportLayout layoutReport(const ReportDesign& design, int rowCount, QSize pageTwips)
{
    return layoutReport(design, std::vector<int>(size_t(rowCount), design.section(ReportSection::Detail).height),
                        pageTwips);
}

ReportLayout layoutReport(const ReportDesign& design, const ReportRows& rows, QSize pageTwips)
{
    const ReportSection& detail = design.section(ReportSection::Detail);
    std::vector<int> heights;
    heights.reserve(size_t(rows.count()));
    for (int r = 0; r < rows.count(); ++r) {
        int extra = 0;
        for (const ReportControl& c : detail.controls) {
            if (!c.canGrow || c.kind != ReportControl::TextBox)
                continue;
            const qreal need = textHeight(rows.text(r, c.dataField), design.fontOf(c), c.width);
            // The neediest box decides, the needs are not summed. A text needing 310.4 in a box of
            // 240 gives 311 - 240 = 71 extra; rounding down would leave the box a fraction short
            // and make drawText shrink the text. Starting from 0 keeps a short text from reducing
            // the designed height.
            extra = std::max(extra, int(std::ceil(need)) - c.height);
        }
        heights.push_back(detail.height + extra);
    }
    return layoutReport(design, heights, pageTwips);
}

QSize pageSizeTwips(const QPagedPaintDevice& device)
{
    // The whole sheet in its current orientation, margins included, because the design brings its
    // own margins.
    const QRectF full = device.pageLayout().fullRect(QPageLayout::Point);
    return QSize(qRound(full.width() * TwipsPerPoint), qRound(full.height() * TwipsPerPoint));
}

ReportLayout renderReport(QPagedPaintDevice& device, const ReportDesign& design, const ReportRows& rows,
                          const QPageRanges& only)
{
    const QPageLayout pageLayout = device.pageLayout();
    const ReportLayout layout = layoutReport(design, rows, pageSizeTwips(device));
    // Empty ranges from both sources mean every page is drawn.
    const QPageRanges ranges = only.isEmpty() ? device.pageRanges() : only;

    QPainter p;
    if (!p.begin(&device))
        throw core::Error(QStringLiteral("The report could not be drawn: the page or file could not be opened."));
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // 1440 twips make an inch, so at 600 dpi a length of 1440 covers 600 device pixels. The
    // translation below comes after the scale and is therefore given in twips: a left margin of 18
    // points shifts by -360.
    p.scale(device.logicalDpiX() / 1440.0, device.logicalDpiY() / 1440.0);
    // Outside full-page mode the painter starts at the device's own margins.
    if (pageLayout.mode() != QPageLayout::FullPageMode) {
        const QRectF paint = pageLayout.paintRect(QPageLayout::Point);
        p.translate(-paint.left() * TwipsPerPoint, -paint.top() * TwipsPerPoint);
    }
    p.setPen(Qt::black);

    const Pictures pictures;
    const int clipBottom = layout.page.height() - design.bottomMargin
                           - design.section(ReportSection::PageFooter).height;
    bool first = true;
    for (size_t i = 0; i < layout.pages.size(); ++i) {
        if (!ranges.isEmpty() && !ranges.contains(int(i) + 1))
            continue;
        // begin() already opened the first device page, so newPage() is called only from the
        // second drawn page on. With the range 3-4, page 3 goes on that first sheet and one new
        // page is started for page 4; skipped pages leave no blanks.
        if (!first && !device.newPage()) {
            p.end();
            throw core::Error(QStringLiteral("The report could not be drawn: a new page could not be started."));
        }
        first = false;
        for (const PlacedSection& s : layout.pages[i].sections)
            drawSection(p, design, s, rows, pictures, clipBottom);
    }
    p.end();
    // Holds all pages of the report, including those the ranges left out.
    return layout;
}

} // namespace report
