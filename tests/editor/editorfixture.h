// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "editor/frmtresk.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include "store/database.h"
#include "ui/datacontrol.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

namespace editor_tests {

using testing_support::ProgramPassword;
using testing_support::ScriptedDialogs;
using testing_support::SecretPassword;
using testing_support::TestVault;

// Compared letter for letter with the box's text. The doubled backslash is one backslash in the
// string.
inline const QString EmptyFieldMessage = QStringLiteral(
    "Please Make Sure You Filled All The Fields, At Least Place \\ Or / In The Empty Field");

// The five text boxes in table column order (DomainName .. MoreInformation).
inline const char* const FieldBoxes[] = {"txtdname", "txtemail", "txtaname", "txtpassword", "txtminfo"};
// All eight buttons, top to bottom.
inline const char* const Buttons[] = {"cmdadd",    "cmdupdate",  "cmdcupdate", "cmdedit",
                                      "cmddelete", "cmdpreview", "cmdsearch",  "cmdexit"};

// Finds a child by object name and type at any depth. A wrong name or type aborts the run with a
// message, so callers can use the result without a null check.
template <typename T>
T* child(QWidget* window, const char* name)
{
    T* w = window->findChild<T*>(QLatin1String(name));
    if (!w)
        qFatal("no child named %s", name);
    return w;
}

// A main window logged in through its own gate over a fresh vault.
struct Editor {
    // The order of these members matters: they are destroyed in reverse, so the window goes first,
    // while the dialogs and the vault it works with still exist.
    TestVault vault;
    ScriptedDialogs dialogs;
    std::unique_ptr<frmtresk> window;
    QList<ScriptedDialogs::Call> atLoad; // the boxes shown while the window opened

    // Rows to put in the table before the window reads it; `prepare` runs on the vault before too.
    explicit Editor(const std::vector<store::AccountRecord>& rows = {},
                    const std::function<void(const TestVault&)>& prepare = {})
    {
        if (!rows.empty())
            vault.add(rows);
        if (prepare)
            prepare(vault);
        // The login gate takes its password from this queue while frmtresk_Load runs, so the
        // answer has to be there beforehand.
        dialogs.inputAnswers.enqueue(ProgramPassword);
        window = std::make_unique<frmtresk>(dialogs, vault.settings(), vault.settingsPath());
        if (window->frmtresk_Load() != frmtresk::LoadResult::MainWindow)
            qFatal("the main window did not open");
        if (!QTest::qWaitForWindowExposed(window.get()))
            qFatal("the main window was not exposed");
        // Boxes from the opening are kept apart and the record is then cleared, so a test can
        // count its own boxes from zero.
        atLoad = dialogs.messages();
        dialogs.clear();
    }

    QWidget* w() const { return window.get(); }
    QPushButton* button(const char* name) const { return child<QPushButton>(w(), name); }
    QLineEdit* line(const char* name) const { return child<QLineEdit>(w(), name); }
    QPlainTextEdit* notes() const { return child<QPlainTextEdit>(w(), "txtminfo"); }
    QLabel* number() const { return child<QLabel>(w(), "lblnum"); }
    ui::DataControl* data() const { return child<ui::DataControl>(w(), "Adodc1"); }

    // A disabled button would swallow the click without a sign, so that is reported as a failure.
    // QVERIFY2 leaves just this helper; the calling test goes on.
    void click(const char* name) const
    {
        QPushButton* b = button(name);
        QVERIFY2(b->isEnabled(), name);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // The navigation buttons are looked up inside the data control, not in the whole window.
    void navigate(const char* which) const { QTest::mouseClick(child<QToolButton>(data(), which), Qt::LeftButton); }

    // What a box shows, one-line or notes alike.
    QString text(const char* name) const
    {
        if (QByteArray(name) == "txtminfo")
            return notes()->toPlainText();
        return line(name)->text();
    }
    // Same column order as values(), so the two lists can be compared directly.
    QStringList texts() const
    {
        QStringList out;
        for (const char* name : FieldBoxes)
            out << text(name);
        return out;
    }
    // Types over the box's whole text, as a user selecting it all and typing would.
    void type(const char* name, const QString& value) const
    {
        // Each line break is typed as Return: "one\ntwo" becomes "one", Return, "two". For an
        // empty value the split yields a single empty line, so after Delete nothing more is typed.
        if (QByteArray(name) == "txtminfo") {
            notes()->selectAll();
            if (value.isEmpty())
                QTest::keyClick(notes(), Qt::Key_Delete);
            const QStringList lines = value.split(QLatin1Char('\n'));
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (i > 0)
                    QTest::keyClick(notes(), Qt::Key_Return);
                if (!lines[i].isEmpty())
                    QTest::keyClicks(notes(), lines[i]);
            }
        } else {
            line(name)->selectAll();
            // Typing nothing would leave the selected text standing, so an empty value needs the
            // Delete key.
            if (value.isEmpty())
                QTest::keyClick(line(name), Qt::Key_Delete);
            else
                QTest::keyClicks(line(name), value);
        }
    }
    // Expects five values in the order of FieldBoxes; a shorter list would be read past its end.
    void typeAll(const QStringList& values) const
    {
        for (int i = 0; i < 5; ++i)
            type(FieldBoxes[i], values[i]);
    }

    bool editMode() const { return button("cmdupdate")->isEnabled() && button("cmdcupdate")->isEnabled(); }
    // True only if all five boxes are read-only. Its negation therefore means that at least one
    // box can be edited, not that all can.
    bool fieldsLocked() const
    {
        for (const char* name : FieldBoxes) {
            const bool ro = QByteArray(name) == "txtminfo" ? notes()->isReadOnly() : line(name)->isReadOnly();
            if (!ro)
                return false;
        }
        return true;
    }
};

// Leaves out the ID, which the boxes do not show. A null becomes "<null>", so it cannot pass for
// an empty string.
inline QStringList values(const store::AccountRecord& r)
{
    QStringList out;
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        out << r.values[size_t(f)].value_or(QStringLiteral("<null>"));
    return out;
}

// No value occurs twice, so the shown text tells which record is current.
inline std::vector<store::AccountRecord> sampleRows()
{
    return {testing_support::record("alpha.example", "a@mail.example", "alice", "pw-a", "first notes"),
            testing_support::record("beta.example", "b@mail.example", "bob", "pw-b", "second notes"),
            testing_support::record("gamma.example", "c@mail.example", "carol", "pw-c", "third notes")};
}

} // namespace editor_tests
