// SPDX-License-Identifier: GPL-3.0-or-later
#include "design.h"

#include "ui/branding.h"

#include <stdexcept>

namespace report {

namespace {

// Builds the report's fixed layout and answers lookups into it. The small helpers here each fill
// one kind of control, makeDesign arranges them into sections from top to bottom, and
// dataRepDesign keeps the single result that its callers share by reference. Control positions are
// in twips, 1440 to the inch, counted from the corner of their own section.
ReportControl label(const char* name, int left, int top, int width, int height, const QString& caption,
                    std::optional<ReportFont> font)
{
    ReportControl c;
    c.name = QString::fromLatin1(name);
    c.kind = ReportControl::Label;
    c.left = left, c.top = top, c.width = width, c.height = height;
    c.caption = caption;
    // Without a value, ReportDesign::fontOf falls back to the report's font, as it does for
    // Label8.
    c.font = std::move(font);
    return c;
}

// Sets a bound field where label sets a caption; the text itself comes from the rows.
ReportControl textBox(const char* name, int left, int top, int width, int height, const char* field, ReportFont font)
{
    ReportControl c;
    c.name = QString::fromLatin1(name);
    c.kind = ReportControl::TextBox;
    c.left = left, c.top = top, c.width = width, c.height = height;
    c.dataField = QString::fromLatin1(field);
    c.font = std::move(font);
    return c;
}

ReportControl image(const char* name, int left, int top, int width, int height, Picture picture)
{
    ReportControl c;
    c.name = QString::fromLatin1(name);
    c.kind = ReportControl::Image;
    c.left = left, c.top = top, c.width = width, c.height = height;
    c.picture = picture;
    return c;
}

ReportDesign makeDesign()
{
    const ReportFont times12{QStringLiteral("Times New Roman"), 12, false};
    const ReportFont times12Bold{QStringLiteral("Times New Roman"), 12, true};
    const ReportFont times1125{QStringLiteral("Times New Roman"), 11.25, false};

    ReportDesign d;
    d.name = QStringLiteral("DataRep");
    d.caption = QStringLiteral("DataReport1");
    d.previewWidth = 9420;
    d.previewHeight = 7710;
    // One inch on each side: DataRep::showPreview divides twips by 20, which gives the printer 72
    // points.
    d.leftMargin = d.rightMargin = d.topMargin = d.bottomMargin = 1440;
    // Wide enough for the control reaching furthest right, Label8, which ends at 4896 + 3600 =
    // 8496.
    d.reportWidth = 8655;
    d.font = ReportFont{QStringLiteral("Arial"), 8.25, false};
    d.dataMember = QStringLiteral("Command1");

    // Height 0 and no controls: the section takes up no room, yet section() still finds it by
    // kind.
    d.sections.push_back({QStringLiteral("Section4"), ReportSection::ReportHeader, 0, {}});
    // Image1 fills the full height of 720, so a lower section would no longer contain it. Image2
    // ends at 144 + 720 = 864, clear of Label1 at 1152.
    d.sections.push_back(
        {QStringLiteral("Section2"),
         ReportSection::PageHeader,
         720,
         {label("Label1", 1152, 144, 2295, 420, QStringLiteral("Tresk:"), times12Bold),
          image("Image1", 6768, 0, 1296, 720, Picture::Computer), image("Image2", 144, 0, 720, 576, Picture::Key)}});
    // From Label2 on, the rows are 576 twips apart. Text6 ends at 3168 + 2736 = 5904, just inside
    // the height of 5919. It must stay the last control here, and this the last section added so
    // far, because the canGrow setting below reaches it through back().
    d.sections.push_back({QStringLiteral("Section1"),
                          ReportSection::Detail,
                          5919,
                          {label("Label7", 144, 144, 864, 288, QStringLiteral("Number:"), times12),
                           textBox("Text1", 1152, 144, 1575, 285, "ID", times1125),
                           label("Label2", 720, 864, 1872, 285, QStringLiteral("Domain Name:"), times12),
                           textBox("Text2", 2736, 864, 5616, 288, "DomainName", times1125),
                           label("Label3", 720, 1440, 1872, 300, QStringLiteral("E-Mail:"), times12),
                           textBox("Text3", 2736, 1440, 5625, 285, "EMail", times1125),
                           label("Label4", 720, 2016, 1872, 285, QStringLiteral("Account Name:"), times12),
                           textBox("Text4", 2736, 2016, 5616, 288, "AccountName", times1125),
                           label("Label5", 720, 2592, 1872, 285, QStringLiteral("Password:"), times12),
                           textBox("Text5", 2736, 2592, 5616, 288, "Password", times1125),
                           label("Label6", 720, 3168, 1872, 285, QStringLiteral("More Information:"), times12),
                           textBox("Text6", 2736, 3168, 5616, 2736, "MoreInformation", times1125)}});
    // Notes may hold many short lines; the box grows rather than lose them.
    d.sections.back().controls.back().canGrow = true;
    d.sections.push_back({QStringLiteral("Section3"),
                          ReportSection::PageFooter,
                          300,
                          {label("Label8", 4896, 0, 3600, 300, ui::CreditLine, std::nullopt)}});
    d.sections.push_back({QStringLiteral("Section5"), ReportSection::ReportFooter, 0, {}});
    return d;
}

} // namespace

// Returns the first section of that kind and throws std::out_of_range when there is none. The
// reference points into this design, so it lasts only as long as the design and its section list
// stay unchanged.
const ReportSection& ReportDesign::section(ReportSection::Kind kind) const
{
    for (const ReportSection& s : sections)
        if (s.kind == kind)
            return s;
    throw std::out_of_range("report section");
}

// Searches the sections in order and returns the first match, so control names need to be unique
// across the whole design, not just within a section. The comparison is case-sensitive.
const ReportControl& ReportDesign::control(const QString& controlName) const
{
    for (const ReportSection& s : sections)
        for (const ReportControl& c : s.controls)
            if (c.name == controlName)
                return c;
    throw std::out_of_range("report control");
}

const ReportDesign& dataRepDesign()
{
    // Built on the first call and kept until the program ends, so references into it stay valid
    // between calls.
    static const ReportDesign design = makeDesign();
    return design;
}

} // namespace report
