// SPDX-License-Identifier: GPL-3.0-or-later
#include "twofactor.h"

#include "clipboard/secretclipboard.h"
#include "core/autotypesequence.h"
#include "core/error.h"
#include "core/secure.h"
#include "otpui/codewindow.h"
#include "otpui/setupdialog.h"
#include "store/database.h"
#include "store/extras.h"
#include "store/record.h"
#include "store/recordset.h"
#include "store/schema.h"
#include "ui/dialogs.h"

#include <QAction>
#include <QWidget>

#include <sodium.h>

#include <limits>
#include <memory>

namespace editor {

namespace {

// Turns the current record's stored two-factor URI into codes and lets the user copy, show or
// replace it. The actions on the window lead to copy(), show() and openSetup(), and update()
// enables those that fit the mode. copy(), show() and the lookup from withCode() take their code
// from useCode(), which for HOTP also stores the raised counter. Setup runs the other way:
// openSetup() opens a dialog and setUpFinished() puts its answer into the record set as a pending
// extra. Both windows are held by QPointer, so one that was closed and deleted reads as null.
const QString Title = QStringLiteral("Two-Factor Code");

QString otpName()
{
    return QString::fromLatin1(store::ExtraOtp);
}

// The kind matters as much as the text: copy() and show() present NoRecord as information instead
// of an error, and withCode() rewords it for auto-type.
core::Error noRecord()
{
    return core::Error(QStringLiteral("There is no record to take a two-factor code from."),
                       core::Error::Kind::NoRecord);
}

// A field without a value and an empty field both come back as an empty string, so callers need
// only isEmpty().
QString textOf(const store::Recordset& rs, int field)
{
    return rs.value(field).value_or(QString());
}

} // namespace

// The window becomes the parent of this object and of its actions. Nothing here calls update(), so
// the actions start out enabled until its first call.
TwoFactor::TwoFactor(QWidget* window, ui::Dialogs& dialogs, RecordActions::ModeSource mode,
                     RecordActions::RecordSource records, DatabaseSource database)
    : QObject(window), m_window(window), m_dialogs(dialogs), m_mode(std::move(mode)), m_records(std::move(records)),
      m_database(std::move(database))
{
    // addAction() ties the shortcut to the window; an action that belongs to no widget would not
    // fire from the keyboard.
    auto make = [window](const char* name, const QString& text) {
        auto* action = new QAction(text, window);
        action->setObjectName(QLatin1String(name));
        action->setShortcutContext(Qt::WindowShortcut);
        window->addAction(action);
        return action;
    };
    copyCode = make("actCopyTwoFactorCode", QStringLiteral("Copy Two-Factor Code"));
    copyCode->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    showCode = make("actShowTwoFactorCode", QStringLiteral("Show Two-Factor Code…"));
    setUp = make("actSetUpTwoFactorCode", QStringLiteral("Set Up Two-Factor Code…"));
    connect(copyCode, &QAction::triggered, this, &TwoFactor::copy);
    connect(showCode, &QAction::triggered, this, &TwoFactor::show);
    connect(setUp, &QAction::triggered, this, &TwoFactor::openSetup);
}

void TwoFactor::update()
{
    const bool view = !editing();
    copyCode->setEnabled(view);
    showCode->setEnabled(view);
    setUp->setEnabled(!view);
    // The code window belongs to view mode: its record may be changed now.
    if (!view && m_codeWindow)
        m_codeWindow->close();
}

QString TwoFactor::noSettingText()
{
    return QStringLiteral("This record has no two-factor code. To set one up, press \"Edit\" and choose "
                          "\"Set Up Two-Factor Code…\" from the right-click menu of any of its boxes.");
}

// An unreadable URI leaves here as an exception and a missing one as an empty result; openSetup()
// reports the first and starts afresh with either.
std::optional<otp::OtpSetting> TwoFactor::currentSetting() const
{
    store::Recordset* rs = m_records();
    if (!rs || !rs->hasCurrent())
        throw noRecord();
    const std::optional<QString> uri = rs->extra(otpName());
    if (!uri)
        return std::nullopt;
    return otp::OtpSetting::fromUri(*uri);
}

QString TwoFactor::useCode(otp::OtpSetting* used)
{
    store::Recordset* rs = m_records();
    store::Database* db = m_database();
    if (!rs || !db || !rs->hasCurrent() || rs->currentRow() < 0)
        throw noRecord();
    // This first read settles the type. A TOTP code depends on the clock alone, so it returns
    // below without a transaction or a write.
    std::optional<otp::OtpSetting> setting = currentSetting();
    if (!setting)
        throw core::Error(noSettingText(), core::Error::Kind::NoRecord);
    if (setting->type() == otp::Type::Totp) {
        if (used)
            *used = *setting;
        return otp::codeNow(*setting, clock()).code;
    }

    // HOTP: read the counter again under the write lock, so that two uses (another window,
    // tresk-cli) never give the same code, and move it on before the code is handed out. The
    // counter is not a version of the record: nothing goes into History.
    rs->followReplacedFile();
    // Asked again after followReplacedFile(), because the row looked up next must be the one that
    // is current now.
    if (!rs->hasCurrent() || rs->currentRow() < 0)
        throw noRecord();
    const QByteArray uuid = store::uuidOf(*db, rs->rowId(rs->currentRow()));
    // Opened before the setting is read, so that reading the counter and storing the next one
    // belong to one transaction.
    store::Transaction tx(*db);
    store::RecordExtras extras(*db);
    const std::optional<QString> stored = extras.get(uuid, otpName());
    if (!stored)
        throw core::Error(noSettingText(), core::Error::Kind::NoRecord);
    otp::OtpSetting s = otp::OtpSetting::fromUri(*stored);
    if (s.type() != otp::Type::Hotp) { // changed to TOTP by another program meanwhile
        if (used)
            *used = s;
        return otp::codeNow(s, clock()).code;
    }
    // Adding one to the highest quint64 would wrap to 0 and start the old codes over again.
    if (s.counter() == std::numeric_limits<quint64>::max())
        throw core::Error(QStringLiteral("This record's two-factor counter has reached its end; set the code up "
                                         "again with the site."),
                          core::Error::Kind::BadInput);
    // The code comes from the counter as stored: with 7 in the vault, the code is for 7 and 8 is
    // written back.
    const QString code = otp::codeForCounter(s, s.counter());
    // Copied before the counter is raised, so the caller gets the 7 that made this code and not
    // the 8 of the next.
    if (used)
        *used = s;
    s.setCounter(s.counter() + 1);
    QString next = s.toUri();
    extras.set(uuid, otpName(), next);
    // The URI carries the secret, so this working copy is wiped once it is stored.
    core::wipe(next);
    // Comes before the return: if the write fails with an exception, the caller gets no code.
    tx.commit();
    return code;
}

// The returned lookup keeps `this`, so it must not outlive this object. A null lookup is handed
// back as it is, since wrapping it would make it look callable.
autotype::FieldLookup TwoFactor::withCode(autotype::FieldLookup fields)
{
    if (!fields)
        return fields;
    // Shared, because a std::function may be copied and its copies must answer with the same code.
    auto code = std::make_shared<std::optional<QString>>();
    return [this, fields = std::move(fields), code](const QString& field) -> store::Value {
        if (field != QLatin1String(core::AutoTypeTotpField))
            return fields(field);
        // Only the first request uses up a code: a sequence with {TOTP} twice moves a counter from
        // 7 to 8, not to 9. When useCode() throws, this stays empty and a later request tries
        // again.
        if (!*code) {
            try {
                *code = useCode();
            } catch (const core::Error& e) {
                if (e.kind() == core::Error::Kind::NoRecord)
                    throw core::Error(QStringLiteral("The auto-type sequence types {TOTP}, but this record has no "
                                                     "two-factor code."),
                                      core::Error::Kind::BadInput);
                throw;
            }
        }
        return **code;
    };
}

void TwoFactor::copy()
{
    if (editing())
        return;
    store::Recordset* rs = m_records();
    if (!rs || !rs->hasCurrent())
        return; // as the other copies: nothing without a record
    try {
        QString code = useCode();
        clipboard::SecretClipboard::instance().copy(code);
        core::wipe(code);
    } catch (const core::Error& e) {
        // A record without a setting is an ordinary state and gets an information box; other
        // failures are shown as errors.
        if (e.kind() == core::Error::Kind::NoRecord)
            m_dialogs.msgBox(e.text(), ui::MB_ICONINFORMATION, Title);
        else
            m_dialogs.showError(e.text());
    }
}

void TwoFactor::show()
{
    if (editing())
        return;
    store::Recordset* rs = m_records();
    if (!rs || !rs->hasCurrent())
        return;
    if (m_codeWindow)
        m_codeWindow->close(); // one at a time: the current record's
    // Receives the setting the code was made from, with the counter before it moved on, so the
    // window opens on the code just used.
    otp::OtpSetting used;
    try {
        // A counter-based code shown is a code used: the next use gives the next one.
        QString code = useCode(&used);
        core::wipe(code);
    } catch (const core::Error& e) {
        if (e.kind() == core::Error::Kind::NoRecord)
            m_dialogs.msgBox(e.text(), ui::MB_ICONINFORMATION, Title);
        else
            m_dialogs.showError(e.text());
        return;
    }
    QString name = textOf(*rs, store::FieldDomainName);
    const QString account = textOf(*rs, store::FieldAccountName);
    // With both texts the title reads "Mail (work)"; with one of them it is that text alone. The
    // two-argument arg() fills both places in one pass, so a "%2" inside the name stays as typed.
    if (!account.isEmpty())
        name = name.isEmpty() ? account : QStringLiteral("%1 (%2)").arg(name, account);
    auto* window = new otpui::CodeWindow(used, name, clock(), m_window);
    // Closing deletes the window, which in turn clears m_codeWindow.
    window->setAttribute(Qt::WA_DeleteOnClose);
    connect(window, &otpui::CodeWindow::copyRequested, window,
            [](const QString& code) { clipboard::SecretClipboard::instance().copy(code); });
    m_codeWindow = window;
    window->show();
}

void TwoFactor::openSetup()
{
    if (!editing() || m_setupDialog)
        return;
    store::Recordset* rs = m_records();
    if (!rs || !rs->hasCurrent()) {
        m_dialogs.msgBox(QStringLiteral("There is no record to set up a two-factor code for. Press \"Cancel Update\" "
                                        "and then \"Add New\" to make a new record."),
                         ui::MB_ICONINFORMATION, Title);
        return;
    }
    // Stays empty when the stored setting does not read, so the dialog then starts as for a record
    // without one.
    std::optional<otp::OtpSetting> current;
    try {
        current = currentSetting();
    } catch (const core::Error& e) {
        // What is stored cannot be read: say so, and let a new setting replace it.
        m_dialogs.showError(e.text());
    }
    QString account = textOf(*rs, store::FieldAccountName);
    if (account.isEmpty())
        account = textOf(*rs, store::FieldEMail);
    auto* dialog = new otpui::SetupDialog(current, textOf(*rs, store::FieldDomainName), account, m_window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // finished() comes for a rejected dialog too; setUpFinished() sorts out the result.
    connect(dialog, &QDialog::finished, this, &TwoFactor::setUpFinished);
    m_setupDialog = dialog;
    dialog->open(); // window-modal: the record stays where it is until it answers
}

void TwoFactor::setUpFinished(int result)
{
    // Qt deletes a closed dialog later, from the event loop, so its answer can still be read here.
    otpui::SetupDialog* dialog = m_setupDialog;
    if (!dialog || result != QDialog::Accepted || dialog->outcome() == otpui::SetupDialog::Outcome::None)
        return;
    // open() does not block, so mode and record are asked again instead of being remembered from
    // openSetup().
    store::Recordset* rs = m_records();
    if (!editing() || !rs || !rs->hasCurrent())
        return; // the record went away meanwhile (a lock rejects the dialog first)
    try {
        if (dialog->outcome() == otpui::SetupDialog::Outcome::Removed) {
            rs->setExtra(otpName(), std::nullopt);
        } else {
            QString uri = dialog->uri();
            rs->setExtra(otpName(), uri);
            core::wipe(uri);
        }
    } catch (const core::Error& e) {
        m_dialogs.showError(e.text());
    }
}

void TwoFactor::closeWindows()
{
    // reject() ends in setUpFinished() with a result other than Accepted, which stores nothing.
    if (m_setupDialog)
        m_setupDialog->reject();
    if (m_codeWindow)
        m_codeWindow->close();
}

void TwoFactor::keepCounterAhead(store::Recordset& rs)
{
    const QString name = QString::fromLatin1(store::ExtraOtp);
    const auto pending = rs.pendingExtras().find(name);
    // Nothing to adjust when the setting was not touched, or when the pending change is its
    // removal.
    if (pending == rs.pendingExtras().end() || !pending->second)
        return;
    std::optional<QString> stored = rs.storedExtra(name);
    if (!stored)
        return;
    try {
        otp::OtpSetting mine = otp::OtpSetting::fromUri(*pending->second);
        const otp::OtpSetting theirs = otp::OtpSetting::fromUri(*stored);
        // The sizes are compared first because sodium_memcmp reads the same number of bytes from
        // both; its time does not depend on where they differ.
        const bool sameSecret = mine.secret().size() == theirs.secret().size()
                                && sodium_memcmp(mine.secret().data(), theirs.secret().data(), mine.secret().size())
                                       == 0;
        // Pending 5 against stored 9 becomes 9; pending 9 against stored 5 stays. With another
        // secret or type the counters have nothing to do with each other.
        if (mine.type() == otp::Type::Hotp && theirs.type() == otp::Type::Hotp && sameSecret
            && theirs.counter() > mine.counter()) {
            mine.setCounter(theirs.counter());
            QString uri = mine.toUri();
            rs.setExtra(name, uri);
            core::wipe(uri);
        }
    } catch (const core::Error&) {
        // One of them is no setting Tresk reads: the person's stands as it is.
    }
    // Placed after the catch, so the stored URI is wiped whether or not both settings could be
    // read.
    core::wipe(*stored);
}

} // namespace editor
