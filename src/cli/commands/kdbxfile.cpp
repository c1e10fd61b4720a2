// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands/kdbxfile.h"

#include "cli/formats.h"
#include "core/secure.h"
#include "kdbx/file.h"
#include "kdbx/key.h"
#include "kdbx/mapping.h"
#include "store/database.h"
#include "store/filesystem.h"
#include "store/records.h"
#include "store/vault.h"

#include <QFileInfo>

#include <cstring>

namespace cli {

using core::Error;

namespace {

// Imports and exports whole KeePass files, and provides the key file and encryption settings that
// kdbx link also uses. importKdbx reads the file and its key file, opens the vault, asks for the
// KeePass password, and decodes all records before it opens the database for writing. exportKdbx
// checks its target and options first, then opens the vault, builds the key, encodes the rows in
// memory and writes them out atomically. In both, the program password is read before the KeePass
// one, an order that piped input must follow.
constexpr qint64 MaxKdbxBytes = qint64(1) << 30; // larger than any real KeePass file
constexpr qint64 MaxKeyFileBytes = qint64(64) << 20;

// A regular file read whole, with a bound, or a clear error naming it.
QByteArray readRegular(const QString& path, const QString& what, qint64 limit)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw Error(QStringLiteral("The %1 \"%2\" does not exist.").arg(what, shown(path)), Error::Kind::NotFound);
    if (!info.isFile())
        throw Error(QStringLiteral("The %1 \"%2\" is not a plain file.").arg(what, shown(path)), Error::Kind::BadInput);
    // The size is shown in whole MiB, rounded down: a file of 67108865 bytes against the 64 MiB
    // limit is reported as 64 MiB.
    if (info.size() > limit)
        throw Error(
            QStringLiteral("The %1 \"%2\" is too large (%3 MiB).").arg(what, shown(path)).arg(info.size() >> 20),
            Error::Kind::BadInput);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("The %1 \"%2\" cannot be read: %3.").arg(what, shown(path), f.errorString()));
    // Asks for one byte more than allowed, because the file may have grown since its size was
    // checked. With a limit of 67108864, getting 67108865 bytes proves it too large without
    // reading the rest.
    QByteArray data = f.read(limit + 1);
    if (data.size() > limit)
        throw Error(QStringLiteral("The %1 \"%2\" is too large.").arg(what, shown(path)), Error::Kind::BadInput);
    return data;
}

// Names the file in an error from the KeePass library.
[[noreturn]] void rethrowFor(const QString& file, const Error& e)
{
    // The kind is passed on unchanged, so callers that tell errors apart by kind see the same one
    // as before.
    throw Error(QStringLiteral("\"%1\": %2").arg(shown(file), e.text()), e.kind());
}

// The KeePass file's key: its password (after the program password; an empty one is none when
// there is a key file) and the key file of --key-file.
kdbx::Key keyFor(Context& ctx, bool newFile, bool keyFile)
{
    kdbx::Key key;
    QString password = newFile ? newPassword(ctx, QStringLiteral("KeePass file's password"))
                               : ctx.io.passwords.read(QStringLiteral("KeePass file's password: "));
    // An empty password stays unset when there is a key file, and is set as an empty string when
    // there is none. An existing file may really have an empty password.
    if (!password.isEmpty() || !keyFile)
        key.password = password;
    core::wipe(password);
    // The order of the tests matters: key.password is dereferenced only when there is no key file,
    // and in that case the line above has set it. With a key file the optional may be empty.
    if (newFile && !keyFile && key.password->isEmpty())
        throw Error(QStringLiteral("A KeePass file needs a password or a key file (--key-file); nothing was written."),
                    Error::Kind::BadInput);
    return key;
}

} // namespace

std::optional<QByteArray> kdbxKeyFile(Context& ctx, bool mayCreate)
{
    // No option gives no value, which importKdbx and exportKdbx store as it is: the key then has
    // no key file part.
    if (!ctx.isSet(QStringLiteral("key-file")))
        return std::nullopt;
    const QString path = ctx.value(QStringLiteral("key-file"));
    // Only a caller that may write a new KeePass file passes mayCreate. On import a missing key
    // file falls through to readRegular and is reported as not existing.
    if (mayCreate && !QFileInfo::exists(path)) {
        // A new file gets a new key file, as KeePassXC makes them.
        const QByteArray contents = kdbx::newKeyFile();
        store::FileSystem& fs = store::FileSystem::current();
        int rc = fs.writeNew(path, contents);
        // Each step runs only if the one before gave 0: write, sync the file, sync its folder.
        // Syncing the folder makes the new name itself last through a crash; losing the key file
        // would leave the KeePass file unopenable.
        if (rc == 0)
            rc = fs.sync(path);
        if (rc == 0)
            rc = fs.syncFolder(QFileInfo(path).absolutePath());
        if (rc != 0)
            throw Error(QStringLiteral("Could not write the key file \"%1\": %2.")
                            .arg(shown(path), QString::fromLocal8Bit(strerror(rc))),
                        Error::Kind::ReadOnly);
        say(ctx.io.err, QStringLiteral("%1: made the new key file \"%2\"; keep a copy of it apart from the file, "
                                       "which does not open without it.\n")
                            .arg(QLatin1String(Program), shown(path)));
        return kdbx::keyFileKey(contents);
    }
    try {
        return kdbx::keyFileKey(readRegular(path, QStringLiteral("key file"), MaxKeyFileBytes));
    } catch (const Error& e) {
        // readRegular's messages go on as The key file "PATH", so they do not match this prefix
        // and already name the file. A BadInput message starting "The key file is" lacks the path,
        // and rethrowFor adds it.
        if (e.kind() == Error::Kind::BadInput && e.text().startsWith(QLatin1String("The key file is")))
            rethrowFor(path, e);
        throw;
    }
}

kdbx::File kdbxExportSettings(Context& ctx)
{
    // Carries settings and no records; fileFromRecords receives it next to the records to be
    // written.
    kdbx::File like;
    const QString cipher = ctx.isSet(QStringLiteral("cipher")) ? ctx.value(QStringLiteral("cipher"))
                                                               : QStringLiteral("aes");
    if (cipher == QLatin1String("aes"))
        like.cipher = kdbx::Cipher::Aes256;
    else if (cipher == QLatin1String("chacha20"))
        like.cipher = kdbx::Cipher::ChaCha20;
    else
        throw UsageError{QStringLiteral("--cipher takes aes or chacha20")};
    const QString kdf = ctx.isSet(QStringLiteral("kdf")) ? ctx.value(QStringLiteral("kdf"))
                                                         : QStringLiteral("argon2id");
    if (kdf == QLatin1String("argon2id"))
        like.kdf.kdf = kdbx::Kdf::Argon2id;
    else if (kdf == QLatin1String("argon2d"))
        like.kdf.kdf = kdbx::Kdf::Argon2d;
    else if (kdf == QLatin1String("aes-kdf"))
        like.kdf.kdf = kdbx::Kdf::AesKdf;
    else
        throw UsageError{QStringLiteral("--kdf takes argon2id, argon2d or aes-kdf")};
    // KeePassXC's defaults for a new file: 64 MiB and 10 passes of Argon2, 2 000 000 AES rounds.
    like.kdf.memoryBytes = 64ull << 20;
    like.kdf.iterations = 10;
    like.kdf.rounds = 2'000'000;
    // The option counts MiB and the field bytes, hence the shift: 128 becomes 134217728, and the
    // largest value, 4096, becomes 4294967296.
    if (ctx.isSet(QStringLiteral("kdf-memory")))
        like.kdf.memoryBytes = number(ctx, QStringLiteral("kdf-memory"), 1, 4096) << 20;
    if (ctx.isSet(QStringLiteral("kdf-iterations"))) {
        const quint64 n = number(ctx, QStringLiteral("kdf-iterations"), 1, 100'000'000);
        // One option serves both derivations, so both fields get the number: passes for Argon2,
        // rounds for AES-KDF. With --kdf aes-kdf and 600000, rounds is 600000.
        like.kdf.iterations = n;
        like.kdf.rounds = n;
    }
    return like;
}

void addKdbxOptions(QCommandLineParser& parser, bool forExport)
{
    parser.addOption({QStringLiteral("key-file"),
                      forExport ? QStringLiteral("The KeePass file's key file (made when it does not exist).")
                                : QStringLiteral("The KeePass file's key file."),
                      QStringLiteral("F")});
    // An existing file states its own cipher and derivation, so reading one needs no option beyond
    // the key file.
    if (!forExport)
        return;
    parser.addOption(
        {QStringLiteral("cipher"), QStringLiteral("kdbx: aes (the default) or chacha20."), QStringLiteral("C")});
    parser.addOption({QStringLiteral("kdf"), QStringLiteral("kdbx: argon2id (the default), argon2d or aes-kdf."),
                      QStringLiteral("K")});
    parser.addOption(
        {QStringLiteral("kdf-memory"), QStringLiteral("kdbx: Argon2's memory in MiB (64)."), QStringLiteral("MIB")});
    parser.addOption({QStringLiteral("kdf-iterations"),
                      QStringLiteral("kdbx: Argon2's passes (10) or AES-KDF's rounds (2000000)."),
                      QStringLiteral("N")});
}

int importKdbx(Context& ctx, const QString& file)
{
    if (file == QLatin1String("-"))
        throw UsageError{QStringLiteral("import --format kdbx reads a file, not standard input")};
    // The file and key file are read before the vault is opened, so a wrong path fails before a
    // password is asked for.
    QByteArray bytes = readRegular(file, QStringLiteral("file"), MaxKdbxBytes);
    const std::optional<QByteArray> keyFile = kdbxKeyFile(ctx, false);
    std::optional<OpenVault> v = openVault(ctx);
    kdbx::Key key = keyFor(ctx, false, keyFile.has_value());
    key.keyFile = keyFile;
    std::vector<store::AccountRecord> records;
    try {
        // Decoding finishes before openForWriting is called, which is what makes "Nothing was
        // imported" true for a wrong password or a damaged file.
        records = kdbx::recordsFromFile(kdbx::readFile(bytes, key));
    } catch (const Error& e) {
        core::wipe(bytes);
        throw Error(QStringLiteral("\"%1\": %2 Nothing was imported.").arg(shown(file), e.text()), e.kind());
    }
    core::wipe(bytes);
    auto db = openForWriting(ctx, v->connection);
    store::Records(*db).appendAll(records);
    settleAfterWrite(*db);
    say(ctx.io.out, plural(qsizetype(records.size()), "record", "records") + QStringLiteral(" added.\n"));
    return ExitOk;
}

int exportKdbx(Context& ctx)
{
    if (!ctx.isSet(QStringLiteral("output")) || ctx.value(QStringLiteral("output")) == QLatin1String("-"))
        throw UsageError{QStringLiteral("export --format kdbx needs --output FILE")};
    const QString output = ctx.value(QStringLiteral("output"));
    const QFileInfo target(output);
    // An existing symbolic link is refused even when it leads to a plain file, and --force does
    // not change that; --force matters only for the next check.
    if (target.exists() && (!target.isFile() || target.isSymLink()))
        throw Error(QStringLiteral("\"%1\" is not a plain file; name a new file.").arg(shown(output)),
                    Error::Kind::BadInput);
    if (target.exists() && !ctx.isSet(QStringLiteral("force")))
        throw Error(QStringLiteral("The file \"%1\" already exists; add --force to replace it.").arg(shown(output)),
                    Error::Kind::BadInput);
    // Read early so that a mistyped option ends the command before any password is asked for.
    const kdbx::File like = kdbxExportSettings(ctx);

    const OpenVault v = openVault(ctx);
    // The key file is made only once the password is settled.
    kdbx::Key key = keyFor(ctx, true, ctx.isSet(QStringLiteral("key-file")));
    // keyFor was told of the key file by the option alone, since the file itself may come into
    // being only here.
    key.keyFile = kdbxKeyFile(ctx, true);
    auto db = store::Database::open(v.connection);
    const std::vector<store::AccountRecord> rows = store::Records(*db).readAll();
    QByteArray bytes;
    try {
        bytes = kdbx::writeFile(kdbx::fileFromRecords(rows, like), key);
    } catch (const Error& e) {
        throw Error(QStringLiteral("\"%1\" was not written: %2").arg(shown(output), e.text()), e.kind());
    }
    const int rc = store::writeFileAtomically(target.absoluteFilePath(), bytes);
    // Wiped before the result is looked at, so a failed write clears the buffer as well.
    core::wipe(bytes);
    if (rc != 0)
        throw Error(
            QStringLiteral("Could not write \"%1\": %2.").arg(shown(output), QString::fromLocal8Bit(strerror(rc))),
            rc == ENOSPC ? Error::Kind::DiskFull : Error::Kind::ReadOnly);
    say(ctx.io.err,
        QStringLiteral("%1: \"%2\" holds %3.\n")
            .arg(QLatin1String(Program), shown(output), plural(qsizetype(rows.size()), "record", "records")));
    return ExitOk;
}

} // namespace cli
