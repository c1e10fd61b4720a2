#include "datarep.h"

#include "dataenv.h"

#include "store/error.h"
#include "store/secure.h"
#include "ui/dialogs.h"
#include "ui/resources.h"
#include "ui/twips.h"

#include <QAccessibleWidget>
#include <QComboBox>
#include <QGraphicsView>
#include <QLineEdit>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QToolBar>
#include <QWidget>

#include <memory>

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
}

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
    store::wipe(m_rows.rows);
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
    } catch (const store::Error& e) {
        m_dialogs->showError(e.text());
    }
}

} // namespace report
