// SPDX-License-Identifier: GPL-3.0-or-later
#include "datarep.h"

#include "dataenv.h"

#include "core/error.h"
#include "core/secure.h"
#include "ui/dialogs.h"
#include "ui/resources.h"
#include "ui/twips.h"

#include <QAccessibleWidget>
#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QFile>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QPrinterInfo>
#include <QToolBar>
#include <QWidget>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace report {

namespace {
QPointer<DataRep> s_current;

// The page preview is a picture of the page: a screen reader says so, not "panel".
QAccessibleInterface* pagePreviewAccessible(const QString&, QObject* object)
{
    auto* view = qobject_cast<QGraphicsView*>(object);
    if (view && qobject_cast<QPrintPreviewWidget*>(view->parent()))
        return new QAccessibleWidget(view, QAccessible::Graphic);
    return nullptr;
}

// The PDF writer creates its file with the process's umask; a printed record belongs to its owner
// alone, so the file is made (or narrowed) to 0600 before a byte of it is written.
void makeOwnerOnly(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return; // the writer fails on it too, and says so
    ::fchmod(fd, 0600);
    ::close(fd);
}
} // namespace

DataRep* DataRep::current()
{
    return s_current.data();
}

DataRep::DataRep(QWidget* mainWindow, ui::Dialogs& dialogs) : m_mainWindow(mainWindow), m_dialogs(&dialogs)
{
    setObjectName(QStringLiteral("DataRep"));
    s_current = this;
    DataRep_Initialize();
}

DataRep::~DataRep()
{
    DataRep_Terminate();
    core::wipe(m_rows.rows);
}

void DataRep::DataRep_Initialize()
{
    if (m_mainWindow)
        m_mainWindow->setEnabled(false);
}

void DataRep::DataRep_Terminate()
{
    if (m_mainWindow)
        m_mainWindow->setEnabled(true);
}

DataRep* DataRep::Show(QWidget* mainWindow, ui::Dialogs& dialogs, DataEnv& env)
{
    if (DataRep* open = current()) {
        if (open->m_window) {
            open->m_window->raise();
            open->m_window->activateWindow();
        }
        return open;
    }
    std::unique_ptr<DataRep> rep(new DataRep(mainWindow, dialogs));
    rep->takeRows(env);
    rep->showPreview();
    return rep.release(); // owned by its preview window from here on
}

void DataRep::takeRows(DataEnv& env)
{
    if (env.rsCommand1.State() != adStateOpen)
        env.Command1();
    m_rows = ReportRows::take(env.rsCommand1);
}

void DataRep::showPreview()
{
    const ReportDesign& d = design();
    // No parent: the preview is a window of its own, not owned by the main window.
    auto* window = new QPrintPreviewDialog(static_cast<QWidget*>(nullptr));
    window->setObjectName(d.caption);
    window->setWindowTitle(d.caption);
    window->setWindowIcon(ui::programIcon());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setModal(false);
    window->resize(ui::twips(d.previewWidth), ui::twips(d.previewHeight));
    // Smaller tool buttons, so that Print is in sight at the initial width.
    if (auto* bar = window->findChild<QToolBar*>())
        bar->setIconSize(QSize(16, 16));

    static const bool pictureRole = (QAccessible::installFactory(pagePreviewAccessible), true);
    (void)pictureRole;
    if (auto* page = window->findChild<QPrintPreviewWidget*>())
        if (auto* view = page->findChild<QGraphicsView*>())
            view->setAccessibleName(QStringLiteral("Page Preview"));
    for (auto* zoom : window->findChildren<QComboBox*>())
        zoom->setAccessibleName(QStringLiteral("Zoom")); // Linux readers take its value instead
    for (auto* edit : window->findChildren<QLineEdit*>())
        if (!qobject_cast<QComboBox*>(edit->parent()))
            edit->setAccessibleName(QStringLiteral("Page Number"));

    QPrinter* printer = window->printer();
    printer->setDocName(d.caption);
    printer->setPageMargins(QMarginsF(d.leftMargin, d.topMargin, d.rightMargin, d.bottomMargin) / 20.0,
                            QPageLayout::Point);

    // Print goes through Tresk, so that it can say what the print system keeps and delete it.
    for (QAction* action : window->findChildren<QAction*>()) {
        if (action->text() == QLatin1String("Print")) {
            QObject::disconnect(action, nullptr, window, nullptr);
            connect(action, &QAction::triggered, this, &DataRep::print);
        }
    }

    setParent(window); // the report ends with its window
    m_window = window;
    connect(window, &QPrintPreviewDialog::paintRequested, this, &DataRep::paintRequested);
    connect(window, &QDialog::finished, window, &QObject::deleteLater);
    window->show();
}

void DataRep::paintRequested(QPrinter* printer)
{
    try {
        renderReport(*printer, design(), m_rows);
    } catch (const core::Error& e) {
        m_dialogs->showError(e.text());
    }
}

void DataRep::showKeptLine()
{
    if (!m_printDialog || !m_keptLine)
        return;
    // "Print to File (PDF)" is no print queue: nothing of it reaches the print system.
    const auto* queues = m_printDialog->findChild<QComboBox*>(QStringLiteral("printers"));
    const bool toQueue = queues ? !QPrinterInfo::printerInfo(queues->currentText()).isNull()
                                : m_printDialog->printer()->outputFormat() == QPrinter::NativeFormat;
    const QString line = keptCopiesLine(m_kept);
    m_keptLine->setText(line);
    m_keptLine->setVisible(toQueue && !line.isEmpty());
}

void DataRep::print()
{
    QPointer<QPrintPreviewDialog> window = m_window;
    if (!window)
        return;
    QPrinter* printer = window->printer();
    if (!m_printDialog) {
        m_printDialog = new QPrintDialog(printer, window);
        m_printDialog->setObjectName(QStringLiteral("printDialog"));
        auto* line = new QLabel(m_printDialog);
        line->setObjectName(QStringLiteral("keptCopies"));
        line->setWordWrap(true);
        line->hide();
        if (auto* box = qobject_cast<QBoxLayout*>(m_printDialog->layout()))
            box->insertWidget(box->count() - 1, line); // above OK and Cancel
        m_keptLine = line;
        if (auto* queues = m_printDialog->findChild<QComboBox*>(QStringLiteral("printers")))
            connect(queues, &QComboBox::currentIndexChanged, this, &DataRep::showKeptLine);
    }
    // Asked before printing: the person decides knowing what stays behind.
    m_kept = PrintSystem().keptCopies();
    showKeptLine();
    if (m_printDialog->exec() != QDialog::Accepted || !window)
        return;
    auto* pages = window->findChild<QPrintPreviewWidget*>();
    if (!pages)
        return;
    if (printer->outputFormat() == QPrinter::PdfFormat) {
        makeOwnerOnly(printer->outputFileName());
        pages->print();
        window->accept();
        return;
    }
    const QString queue = printer->printerName();
    PrintSystem system;
    const int before = system.lastJobId(queue);
    pages->print(); // the job is with the print system when this returns
    const int job = system.newestJobAfter(queue, before, printer->docName());
    KeptCopyPurge::start(m_mainWindow.data(), *m_dialogs, queue, job, m_kept);
    window->accept();
}

} // namespace report
