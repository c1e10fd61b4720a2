// SPDX-License-Identifier: GPL-3.0-or-later
// Crash safety: a writer adds, changes and deletes records and is killed with SIGKILL at random
// moments. After every kill the vault must open with its password, pass SQLite's integrity check,
// hold every record the writer reported committed with exactly its values, and nothing else except
// possibly the one operation that was under way, whole.

#include "helperprocess.h"
#include "testvault.h"

#include "store/database.h"
#include "store/settings.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <csignal>
#include <thread>

using namespace reliability;

namespace {

struct Operation {
    char kind = 0; // 'A' add, 'C' change, 'D' delete
    qint64 id = 0; // not known for an add until it commits
    Values values{};
};

Operation parsePending(const QByteArray& line)
{
    // "P A v1 .. v5", "P C id v1 .. v5", "P D id"
    const QList<QByteArray> parts = line.split(' ');
    Operation op;
    op.kind = parts.value(1).isEmpty() ? 0 : parts[1][0];
    int next = 2;
    if (op.kind != 'A')
        op.id = parts.value(next++).toLongLong();
    if (op.kind != 'D') {
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
            const QByteArray enc = parts.value(next++);
            if (enc == "-")
                op.values[size_t(f)] = std::nullopt;
            else
                op.values[size_t(f)] = QString::fromUtf8(QByteArray::fromBase64(enc));
        }
    }
    return op;
}

void apply(std::map<qint64, Values>& model, const Operation& op, qint64 id)
{
    if (op.kind == 'D')
        model.erase(id);
    else
        model[id] = op.values;
}

} // namespace

class TestTorture : public QObject {
    Q_OBJECT
private slots:
    void killedWriterLosesNothing();
};

void TestTorture::killedWriterLosesNothing()
{
    const int kills = qEnvironmentVariableIntValue("TRESK_TORTURE_KILLS") > 0
                          ? qEnvironmentVariableIntValue("TRESK_TORTURE_KILLS")
                          : 20;
    const quint32 seed = qEnvironmentVariableIsSet("TRESK_TORTURE_SEED")
                             ? quint32(qEnvironmentVariableIntValue("TRESK_TORTURE_SEED"))
                             : QRandomGenerator::global()->generate();
    qInfo("seed %u (set TRESK_TORTURE_SEED to repeat), %d kills", seed, kills);
    QRandomGenerator rng(seed);

    testing_support::TestVault vault;
    std::map<qint64, Values> model;
    qint64 highestId = 0;
    int inFlight = 0, inFlightCommitted = 0, hotJournals = 0, operations = 0;

    for (int round = 0; round < kills; ++round) {
        auto writer = startHelper({QStringLiteral("torture"), vault.settingsPath(), QString::number(rng.generate())});
        const QByteArray ready = readLine(*writer);
        QVERIFY2(ready == "READY", qPrintable(QStringLiteral("the writer did not start: ")
                                              + QString::fromUtf8(ready + writer->readAllStandardError())));

        // Kill after a random number of printed lines, then a random fraction of a commit later.
        QList<QByteArray> lines;
        const int waitLines = int(rng.bounded(0, 30));
        for (int i = 0; i < waitLines; ++i) {
            QByteArray line = readLine(*writer);
            if (line.isEmpty())
                break;
            lines << line;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng.bounded(5000)));
        writer->kill();
        QVERIFY(writer->waitForFinished(30000));
        QCOMPARE(writer->exitStatus(), QProcess::CrashExit);
        const QByteArray rest = writer->readAllStandardOutput();
        // A last line without its line end was being printed when the kill came: the operation it
        // announces had not started.
        QList<QByteArray> restLines = rest.split('\n');
        restLines.removeLast();
        lines += restLines;

        std::optional<Operation> pending;
        for (const QByteArray& line : lines) {
            if (line.startsWith("P ")) {
                pending = parsePending(line);
            } else if (line.startsWith("OK ")) {
                QVERIFY2(pending, "OK without an operation");
                const qint64 id = line.mid(3).toLongLong();
                apply(model, *pending, id);
                highestId = std::max(highestId, id);
                pending.reset();
                ++operations;
            } else {
                QFAIL(qPrintable(QStringLiteral("the writer printed: ") + QString::fromUtf8(line.left(200))));
            }
        }

        if (QFile::exists(vault.databasePath() + QStringLiteral("-journal")))
            ++hotJournals;

        // Open it the way the program does: settings, password, database.
        const store::Settings settings = store::Settings::load(vault.settingsPath());
        const store::Unlocked unlocked = settings.unlock(testing_support::ProgramPassword, vault.settingsPath());
        QVERIFY(unlocked.connection);
        std::unique_ptr<store::Database> db;
        try {
            db = store::Database::open(*unlocked.connection);
        } catch (const core::Error& e) {
            QFAIL(qPrintable(QStringLiteral("round %1: the vault does not open: %2").arg(round).arg(e.text())));
        }
        QCOMPARE(integrityCheck(*db), QStringLiteral("ok"));
        const std::map<qint64, Values> actual = readAll(*db);
        db.reset();

        if (actual == model)
            continue;
        // The one operation under way may have committed before the kill, but then whole.
        QVERIFY2(pending, qPrintable(QStringLiteral("round %1: %2").arg(round).arg(describeDifference(model, actual))));
        ++inFlight;
        std::map<qint64, Values> withPending = model;
        qint64 id = pending->id;
        if (pending->kind == 'A') {
            // Its ID is the one new row the vault has.
            for (const auto& entry : actual)
                if (!model.count(entry.first))
                    id = entry.first;
            QVERIFY2(id > highestId, "a new record reused an old ID");
        }
        apply(withPending, *pending, id);
        QVERIFY2(actual == withPending, qPrintable(QStringLiteral("round %1, operation %2 under way: %3")
                                                       .arg(round)
                                                       .arg(QLatin1Char(pending->kind))
                                                       .arg(describeDifference(withPending, actual))));
        ++inFlightCommitted;
        highestId = std::max(highestId, id);
        model = actual;
    }
    qInfo("%d committed operations checked; %d kills left a hot journal; %d kills came after a commit "
          "but before the writer reported it",
          operations, hotJournals, inFlightCommitted);
    Q_UNUSED(inFlight);
}

QTEST_GUILESS_MAIN(TestTorture)
#include "test_torture.moc"
