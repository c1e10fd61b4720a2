// SPDX-License-Identifier: GPL-3.0-or-later
// A second process on a test vault, for the suites that need one: the torture writer that is
// killed at random, the other writer that changes rows or holds a lock, a writer under a dropped
// user id, and a scripted session whose secrets must not leak.
//
// Every line it prints is flushed at once, so a killed writer has told exactly what it finished.
// Error texts are printed as they are (they never hold a secret); values only as base64.

#include "store/recordset.h"
#include "store/settings.h"
#include "store/vault.h"
#include "testvault.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTextStream>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>
#include <sys/stat.h>

namespace {

using store::Value;

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray encode(const Value& v)
{
    return v ? v->toUtf8().toBase64() : QByteArray("-");
}

void sayError(const core::Error& e)
{
    say("ERROR " + QByteArray::number(int(e.kind())) + ' ' + e.text().toUtf8());
}

store::ConnectionSettings connect(const QString& settingsPath, int busyMs)
{
    const store::Settings s = store::Settings::load(settingsPath);
    store::Unlocked u = s.unlock(testing_support::ProgramPassword, settingsPath);
    if (!u.connection)
        throw core::Error(QStringLiteral("The test vault does not open with its password."));
    u.connection->busyTimeoutMs = busyMs;
    return *u.connection;
}

int findRow(store::Recordset& rs, qint64 id)
{
    for (int i = 0; i < rs.rowCount(); ++i)
        if (!rs.isDeleted(i) && rs.row(i).id == id)
            return i;
    throw core::Error(QStringLiteral("There is no record %1.").arg(id), core::Error::Kind::NoRecord);
}

// Values of every shape the store must keep exactly: Null, empty, non-ASCII, and long enough to
// spill over several pages so that one commit writes many of them.
Value randomValue(QRandomGenerator& rng)
{
    switch (rng.bounded(8)) {
    case 0: return std::nullopt;
    case 1: return QString();
    case 2: return QStringLiteral("Grüße, €uro & 𝄞 #%1").arg(rng.bounded(100000));
    case 3: {
        QString s;
        const int n = int(rng.bounded(1000, 9000));
        s.reserve(n);
        for (int i = 0; i < n; ++i)
            s += QChar(u'a' + char16_t(rng.bounded(26)));
        return s;
    }
    default: return QStringLiteral("value-%1").arg(rng.generate64());
    }
}

QByteArray encodeValues(const std::array<Value, store::FieldCount>& values)
{
    QByteArray out;
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        out += ' ' + encode(values[size_t(f)]);
    return out;
}

// Adds, changes and deletes records for ever. Before each commit it prints what it is about to do
// ("P ..."), after the commit "OK <id>".
int torture(const QString& settingsPath, quint32 seed)
{
    QRandomGenerator rng(seed);
    auto db = store::Database::open(connect(settingsPath, 30000));
    store::Recordset rs(*db);
    rs.open();
    say("READY");
    for (;;) {
        const int live = rs.liveCount();
        const quint32 dice = rng.bounded(100);
        std::vector<int> liveRows;
        for (int i = 0; i < rs.rowCount(); ++i)
            if (!rs.isDeleted(i))
                liveRows.push_back(i);
        if (live == 0 || (live < 60 && dice < 55) || dice < 30) {
            std::array<Value, store::FieldCount> values{};
            rs.addNew();
            for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
                values[size_t(f)] = randomValue(rng);
                rs.setValue(f, values[size_t(f)]);
            }
            say("P A" + encodeValues(values));
            rs.update();
            say("OK " + QByteArray::number(rs.row(rs.currentRow()).id));
        } else if (dice < 80) {
            const int row = liveRows[rng.bounded(quint32(liveRows.size()))];
            rs.moveTo(row);
            std::array<Value, store::FieldCount> values = rs.row(row).values;
            const int changes = int(rng.bounded(1, 6));
            for (int c = 0; c < changes; ++c) {
                const int f = int(rng.bounded(store::FieldDomainName, store::FieldCount));
                values[size_t(f)] = randomValue(rng);
                rs.setValue(f, values[size_t(f)]);
            }
            const qint64 id = rs.row(row).id;
            say("P C " + QByteArray::number(id) + encodeValues(values));
            rs.update();
            say("OK " + QByteArray::number(id));
        } else {
            const int row = liveRows[rng.bounded(quint32(liveRows.size()))];
            rs.moveTo(row);
            const qint64 id = rs.row(row).id;
            say("P D " + QByteArray::number(id));
            rs.deleteRecord();
            say("OK " + QByteArray::number(id));
        }
    }
}

// Holds a write lock (or, with "exclusive", a lock that also keeps readers out) until a line
// arrives on standard input, or for holdMs milliseconds when that is given.
int holdLock(const QString& settingsPath, const QString& kind, int holdMs)
{
    auto db = store::Database::open(connect(settingsPath, 30000));
    db->exec(kind == QLatin1String("exclusive") ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
    // Dirty a page so that the lock is a real pending write.
    db->exec("UPDATE Info SET MoreInformation = MoreInformation WHERE ID = (SELECT min(ID) FROM Info)");
    say("LOCKED");
    if (holdMs > 0) {
        QThread::msleep(static_cast<unsigned long>(holdMs));
    } else {
        std::string line;
        std::getline(std::cin, line);
    }
    db->exec("COMMIT");
    say("RELEASED");
    return 0;
}

// Changes one field of one record, or deletes it, as another program would.
int changeRecord(const QString& settingsPath, qint64 id, const QString& field, const QString& value)
{
    auto db = store::Database::open(connect(settingsPath, 30000));
    store::Recordset rs(*db);
    rs.open();
    rs.moveTo(findRow(rs, id));
    rs.setValue(rs.fieldIndex(field), value == QLatin1String("-null") ? Value() : Value(value));
    rs.update();
    say("OK");
    return 0;
}

int deleteRecord(const QString& settingsPath, qint64 id)
{
    auto db = store::Database::open(connect(settingsPath, 30000));
    store::Recordset rs(*db);
    rs.open();
    rs.moveTo(findRow(rs, id));
    rs.deleteRecord();
    say("OK");
    return 0;
}

// Opens, reads, then tries one write; each step that works is reported, the first failure too.
int tryWrite(const QString& settingsPath)
{
    auto db = store::Database::open(connect(settingsPath, 2000));
    say("OPENED");
    store::Recordset rs(*db);
    rs.open();
    say("READ " + QByteArray::number(rs.rowCount()));
    rs.addNew();
    rs.setValue(store::FieldDomainName, QStringLiteral("new.example"));
    rs.update();
    say("WROTE");
    return 0;
}

// A whole session on a new vault, with every secret read from standard input (never from the
// command line, which other users can see): the program password, the recovery password, then
// one record password per line. It runs under the umask given (octal), to show that it does not
// matter.
int session(const QString& dir, const QString& mask)
{
    ::umask(mode_t(mask.toUInt(nullptr, 8)));
    QTextStream in(stdin);
    const QString programPassword = in.readLine();
    const QString secretPassword = in.readLine();
    QStringList recordPasswords;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (!line.isEmpty())
            recordPasswords << line;
    }
    if (programPassword.isEmpty() || secretPassword.isEmpty() || recordPasswords.size() < 2)
        throw core::Error(QStringLiteral("The session needs two start-up passwords and two record passwords."));

    const QString settingsPath = dir + QStringLiteral("/config/tresk.json");
    const QString databasePath = dir + QStringLiteral("/data/Tresk.db");
    store::createVault(settingsPath, databasePath, programPassword, secretPassword, store::KdfParams::minimum());
    say("CREATED");

    const store::Settings settings = store::Settings::load(settingsPath);
    const store::Unlocked program = settings.unlock(programPassword, settingsPath);
    if (program.access != store::Unlocked::Access::Program)
        throw core::Error(QStringLiteral("The program password did not open the vault."));
    {
        auto db = store::Database::open(*program.connection);
        store::Recordset rs(*db);
        rs.open();
        // All but the last record password go into new records; the last replaces the first.
        for (int i = 0; i + 1 < recordPasswords.size(); ++i) {
            rs.addNew();
            rs.setValue(store::FieldDomainName, QStringLiteral("site%1.example").arg(i));
            rs.setValue(store::FieldAccountName, QStringLiteral("user%1").arg(i));
            rs.setValue(store::FieldPassword, recordPasswords[i]);
            rs.update();
        }
        say("ADDED " + QByteArray::number(rs.liveCount()));
        rs.moveFirst();
        rs.setValue(store::FieldPassword, recordPasswords.last());
        rs.setValue(store::FieldMoreInformation, QStringLiteral("changed"));
        rs.update();
        say("CHANGED");
        // A wrong answer and a failed write, so that error texts are printed too.
        const store::Unlocked wrong = settings.unlock(programPassword + QStringLiteral("x"), settingsPath);
        say(wrong.access == store::Unlocked::Access::None ? "WRONG ANSWER REFUSED" : "WRONG ANSWER ACCEPTED");
        try {
            store::Recordset other(*db);
            other.open();
            rs.moveFirst();
            other.moveFirst();
            other.setValue(store::FieldPassword, recordPasswords.first());
            rs.setValue(store::FieldPassword, recordPasswords.first());
            rs.update();
            other.update();
        } catch (const core::Error& e) {
            sayError(e);
        }
    }
    const store::Unlocked sheet = settings.unlock(secretPassword, settingsPath);
    if (sheet.access != store::Unlocked::Access::SecretSheet || !sheet.sheet)
        throw core::Error(QStringLiteral("The recovery password did not open the sheet."));
    const bool sheetRight = sheet.sheet->programPassword == programPassword
                            && sheet.sheet->secretSheetPassword == secretPassword
                            && sheet.sheet->databasePassword.size() == 64;
    say(sheetRight ? "SHEET OK" : "SHEET WRONG");
    return 0;
}

// A new vault with the suites' two passwords and the cheapest key derivation (fuzz seeds).
int create(const QString& dir)
{
    store::createVault(dir + QStringLiteral("/config/tresk.json"), dir + QStringLiteral("/data/Tresk.db"),
                       testing_support::ProgramPassword, testing_support::SecretPassword, store::KdfParams::minimum());
    say("CREATED");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: %s torture|hold-lock|change|delete|try-write|session|create ...\n", argv[0]);
        return 2;
    }
    const QString& command = args[1];
    const QString& path = args[2];
    try {
        if (command == QLatin1String("torture"))
            return torture(path, args.value(3).toUInt());
        if (command == QLatin1String("hold-lock"))
            return holdLock(path, args.value(3), args.value(4).toInt());
        if (command == QLatin1String("change"))
            return changeRecord(path, args.value(3).toLongLong(), args.value(4), args.value(5));
        if (command == QLatin1String("delete"))
            return deleteRecord(path, args.value(3).toLongLong());
        if (command == QLatin1String("try-write"))
            return tryWrite(path);
        if (command == QLatin1String("create"))
            return create(path);
        if (command == QLatin1String("session"))
            return session(path, args.value(3, QStringLiteral("0")));
    } catch (const core::Error& e) {
        sayError(e);
        return 1;
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
