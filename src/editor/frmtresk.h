#pragma once

#include "store/settings.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace store {
class ConflictWatcher;
}

namespace ui {
class DataControl;
class Dialogs;
} // namespace ui

// The main window: one account at a time in bound fields, the navigation bar, and the record
// commands. Its Load handler is the start-up password gate.
class frmtresk : public QWidget {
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

    // Edit mode is the state of the two save buttons, nothing else.
    bool isEditMode() const;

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

    // Living in a synchronised folder: follows a database file replaced under the window, and
    // merges conflict copies the synchroniser left beside it.
    void followReplacedFile();
    void mergeConflictCopies();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LockFields();
    void UnlockFields();
    void setLocked(bool locked);
    void focusDomainName();

    // The five texts as the user sees them, in the order the empty-field check reads them.
    bool anyFieldEmpty() const;
    bool allFieldsEmpty() const;
    void showEmptyFieldMessage();
    // Writes the pending values; on failure shows the cause and returns false (nothing is lost).
    bool saveRecord();
    // Asked by the navigation bar before it moves in edit mode.
    bool settleBeforeMove();

    ui::Dialogs& m_dialogs;
    store::Settings m_settings;
    QString m_settingsPath;
    std::optional<store::ConnectionSettings> m_connection;
    QPointer<QWidget> m_about;
    store::ConflictWatcher* m_conflicts = nullptr;
    QSet<QString> m_reported; // sync problems already shown, each once
    void startSyncing();
    void reportOnce(const QString& text);
};
