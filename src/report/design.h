// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace report {

// The report's design: sections and controls with their geometry in twips, fonts, captions and
// bound fields. It is fixed; the rows and the page size decide only how often sections repeat.
struct ReportFont {
    QString family;
    double pointSize = 0;
    bool bold = false;
    bool operator==(const ReportFont&) const = default;
};

enum class Picture { None, Computer, Key };

struct ReportControl {
    enum Kind { Label, TextBox, Image };
    QString name;
    Kind kind = Label;
    int left = 0, top = 0, width = 0, height = 0; // twips, relative to the section
    QString caption;                              // labels
    QString dataField;                            // text boxes: the bound field of the rows
    Picture picture = Picture::None;              // images
    std::optional<ReportFont> font;               // none: the report font
    bool canGrow = false; // a text box that grows downwards, and its section with it, to hold its text
};

struct ReportSection {
    enum Kind { ReportHeader, PageHeader, Detail, PageFooter, ReportFooter };
    QString name;
    Kind kind = Detail;
    int height = 0; // twips
    std::vector<ReportControl> controls;
};

struct ReportDesign {
    QString name;
    QString caption;      // the preview window's caption
    int previewWidth = 0; // initial client area of the preview window, twips
    int previewHeight = 0;
    int leftMargin = 0, rightMargin = 0, topMargin = 0, bottomMargin = 0;
    int reportWidth = 0;
    ReportFont font;                     // used by controls without a font of their own
    QString dataMember;                  // the command whose rows fill the detail section
    std::vector<ReportSection> sections; // top to bottom as designed

    const ReportSection& section(ReportSection::Kind kind) const;
    // Throws std::out_of_range for a name the design does not have.
    const ReportControl& control(const QString& controlName) const;
    const ReportFont& fontOf(const ReportControl& control) const { return control.font ? *control.font : font; }
};

// DataRep as designed.
const ReportDesign& dataRepDesign();

} // namespace report
