// SPDX-License-Identifier: GPL-3.0-or-later
// Interoperability with a real peer: the keepassxc-cli that Debian ships.

#include "clirun.h"
#include "files.h"

#include "otp/otpsetting.h"
#include "store/extras.h"
#include "store/schema.h"

#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace testing_support;
using store::AccountRecord;

namespace {

// The trailing newline makes this one answered prompt when it is fed to standard input. Commands
// that set a new database password, db-create and import with -p, are given it twice, once to set
// and once to confirm.
const QByteArray KeePassPassword = "kp-master\n";

// What one keepassxc-cli add call is built from. An empty url or notes means the option is left
// out of that call altogether.
struct Entry {
    QString title, user, password, url, notes;
};

// Values that trip careless quoting and encoding, short enough for the editor's limits.
const QList<Entry> entries{
    {"\u00dcn\u00efc\u00f8d\u00e9 \u2603 Mail", "J\u00f6hn \"J\", Doe", "p\"w,1 \u00f6 <&>", "",
     "line 1\nline \"2\", with comma\n\ttabbed line"},
    {"Bank", "me", "x'y\\z", "https://bank.example/login?a=1,b=2", ""},
};

// Flattens a record to its text fields, from the domain name to the last one, so that a single
// QCOMPARE covers them all. A null field becomes "<null>", which keeps it distinct from an empty
// one: the tests that expect "" fail if the import leaves null there.
QStringList texts(const AccountRecord& r)
{
    QStringList out;
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        out << r.values[size_t(f)].value_or(QStringLiteral("<null>"));
    return out;
}

} // namespace

// Each test builds its own database and vault, so none depends on what another left behind. After
// each external call the exit code is checked before the output is used, with standard error as
// the failure message.
class TestKeepassxc : public QObject {
    Q_OBJECT

private slots:
    // A QSKIP raised in initTestCase skips all the test functions of the class, so the others need
    // no check of their own.
    void initTestCase()
    {
        if (keepassxc().isEmpty())
            QSKIP("keepassxc-cli is not installed (Debian package keepassxc)");
    }

    // Entries made with keepassxc-cli add, exported by keepassxc-cli, come into Tresk intact.
    void importsWhatKeepassxcExports_data()
    {
        // The two programs name the formats differently: the first column goes to keepassxc-cli
        // export -f, the second to the import --format of the vault's program.
        QTest::addColumn<QString>("exportFormat");
        QTest::addColumn<QString>("importFormat");
        QTest::newRow("csv") << "csv"
                             << "keepassxc-csv";
        QTest::newRow("xml") << "xml"
                             << "keepass-xml";
    }

    void importsWhatKeepassxcExports()
    {
        QFETCH(QString, exportFormat);
        QFETCH(QString, importFormat);
        QTemporaryDir dir;
        const QString db = dir.filePath("peer.kdbx");
        // Standard input carries the password twice because -p asks for a new password and its
        // confirmation.
        CliResult r = runKeepassxc({"db-create", "-q", "-p", "-t", "100", db}, KeePassPassword + KeePassPassword);
        QVERIFY2(r.code == 0, r.err.constData());
        for (const Entry& e : entries) {
            // With -p the entry's password is prompted for as well, after the one that opens the
            // database. The input at the call below therefore holds two lines in that order, and
            // the entry's password never passes through the argument list.
            QStringList args{"add", "-q", "-u", e.user, "-p", db, e.title};
            if (!e.url.isEmpty())
                args << "--url" << e.url;
            if (!e.notes.isEmpty())
                args << "--notes" << e.notes;
            r = runKeepassxc(args, KeePassPassword + e.password.toUtf8() + '\n');
            QVERIFY2(r.code == 0, r.err.constData());
        }
        r = runKeepassxc({"export", "-q", "-f", exportFormat, db}, KeePassPassword);
        QVERIFY2(r.code == 0, r.err.constData());
        const QString file = dir.filePath("peer-export");
        // The exported bytes go to disk as received, without a decoding step, so the import meets
        // the peer's own encoding and line ends.
        QVERIFY(writeFile(file, r.out));

        TestVault vault;
        const CliResult imported = runCli(vault, {"import", "--format", importFormat, file}, line(ProgramPassword));
        QVERIFY2(imported.code == cli::ExitOk, imported.err.constData());
        QCOMPARE(imported.out, QByteArray("2 records added.\n"));
        const auto rows = vault.rows();
        QCOMPARE(rows.size(), size_t(2));
        // Rows are expected in the order the entries were added. The second value is the e-mail
        // field, for which add was given nothing, so it must arrive empty and not null.
        QCOMPARE(texts(rows[0]),
                 (QStringList{entries[0].title, "", entries[0].user, entries[0].password, entries[0].notes}));
        // A URL other than the title has no field of its own; it is kept in the notes.
        QCOMPARE(texts(rows[1]), (QStringList{"Bank", "", "me", entries[1].password, "URL: " + entries[1].url}));
    }

    // A Tresk export that keepassxc-cli import takes in, read back with show field by field, and
    // brought back into Tresk unchanged.
    void keepassxcImportsWhatTreskExports()
    {
        TestVault vault;
        // One record fills each field with awkward text, the other leaves the e-mail and notes
        // empty, so both cases make the round trip.
        vault.add({record("\u00dcn\u00efc\u00f8d\u00e9 \u2603", "j\u00f6hn@mail.example", "J\u00f6hn \"J\", Doe",
                          "p\"w,1 <&>", "line 1\nline \"2\", with comma\n\ttabbed"),
                   record("Bank", "", "me", "x", "")});
        const QString xml = vault.dir() + "/tresk.xml";
        CliResult exported = runCli(vault, {"export", "--format", "keepass-xml", "-o", xml}, line(ProgramPassword));
        QVERIFY2(exported.code == cli::ExitOk, exported.err.constData());

        const QString db = vault.dir() + "/from-tresk.kdbx";
        CliResult r = runKeepassxc({"import", "-q", "-p", "-t", "100", xml, db}, KeePassPassword + KeePassPassword);
        QVERIFY2(r.code == 0, r.err.constData());

        // Read once and used twice: as the expected values for each show call, and as the
        // reference for the records that come back at the end.
        const auto rows = vault.rows();
        for (const AccountRecord& rec : rows) {
            const QString title = *rec.values[store::FieldDomainName];
            // Title and URL are both expected to hold the domain name. Because the URL equals the
            // title, the way back adds no "URL: " text to the notes, and the final comparison can
            // demand equal records.
            const QList<std::pair<QString, int>> attributes{
                {"Title", store::FieldDomainName},      {"URL", store::FieldDomainName},
                {"UserName", store::FieldAccountName},  {"Password", store::FieldPassword},
                {"Notes", store::FieldMoreInformation}, {"EMail", store::FieldEMail}};
            for (const auto& [attribute, field] : attributes) {
                // Asking for one attribute at a time makes the whole output that value, so notes
                // of several lines need no parsing. The -s option has the password shown in clear.
                r = runKeepassxc({"show", "-q", "-s", "-a", attribute, db, title}, KeePassPassword);
                QVERIFY2(r.code == 0, r.err.constData());
                QByteArray value = r.out;
                // Only the line end that show adds is removed. Trimming would also eat white space
                // that belongs to the value. An empty attribute arrives as a lone newline and
                // becomes empty here.
                if (value.endsWith('\n'))
                    value.chop(1);
                QCOMPARE(QString::fromUtf8(value), rec.values[size_t(field)].value_or(QString()));
            }
        }

        // And back: keepassxc's own XML export of that database gives Tresk the same records.
        r = runKeepassxc({"export", "-q", "-f", "xml", db}, KeePassPassword);
        QVERIFY2(r.code == 0, r.err.constData());
        TestVault again;
        const QString back = again.dir() + "/back.xml";
        QVERIFY(writeFile(back, r.out));
        const CliResult imported = runCli(again, {"import", "--format", "keepass-xml", back}, line(ProgramPassword));
        QVERIFY2(imported.code == cli::ExitOk, imported.err.constData());
        auto got = again.rows();
        // The sizes must match before the loop, which indexes rows by the positions in got.
        QCOMPARE(got.size(), rows.size());
        for (size_t i = 0; i < got.size(); ++i)
            QCOMPARE(texts(got[i]), texts(rows[i]));
    }

    // Two-factor settings survive the trip: keepassxc-cli show --totp prints the code tresk-cli
    // otp prints in the same period, and KeePassXC's own exports bring the settings back.
    void twoFactorCodesMatchKeepassxc_data()
    {
        // The period repeats what the URI implies, since the test needs it to tell when codes
        // change: 30 seconds where the URI names none, 60 for the row that says period=60.
        QTest::addColumn<QString>("uri");
        QTest::addColumn<qint64>("period");
        QTest::newRow("TOTP, SHA-1, 6 digits")
            << "otpauth://totp/Mail:me?secret=JBFHX9CSUMMI2IFV&issuer=Mail" << qint64(30);
        QTest::newRow("SHA-512, 8 digits, 60 s")
            << "otpauth://totp/Bank:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA512&digits=8&period=60"
            << qint64(60);
        QTest::newRow("Steam") << "otpauth://totp/Steam:gamer?secret=GEZDGNBVGY3TQOJQ&issuer=Steam&encoder=steam"
                               << qint64(30);
    }

    void twoFactorCodesMatchKeepassxc()
    {
        QFETCH(QString, uri);
        QFETCH(qint64, period);
        TestVault vault;
        // The setting goes only to the second record. The first is there to show at the end that
        // it did not gain one on the way.
        vault.add({record("other.example", "", "x", "y", "z"), record("site.example", "e", "me", "pw", "n")});
        // The "-" after --set has the URI read from standard input, where it follows the vault
        // password on a line of its own.
        CliResult r = runCli(vault, {"otp", "--set", "-", "2"}, line(ProgramPassword) + uri.toUtf8() + '\n');
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        const QString xml = vault.dir() + "/tresk.xml";
        r = runCli(vault, {"export", "--format", "keepass-xml", "-o", xml}, line(ProgramPassword));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        const QString db = vault.dir() + "/from-tresk.kdbx";
        r = runKeepassxc({"import", "-q", "-p", "-t", "100", xml, db}, KeePassPassword + KeePassPassword);
        QVERIFY2(r.code == 0, r.err.constData());

        bool compared = false;
        for (int attempt = 0; attempt < 3 && !compared; ++attempt) {
            // Integer division numbers the current period. With a period of 30, second 59 gives 1
            // and second 60 gives 2, so a pair of calls that straddles that moment is seen below
            // and tried again.
            const qint64 before = QDateTime::currentSecsSinceEpoch() / period;
            const CliResult theirs = runKeepassxc({"show", "-q", "--totp", db, "site.example"}, KeePassPassword);
            const CliResult ours = runCli(vault, {"otp", "2"}, line(ProgramPassword));
            if (QDateTime::currentSecsSinceEpoch() / period != before)
                continue; // the code changed between the two calls
            QVERIFY2(theirs.code == 0, theirs.err.constData());
            QVERIFY2(ours.code == 0, ours.err.constData());
            // The code is the part of our output before the first tab; the peer prints it followed
            // by a line end, which trimmed() removes.
            QCOMPARE(QString::fromUtf8(ours.out).section('\t', 0, 0), QString::fromUtf8(theirs.out).trimmed());
            compared = true;
        }
        // Without this check, three tries that all crossed a boundary would let the test pass with
        // nothing compared.
        QVERIFY2(compared, "every try crossed a period boundary");

        // And back from KeePassXC's CSV and XML exports: the same setting.
        const auto setting = otp::OtpSetting::fromUri(uri);
        for (const auto& [exportFormat, importFormat] :
             {std::pair{"csv", "keepassxc-csv"}, std::pair{"xml", "keepass-xml"}}) {
            r = runKeepassxc({"export", "-q", "-f", exportFormat, db}, KeePassPassword);
            QVERIFY2(r.code == 0, r.err.constData());
            TestVault again;
            const QString file = again.dir() + "/peer-export";
            QVERIFY(writeFile(file, r.out));
            const CliResult imported = runCli(again, {"import", "--format", importFormat, file}, line(ProgramPassword));
            QVERIFY2(imported.code == cli::ExitOk, imported.err.constData());
            auto peer = again.openDatabase();
            // Looks the setting up by the uuid of record 2, which relies on the import keeping the
            // order of the records. The optional is empty if no setting was stored.
            const std::optional<QString> kept = store::RecordExtras(*peer).get(store::uuidOf(*peer, 2),
                                                                               QString::fromLatin1(store::ExtraOtp));
            QVERIFY2(kept.has_value(), importFormat);
            const auto back = otp::OtpSetting::fromUri(*kept);
            // The settings are compared part by part and not as URI text, so a different spelling
            // of the same setting still passes. The secrets are compared in their Base32 form.
            QVERIFY2(otp::encodeBase32(back.secret()) == otp::encodeBase32(setting.secret())
                         && back.digits() == setting.digits() && back.period() == setting.period()
                         && back.algorithm() == setting.algorithm() && back.encoding() == setting.encoding(),
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(importFormat), *kept)));
            QVERIFY(!store::RecordExtras(*peer).get(store::uuidOf(*peer, 1), QString::fromLatin1(store::ExtraOtp)));
        }
    }
};

QTEST_GUILESS_MAIN(TestKeepassxc)
#include "test_keepassxc.moc"
