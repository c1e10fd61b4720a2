// SPDX-License-Identifier: GPL-3.0-or-later
#include "frmtresk.h"

#include "autotypeaction.h"
#include "browsersaving.h"
#include "fieldlimit.h"
#include "mainlayout.h"
#include "notesedit.h"
#include "windowkeys.h"

#include "about/frmabout.h"
#include "clipboard/secretclipboard.h"
#include "core/error.h"
#include "core/secure.h"
#include "lock/gate.h"
#include "passwords/generator.h"
#include "report/preview.h"
#include "search/frmsearch.h"
#include "store/record.h"
#include "store/recordset.h"
#include "ui/datacontrol.h"
#include "ui/dialogs.h"
#include "ui/outsidewrites.h"
#include "ui/resources.h"
#include "ui/twips.h"
#include "ui/windows.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

namespace {

constexpr unsigned Label8HoverColour = 49344; // &HC0C0&: dark yellow

QColor fromBgr(unsigned bgr)
{
    return QColor(int(ui::bgrRed(bgr)), int(ui::bgrGreen(bgr)), int(ui::bgrBlue(bgr)));
}

} // namespace

frmtresk::frmtresk(ui::Dialogs& dialogs, store::Settings settings, QString settingsPath, QWidget* parent)
    : QWidget(parent), m_dialogs(dialogs), m_settings(std::move(settings)), m_settingsPath(std::move(settingsPath))
{
    editor::layOutMainWindow(*this);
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

    applyPreferences();
    ui::centreOnScreen(this);
}

void frmtresk::applyPreferences()
{
    clipboard::SecretClipboard::instance().setClearAfter(
        std::chrono::seconds(m_settings.preferences.clipboardClearSeconds()));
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
    if (m_about)
        m_about->close();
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
    if (!isEditMode() || txtpassword->isReadOnly())
        return;
    const store::Preferences& prefs = m_settings.preferences;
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
        txtpassword->selectAll();
        txtpassword->insert(password);
        core::wipe(password);
    } catch (const core::Error& e) {
        m_dialogs.showError(e.text());
    }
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

bool frmtresk::anyFieldEmpty() const
{
    return txtdname->text().isEmpty() || txtaname->text().isEmpty() || txtemail->text().isEmpty()
           || txtpassword->text().isEmpty() || txtminfo->toPlainText().isEmpty();
}

bool frmtresk::allFieldsEmpty() const
{
    return txtdname->text().isEmpty() && txtemail->text().isEmpty() && txtaname->text().isEmpty()
           && txtpassword->text().isEmpty() && txtminfo->toPlainText().isEmpty();
}

bool frmtresk::saveRecord(bool* discarded)
{
    store::Recordset* rs = Adodc1->recordset();
    try {
        if (!rs || !rs->hasCurrent()) {
            // Typed into the boxes with no record under them (empty table, or past the end): there
            // is nowhere to keep the texts, and saving must not pretend otherwise.
            if (allFieldsEmpty())
                return true;
            throw core::Error(QStringLiteral("There is no current record to save the typed values in. Press "
                                             "\"Cancel Update\" and then \"Add New\" to make a new record."),
                              core::Error::Kind::NoRecord);
        }
        for (;;) {
            try {
                rs->update();
                return true;
            } catch (const core::Error& e) {
                if (e.kind() != core::Error::Kind::Conflict)
                    throw;
                // The record set has read the stored version again: the person decides.
                switch (askAboutConflict(e.text(), rs->currentIsGone())) {
                case ConflictChoice::KeepMine: continue; // saved over what is stored now, which goes to History
                case ConflictChoice::TakeTheirs:
                    rs->discardIntoHistory();
                    if (discarded)
                        *discarded = true;
                    return true;
                case ConflictChoice::BackToEditing: return false;
                }
            }
        }
    } catch (const core::Error& e) {
        m_dialogs.showError(e.text());
        return false;
    }
}

frmtresk::ConflictChoice frmtresk::askAboutConflict(const QString& error, bool deleted)
{
    const QString prompt =
        error + QStringLiteral("\n\n")
        + (deleted ? QStringLiteral("It was deleted there. \"Keep Mine\" saves what you typed as a record again. "
                                    "\"Take Theirs\" lets it go; what you typed is kept in its History.")
                   : QStringLiteral("\"Keep Mine\" saves what you typed; the version stored now is kept in History. "
                                    "\"Take Theirs\" shows the version stored now; what you typed is kept in "
                                    "History."))
        + QStringLiteral(" \"Back To Editing\" changes nothing.");
    const int pressed = m_dialogs.choose(
        prompt, QStringLiteral("Changed Elsewhere"),
        {QStringLiteral("Keep Mine"), QStringLiteral("Take Theirs"), QStringLiteral("Back To Editing")});
    if (pressed == 0)
        return ConflictChoice::KeepMine;
    if (pressed == 1)
        return ConflictChoice::TakeTheirs;
    return ConflictChoice::BackToEditing;
}

void frmtresk::showEmptyFieldMessage()
{
    m_dialogs.msgBox(
        QStringLiteral("Please Make Sure You Filled All The Fields, At Least Place \\ Or / In The Empty Field"),
        ui::MB_ICONERROR, QStringLiteral("Error"));
}

bool frmtresk::hasPendingChanges() const
{
    if (!isEditMode())
        return false;
    store::Recordset* rs = Adodc1->recordset();
    if (!rs)
        return false;
    if (!rs->hasCurrent())
        return !allFieldsEmpty();  // typed with no record under them
    return rs->hasPendingValues(); // an untouched new row holds nothing to keep
}

int frmtresk::askSaveChanges()
{
    return m_dialogs.msgBox(QStringLiteral("Save the changes to this record?"), ui::MB_SAVEDISCARDCANCEL,
                            QStringLiteral("Tresk Message"));
}

bool frmtresk::settleBeforeMove()
{
    if (!isEditMode() || !hasPendingChanges())
        return true; // nothing to lose: the move goes ahead
    switch (askSaveChanges()) {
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
    return editor::editForSaving(*this, m_dialogs, id, site, account, password);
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
    if (anyFieldEmpty()) {
        showEmptyFieldMessage();
        return;
    }
    // A failed write keeps the window in edit mode with the typed values.
    if (!saveRecord())
        return;
    LockFields();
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
        if (anyFieldEmpty()) {
            showEmptyFieldMessage();
            cancel = true;
            return;
        }
        bool discarded = false;
        if (!saveRecord(&discarded)) {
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
    if (m_about)
        m_about->close();
    clipboard::SecretClipboard::instance().clearIfOurs();
    event->accept();
}

void frmtresk::Label8_MouseMove()
{
    QPalette p = Label8->palette();
    p.setColor(QPalette::WindowText, fromBgr(Label8HoverColour));
    Label8->setPalette(p);
}

void frmtresk::frmtresk_MouseMove()
{
    QPalette p = Label8->palette();
    p.setColor(QPalette::WindowText, Qt::black);
    Label8->setPalette(p);
}

void frmtresk::Frame1_MouseMove()
{
    frmtresk_MouseMove();
}

void frmtresk::Label8_Click()
{
    if (m_about)
        return;
    auto* about = new frmabout(this);
    about->setAttribute(Qt::WA_DeleteOnClose);
    m_about = about;
    about->show();
}

void frmtresk::mouseMoveEvent(QMouseEvent* event)
{
    frmtresk_MouseMove();
    QWidget::mouseMoveEvent(event);
}

bool frmtresk::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Label8) {
        if (event->type() == QEvent::MouseMove) {
            Label8_MouseMove();
            return true;
        }
        if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            return true;
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton && Label8->rect().contains(me->position().toPoint()))
                Label8_Click();
            return true;
        }
    } else if (watched == Frame1 && event->type() == QEvent::MouseMove) {
        Frame1_MouseMove();
        return true;
    }
    return QWidget::eventFilter(watched, event);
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

    if (m_about)
        m_about->close();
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
