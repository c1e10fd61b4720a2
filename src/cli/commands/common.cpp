// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands/common.h"

#include "core/visible.h"
#include "store/database.h"
#include "store/vault.h"
#include "sync/devicefiles.h"
#include "sync/syncfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace cli {

using core::Error;

// Gives the commands their shared steps: printing, unlocking the vault, merging what other devices
// left, opening for a write, and reading passwords and numbers. openVault is the main path: it
// loads the settings, asks for the password, settles an interrupted change, and merges waiting
// copies before it returns the connection, so a command reads merged data. Problems that need not
// stop a command go to complain on the error stream, while the others are thrown as core::Error or
// UsageError. Passwords read here are wiped on the paths that do not hand them back.
QString shown(const QString& path)
{
    return core::visibleText(QDir::toNativeSeparators(path));
}

// Writes the text as it is, with no escaping and no added line break. Text quoted from a record or
// a file has to pass through visibleText or oneLine first.
void say(QIODevice& dev, const QString& text)
{
    dev.write(text.toUtf8());
}

// Takes the text by value because it rewrites it in place. A message of two lines, "a\nb", comes
// out as "a b" after the program's name, so each complaint fills one line.
void complain(Io& io, QString text)
{
    // The program's own line breaks become spaces; every other control, quoted from a file or a
    // record, is shown as an escape and never reaches the terminal raw.
    for (QChar& c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    say(io.err, QStringLiteral("%1: %2\n").arg(QLatin1String(Program), core::visibleText(text)));
}

// A Null and an empty value both give an empty string; the caller cannot tell them apart
// afterwards.
QString oneLine(const store::Value& v)
{
    if (!v)
        return QString();
    return core::visibleText(*v);
}

// Only 1 takes the singular: 0 gives "0 records", 1 gives "1 record". Both forms are passed in
// because some plurals are irregular, as in copy and copies.
QString plural(qsizetype n, const char* one, const char* many)
{
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

store::Settings loadSettings(const QString& path)
{
    try {
        return store::Settings::load(path);
    } catch (const Error& e) {
        // Only a missing file gets the hint. The kind is passed on, so callers can still tell this
        // case from others.
        if (e.kind() == Error::Kind::NotFound)
            throw Error(e.text()
                            + QStringLiteral(" Make a vault with \"tresk-cli init\", or name the settings file with "
                                             "--settings."),
                        e.kind());
        throw;
    }
}

// settings is both input and output: it is replaced when an interrupted change gets settled. A
// wrong password need not throw here, so the caller has to look at the access field of the result.
store::Unlocked askAndUnlock(Context& ctx, store::Settings& settings, const QString& prompt)
{
    QString answer = ctx.io.passwords.read(prompt);
    try {
        // Comes before unlock, since settling can leave a different settings file on disk; the old
        // object would then be out of date, hence the reload.
        if (const std::optional<QString> done = store::settleInterruptedChange(ctx.settingsPath, answer)) {
            complain(ctx.io, *done);
            settings = loadSettings(ctx.settingsPath);
        }
        store::Unlocked u = settings.unlock(answer, ctx.settingsPath);
        core::wipe(answer);
        return u;
    } catch (...) {
        // The password is wiped on the failing path as well, and the error goes on unchanged.
        core::wipe(answer);
        throw;
    }
}

OpenVault openVault(Context& ctx)
{
    OpenVault v;
    // A file that cannot be opened leaves the bytes empty rather than throwing; loadSettings,
    // called next, deals with reading the settings proper.
    auto readBytes = [&] {
        QFile f(ctx.settingsPath);
        v.settingsBytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    readBytes();
    // Has to be noted before askAndUnlock, which may settle the pending change. If one was
    // waiting, the bytes read above may be stale and are read again afterwards.
    const bool staged = QFileInfo::exists(store::pendingSettingsPath(ctx.settingsPath));
    store::Settings settings = loadSettings(ctx.settingsPath);
    store::Unlocked u = askAndUnlock(ctx, settings, QStringLiteral("Program password: "));
    if (staged)
        readBytes();
    // Only Program access goes on. The other two throw before the connection is dereferenced
    // below.
    switch (u.access) {
    case store::Unlocked::Access::None:
        throw Error(QStringLiteral("The program password is wrong."), Error::Kind::WrongKey);
    case store::Unlocked::Access::SecretSheet:
        throw Error(QStringLiteral("That is the recovery password; this command takes the program password."),
                    Error::Kind::BadInput);
    case store::Unlocked::Access::Program: break;
    }
    v.connection = *u.connection;
    if (ctx.command.opensVault && ctx.isSet(QStringLiteral("database"))) {
        // A relative path is resolved against the working directory: "../v.db" given in /data/work
        // becomes /data/v.db. The override comes before the merges, so these work on the named
        // file too.
        v.connection.databaseFile = QDir::cleanPath(
            QFileInfo(ctx.value(QStringLiteral("database"))).absoluteFilePath());
        v.connection.namedIn.clear();
    }
    // A command that merges conflict copies itself is left to do so, and to report on it.
    if (!ctx.command.mergesConflictCopies)
        mergeWaitingCopies(ctx, v.connection);
    mergeOtherDevices(ctx, v.connection);
    return v;
}

// Does nothing outside a Syncthing folder or when the vault is not split by device. Where the
// vault cannot be opened or written, it returns and lets the command go on.
void mergeOtherDevices(Context& ctx, const store::ConnectionSettings& connection)
{
    const QString file = connection.databaseFile;
    if (syncing::syncthingFolder(file).isEmpty())
        return;
    // Failing to update the ignore rules is reported but does not stop the merge.
    try {
        const QString notice = syncing::ensureViewIgnored(file);
        if (!notice.isEmpty())
            complain(ctx.io, notice);
    } catch (const Error& e) {
        complain(ctx.io, e.text());
    }
    if (!syncing::splitByDevice(file))
        return;
    std::unique_ptr<store::Database> db;
    try {
        db = store::Database::open(connection);
    } catch (const Error&) {
        return; // the command's own open says what is wrong with the file
    }
    if (db->isReadOnly() || !QFileInfo(QFileInfo(file).absolutePath()).isWritable()) {
        complain(ctx.io, QStringLiteral("What the other devices saved could not be merged, as the vault cannot be "
                                        "written here; what lives only in their files is left out."));
        return;
    }
    const syncing::DeviceMerge m = syncing::mergeDeviceFiles(*db);
    // Silent when nothing changed. Otherwise it reads, for example, "Merged what 2 other devices
    // saved: 3 added, 0 updated, 1 deleted."
    if (m.totals.changed)
        complain(ctx.io, QStringLiteral("Merged what %1 saved: %2 added, %3 updated, %4 deleted.")
                             .arg(plural(m.merged.size(), "other device", "other devices"))
                             .arg(m.totals.added)
                             .arg(m.totals.updated)
                             .arg(m.totals.deleted));
    for (const QString& why : m.refused)
        complain(ctx.io, why);
    reportDeviceFileProblem(ctx);
}

void reportDeviceFileProblem(Context& ctx)
{
    const QString problem = syncing::takeDeviceFileProblem();
    if (!problem.isEmpty())
        complain(ctx.io, problem
                             + QStringLiteral(" The change is saved on this device; the other devices get it "
                                              "with the next change that reaches this device's copy."));
}

// Folds the conflict copies beside the vault into it before a command reads. A vault that cannot
// be written gives a notice only, so reading commands still work there; other merge errors are
// thrown.
void mergeWaitingCopies(Context& ctx, const store::ConnectionSettings& connection)
{
    const QStringList copies = syncing::conflictCopies(connection.databaseFile);
    if (copies.isEmpty())
        return;
    const QString mergeCommand = QStringLiteral("\"%1 merge --conflicts\"").arg(QLatin1String(Program));
    std::unique_ptr<store::Database> db;
    try {
        db = store::Database::open(connection);
    } catch (const Error&) {
        return; // the command's own open says what is wrong with the file
    }
    // Shared by the check made up front and by a ReadOnly error that shows only during the merge.
    const auto cannotWrite = [&] {
        complain(ctx.io, QStringLiteral("%1 beside the vault could not be merged, as the vault cannot be written "
                                        "here; what lives only there is left out. %2 merges them.")
                             .arg(plural(copies.size(), "conflict copy", "conflict copies"), mergeCommand));
    };
    // A read-only file, or a folder where the journal cannot be made.
    if (db->isReadOnly() || !QFileInfo(QFileInfo(connection.databaseFile).absolutePath()).isWritable()) {
        cannotWrite();
        return;
    }
    try {
        syncing::ConflictMerge m;
        // Retries only when the vault file was replaced during the merge. With a limit of 3,
        // failures 1 and 2 each wait and try again, and the third is thrown.
        for (int attempt = 1;; ++attempt) {
            try {
                // Done on each attempt, so that the merge works on the file now at that path and
                // not on the one that was replaced.
                db->reopenIfReplaced();
                m = syncing::mergeConflictCopies(*db);
                break;
            } catch (const Error& e) {
                if (e.kind() != Error::Kind::Replaced || attempt >= store::ReplacedRetries)
                    throw;
            }
            store::waitBeforeRetry(attempt);
        }
        if (!m.merged.isEmpty())
            complain(ctx.io, QStringLiteral("Merged %1 that Syncthing left beside the vault: %2 added, %3 updated, "
                                            "%4 deleted.")
                                 .arg(plural(m.merged.size(), "conflict copy", "conflict copies"))
                                 .arg(m.totals.added)
                                 .arg(m.totals.updated)
                                 .arg(m.totals.deleted));
        for (const QString& why : std::as_const(m.refused))
            complain(ctx.io, why + QStringLiteral(" It was left where it is."));
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::ReadOnly) {
            cannotWrite();
            return;
        }
        throw;
    }
}

// The ignore rules are written before the database is opened. Their notices go through say rather
// than complain, which keeps their line breaks and adds no program name.
std::unique_ptr<store::Database> openForWriting(Context& ctx, const store::ConnectionSettings& connection)
{
    // The device layout's lines and the journal's in one write; then the journal's alone where a
    // line of the person's keeps the vault one shared file.
    const QString split = syncing::ensureViewIgnored(connection.databaseFile);
    if (!split.isEmpty())
        say(ctx.io.err, split + QLatin1Char('\n'));
    const QString notice = syncing::ensureJournalIgnored(connection.databaseFile);
    if (!notice.isEmpty())
        say(ctx.io.err, notice + QLatin1Char('\n'));
    auto db = store::Database::open(connection);
    // Covers a file replaced between the open and this point, so the caller starts on the current
    // one.
    db->reopenIfReplaced();
    return db;
}

// For a vault kept as one shared file, waits and then runs a write with an empty body through
// store::writeFollowing, so no change of its own is added.
void settleAfterWrite(store::Database& db)
{
    // A vault split by device is never replaced under a write: nothing to wait for.
    if (syncing::splitByDevice(db.fileName()))
        return;
    store::waitBeforeRetry(2);
    store::writeFollowing(db, [] {});
}

// Asks twice only when the source is interactive; otherwise the first answer is taken as it is.
// The caller owns the returned password and has to wipe it.
QString newPassword(Context& ctx, const QString& what)
{
    PasswordSource& src = ctx.io.passwords;
    QString first = src.read(what + QStringLiteral(": "));
    if (!src.interactive())
        return first;
    QString again = src.read(QStringLiteral("Repeat the ") + what.toLower() + QStringLiteral(": "));
    // The result is kept first so that the repeated entry can be wiped on both paths.
    const bool same = first == again;
    core::wipe(again);
    if (!same) {
        core::wipe(first);
        throw Error(QStringLiteral("The two entries of the %1 differ; nothing was changed.").arg(what.toLower()),
                    Error::Kind::BadInput);
    }
    return first;
}

// Both bounds are inclusive. An empty value, "-5" and "12s" all fail to parse and throw, so an
// optional option has to be checked with isSet before this is called.
quint64 number(Context& ctx, const QString& option, quint64 min, quint64 max)
{
    bool ok = false;
    const quint64 n = ctx.value(option).toULongLong(&ok);
    if (!ok || n < min || n > max)
        throw UsageError{QStringLiteral("--%1 takes a whole number from %2 to %3").arg(option).arg(min).arg(max)};
    return n;
}

} // namespace cli
