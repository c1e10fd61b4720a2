// SPDX-License-Identifier: GPL-3.0-or-later
#include "benchmain.h"

#include "cli/formats.h"
#include "kdbx/file.h"
#include "kdbx/mapping.h"
#include "store/records.h"
#include "testvault.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Used twice: as the key the fixture writes and reads with, and as the line typed to
// keepassxc-cli.
const QString Password = QStringLiteral("bench");

// 10 000 entries in groups, with History and custom strings, AES-KDF of one round: what is
// measured is everything but the key derivation.
struct Fixture {
    QTemporaryDir dir;
    // The same file in two forms: path for keepassxc-cli, which reads it from disk, and bytes for
    // the in-process runs, which then touch no disk to read it.
    QString path;
    QByteArray bytes;
    kdbx::Key key;

    Fixture()
    {
        key.password = Password;
        std::vector<store::AccountRecord> rows;
        for (int i = 0; i < 10000; ++i) {
            // The accented letter and the line break make the file carry multi-byte text and a
            // two-line value.
            store::AccountRecord r = testing_support::record(
                QStringLiteral("site%1.example").arg(i), QStringLiteral("user%1@mail.example").arg(i),
                QStringLiteral("user%1").arg(i), QStringLiteral("pw-%1-\u00e9secret").arg(i),
                QStringLiteral("notes for account %1\nsecond line").arg(i));
            rows.push_back(r);
        }
        // Passed to fileFromRecords as the pattern for the new file; only its key derivation is
        // set here.
        kdbx::File like;
        like.kdf.kdf = kdbx::Kdf::AesKdf;
        like.kdf.rounds = 1;
        kdbx::File file = kdbx::fileFromRecords(rows, like);
        // Custom strings and an older version on every entry, as real files have.
        for (kdbx::Node& entry : file.document.child(u"Root")->child(u"Group")->children) {
            // A group's children are not only entries, and the others must stay as they are.
            if (entry.name != QLatin1String("Entry"))
                continue;
            kdbx::Node custom(QStringLiteral("String"));
            custom.children.emplace_back(QStringLiteral("Key"), QStringLiteral("Recovery codes"));
            custom.children.emplace_back(QStringLiteral("Value"), QStringLiteral("1234-5678 2345-6789 3456-7890"));
            // Copied before the entry is changed, so the older version holds neither the custom
            // string nor a History of its own.
            kdbx::Node old = entry;
            // Needs an entry with at least three children. It alters the entry's own list, not the
            // one being looped over, so the loop stays valid.
            entry.children.insert(entry.children.begin() + 3, custom);
            entry.ensure(QStringLiteral("History")).children.push_back(old);
        }
        bytes = kdbx::writeFile(file, key);
        path = dir.filePath(QStringLiteral("bench.kdbx"));
        // Flushed and closed when the constructor ends, before another process opens the path.
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
    }
};

// Built on the first call, which each benchmark makes ahead of its loop, so building is not timed.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_KdbxRead(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        auto records = kdbx::recordsFromFile(kdbx::readFile(f.bytes, f.key));
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_KdbxRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Read, mapped and appended to a vault in one transaction: what tresk-cli import does.
void BM_KdbxImport(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        // Making the empty vault is left out of the time; reading, mapping and appending are in
        // it.
        state.PauseTiming();
        testing_support::TestVault vault;
        auto db = vault.openDatabase();
        state.ResumeTiming();
        const auto records = kdbx::recordsFromFile(kdbx::readFile(f.bytes, f.key));
        store::Records(*db).appendAll(records);
    }
}
BENCHMARK(BM_KdbxImport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepassxcExport(benchmark::State& state)
{
    Fixture& f = fixture();
    // Searches PATH. Without the program only this benchmark is skipped, and the other two still
    // count.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
    if (program.isEmpty()) {
        state.SkipWithError("keepassxc-cli is not installed");
        return;
    }
    for (auto _ : state) {
        QProcess p;
        p.start(program, {QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("--format"),
                          QStringLiteral("xml"), f.path});
        // Answers the password prompt on standard input; closing the channel then gives end of
        // input, so the program cannot wait for more.
        p.write(Password.toUtf8() + '\n');
        p.closeWriteChannel();
        // -1 means no time limit, where the default gives up after 30 seconds. The exit code and
        // output are read only after this.
        p.waitForFinished(-1);
        const QByteArray out = p.readAllStandardOutput();
        // The second test catches a run that reports 0 but wrote nothing.
        if (p.exitCode() != 0 || out.isEmpty())
            state.SkipWithError("keepassxc-cli export failed");
        benchmark::DoNotOptimize(out);
    }
}
// Wall-clock time matters here: the work is done in a child process, which this process's own CPU
// time would not show.
BENCHMARK(BM_KeepassxcExport)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QCoreApplication>(argc, argv);
}
