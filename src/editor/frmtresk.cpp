// SPDX-License-Identifier: GPL-3.0-or-later
#include "frmtresk.h"

#include "aboutmark.h"
#include "autotypeaction.h"
#include "browsersaving.h"
#include "fieldlimit.h"
#include "keepasssync.h"
#include "mainlayout.h"
#include "notesedit.h"
#include "recordsaving.h"
#include "windowkeys.h"

#include "clipboard/secretclipboard.h"
#include "core/error.h"
#include "core/secure.h"
#include "lock/gate.h"
#include "report/preview.h"
#include "search/frmsearch.h"
#include "store/record.h"
#include "store/recordset.h"
#include "ui/datacontrol.h"
#include "ui/dialogs.h"
#include "ui/outsidewrites.h"
#include "ui/windows.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

frmtresk::frmtresk(ui::Dialogs& dialogs, store::Settings settings, QString settingsPath, QWidget* parent)
    : QWidget(parent), m_dialogs(dialogs), m_settings(std::move(settings)), m_settingsPath(std::move(settingsPath))
{
    editor::layOutMainWindow(*this);
    m_aboutMark = new editor::AboutMark(this, Label8, Frame1);
    Adodc1->setDialogs(&m_dialogs);
    Adodc1->setMoveGuard([this] { return settleBeforeMove(); });
    // Typing or a paste that would not fit is refused whole, with a word why, never cut.
    auto tooLong = [this](const QString& text) {
        QMetaObject::invokeMethod(
            this, [this, text] { m_dialogs.msgBox(text, ui::MB_ICONINFORMATION, QStringLiteral("Too Long")); },
            Qt::QueuedConnection);
    };
    for (QLineEdit* box : {txtdname, txtemail, txtaname, txtpassword})
        editor::limitLine(box, store::TextFieldLimit, tooLong);
    static_cast<editor::NotesEdit*>(txtminfo)->setRefused(tooLong);
    connect(cmdadd, &QPushButton::clicked, this, &frmtresk::cmdadd_Click);
    connect(cmdupdate, &QPushButton::clicked, this, &frmtresk::cmdupdate_Click);
    connect(cmdcupdate, &QPushButton::clicked, this, &frmtresk::cmdcupdate_Click);
    connect(cmdedit, &QPushButton::clicked, this, &frmtresk::cmdedit_Click);
    connect(cmddelete, &QPushButton::clicked, this, &frmtresk::cmddelete_Click);
    connect(cmdpreview, &QPushButton::clicked, this, &frmtresk::cmdpreview_Click);
    connect(cmdsearch, &QPushButton::clicked, this, &frmtresk::cmdsearch_Click);
    connect(cmdexit, &QPushButton::clicked, this, &frmtresk::cmdexit_Click);
    createRecordActions();
    m_saving = std::make_unique<editor::RecordSaving>(
        m_dialogs, boxes(), [this] { return m_mode; }, [this] { return Adodc1->recordset(); });
    m_saving->setBeforeKeepMine(&editor::TwoFactor::keepCounterAhead);
    m_keys = new editor::WindowKeys(this, Adodc1,
                                    {cmdupdate, cmdcupdate, cmdexit, {txtdname, txtemail, txtaname, txtpassword}},
                                    [this] { return m_mode; });

    m_follower = new syncing::VaultFollower(
        [this] {
            return syncing::VaultFollower::Source{Adodc1->database(), Adodc1->recordset()};
        },
        this);
    connect(m_follower, &syncing::VaultFollower::notice, this,
            [this](const QString& text) { m_dialogs.msgBox(text, ui::MB_ICONINFORMATION, QStringLiteral("Message")); });
    connect(m_follower, &syncing::VaultFollower::problem, this,
            [this](const QString& text) { m_dialogs.showError(text); });

    // What another program writes shows up, but never under the person's typing.
    m_outside = new ui::OutsideWrites(this, Adodc1, [this] { return !isEditMode() && !m_lockedState; });
    connect(m_outside, &ui::OutsideWrites::currentDeleted, this, [this](qint64 id) {
        m_dialogs.msgBox(QStringLiteral("Record %1, the one on screen, was deleted by another program (tresk-cli, or "
                                        "Tresk on another device). Tresk now shows the record next to it.")
                             .arg(id),
                         ui::MB_ICONINFORMATION, QStringLiteral("Deleted Elsewhere"));
    });

    // Follows the active window from the start, so that it knows where the user came from.
    m_autoType = new editor::AutoTypeAction(
        this, m_dialogs, m_twoFactor, [this] { return m_mode; }, [this] { return Adodc1->recordset(); },
        {[this] { return m_settings.preferences.autoTypeSequence(); },
         [this] { return m_settings.preferences.autoTypeShowAfter(); }, [this] { return m_lockedState.has_value(); }});

    clipboard::SecretClipboard::instance().setClearAfter(
        std::chrono::seconds(m_settings.preferences.clipboardClearSeconds()));
    ui::centreOnScreen(this);
}

editor::RecordActions::Boxes frmtresk::boxes() const
{
    return {txtdname, txtemail, txtaname, txtpassword, txtminfo};
}

void frmtresk::createRecordActions()
{
    m_recordActions = new editor::RecordActions(
        this, boxes(), [this] { return m_mode; }, [this] { return Adodc1->recordset(); });
    actCopyPassword = m_recordActions->copyPassword;
    actCopyAccountName = m_recordActions->copyAccountName;
    actCopyDomainName = m_recordActions->copyDomainName;
    actCopyEMail = m_recordActions->copyEMail;
    actLock = m_recordActions->lock;
    actAutoType = m_recordActions->autoType;
    actGeneratePassword = m_recordActions->generatePassword;
    connect(actLock, &QAction::triggered, this, &frmtresk::lockRequested);
    connect(actAutoType, &QAction::triggered, this, &frmtresk::actAutoType_Triggered);
    connect(actGeneratePassword, &QAction::triggered, this, &frmtresk::actGeneratePassword_Triggered);
    m_twoFactor = new editor::TwoFactor(
        this, m_dialogs, [this] { return m_mode; }, [this] { return Adodc1->recordset(); },
        [this] { return Adodc1->database(); });
    m_recordActions->update();
    m_twoFactor->update();
}

frmtresk::~frmtresk()
{
    m_aboutMark->close();
}

frmtresk::LoadResult frmtresk::frmtresk_Load()
{
    const lock::GateOutcome outcome = lock::answerPasswordGate(
        m_dialogs, m_settings, m_settingsPath,
        [this](const store::ConnectionSettings& connection) {
            Adodc1->open(connection);
            watchEveryField();
            m_connection = connection;
            show();
            activateWindow();
            txtdname->setFocus();
            m_follower->start();
            editor::syncLinkedKeePassFile(*Adodc1, m_dialogs);
        },
        [this] { close(); });
    switch (outcome) {
    case lock::GateOutcome::Program: return LoadResult::MainWindow;
    case lock::GateOutcome::SecretSheet: return LoadResult::SecretSheet;
    case lock::GateOutcome::Failed: break;
    }
    return LoadResult::Failed;
}

void frmtresk::watchEveryField()
{
    // The person saw every field: a change elsewhere to one they did not type into is asked about too.
    if (store::Recordset* rs = Adodc1->recordset())
        rs->setConflictOnAnyField(true);
}

void frmtresk::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        followReplacedFile();
}

void frmtresk::setLocked(bool locked)
{
    if (locked && m_saving)
        m_saving->setLoginFromBrowser(false);
    txtdname->setReadOnly(locked);
    txtemail->setReadOnly(locked);
    txtaname->setReadOnly(locked);
    txtpassword->setReadOnly(locked);
    txtminfo->setReadOnly(locked);
    cmdadd->setEnabled(locked);
    cmdupdate->setEnabled(!locked);
    cmdcupdate->setEnabled(!locked);
    cmdedit->setEnabled(locked);
    cmddelete->setEnabled(locked);
    cmdpreview->setEnabled(locked);
    cmdsearch->setEnabled(locked);
    cmdexit->setEnabled(locked);
    m_mode = locked ? Mode::View : Mode::Edit;
    // In edit mode nothing read from the file behind the person's back touches the boxes; back in
    // view mode they show the record as stored now.
    const bool wasEditing = Adodc1->isEditing();
    Adodc1->setEditing(!locked);
    if (locked && wasEditing)
        Adodc1->refresh();
    m_recordActions->update();
    m_twoFactor->update();
    if (m_keys)
        m_keys->refresh();
    // Back in view mode: what others wrote meanwhile shows now, not at the next look.
    if (locked && m_outside && isActiveWindow())
        m_outside->check();
}

void frmtresk::actGeneratePassword_Triggered()
{
    if (isEditMode() && !txtpassword->isReadOnly())
        editor::RecordActions::typeGeneratedPassword(txtpassword, m_settings.preferences, m_dialogs);
}

void frmtresk::LockFields()
{
    setLocked(true);
}

void frmtresk::UnlockFields()
{
    setLocked(false);
}

void frmtresk::focusDomainName()
{
    txtdname->setFocus(Qt::OtherFocusReason);
}

bool frmtresk::settleBeforeMove()
{
    if (!isEditMode() || !m_saving->hasPendingChanges())
        return true; // nothing to lose: the move goes ahead
    switch (m_saving->askSaveChanges()) {
    case ui::IDSAVE:
        // Exactly what "Update" does; a refused save keeps the record and every typed value.
        cmdupdate_Click();
        return !isEditMode();
    case ui::IDDISCARD: cmdcupdate_Click(); return true;
    default: return false; // Cancel: still editing the same record
    }
}

bool frmtresk::editForSaving(qint64 id, const QString& site, const QString& account, const QString& password)
{
    if (!editor::editForSaving(*this, m_dialogs, id, site, account, password))
        return false;
    m_saving->setLoginFromBrowser(true);
    return true;
}

void frmtresk::cmdadd_Click()
{
    if (store::Recordset* rs = Adodc1->recordset())
        m_idBeforeAdd = rs->currentRow() >= 0 ? rs->row(rs->currentRow()).id : -1;
    try {
        Adodc1->recordset()->addNew();
    } catch (const core::Error& e) {
        // Without the new row, typing would change the current record instead: stay in view mode.
        m_dialogs.showError(e.text());
        return;
    }
    UnlockFields();
    focusDomainName();
}

void frmtresk::cmdedit_Click()
{
    // A record deleted elsewhere since the last look is not edited: the person is told first.
    if (m_outside->check() && m_outside->currentWasDeleted())
        return;
    UnlockFields();
    focusDomainName();
}

void frmtresk::cmdupdate_Click()
{
    if (m_saving->anyFieldEmpty()) {
        m_saving->showEmptyFieldMessage();
        return;
    }
    // A failed write keeps the window in edit mode with the typed values.
    if (!m_saving->save())
        return;
    LockFields();
    editor::syncLinkedKeePassFile(*Adodc1, m_dialogs);
    focusDomainName();
}

void frmtresk::cmdcupdate_Click()
{
    if (store::Recordset* rs = Adodc1->recordset()) {
        try {
            rs->cancelUpdate();
        } catch (const core::Error&) {
            // Skip and go on: there was nothing to drop.
        }
    }
    Adodc1->refresh(); // typed texts with no record under them go too
    LockFields();
    focusDomainName();
}

void frmtresk::cmddelete_Click()
{
    if (m_outside->check() && m_outside->currentWasDeleted())
        return;
    const int answer = m_dialogs.msgBox(QStringLiteral("Are You Sure You Want To Delete This Record?"),
                                        ui::MB_YESNO_QUESTION, QStringLiteral("Message"));
    if (answer == ui::IDYES) {
        store::Recordset* rs = Adodc1->recordset();
        bool deleted = false;
        try {
            if (!rs)
                throw core::Error(QStringLiteral("Could not delete the record: the database is not open."),
                                  core::Error::Kind::NoRecord);
            rs->deleteRecord(store::Recordset::adAffectCurrent);
            deleted = true;
        } catch (const core::Error& e) {
            m_dialogs.showError(e.text());
        }
        if (deleted) {
            try {
                rs->moveNext();
            } catch (const core::Error&) {
                // Skip and go on: the record is gone either way.
            }
            m_dialogs.msgBox(QStringLiteral("Record Deleted!"), ui::MB_OK, QStringLiteral("Deleted"));
            editor::syncLinkedKeePassFile(*Adodc1, m_dialogs);
        }
    } else {
        m_dialogs.msgBox(QStringLiteral("Record Wans't Deleted!"), ui::MB_OK, QStringLiteral("Deleted"));
    }
    focusDomainName();
}

void frmtresk::cmdpreview_Click()
{
    if (!m_connection)
        return;
    report::cmdpreview_Click(
        this, m_dialogs, *m_connection,
        {txtdname->text(), txtemail->text(), txtaname->text(), txtpassword->text(), txtminfo->toPlainText()});
}

void frmtresk::cmdsearch_Click()
{
    if (!m_connection)
        return;
    search::openSearch(m_dialogs, *m_connection, this, Adodc1);
}

void frmtresk::cmdexit_Click()
{
    close();
}

void frmtresk::frmtresk_Unload(bool& cancel)
{
    if (!isEditMode())
        return;
    const int answer = m_dialogs.msgBox(QStringLiteral("Do You Want To Save Before You Exit?"), ui::MB_YESNO_OR_BACK,
                                        QStringLiteral("Tresk Message"));
    if (m_lockedState || answer == ui::IDCANCEL) {
        // Escape or the box's close button: back to editing, everything typed still there. A lock
        // that answered the question is neither save nor drop: the typed values wait for the
        // program password and the window stays.
        cancel = true;
        return;
    }
    if (answer == ui::IDYES) {
        // The same check as "Update": a record with an empty field is never written behind the
        // user's back. The window stays open; answering No next time discards.
        if (m_saving->anyFieldEmpty()) {
            m_saving->showEmptyFieldMessage();
            cancel = true;
            return;
        }
        bool discarded = false;
        if (!m_saving->save(&discarded)) {
            // The cause has been shown; stay open in edit mode so nothing typed is lost.
            cancel = true;
            return;
        }
        m_dialogs.msgBox(discarded ? QStringLiteral("Record Wasnt Saved!") : QStringLiteral("Record Saved!"), ui::MB_OK,
                         QStringLiteral("Message"));
    } else {
        if (store::Recordset* rs = Adodc1->recordset()) {
            try {
                rs->cancelUpdate();
            } catch (const core::Error&) {
                // The window closes all the same.
            }
        }
        m_dialogs.msgBox(QStringLiteral("Record Wasnt Saved!"), ui::MB_OK, QStringLiteral("Message"));
    }
}

void frmtresk::closeEvent(QCloseEvent* event)
{
    bool cancel = false;
    frmtresk_Unload(cancel);
    if (cancel) {
        event->ignore();
        return;
    }
    m_aboutMark->close();
    clipboard::SecretClipboard::instance().clearIfOurs();
    event->accept();
}

// The design's handlers of the "?" mark.
void frmtresk::Label8_MouseMove()
{
    m_aboutMark->hover();
}

void frmtresk::frmtresk_MouseMove()
{
    m_aboutMark->leave();
}

void frmtresk::Frame1_MouseMove()
{
    m_aboutMark->leave();
}

void frmtresk::Label8_Click()
{
    m_aboutMark->open();
}

void frmtresk::mouseMoveEvent(QMouseEvent* event)
{
    frmtresk_MouseMove();
    QWidget::mouseMoveEvent(event);
}

void frmtresk::lockDown()
{
    if (m_lockedState) {
        // Still locked down (the recovery sheet was opened since): what was kept stays kept.
        hide();
        return;
    }
    editor::LockedState state = editor::captureLockedState(
        isEditMode(), Adodc1->recordset(), m_idBeforeAdd, boxes(),
        m_connection && m_connection->key ? m_connection->key.get() : nullptr, focusWidget());
    m_lockedState = std::move(state);
    // An auto-type waiting in a delay would type the record after the lock.
    m_autoType->cancel();

    m_aboutMark->close();
    m_twoFactor->closeWindows();
    hide();
    // Closing the source empties every bound box and label.
    Adodc1->close();
    editor::forgetBoxHistory(this);
    LockFields();
    m_connection.reset();
    report::dropDataEnv();
}

void frmtresk::restore(const store::ConnectionSettings& connection, bool activate)
{
    Adodc1->open(connection);
    watchEveryField();
    m_connection = connection;
    editor::LockedState state = m_lockedState ? std::move(*m_lockedState) : editor::LockedState{};
    m_lockedState.reset();
    // A conflict copy that arrived while locked found no open vault to merge into.
    if (m_follower->started())
        m_follower->mergeConflictCopies();
    editor::syncLinkedKeePassFile(*Adodc1, m_dialogs);
    if (store::Recordset* rs = Adodc1->recordset())
        editor::positionAfterLock(*rs, state.id);
    // Back as a normal window, even when an auto-type had minimised it; it takes the keyboard
    // only from the password box the person just typed into.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    show();
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    if (activate) {
        raise();
        activateWindow();
    }
    // A window made after the lock (the recovery sheet was opened at start) starts following
    // the folder now, as one opened at start does.
    if (!m_follower->started())
        m_follower->start();

    if (state.editMode) {
        store::Recordset* rs = Adodc1->recordset();
        if (state.adding)
            rs->addNew();
        UnlockFields();
        for (const QString& problem : editor::restoreTyping(state, *rs, boxes(), *connection.key))
            m_dialogs.showError(problem);
        if (rs->hasCurrent())
            Adodc1->refresh();
    }
    QWidget* focus = state.focus.isEmpty() ? nullptr : findChild<QWidget*>(state.focus);
    (focus && focus->isEnabled() ? focus : static_cast<QWidget*>(txtdname))->setFocus(Qt::OtherFocusReason);
}

void frmtresk::actAutoType_Triggered()
{
    m_autoType->trigger();
}
