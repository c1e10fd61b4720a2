// SPDX-License-Identifier: GPL-3.0-or-later
// Renders a sample report to a PDF file, for looking at it: report_look <out.pdf> [preview.png]
// With a second argument it also opens the preview window as the program does and saves a picture.
// The sample vault is temporary and holds made-up records only.

#include "report/dataenv.h"
#include "report/datarep.h"
#include "report/design.h"
#include "report/preview.h"
#include "report/render.h"

#include "scripteddialogs.h"

#include "testvault.h"

#include <QApplication>
#include <QPageSize>
#include <QPrintPreviewDialog>
#include <QPrinter>

#include <stdexcept>

#include <cstdio>

// Puts three records into a vault, runs Command1() on its connection, takes rsCommand1 as report
// rows and renders those to the PDF. The preview branch doesn't reuse the rows: it gets the
// connection and the first record's fields. A wrong argument count returns 2, a caught exception
// 1.
int main(int argc, char** argv)
{
    // Built before argc is checked because Qt removes its own options: "out.pdf -platform
    // offscreen" still counts as 2.
    QApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: report_look <out.pdf> [preview.png]\n");
        return 2;
    }
    try {
        testing_support::TestVault vault;
        // Only the \n marks break lines here; the adjacent literals of the last paragraph join
        // into one long line that has to wrap.
        vault.add("mail.example.com", "ana.silva@mail.example.com", "ana.silva", "c0rrect-h0rse'\"b",
                  "Recovery codes are in the drawer.\n"
                  "Security question: first pet's name (answer: \"Biscuit\").\n"
                  "Two-factor: phone app, backup phone is the old one.\n\n"
                  "Account opened in 2009; the old address forwards here until the end of next year, "
                  "after which the forwarding must be renewed from the settings page, section "
                  "Accounts and Import, under Send mail as. Keep the recovery e-mail up to date.");
        // W is among the widest letters, so this row strains the column widths.
        vault.add(QString(39, QLatin1Char('W')), "WWWWWWWWWWWWWWWWWWWWWWWWWW@example.com",
                  "longest-account-name-allowed-here-39ch", "p", "one line");
        vault.add("bank.example", "ana@mail.example.com", "9876543210", "12 34 56", "PIN is not stored here.");
        report::DataEnv env(vault.connection());
        env.Command1();
        const report::ReportRows rows = report::ReportRows::take(env.rsCommand1);

        QPrinter printer(QPrinter::HighResolution);
        // Set explicitly so that a file name without a .pdf suffix still gives a PDF.
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromLocal8Bit(argv[1]));
        printer.setPageSize(QPageSize(QPageSize::Letter));
        // Letter is 8.5 by 11 inches, which leaves 6.5 by 9 for the report.
        printer.setPageMargins(QMarginsF(1, 1, 1, 1), QPageLayout::Inch);
        report::renderReport(printer, report::dataRepDesign(), rows);

        if (argc == 3) {
            QWidget main;
            testing_support::ScriptedDialogs dialogs;
            const auto first = vault.rows().front();
            QStringList five;
            // A Null field becomes an empty string, so list positions still match the field order.
            for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
                five.append(first.values[size_t(f)].value_or(QString()));
            report::cmdpreview_Click(&main, dialogs, vault.connection(), five);
            report::DataRep* rep = report::DataRep::current();
            if (!rep)
                throw std::runtime_error("the preview did not open");
            // app.exec() never runs, so pending events are delivered here; repeated because
            // handling one may post more.
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
            rep->previewWindow()->grab().save(QString::fromLocal8Bit(argv[2]));
            rep->previewWindow()->close();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "report_look: %s\n", e.what());
        return 1;
    }
    return 0;
}
