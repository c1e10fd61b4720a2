// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "design.h"

#include "store/record.h"

#include <QPageRanges>
#include <QSize>
#include <QStringList>

#include <vector>

class QPagedPaintDevice;
class QPainter;

namespace report {

class CommandRecordset;

// The rows a report holds: taken from the command's record set when the report is shown, so that
// closing the record set afterwards leaves the report as it was.
struct ReportRows {
    QStringList fields;
    std::vector<std::vector<store::Value>> rows;

    static ReportRows take(const CommandRecordset& rs);
    int count() const { return int(rows.size()); }
    // What a text box bound to `field` shows on `row`: the empty text for Null or an unknown field.
    QString text(int row, const QString& field) const;
};

// One section placed on a page; `top` and `left` are twips from the paper's top left corner.
struct PlacedSection {
    const ReportSection* section = nullptr;
    int left = 0;
    int top = 0;
    int height = 0;       // the designed height, or more where a growing text box needs it
    int row = -1;         // detail sections: the row they show
    bool clipped = false; // a detail taller than the room between header and footer
};

struct PageLayout {
    std::vector<PlacedSection> sections;
    int detailCount() const;
};

struct ReportLayout {
    QSize page; // twips
    std::vector<PageLayout> pages;
};

// Page header at the top and page footer at the bottom of every page, the report header once
// after the first page header, one detail per row in order, the report footer after the last.
// A page breaks before a detail that would reach into the page footer. `detailHeights` holds each
// row's detail height; a detail taller than a page's body is cut at the page footer.
ReportLayout layoutReport(const ReportDesign& design, const std::vector<int>& detailHeights, QSize pageTwips);
// Every detail at its designed height.
ReportLayout layoutReport(const ReportDesign& design, int rowCount, QSize pageTwips);
// The layout the rows need on a page of this size: growing text boxes measured.
ReportLayout layoutReport(const ReportDesign& design, const ReportRows& rows, QSize pageTwips);

// The paper size of the device's current page layout, in twips.
QSize pageSizeTwips(const QPagedPaintDevice& device);

// Draws the report onto the device, one device page per report page, in twips placed from the
// paper's corner whatever margins the device keeps. `only` (1-based) limits the pages drawn;
// when it is empty, the device's own page ranges do. Returns the layout it drew.
// Throws core::Error when the device cannot be drawn on.
ReportLayout renderReport(QPagedPaintDevice& device, const ReportDesign& design, const ReportRows& rows,
                          const QPageRanges& only = {});

} // namespace report
