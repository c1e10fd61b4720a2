// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "lockedstate.h"
#include "recordactions.h"
#include "twofactor.h"

#include "core/secure.h"
#include "lock/lockcontroller.h"
#include "store/settings.h"
#include "sync/vaultfollower.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QAction;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace editor {
class AboutMark;
class AutoTypeAction;
class RecordSaving;
class WindowKeys;
} // namespace editor
namespace ui {
class DataControl;
class Dialogs;
class OutsideWrites;
} // namespace ui

// The main window: one account at a time in bound fields, the navigation bar, and the record
// commands. Its Load handler is the start-up password gate.
class frmtresk : public QWidget, public lock::Lockable {
    Q_OBJECT
public:
    frmtresk(ui::Dialogs& dialogs, store::Settings settings, QString settingsPath, QWidget* parent = nullptr);
    ~frmtresk() override;

    enum class LoadResult { MainWindow, SecretSheet, Failed };
    // The password gate: shows this window with its record source open, or the recovery sheet
    // (and closes this window), or closes this window and reports the failed login.
    LoadResult frmtresk_Load();

    // Where the record source was opened; the search and report windows open their own.
    const std::optional<store::ConnectionSettings>& connection() const { return m_connection; }

    // View or Edit, set where the boxes are locked or unlocked; it stays what it was while another
    // window (About) has this one's buttons disabled.
    using Mode = editor::Mode;
    Mode mode() const { return m_mode; }
    bool isEditMode() const { return m_mode == Mode::Edit; }

    // A lock: the window hides and lets the vault go, keeping only typed values (guarded memory);
    // the program password brings it back on the same record, in the same mode.
    void lockDown() override;
    void restore(const store::ConnectionSettings& connection, bool activate = true) override;
    QObject* lockableObject() override { return this; }
    bool isLockedDown() const { return m_lockedState.has_value(); }

    // Controls, with their design names.
    QLabel* Label8 = nullptr;
    ui::DataControl* Adodc1 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* lblnum = nullptr;
    QGroupBox* Frame1 = nullptr;
    QGroupBox* Frame2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* txtdname = nullptr;
    QLineEdit* txtemail = nullptr;
    QLineEdit* txtaname = nullptr;
    QLineEdit* txtpassword = nullptr;
    QPlainTextEdit* txtminfo = nullptr; // keeps its own 488-character limit
    QPushButton* cmdadd = nullptr;
    QPushButton* cmdupdate = nullptr;
    QPushButton* cmdcupdate = nullptr;
    QPushButton* cmdedit = nullptr;
    QPushButton* cmddelete = nullptr;
    QPushButton* cmdpreview = nullptr;
    QPushButton* cmdsearch = nullptr;
    QPushButton* cmdexit = nullptr;
    QFrame* Line1 = nullptr;

    // Record actions of view mode (each copies one field of the current record, marked secret)
    // and the lock, each with its shortcut. Other menus may show the same actions.
    QAction* actCopyPassword = nullptr;     // Ctrl+C when no text is selected
    QAction* actCopyAccountName = nullptr;  // Ctrl+B
    QAction* actCopyDomainName = nullptr;   // Ctrl+U
    QAction* actCopyEMail = nullptr;        // Ctrl+E
    QAction* actLock = nullptr;             // Ctrl+L, in both modes
    QAction* actGeneratePassword = nullptr; // Ctrl+G in the password box, edit mode only
    QAction* actAutoType = nullptr;         // Ctrl+V, view mode only

    // Handlers.
    void cmdadd_Click();
    void cmdupdate_Click();
    void cmdcupdate_Click();
    void cmdedit_Click();
    void cmddelete_Click();
    void cmdpreview_Click();
    void cmdsearch_Click();
    void cmdexit_Click();
    // Runs when the window is about to close; setting cancel keeps it open (only after a failed save).
    void frmtresk_Unload(bool& cancel);
    void Label8_MouseMove();
    void Label8_Click();
    void frmtresk_MouseMove();
    void Frame1_MouseMove();
    // Replaces the password box's text with a password made as the preferences say, as if typed.
    void actGeneratePassword_Triggered();

    // A password a browser saw submitted: edit mode on record `id` with the password typed in as
    // pending, or on a new record (id 0, or a record no longer there) with the site, account and
    // password typed in; the person presses Update or Cancel Update. False, touching nothing, while
    // the window is editing, locked, or behind another window of its own.
    bool editForSaving(qint64 id, const QString& site, const QString& account, const QString& password);

    // Copies one field of the current record in view mode; nothing without a record, for a Null
    // or empty field, or in edit mode.
    void copyRecordField(int field) { m_recordActions->copyField(field); }

    // Types the current record into the window the user came from.
    void actAutoType_Triggered();

    // The record's two-factor code: Ctrl+T, "Show Two-Factor Code…", "Set Up Two-Factor Code…".
    editor::TwoFactor* twoFactor() const { return m_twoFactor; }

    // Living in a synchronised folder: follows a database file replaced under the window, and
    // merges conflict copies the synchroniser left beside it.
    void followReplacedFile() { m_follower->followReplacedFile(); }
    void mergeConflictCopies() { m_follower->mergeConflictCopies(); }

signals:
    void lockRequested(); // Ctrl+L

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void createRecordActions();
    editor::RecordActions::Boxes boxes() const;
    void watchEveryField();

    void LockFields();
    void UnlockFields();
    void setLocked(bool locked);
    void focusDomainName();

    // Asked by the navigation bar before it moves: with pending changes, asks whether to save.
    bool settleBeforeMove();

    Mode m_mode = Mode::View;
    std::optional<editor::LockedState> m_lockedState;
    qint64 m_idBeforeAdd = -1;
    editor::RecordActions* m_recordActions = nullptr;
    editor::TwoFactor* m_twoFactor = nullptr;
    editor::WindowKeys* m_keys = nullptr;

    ui::Dialogs& m_dialogs;
    store::Settings m_settings;
    QString m_settingsPath;
    std::optional<store::ConnectionSettings> m_connection;
    editor::AboutMark* m_aboutMark = nullptr;
    editor::AutoTypeAction* m_autoType = nullptr;
    std::unique_ptr<editor::RecordSaving> m_saving;
    syncing::VaultFollower* m_follower = nullptr;
    ui::OutsideWrites* m_outside = nullptr;
};
