// SPDX-License-Identifier: GPL-3.0-or-later
#include "helperprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

namespace reliability {

// Runs the vault helper as a child process and compares what a vault holds with what a test
// expects. startHelper and readLine serve a test that follows a running helper line by line, while
// runHelper waits for the end and collects the output. readAll and describeDifference work as a
// pair on rows keyed by ID.
QString helperPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tresk_vaulthelper"));
}

std::unique_ptr<QProcess> startHelper(const QStringList& args)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(helperPath(), args);
    if (!p->waitForStarted(30000))
        qFatal("the vault helper did not start");
    return p;
}

QByteArray readLine(QProcess& process, int timeoutMs)
{
    // The timeout applies to each wait, not to the whole line. Running out of time returns empty,
    // just as a helper that ended does.
    while (!process.canReadLine()) {
        if (process.state() == QProcess::NotRunning || !process.waitForReadyRead(timeoutMs)) {
            // The last line may have arrived as the process ended, so look once more before giving
            // up.
            if (process.canReadLine())
                break;
            return {};
        }
    }
    QByteArray line = process.readLine();
    if (line.endsWith('\n'))
        line.chop(1);
    return line;
}

QByteArray runHelper(const QStringList& args, int* exitCode, const QByteArray& input)
{
    QProcess p;
    p.start(helperPath(), args);
    if (!p.waitForStarted(30000))
        qFatal("the vault helper did not start");
    if (!input.isEmpty())
        p.write(input);
    // Gives the helper end of input; one that reads to the end would otherwise keep waiting.
    p.closeWriteChannel();
    p.waitForFinished(120000);
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}

QString integrityCheck(store::Database& db)
{
    store::Statement check(db, "PRAGMA integrity_check");
    QStringList problems;
    // A sound database yields the single row "ok"; otherwise each reported row becomes a line of
    // the result.
    while (check.step())
        problems << check.text(0).value_or(QString());
    return problems.join(QLatin1Char('\n'));
}

std::map<qint64, Values> readAll(store::Database& db)
{
    std::map<qint64, Values> rows;
    store::Statement select(db, store::SelectInfo);
    while (select.step()) {
        Values v{};
        // The field number doubles as the column number, so SelectInfo must list its columns in
        // field order.
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            v[size_t(f)] = select.text(f);
        rows[select.integer(0)] = v;
    }
    return rows;
}

QString describeDifference(const std::map<qint64, Values>& expected, const std::map<qint64, Values>& actual)
{
    QStringList out;
    for (const auto& [id, v] : expected) {
        const auto it = actual.find(id);
        if (it == actual.end())
            out << QStringLiteral("record %1 is missing").arg(id);
        else if (it->second != v)
            out << QStringLiteral("record %1 has other values").arg(id);
    }
    // The first pass cannot see rows that are only in the vault. Equal maps give an empty string.
    for (const auto& [id, v] : actual)
        if (!expected.count(id))
            out << QStringLiteral("record %1 should not be there").arg(id);
    return out.join(QStringLiteral("; "));
}

} // namespace reliability
