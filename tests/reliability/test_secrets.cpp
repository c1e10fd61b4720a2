// SPDX-License-Identifier: GPL-3.0-or-later
// Secrets. After a scripted session (create a vault, add and change records, a wrong answer, a
// conflict, the recovery sheet) none of the three passwords nor any record's password is in the
// clear in the settings file, the database, its journal, or anything the session printed; files are
// 0600 and folders 0700 whatever umask the session ran with.
//
// Failure messages here name only which secret and where, never the secret itself.

#include "files.h"
#include "helperprocess.h"
#include "testvault.h"

#include "store/recordset.h"
#include "store/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace reliability;
using testing_support::fileMode;
using testing_support::readFile;

namespace {

QString randomSecret(const char* prefix)
{
    // Random each run, so that a find cannot be a coincidence of fixed test data.
    return QString::fromLatin1(prefix) + QString::number(QRandomGenerator::global()->generate64(), 36)
           + QStringLiteral("-ü€");
}

// The forms in which a text secret could leak: as the program holds it, as it is stored, and the
// usual encodings of either.
QList<QByteArray> formsOf(const QString& secret)
{
    const QByteArray utf8 = secret.toUtf8();
    const QByteArray utf16(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
    return {utf8, utf16, utf8.toBase64(QByteArray::OmitTrailingEquals), utf8.toHex(), utf8.toPercentEncoding()};
}

} // namespace

class TestSecrets : public QObject {
    Q_OBJECT
private slots:
    void sessionLeavesNoSecretInTheClear_data();
    void sessionLeavesNoSecretInTheClear();
};

void TestSecrets::sessionLeavesNoSecretInTheClear_data()
{
    // Nothing open to others (the create modes matter), everything masked (the chmods matter).
    QTest::addColumn<QString>("umask");
    QTest::newRow("umask 0") << QStringLiteral("0");
    QTest::newRow("umask 0777") << QStringLiteral("0777");
}

void TestSecrets::sessionLeavesNoSecretInTheClear()
{
    QFETCH(QString, umask);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString programPassword = randomSecret("prog-");
    const QString secretPassword = randomSecret("sheet-");
    const QStringList recordPasswords{randomSecret("rec1-"), randomSecret("rec2-"), randomSecret("rec3-")};

    QProcess session;
    session.start(helperPath(), {QStringLiteral("session"), dir.path(), umask});
    QVERIFY(session.waitForStarted(30000));
    session.write((QStringList{programPassword, secretPassword} + recordPasswords).join(QLatin1Char('\n')).toUtf8()
                  + '\n');
    session.closeWriteChannel();
    QVERIFY(session.waitForFinished(120000));
    const QByteArray out = session.readAllStandardOutput();
    const QByteArray err = session.readAllStandardError();
    QCOMPARE(session.exitCode(), 0);
    // The session did all it was meant to, including printing an error text.
    for (const char* step : {"CREATED", "ADDED 2", "CHANGED", "WRONG ANSWER REFUSED", "ERROR 4 ", "SHEET OK"})
        QVERIFY2(out.contains(step), step);

    const QString settingsPath = dir.filePath(QStringLiteral("config/tresk.json"));
    const QString databasePath = dir.filePath(QStringLiteral("data/Tresk.db"));

    // The records really hold the passwords, so a find in the raw file would be a leak.
    const store::Settings settings = store::Settings::load(settingsPath);
    const store::Unlocked sheet = settings.unlock(secretPassword, settingsPath);
    QVERIFY(sheet.sheet);
    QStringList stored;
    {
        auto db = store::Database::open(*sheet.connection);
        const auto rows = readAll(*db);
        for (const auto& entry : rows)
            stored << entry.second[store::FieldPassword].value_or(QString());
    }
    // (The third password replaced the first, which the conflict step then wrote back.)
    QVERIFY2(stored.contains(recordPasswords[0]) && stored.contains(recordPasswords[1]),
             "the session's records do not hold their passwords");

    struct Secret {
        const char* name;
        QList<QByteArray> forms;
    };
    QList<Secret> secrets{{"the program password", formsOf(programPassword)},
                          {"the recovery password", formsOf(secretPassword)}};
    for (int i = 0; i < recordPasswords.size(); ++i)
        secrets.append({i == 0   ? "record password 1"
                        : i == 1 ? "record password 2"
                                 : "record password 3",
                        formsOf(recordPasswords[i])});
    // The database password: its hex text in both cases and the raw key bytes.
    const QString dbHex = sheet.sheet->databasePassword;
    secrets.append({"the database password",
                    {dbHex.toLatin1(), dbHex.toLower().toLatin1(), QByteArray::fromHex(dbHex.toLatin1()),
                     QByteArray::fromHex(dbHex.toLatin1()).toBase64()}});

    struct Place {
        const char* name;
        QByteArray bytes;
    };
    QList<Place> places{{"the settings file", readFile(settingsPath)},
                        {"the database file", readFile(databasePath)},
                        {"the session's output", out},
                        {"the session's error output", err}};
    const QString journal = databasePath + QStringLiteral("-journal");
    if (QFile::exists(journal))
        places.append({"the database journal", readFile(journal)});
    QVERIFY(places[0].bytes.size() > 0 && places[1].bytes.size() > 0);

    for (const Place& place : places)
        for (const Secret& secret : secrets)
            for (const QByteArray& form : secret.forms)
                QVERIFY2(!place.bytes.contains(form),
                         qPrintable(
                             QStringLiteral("%1 is in %2").arg(QLatin1String(secret.name), QLatin1String(place.name))));

    // Owner-only whatever the umask.
    QCOMPARE(fileMode(settingsPath), 0600);
    QCOMPARE(fileMode(databasePath), 0600);
    QCOMPARE(fileMode(QFileInfo(settingsPath).absolutePath()), 0700);
    QCOMPARE(fileMode(QFileInfo(databasePath).absolutePath()), 0700);
}

QTEST_GUILESS_MAIN(TestSecrets)
#include "test_secrets.moc"
