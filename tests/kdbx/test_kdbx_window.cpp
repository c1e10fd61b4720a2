// SPDX-License-Identifier: GPL-3.0-or-later
// The main window keeps a linked KeePass file in step: at unlock and after each save.

#include "clirun.h"
#include "editorfixture.h"
#include "peer.h"

#include "cli/formats.h"
#include "store/records.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace editor_tests;
using testing_support::CliResult;
using testing_support::PeerResult;
using testing_support::runCli;

namespace {

// Links a KeePass file to a vault, changes the file from outside, then opens the editor window and
// saves in it, checking that each change reaches the other side without a message to the user.
const QString KeePassPassword = QStringLiteral("window-kp");

PeerResult keepassxc(const QStringList& args, const QByteArray& more = {})
{
    return testing_support::runProgram(testing_support::keepassxcCli(), args, KeePassPassword.toUtf8() + '\n' + more);
}

} // namespace

class TestKdbxWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        if (testing_support::keepassxcCli().isEmpty())
            QSKIP("keepassxc-cli is not installed (Debian package keepassxc)");
    }

    void windowSyncsAtUnlockAndAfterSaving()
    {
        const QString file = m_dir.filePath(QStringLiteral("window.kdbx"));
        // The link and the phone's edit belong in this callback, which gets the vault before the
        // window opens. Done later, they would miss the sync at unlock.
        Editor e({testing_support::record(QStringLiteral("kilo"), QStringLiteral("k@mail.example"),
                                          QStringLiteral("user"), QStringLiteral("pw"), QStringLiteral("notes"))},
                 [&](const TestVault& vault) {
                     const CliResult r = runCli(vault,
                                                {"kdbx", "link", file, "--kdf-memory", "1", "--kdf-iterations", "1"},
                                                (ProgramPassword + '\n' + KeePassPassword + '\n').toUtf8());
                     QVERIFY2(r.code == cli::ExitOk, r.err.constData());
                     // The phone changes the entry before the window opens.
                     QCOMPARE(keepassxc({"edit", "-q", "-u", "phone-user", file, "kilo"}).code, 0);
                 });
        QVERIFY2(e.atLoad.isEmpty(), "a message at unlock");
        // The vault was filled with "user", so "phone-user" can only have come from the file.
        QCOMPARE(e.text("txtaname"), QStringLiteral("phone-user"));

        // A save in the window reaches the file.
        e.click("cmdedit");
        e.type("txtpassword", QStringLiteral("window-pw"));
        e.click("cmdupdate");
        // Checked before the file is read, so that a sync that failed with a message is reported
        // as such.
        QVERIFY2(e.dialogs.messages().isEmpty(), "a message after saving");
        QCOMPARE(keepassxc({"show", "-q", "-a", "Password", file, "kilo"}).out, QByteArray("window-pw\n"));
        // The window saved only a new password, so the phone's user name must still be there and
        // not the first one, "user".
        QCOMPARE(keepassxc({"show", "-q", "-a", "UserName", file, "kilo"}).out, QByteArray("phone-user\n"));
    }
};

// Real widgets are used here, so the test needs a full application object.
QTEST_MAIN(TestKdbxWindow)
#include "test_kdbx_window.moc"
