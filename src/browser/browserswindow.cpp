// SPDX-License-Identifier: GPL-3.0-or-later
#include "browserswindow.h"

#include "associations.h"

#include "core/error.h"
#include "store/database.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace browser {

namespace {

// Shows the associated browsers in a dialog and lets the user forget the selected one. The
// constructor builds the widgets and calls reload(), which fills the list; forgetSelected()
// deletes by name and then reloads. Both open the database afresh for the operation instead of
// holding it while the dialog is up, and both put a core::Error's text in the status label.
QString when(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

BrowsersWindow::BrowsersWindow(store::ConnectionSettings connection, QWidget* parent)
    : QDialog(parent), m_connection(std::move(connection))
{
    setObjectName(QStringLiteral("frmbrowsers"));
    setWindowTitle(QStringLiteral("Tresk - Browsers"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Browsers that may fill from Tresk:"), this);
    layout->addWidget(label);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("lstbrowsers"));
    label->setBuddy(m_list);
    layout->addWidget(m_list);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("lblstatus"));
    layout->addWidget(m_status);
    auto* buttons = new QHBoxLayout;
    m_forget = new QPushButton(QStringLiteral("&Forget"), this);
    m_forget->setObjectName(QStringLiteral("cmdforget"));
    auto* close = new QPushButton(QStringLiteral("&Close"), this);
    close->setObjectName(QStringLiteral("cmdclose"));
    buttons->addStretch();
    buttons->addWidget(m_forget);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(m_forget, &QPushButton::clicked, this, &BrowsersWindow::forgetSelected);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) { m_forget->setEnabled(row >= 0); });
    reload();
}

void BrowsersWindow::reload()
{
    // Cleared before the database is opened, so a failure leaves an empty list beside the error,
    // not outdated rows.
    m_list->clear();
    try {
        auto db = store::Database::open(m_connection);
        for (const Association& a : listAssociations(*db)) {
            // One arg() call fills all three places at once, so a "%2" inside a name is not
            // replaced.
            auto* item = new QListWidgetItem(
                QStringLiteral("%1 (connected %2, last used %3)").arg(a.name, when(a.created), when(a.lastUsed)),
                m_list);
            // The visible text also carries the times, so the bare name is kept apart as the key
            // for deletion.
            item->setData(Qt::UserRole, a.name);
        }
        m_status->setText(m_list->count() ? QString() : QStringLiteral("No browser is connected."));
        m_list->setCurrentRow(m_list->count() ? 0 : -1);
    } catch (const core::Error& e) {
        m_status->setText(e.text());
    }
    // currentRowChanged fires only on a change. In a list that starts empty the row stays -1, and
    // without this line the button would remain enabled.
    m_forget->setEnabled(m_list->currentRow() >= 0);
}

void BrowsersWindow::forgetSelected()
{
    QListWidgetItem* item = m_list->currentItem();
    if (!item)
        return;
    // Copied out before reload(), whose clear() deletes the item.
    const QString name = item->data(Qt::UserRole).toString();
    try {
        auto db = store::Database::open(m_connection);
        forgetAssociation(*db, name);
        reload();
        // Must follow reload(), which sets the status label itself and would overwrite this
        // message.
        m_status->setText(QStringLiteral("\"%1\" must be connected again before it fills.").arg(name));
    } catch (const core::Error& e) {
        m_status->setText(e.text());
    }
}

} // namespace browser
