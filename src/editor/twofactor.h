// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "recordactions.h"

#include "autotype/plan.h"
#include "otp/otpcode.h"
#include "otp/otpsetting.h"
#include "otpui/codewindow.h"
#include "otpui/setupdialog.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QAction;
class QWidget;

namespace store {
class Database;
}
namespace ui {
class Dialogs;
}

namespace editor {

// The current record's two-factor code in the main window: copied (Ctrl+T) or shown in view mode,
// set up in edit mode (pending with the five fields until Update or Cancel Update), and typed by
// auto-type for {TOTP}. A counter-based (HOTP) code is used up when it is copied, shown or typed:
// the vault's counter moves on at once, in a write of its own, so the next use gives a new code.
class TwoFactor : public QObject {
    Q_OBJECT
public:
    using DatabaseSource = std::function<store::Database*()>; // null while no source is open

    // Makes the actions on `window`; messages go through `dialogs`.
    TwoFactor(QWidget* window, ui::Dialogs& dialogs, RecordActions::ModeSource mode,
              RecordActions::RecordSource records, DatabaseSource database);

    QAction* copyCode = nullptr; // Ctrl+T, view mode
    QAction* showCode = nullptr; // "Show Two-Factor Code…", view mode
    QAction* setUp = nullptr;    // "Set Up Two-Factor Code…", edit mode

    // Enables the actions of the current mode.
    void update();
    // Before the person's pending setting is saved over a version another program stored: a
    // counter-based code keeps the higher counter (codes the other program handed out are never
    // handed out again), when both are the same secret.
    static void keepCounterAhead(store::Recordset& rs);

    // Where the time comes from; the system's clock unless a test sets one (kept, not owned).
    void setClock(const otp::Clock* clock) { m_clock = clock; }
    const otp::Clock& clock() const { return m_clock ? *m_clock : otp::systemClock(); }

    // The current record's setting as Update would save it (the pending one in edit mode);
    // nothing when it has none. Throws core::Error when there is no record or the stored
    // setting does not read.
    std::optional<otp::OtpSetting> currentSetting() const;

    // The code to use now for the current record. For HOTP the stored counter moves on in the
    // same transaction that read it; `used`, when given, gets the setting the code was made from.
    // Throws core::Error with a text for the user (no record, no setting, a failed write).
    QString useCode(otp::OtpSetting* used = nullptr);

    // `fields` with {TOTP} answered by useCode (once per run, however often the sequence asks);
    // a record without a setting refuses the sequence.
    autotype::FieldLookup withCode(autotype::FieldLookup fields);

    // The windows open for the current record, if any.
    otpui::CodeWindow* codeWindow() const { return m_codeWindow; }
    otpui::SetupDialog* setupDialog() const { return m_setupDialog; }
    // Closes both without saving anything (a lock).
    void closeWindows();

    static QString noSettingText();

private:
    void copy();
    void show();
    void openSetup();
    void setUpFinished(int result);
    bool editing() const { return m_mode() == Mode::Edit; }

    QWidget* m_window;
    ui::Dialogs& m_dialogs;
    RecordActions::ModeSource m_mode;
    RecordActions::RecordSource m_records;
    DatabaseSource m_database;
    const otp::Clock* m_clock = nullptr;
    QPointer<otpui::CodeWindow> m_codeWindow;
    QPointer<otpui::SetupDialog> m_setupDialog;
};

} // namespace editor
