// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordactions.h"

#include "clipboard/secretclipboard.h"
#include "core/error.h"
#include "passwords/generator.h"
#include "store/preferences.h"
#include "store/record.h"
#include "store/recordset.h"
#include "ui/dialogs.h"
#include "ui/secretcopy.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>

namespace editor {

namespace {

// The record actions of the boxes' context menus, in menu order, by object name. An action shows
// when the window has a child of that name; actions other features add join by name alone.
constexpr const char* MenuActionNames[] = {"actCopyPassword", "actCopyAccountName",    "actCopyDomainName",
                                           "actCopyEMail",    "actCopyTwoFactorCode",  "actShowTwoFactorCode",
                                           "actAutoType",     "actSetUpTwoFactorCode", "actGeneratePassword",
                                           "actLock"};

} // namespace

RecordActions::RecordActions(QWidget* window, const Boxes& boxes, ModeSource mode, RecordSource records)
    : QObject(window), m_window(window), m_boxes(boxes), m_mode(std::move(mode)), m_records(std::move(records))
{
    auto make = [window](const char* name, const char* text, const QKeySequence& keys) {
        auto* action = new QAction(QString::fromLatin1(text), window);
        action->setObjectName(QLatin1String(name));
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        window->addAction(action);
        return action;
    };
    copyPassword = make("actCopyPassword", "Copy Password", QKeySequence(Qt::CTRL | Qt::Key_C));
    copyAccountName = make("actCopyAccountName", "Copy Account Name", QKeySequence(Qt::CTRL | Qt::Key_B));
    copyDomainName = make("actCopyDomainName", "Copy Domain Name", QKeySequence(Qt::CTRL | Qt::Key_U));
    copyEMail = make("actCopyEMail", "Copy E-Mail", QKeySequence(Qt::CTRL | Qt::Key_E));
    lock = make("actLock", "Lock", QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(copyPassword, &QAction::triggered, this, [this] { copyField(store::FieldPassword); });
    connect(copyAccountName, &QAction::triggered, this, [this] { copyField(store::FieldAccountName); });
    connect(copyDomainName, &QAction::triggered, this, [this] { copyField(store::FieldDomainName); });
    connect(copyEMail, &QAction::triggered, this, [this] { copyField(store::FieldEMail); });
    autoType = make("actAutoType", "Auto-Type", QKeySequence(Qt::CTRL | Qt::Key_V));
    // Ctrl+G belongs to the password box alone (in edit mode); its context menu shows it too.
    generatePassword = new QAction(QStringLiteral("Generate Password"), m_boxes.password);
    generatePassword->setObjectName(QStringLiteral("actGeneratePassword"));
    generatePassword->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    generatePassword->setShortcutContext(Qt::WidgetShortcut);
    m_boxes.password->addAction(generatePassword);

    // A selection copied (or cut) from a box goes to the clipboard marked secret too.
    for (QWidget* box : {static_cast<QWidget*>(m_boxes.domainName), static_cast<QWidget*>(m_boxes.eMail),
                         static_cast<QWidget*>(m_boxes.accountName), static_cast<QWidget*>(m_boxes.password),
                         static_cast<QWidget*>(m_boxes.notes)}) {
        ui::SecretCopy::install(box);
        box->installEventFilter(this);
    }
    // The notes box's menu is asked for on its viewport; this filter goes first, before the copy's.
    m_notesViewport = m_boxes.notes->viewport();
    m_notesViewport->installEventFilter(this);
}

void RecordActions::update()
{
    const bool view = !editing();
    for (QAction* action : {copyPassword, copyAccountName, copyDomainName, copyEMail, autoType})
        action->setEnabled(view);
    generatePassword->setEnabled(!view);
}

void RecordActions::copyField(int field)
{
    if (editing())
        return;
    store::Recordset* rs = m_records();
    if (!rs || !rs->hasCurrent())
        return;
    const store::Value value = rs->value(field);
    // A lone "\" or "/" is the editor's "nothing", as a Null is: nothing to paste anywhere.
    if (!store::holdsNothing(value))
        clipboard::SecretClipboard::instance().copy(*value);
}

bool RecordActions::isBox(const QObject* watched) const
{
    return watched == m_boxes.domainName || watched == m_boxes.eMail || watched == m_boxes.accountName
           || watched == m_boxes.password || watched == m_boxes.notes;
}

bool RecordActions::letShortcutThrough(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::ShortcutOverride || editing())
        return false;
    auto* box = qobject_cast<QWidget*>(watched);
    if (!box || !isBox(box))
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const QKeyCombination combo = key->keyCombination();
    const bool copy = key->matches(QKeySequence::Copy);
    if (copy && !ui::SecretCopy::selectedText(box).isEmpty())
        return false; // the box copies its selection
    if (copy || combo == (Qt::CTRL | Qt::Key_B) || combo == (Qt::CTRL | Qt::Key_U) || combo == (Qt::CTRL | Qt::Key_E)) {
        event->ignore(); // not the box's: the window's action takes it
        return true;
    }
    return false;
}

bool RecordActions::eventFilter(QObject* watched, QEvent* event)
{
    if (letShortcutThrough(watched, event))
        return true;
    // The notes box's own menu is asked for on its viewport.
    const bool menuBox = watched == m_notesViewport || (watched != m_boxes.notes && isBox(watched));
    if (event->type() == QEvent::ContextMenu && menuBox) {
        auto* ce = static_cast<QContextMenuEvent*>(event);
        showMenu(watched == m_notesViewport ? static_cast<QWidget*>(m_boxes.notes) : static_cast<QWidget*>(watched),
                 ce->globalPos());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QList<QAction*> RecordActions::menuActions(QWidget* box) const
{
    QList<QAction*> actions;
    for (const char* name : MenuActionNames) {
        auto* action = m_window->findChild<QAction*>(QLatin1String(name));
        if (!action || !action->isEnabled())
            continue;
        const QLatin1String n(name);
        if (n == QLatin1String("actAutoType") && editing())
            continue;
        if (n == QLatin1String("actGeneratePassword") && (!editing() || box != m_boxes.password))
            continue;
        action->setShortcutVisibleInContextMenu(true);
        actions.append(action);
    }
    return actions;
}

void RecordActions::showMenu(QWidget* box, const QPoint& globalPos)
{
    // The box's own menu first, as it would show it, its copies marked secret.
    QMenu* menu = ui::SecretCopy::createMenu(box);
    if (!menu)
        return;
    const QList<QAction*> extra = menuActions(box);
    if (!extra.isEmpty()) {
        menu->addSeparator();
        menu->addActions(extra);
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

void RecordActions::typeGeneratedPassword(QLineEdit* box, const store::Preferences& prefs, ui::Dialogs& dialogs)
{
    passwords::GeneratorOptions options;
    options.length = prefs.generatorLength();
    options.groups = prefs.generatorGroups();
    // Each chosen group at least once, as sites' password rules ask, when the length leaves room.
    int groups = 0;
    for (unsigned g : {core::GroupLower, core::GroupUpper, core::GroupDigits, core::GroupSymbols})
        groups += (options.groups & g) ? 1 : 0;
    options.everyGroup = options.length >= groups;
    try {
        QString password = passwords::generatePassword(options);
        // Inserted over the whole text, as typing would: the record source takes it as an edit,
        // and Ctrl+Z brings the old text back.
        box->selectAll();
        box->insert(password);
        core::wipe(password);
    } catch (const core::Error& e) {
        dialogs.showError(e.text());
    }
}

} // namespace editor
