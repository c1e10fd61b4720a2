// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/dataenv.h"
#include "report/design.h"
#include "report/render.h"

#include "reporttest.h"
#include "testvault.h"

#include "ui/branding.h"

#include <QPageSize>
#include <QPrinter>
#include <QTemporaryDir>
#include <QtTest>

using report::ReportControl;
using report::ReportSection;
using reporttest::pt;
using testing_support::record;
using testing_support::TestVault;

// Qt Test carries data columns in QVariant, so a Kind used with addColumn and QFETCH has to be a
// declared metatype.
Q_DECLARE_METATYPE(ReportControl::Kind)
Q_DECLARE_METATYPE(ReportSection::Kind)

namespace {

// Every row of the vault, as the report would hold them.
report::ReportRows allRows(const TestVault& vault)
{
    // The environment ends with this function, so the rows are taken out of its record set into an
    // object that outlives it.
    report::DataEnv env(vault.connection());
    env.Command1(); // its first text selects every row
    return report::ReportRows::take(env.rsCommand1);
}

// Ways of setting up the printer. The design carries its own margins, so the report has to land at
// the same spot on the paper under each of them.
enum class Device { InchMargins, HalfInchMargins, FullPage };

// Prints the report to a PDF in dir and returns its path. The file name is fixed, so a second call
// with the same dir replaces the first file, and dir must live until the PDF has been read.
QString renderPdf(const QTemporaryDir& dir, const report::ReportRows& rows, Device device = Device::InchMargins,
                  QPageSize size = QPageSize(QPageSize::A4))
{
    const QString path = dir.filePath(QStringLiteral("report.pdf"));
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setPageSize(size);
    switch (device) {
    case Device::InchMargins: printer.setPageMargins(QMarginsF(1, 1, 1, 1), QPageLayout::Inch); break;
    // Left, top, right and bottom in that order. Left and top differ from each other and from the
    // design's inch, so a missing or swapped offset moves the words measurably.
    case Device::HalfInchMargins: printer.setPageMargins(QMarginsF(0.5, 0.7, 0.3, 0.5), QPageLayout::Inch); break;
    case Device::FullPage:
        printer.setPageMargins(QMarginsF(0.5, 0.5, 0.5, 0.5), QPageLayout::Inch);
        // In full-page mode the painter's origin is the paper's corner and not the margin's, so an
        // offset that suits the other two cases would be wrong here.
        printer.setFullPage(true);
        break;
    }
    report::renderReport(printer, report::dataRepDesign(), rows);
    return path;
}

// Reduces a layout to its detail count per page, so five rows on A4 read as {2, 2, 1}.
QList<int> detailsPerPage(const report::ReportLayout& l)
{
    QList<int> out;
    for (const auto& p : l.pages)
        out.append(p.detailCount());
    return out;
}

} // namespace

// The first group checks the design and the computed layout without printing. The pdf tests print
// and read the result back through pdftotext, which must be installed; when it fails the page list
// is empty, so they compare the page count before touching a page.
class TestDataRep : public QObject {
    Q_OBJECT
private slots:
    void sections();
    void controls_data();
    void controls();
    void pagination_data();
    void pagination();
    void growingDetails();

    void pdfShowsLabelsAndValues();
    void pdfPlacesControlsAsDesigned_data();
    void pdfPlacesControlsAsDesigned();
    void pdfHeaderAndFooterOnEveryPage();
    void pdfLongTextsStayInTheirBoxes();
    void pdfEmptyReport();
};

// Pins the report's measurements, in twips, 1440 to the inch. Width and side margins add up to
// 8655 + 2 * 1440 = 11535, which fits the 11906 of an A4 sheet.
void TestDataRep::sections()
{
    const report::ReportDesign& d = report::dataRepDesign();
    QCOMPARE(d.name, QStringLiteral("DataRep"));
    QCOMPARE(d.caption, QStringLiteral("DataReport1"));
    QCOMPARE(d.previewWidth, 9420);
    QCOMPARE(d.previewHeight, 7710);
    QCOMPARE(d.leftMargin, 1440);
    QCOMPARE(d.rightMargin, 1440);
    QCOMPARE(d.topMargin, 1440);
    QCOMPARE(d.bottomMargin, 1440);
    QCOMPARE(d.reportWidth, 8655);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(d.font, (report::ReportFont{QStringLiteral("Arial"), 8.25, false}));
    QCOMPARE(d.dataMember, QStringLiteral("Command1"));

    // Name, kind, height and number of controls, in design order. The counts add up to 16, the
    // number of rows in controls_data, so a control added to the design fails here until both
    // tables know it.
    const QList<std::tuple<QString, ReportSection::Kind, int, int>> want{
        {QStringLiteral("Section4"), ReportSection::ReportHeader, 0, 0},
        {QStringLiteral("Section2"), ReportSection::PageHeader, 720, 3},
        {QStringLiteral("Section1"), ReportSection::Detail, 5919, 12},
        {QStringLiteral("Section3"), ReportSection::PageFooter, 300, 1},
        {QStringLiteral("Section5"), ReportSection::ReportFooter, 0, 0},
    };
    // The sizes must agree first, because the loop indexes the design's sections by the expected
    // list.
    QCOMPARE(int(d.sections.size()), int(want.size()));
    for (int i = 0; i < want.size(); ++i) {
        const auto& [name, kind, height, controls] = want[i];
        QCOMPARE(d.sections[size_t(i)].name, name);
        QCOMPARE(d.sections[size_t(i)].kind, kind);
        QCOMPARE(d.sections[size_t(i)].height, height);
        QCOMPARE(int(d.sections[size_t(i)].controls.size()), controls);
    }
}

// One row per control. The row's name doubles as the control's name: controls() reads it back as
// the data tag and looks the control up by it.
void TestDataRep::controls_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<ReportControl::Kind>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("content"); // caption or bound field
    QTest::addColumn<QString>("family");
    QTest::addColumn<double>("size");
    QTest::addColumn<bool>("bold");

    const QString times = QStringLiteral("Times New Roman");
    const auto row = [&](const char* name, const char* section, ReportControl::Kind kind, QRect r, QString content,
                         QString family, double size, bool bold) {
        QTest::newRow(name) << QString::fromLatin1(section) << kind << r << content << family << size << bold;
    };
    row("Label1", "Section2", ReportControl::Label, {1152, 144, 2295, 420}, "Tresk:", times, 12, true);
    // Pictures have neither caption nor font; controls() returns before it reaches the font
    // columns, so their values here are not compared.
    row("Image1", "Section2", ReportControl::Image, {6768, 0, 1296, 720}, "", "", 0, false);
    row("Image2", "Section2", ReportControl::Image, {144, 0, 720, 576}, "", "", 0, false);
    row("Label7", "Section1", ReportControl::Label, {144, 144, 864, 288}, "Number:", times, 12, false);
    row("Label2", "Section1", ReportControl::Label, {720, 864, 1872, 285}, "Domain Name:", times, 12, false);
    row("Label3", "Section1", ReportControl::Label, {720, 1440, 1872, 300}, "E-Mail:", times, 12, false);
    row("Label4", "Section1", ReportControl::Label, {720, 2016, 1872, 285}, "Account Name:", times, 12, false);
    row("Label5", "Section1", ReportControl::Label, {720, 2592, 1872, 285}, "Password:", times, 12, false);
    row("Label6", "Section1", ReportControl::Label, {720, 3168, 1872, 285}, "More Information:", times, 12, false);
    row("Text1", "Section1", ReportControl::TextBox, {1152, 144, 1575, 285}, "ID", times, 11.25, false);
    row("Text2", "Section1", ReportControl::TextBox, {2736, 864, 5616, 288}, "DomainName", times, 11.25, false);
    row("Text3", "Section1", ReportControl::TextBox, {2736, 1440, 5625, 285}, "EMail", times, 11.25, false);
    row("Text4", "Section1", ReportControl::TextBox, {2736, 2016, 5616, 288}, "AccountName", times, 11.25, false);
    row("Text5", "Section1", ReportControl::TextBox, {2736, 2592, 5616, 288}, "Password", times, 11.25, false);
    // The notes box ends at 3168 + 2736 = 5904, just inside the detail section's 5919. Growing it
    // here means growing the section as well, which changes how many rows fit on a page.
    row("Text6", "Section1", ReportControl::TextBox, {2736, 3168, 5616, 2736}, "MoreInformation", times, 11.25, false);
    // The font is the same as the report's own, Arial at 8.25.
    row("Label8", "Section3", ReportControl::Label, {4896, 0, 3600, 300}, ui::CreditLine, "Arial", 8.25, false);
}

void TestDataRep::controls()
{
    QFETCH(QString, section);
    QFETCH(ReportControl::Kind, kind);
    QFETCH(QRect, geometry);
    QFETCH(QString, content);
    QFETCH(QString, family);
    QFETCH(double, size);
    QFETCH(bool, bold);

    const report::ReportDesign& d = report::dataRepDesign();
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    const ReportControl& c = d.control(name);
    // Looks for the section whose list holds the control, since the lookup by name returns the
    // control alone.
    const auto owner = std::find_if(d.sections.begin(), d.sections.end(), [&](const ReportSection& s) {
        return std::any_of(s.controls.begin(), s.controls.end(),
                           [&](const ReportControl& x) { return x.name == name; });
    });
    QCOMPARE(owner->name, section);
    QCOMPARE(c.kind, kind);
    QCOMPARE(QRect(c.left, c.top, c.width, c.height), geometry);
    // A text box is identified by the field it is bound to, the other kinds by their caption.
    QCOMPARE(kind == ReportControl::TextBox ? c.dataField : c.caption, content);
    if (kind == ReportControl::Image) {
        QVERIFY(c.picture != report::Picture::None);
        return;
    }
    // Asks the design for the font and not the control, so what is compared is the font that
    // applies in the end.
    const report::ReportFont& f = d.fontOf(c);
    QCOMPARE(f.family, family);
    QCOMPARE(f.pointSize, size);
    QCOMPARE(f.bold, bold);
}

// Room for details is the page height less both margins, header and footer: height - 1440 - 720 -
// 300 - 1440. On A4 that is 16838 - 3900 = 12938, enough for two rows of 5919 but not three;
// Letter leaves 11940, just above the 11838 two rows need.
void TestDataRep::pagination_data()
{
    QTest::addColumn<QSize>("page"); // twips
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<int>>("details");
    QTest::addColumn<bool>("clipped");

    const QSize a4(11906, 16838), letter(12240, 15840), a3(16838, 23811), a6(5953, 8419);
    QTest::newRow("A4, no rows: one page") << a4 << 0 << QList{0} << false;
    // Without rows there is still one page, holding no detail.
    QTest::newRow("A4, one row") << a4 << 1 << QList{1} << false;
    QTest::newRow("A4, five rows") << a4 << 5 << QList{2, 2, 1} << false;
    QTest::newRow("Letter, four rows") << letter << 4 << QList{2, 2} << false;
    QTest::newRow("A3, seven rows") << a3 << 7 << QList{3, 3, 1} << false;
    // Transposed, the height is 11906 and 8006 remains, which is room for one row.
    QTest::newRow("A4 landscape, two rows") << a4.transposed() << 2 << QList{1, 1} << false;
    // A6 leaves 8419 - 3900 = 4519, less than one row. Such a row gets a page to itself and is
    // marked clipped; it must not be pushed on from page to page for ever.
    QTest::newRow("A6: a row taller than the page") << a6 << 2 << QList{1, 1} << true;
}

void TestDataRep::pagination()
{
    QFETCH(QSize, page);
    QFETCH(int, rows);
    QFETCH(QList<int>, details);
    QFETCH(bool, clipped);

    const report::ReportDesign& d = report::dataRepDesign();
    // Given a row count, the layout uses the design height for each row, so no vault or printer is
    // needed.
    const report::ReportLayout l = report::layoutReport(d, rows, page);
    QCOMPARE(l.page, page);
    QCOMPARE(detailsPerPage(l), details);

    // Runs on across pages, so the rows must appear in order with none repeated or skipped; the
    // check after the loop proves that the last one was placed too.
    int nextRow = 0;
    for (size_t p = 0; p < l.pages.size(); ++p) {
        const auto& s = l.pages[p].sections;
        // The page header opens and the page footer closes every page.
        QCOMPARE(s.front().section->kind, ReportSection::PageHeader);
        QCOMPARE(s.front().top, 1440);
        QCOMPARE(s.back().section->kind, ReportSection::PageFooter);
        // The footer sits at the bottom margin, at 16838 - 1440 - 300 = 15098 on A4. On a very
        // short page the maximum keeps it from rising above the end of the header at 2160.
        QCOMPARE(s.back().top, std::max(1440 + 720, page.height() - 1440 - 300));
        // Details start again right below the header on each page and then follow each other
        // without gaps.
        int y = 1440 + 720;
        for (const auto& placed : s) {
            QCOMPARE(placed.left, 1440);
            // Both report sections have no height, so the layout may leave them out; if placed,
            // they belong to the first and the last page only.
            if (placed.section->kind == ReportSection::ReportHeader)
                QCOMPARE(p, size_t(0));
            if (placed.section->kind == ReportSection::ReportFooter)
                QCOMPARE(p, l.pages.size() - 1);
            if (placed.section->kind != ReportSection::Detail)
                continue;
            QCOMPARE(placed.row, nextRow++);
            QCOMPARE(placed.top, y);
            QCOMPARE(placed.clipped, clipped);
            y += 5919;
        }
    }
    QCOMPARE(nextRow, rows);
}

// Uses the layout that takes a height per row. With 12938 available on A4, 5919 + 9000 is too much
// for one page, so each row moves to the next; 20000 fits on no page, so it alone is clipped, and
// the row after it is laid out normally again.
void TestDataRep::growingDetails()
{
    const report::ReportDesign& d = report::dataRepDesign();
    const report::ReportLayout l = report::layoutReport(d, std::vector<int>{5919, 9000, 20000, 5919},
                                                        QSize(11906, 16838));
    QCOMPARE(detailsPerPage(l), (QList<int>{1, 1, 1, 1}));
    QList<std::tuple<int, int, bool>> details; // top, height, clipped
    for (const auto& page : l.pages)
        for (const auto& s : page.sections)
            if (s.section->kind == ReportSection::Detail)
                details.append({s.top, s.height, s.clipped});
    // Each detail starts at 1440 + 720 = 2160, and the clipped row still reports its full height
    // of 20000.
    QCOMPARE(details, (QList<std::tuple<int, int, bool>>{
                          {2160, 5919, false}, {2160, 9000, false}, {2160, 20000, true}, {2160, 5919, false}}));
}

// Prints one record whose values hold an apostrophe, quotes and a line break, and looks for each
// label and value in the page's text.
void TestDataRep::pdfShowsLabelsAndValues()
{
    TestVault vault;
    const qint64 id = vault.add("o'brien.example", "ana \"the\" user@mail.example", "ana", "S3cr3t!pw",
                                "first line\nsecond line");
    QTemporaryDir dir;
    const QStringList pages = reporttest::pdfPages(renderPdf(dir, allRows(vault)));
    QCOMPARE(pages.size(), 1);
    const QString& page = pages.first();
    for (const QString& want :
         {QStringLiteral("Tresk:"), QStringLiteral("Number:"), QStringLiteral("Domain Name:"),
          QStringLiteral("E-Mail:"), QStringLiteral("Account Name:"), QStringLiteral("Password:"),
          QStringLiteral("More Information:"), ui::CreditLine, QString::number(id), QStringLiteral("o'brien.example"),
          QStringLiteral("ana \"the\" user@mail.example"), QStringLiteral("S3cr3t!pw"), QStringLiteral("first line"),
          QStringLiteral("second line")})
        QVERIFY2(page.contains(want), qPrintable(want));
    // Label and value share a line, in that order.
    QVERIFY(QRegularExpression(QStringLiteral("Password:\\s+S3cr3t!pw")).match(page).hasMatch());
    // The word boundary stops an ID such as 1 from being satisfied by a printed 12.
    QVERIFY(QRegularExpression(QStringLiteral("Number:\\s+%1\\b").arg(id)).match(page).hasMatch());
}

void TestDataRep::pdfPlacesControlsAsDesigned_data()
{
    QTest::addColumn<Device>("device");
    QTest::newRow("one-inch device margins") << Device::InchMargins;
    QTest::newRow("other device margins") << Device::HalfInchMargins;
    QTest::newRow("full-page device") << Device::FullPage;
}

// Two records share one A4 page, so the same labels can be measured in both details, under each
// printer setup.
void TestDataRep::pdfPlacesControlsAsDesigned()
{
    QFETCH(Device, device);
    TestVault vault;
    vault.add("first.example", "a@mail.example", "alpha", "pw1", "n1");
    vault.add("second.example", "b@mail.example", "beta", "pw2", "n2");
    QTemporaryDir dir;
    const auto pages = reporttest::pdfWords(renderPdf(dir, allRows(vault), device));
    QCOMPARE(pages.size(), 1);
    const auto& words = pages.first();

    // Where each word's box starts, in twips from the paper's corner. A line's box starts a little
    // above the control's top, by the font's leading.
    const auto expectAt = [&](const QString& text, int index, double leftTw, double topTw) {
        const auto found = reporttest::find(words, text);
        QVERIFY2(found.size() > index, qPrintable(text));
        const auto& w = found[index];
        QVERIFY2(qAbs(w.xMin - pt(leftTw)) < 1.5, qPrintable(QStringLiteral("%1 x %2").arg(text).arg(w.xMin)));
        QVERIFY2(qAbs(w.yMin - pt(topTw)) < 3, qPrintable(QStringLiteral("%1 y %2").arg(text).arg(w.yMin)));
    };
    // The details start at 2160 and 2160 + 5919 = 8079 twips.
    const double detail1 = 1440 + 720, detail2 = detail1 + 5919;
    expectAt(QStringLiteral("Tresk:"), 0, 1440 + 1152, 1440 + 144);
    for (const double top : {detail1, detail2}) {
        const int i = top == detail1 ? 0 : 1;
        expectAt(QStringLiteral("Number:"), i, 1440 + 144, top + 144);
        // The word list splits at spaces, so the first word of a longer label stands for the whole
        // label.
        expectAt(QStringLiteral("Domain"), i, 1440 + 720, top + 864);
        expectAt(QStringLiteral("E-Mail:"), i, 1440 + 720, top + 1440);
        expectAt(QStringLiteral("Account"), i, 1440 + 720, top + 2016);
        expectAt(QStringLiteral("Password:"), i, 1440 + 720, top + 2592);
        expectAt(QStringLiteral("More"), i, 1440 + 720, top + 3168);
    }
    // Values are taken from both records in turn, which also shows that each row's data is printed
    // in its own detail.
    expectAt(QStringLiteral("first.example"), 0, 1440 + 2736, detail1 + 864);
    expectAt(QStringLiteral("b@mail.example"), 0, 1440 + 2736, detail2 + 1440);
    expectAt(QStringLiteral("alpha"), 0, 1440 + 2736, detail1 + 2016);
    expectAt(QStringLiteral("pw2"), 0, 1440 + 2736, detail2 + 2592);
    expectAt(QStringLiteral("n1"), 0, 1440 + 2736, detail1 + 3168);
    // The footer is placed from the bottom of the paper: 15098 twips, or 754.9 points, on A4.
    expectAt(QStringLiteral("Printed"), 0, 1440 + 4896, 16838 - 1440 - 300);

    // Fonts as designed: 12 pt labels, 11.25 pt values, 8.25 pt credit line (box height tracks size).
    const auto height = [&](const QString& t) {
        return reporttest::find(words, t).value(0).yMax - reporttest::find(words, t).value(0).yMin;
    };
    QVERIFY(height("Number:") > height("first.example"));
    QVERIFY(height("first.example") > height("Printed"));
    // 12 / 8.25 is about 1.45, so ratios between roughly 1.25 and 1.65 pass; the two fonts need
    // not have identical proportions.
    QVERIFY2(qAbs(height("Number:") / height("Printed") - 12 / 8.25) < 0.2, "label and footer sizes");
}

// Seven rows at two to a page give four pages, the last with a single row.
void TestDataRep::pdfHeaderAndFooterOnEveryPage()
{
    TestVault vault;
    vault.fill(7);
    QTemporaryDir dir;
    const QStringList pages = reporttest::pdfPages(renderPdf(dir, allRows(vault)));
    QCOMPARE(pages.size(), 4);
    for (int p = 0; p < pages.size(); ++p) {
        QVERIFY2(pages[p].contains(QStringLiteral("Tresk:")), qPrintable(QString::number(p)));
        QVERIFY2(pages[p].contains(ui::CreditLine), qPrintable(QString::number(p)));
        // "Number:" occurs once in each detail, so counting it counts the rows on the page.
        QCOMPARE(pages[p].count(QStringLiteral("Number:")), p < 3 ? 2 : 1);
        // The rows in the order the record set delivered them, two to a page.
        for (int r = 2 * p; r < std::min(7, 2 * p + 2); ++r)
            QVERIFY2(pages[p].contains(QStringLiteral("user%1@mail.example").arg(r)), qPrintable(QString::number(r)));
        // The reading order on each page must be header, details, footer: the first detail label
        // comes after the title and the last one before the credit line.
        QVERIFY(pages[p].indexOf(QStringLiteral("Tresk:")) < pages[p].indexOf(QStringLiteral("Number:")));
        QVERIFY(pages[p].lastIndexOf(QStringLiteral("Number:")) < pages[p].indexOf(ui::CreditLine));
    }
}

void TestDataRep::pdfLongTextsStayInTheirBoxes()
{
    // The longest texts the editor allows: wide letters in one-line fields, notes of many lines.
    const QString wide = QString(39, QLatin1Char('W'));
    QStringList noteLines;
    // Numbers are padded to two digits, note00 to note23, so each line is one distinct word that
    // can be looked up exactly.
    for (int i = 0; i < 24; ++i)
        noteLines.append(QStringLiteral("note%1").arg(i, 2, 10, QLatin1Char('0')));
    QString prose;
    // The phrase has 18 characters, so the loop stops at 27 * 18 = 486. Cutting to 480 leaves
    // "lorem ipsum " at the end, and its final space makes THEEND a word of its own.
    while (prose.size() < 470)
        prose += QStringLiteral("lorem ipsum dolor ");
    prose = prose.left(480) + QStringLiteral("THEEND");

    TestVault vault;
    const qint64 id = vault.add(wide, wide, wide, wide, noteLines.join(QLatin1Char('\n')));
    vault.add("b.example", "b@mail.example", "b", "pw", prose);
    QTemporaryDir dir;
    const auto pages = reporttest::pdfWords(renderPdf(dir, allRows(vault)));
    // The notes box grew to hold its lines, so the second record moved on to the next page.
    QCOMPARE(pages.size(), 2);
    const auto& words = pages.first();

    // The value boxes end at (1440 + 2736 + 5616) / 20 = 489.6 points from the paper's left edge.
    const double left = pt(1440 + 2736), right = left + pt(5616), detail = 1440 + 720;
    const auto wides = reporttest::find(words, wide);
    // Four fields hold this text. Finding it whole four times shows that no letters were cut off
    // or wrapped to make it fit.
    QCOMPARE(wides.size(), 4);
    for (const auto& w : wides)
        QVERIFY2(w.xMax <= right + 0.5, qPrintable(QString::number(w.xMax)));

    // Every line of the notes, one below the other at the font as designed, above the footer.
    const auto idWord = reporttest::find(words, QString::number(id));
    QCOMPARE(idWord.size(), 1);
    // The ID is printed in the same font as the notes and is short enough to need no fitting, so
    // its height is the measure of an unshrunk line.
    const double lineHeight = idWord[0].yMax - idWord[0].yMin;
    // Starts 3 points above the top of the notes box, the same allowance for leading as in the
    // placement test.
    double previous = pt(detail + 3168) - 3;
    for (const QString& line : noteLines) {
        const auto found = reporttest::find(words, line);
        QVERIFY2(found.size() == 1, qPrintable(line));
        QVERIFY2(found[0].yMin >= previous, qPrintable(line));
        QVERIFY2(qAbs(found[0].yMax - found[0].yMin - lineHeight) < 0.5, qPrintable(line));
        QVERIFY2(found[0].yMax <= pt(16838 - 1440 - 300), qPrintable(line));
        // Neighbouring boxes may overlap by half a point before the lines count as out of order.
        previous = found[0].yMax - 0.5;
    }
    const auto end = reporttest::find(pages[1], QStringLiteral("THEEND"));
    QCOMPARE(end.size(), 1);
    // The prose is long but wraps within the designed box, so its last word must end above (2160 +
    // 3168 + 2736) / 20 = 403.2 points; this record's box has no need to grow.
    QVERIFY(end[0].yMax <= pt(detail + 3168 + 2736));
    QVERIFY(end[0].xMax <= right + 0.5);
}

// An empty table still prints one page with header and footer. The absence of "Number:" shows that
// no blank detail was printed in place of a row.
void TestDataRep::pdfEmptyReport()
{
    TestVault vault;
    QTemporaryDir dir;
    const QStringList pages = reporttest::pdfPages(renderPdf(dir, allRows(vault)));
    QCOMPARE(pages.size(), 1);
    QVERIFY(pages[0].contains(QStringLiteral("Tresk:")));
    QVERIFY(pages[0].contains(ui::CreditLine));
    QVERIFY(!pages[0].contains(QStringLiteral("Number:")));
}

// Printing text needs fonts, which Qt offers only under a GUI application, so the main without one
// would not do here.
QTEST_MAIN(TestDataRep)
#include "test_datarep.moc"
