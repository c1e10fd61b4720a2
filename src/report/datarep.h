// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "design.h"
#include "printsystem.h"
#include "render.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPrintDialog>
#include <QPrintPreviewDialog>

class QPrinter;
class QWidget;

namespace ui {
class Dialogs;
}

namespace report {

class DataEnv;

// The account report. At most one exists at a time; it lives as long as its preview window.
// Creating it raises Initialize (the main window is disabled); ending it raises Terminate (the
// main window is enabled again).
class DataRep : public QObject {
    Q_OBJECT
public:
    // Creates the report if none exists, takes every row of the data member Command1 (running the
    // command when rsCommand1 is not open) and shows the preview window, modeless and without an
    // owner. An existing report is only brought to the front. `dialogs` must outlive the preview.
    // Throws core::Error; on failure no report is left and the main window is enabled.
    static DataRep* Show(QWidget* mainWindow, ui::Dialogs& dialogs, DataEnv& env);
    // The open report, or nullptr.
    static DataRep* current();

    ~DataRep() override;

    const ReportDesign& design() const { return dataRepDesign(); }
    const ReportRows& rows() const { return m_rows; }
    QPrintPreviewDialog* previewWindow() const { return m_window; }
    // The print dialog, once Print has been pressed.
    QPrintDialog* printDialog() const { return m_printDialog; }

private:
    DataRep(QWidget* mainWindow, ui::Dialogs& dialogs);
    void DataRep_Initialize();
    void DataRep_Terminate();
    void takeRows(DataEnv& env);
    void showPreview();
    void paintRequested(QPrinter* printer);
    void print();
    void showKeptLine();

    QPointer<QWidget> m_mainWindow;
    ui::Dialogs* m_dialogs;
    ReportRows m_rows;
    QPointer<QPrintPreviewDialog> m_window;
    QPointer<QPrintDialog> m_printDialog;
    QPointer<QLabel> m_keptLine;
    KeptCopies m_kept;
};

} // namespace report
