// Interoperability with a real peer: the keepassxc-cli that Debian ships.

#include "files.h"
#include "clirun.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace testing_support;
using store::AccountRecord;

namespace {

const QByteArray KeePassPassword = "kp-master\n";




struct Entry {
    QString title, user, password, url, notes;
};

// Values that trip careless quoting and encoding, short enough for the editor's limits.
const QList<Entry> entries{
    {"\u00dcn\u00efc\u00f8d\u00e9 \u2603 Mail", "J\u00f6hn \"J\", Doe", "p\"w,1 \u00f6 <&>", "",
     "line 1\nline \"2\", with comma\n\ttabbed line"},
    {"Bank", "me", "x'y\\z", "https://bank.example/login?a=1,b=2", ""},
};

QStringList texts(const AccountRecord& r)
{
    QStringList out;
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        out << r.values[size_t(f)].value_or(QStringLiteral("<null>"));
    return out;
}

} // namespace

class TestKeepassxc : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (keepassxc().isEmpty())
            QSKIP("keepassxc-cli is not installed (Debian package keepassxc)");
    }

    // Entries made with keepassxc-cli add, exported by keepassxc-cli, come into Tresk intact.
    void importsWhatKeepassxcExports_data()
    {
        QTest::addColumn<QString>("exportFormat");
        QTest::addColumn<QString>("importFormat");
        QTest::newRow("csv") << "csv" << "keepassxc-csv";
        QTest::newRow("xml") << "xml" << "keepass-xml";
    }

    void importsWhatKeepassxcExports()
    {
        QFETCH(QString, exportFormat);
        QFETCH(QString, importFormat);
        QTemporaryDir dir;
        const QString db = dir.filePath("peer.kdbx");
        CliResult r = runKeepassxc({"db-create", "-q", "-p", "-t", "100", db}, KeePassPassword + KeePassPassword);
        QVERIFY2(r.code == 0, r.err.constData());
        for (const Entry& e : entries) {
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
        QVERIFY(writeFile(file, r.out));

        TestVault vault;
        const CliResult imported = runCli(vault, {"import", "--format", importFormat, file}, line(ProgramPassword));
        QVERIFY2(imported.code == cli::ExitOk, imported.err.constData());
        QCOMPARE(imported.out, QByteArray("2 records added.\n"));
        const auto rows = vault.rows();
        QCOMPARE(rows.size(), size_t(2));
        QCOMPARE(texts(rows[0]), (QStringList{entries[0].title, "", entries[0].user, entries[0].password,
                                              entries[0].notes}));
        // A URL other than the title has no field of its own; it is kept in the notes.
        QCOMPARE(texts(rows[1]), (QStringList{"Bank", "", "me", entries[1].password, "URL: " + entries[1].url}));
    }

    // A Tresk export that keepassxc-cli import takes in, read back with show field by field, and
    // brought back into Tresk unchanged.
    void keepassxcImportsWhatTreskExports()
    {
        TestVault vault;
        vault.add({record("\u00dcn\u00efc\u00f8d\u00e9 \u2603", "j\u00f6hn@mail.example", "J\u00f6hn \"J\", Doe",
                          "p\"w,1 <&>", "line 1\nline \"2\", with comma\n\ttabbed"),
                   record("Bank", "", "me", "x", "")});
        const QString xml = vault.dir() + "/tresk.xml";
        CliResult exported = runCli(vault, {"export", "--format", "keepass-xml", "-o", xml}, line(ProgramPassword));
        QVERIFY2(exported.code == cli::ExitOk, exported.err.constData());

        const QString db = vault.dir() + "/from-tresk.kdbx";
        CliResult r = runKeepassxc({"import", "-q", "-p", "-t", "100", xml, db}, KeePassPassword + KeePassPassword);
        QVERIFY2(r.code == 0, r.err.constData());

        const auto rows = vault.rows();
        for (const AccountRecord& rec : rows) {
            const QString title = *rec.values[store::FieldDomainName];
            const QList<std::pair<QString, int>> attributes{
                {"Title", store::FieldDomainName}, {"URL", store::FieldDomainName},
                {"UserName", store::FieldAccountName}, {"Password", store::FieldPassword},
                {"Notes", store::FieldMoreInformation}, {"EMail", store::FieldEMail}};
            for (const auto& [attribute, field] : attributes) {
                r = runKeepassxc({"show", "-q", "-s", "-a", attribute, db, title}, KeePassPassword);
                QVERIFY2(r.code == 0, r.err.constData());
                QByteArray value = r.out;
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
        QCOMPARE(got.size(), rows.size());
        for (size_t i = 0; i < got.size(); ++i)
            QCOMPARE(texts(got[i]), texts(rows[i]));
    }
};

QTEST_GUILESS_MAIN(TestKeepassxc)
#include "test_keepassxc.moc"
