#include "commands.h"

#include "formats.h"
#include "vaultops.h"

#include "store/database.h"
#include "store/error.h"
#include "store/matchkey.h"
#include "store/settings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace cli {

using store::Error;

namespace {

constexpr char Program[] = "tresk-cli";

// A wrong command line: exit status 2.
struct UsageError {
    QString text;
};

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

void say(QIODevice& dev, const QString& text)
{
    dev.write(text.toUtf8());
}

// One line on standard error, whatever the message holds.
void complain(Io& io, QString text)
{
    for (QChar& c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    say(io.err, QStringLiteral("%1: %2\n").arg(QLatin1String(Program), text));
}

// One record a line: tabs and line breaks inside values are written as \t, \n and \r.
QString oneLine(const store::Value& v)
{
    if (!v)
        return QString();
    QString s = *v;
    s.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    s.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    s.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return s;
}

QString plural(qsizetype n, const char* one, const char* many)
{
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

struct Context;
using Handler = std::function<int(Context&)>;

struct Command {
    QString name;
    QString synopsis;    // what follows "tresk-cli NAME"
    QString summary;     // one line for the command list
    QString description; // the --help text
    int minArgs = 0;
    int maxArgs = 0;
    bool opensVault = false; // takes --database
    std::function<void(QCommandLineParser&)> addOptions;
    Handler handler;
};

struct Context {
    Io& io;
    const Command& command;
    QCommandLineParser& parser;
    QString settingsPath;

    QStringList args() const { return parser.positionalArguments(); }
    bool isSet(const QString& name) const { return parser.isSet(name); }
    QString value(const QString& name) const { return parser.value(name); }
};

// --- unlocking ---------------------------------------------------------------------------

struct OpenVault {
    QByteArray settingsBytes; // the settings file as it was unlocked
    store::ConnectionSettings connection;
};

store::Settings loadSettings(const QString& path)
{
    try {
        return store::Settings::load(path);
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::NotFound)
            throw Error(e.text() + QStringLiteral(" Make a vault with \"tresk-cli init\", or name the settings file with "
                                                  "--settings."),
                        e.kind());
        throw;
    }
}

// Unlocks with the program password, as the password gate does.
OpenVault openVault(Context& ctx)
{
    OpenVault v;
    QFile f(ctx.settingsPath);
    if (f.open(QIODevice::ReadOnly))
        v.settingsBytes = f.readAll();
    const store::Settings settings = loadSettings(ctx.settingsPath);
    QString answer = ctx.io.passwords.read(QStringLiteral("Program password: "));
    const store::Unlocked u = settings.unlock(answer, ctx.settingsPath);
    store::wipe(answer);
    switch (u.access) {
    case store::Unlocked::Access::None:
        throw Error(QStringLiteral("The program password is wrong."), Error::Kind::WrongKey);
    case store::Unlocked::Access::SecretSheet:
        throw Error(QStringLiteral("That is the recovery password; this command takes the program password."),
                    Error::Kind::BadInput);
    case store::Unlocked::Access::Program:
        break;
    }
    v.connection = *u.connection;
    if (ctx.command.opensVault && ctx.isSet(QStringLiteral("database")))
        v.connection.databaseFile = QDir::cleanPath(QFileInfo(ctx.value(QStringLiteral("database"))).absoluteFilePath());
    return v;
}

// A new password: asked twice on a terminal, read once from a stream.
QString newPassword(Context& ctx, const QString& what)
{
    PasswordSource& src = ctx.io.passwords;
    QString first = src.read(what + QStringLiteral(": "));
    if (!src.interactive())
        return first;
    QString again = src.read(QStringLiteral("Repeat the ") + what.toLower() + QStringLiteral(": "));
    const bool same = first == again;
    store::wipe(again);
    if (!same) {
        store::wipe(first);
        throw Error(QStringLiteral("The two entries of the %1 differ; nothing was changed.").arg(what.toLower()),
                    Error::Kind::BadInput);
    }
    return first;
}

// --- init --------------------------------------------------------------------------------

quint64 number(Context& ctx, const QString& option, quint64 min, quint64 max)
{
    bool ok = false;
    const quint64 n = ctx.value(option).toULongLong(&ok);
    if (!ok || n < min || n > max)
        throw UsageError{QStringLiteral("--%1 takes a whole number from %2 to %3").arg(option).arg(min).arg(max)};
    return n;
}

int runInit(Context& ctx)
{
    const QString database = ctx.isSet(QStringLiteral("database"))
                                 ? QDir::cleanPath(QFileInfo(ctx.value(QStringLiteral("database"))).absoluteFilePath())
                                 : store::Settings::defaultDatabasePath();
    store::KdfParams kdf = store::KdfParams::moderate();
    // The same bounds as the settings reader accepts, so that the vault made can be opened.
    if (ctx.isSet(QStringLiteral("kdf-ops")))
        kdf.opslimit = number(ctx, QStringLiteral("kdf-ops"), crypto_pwhash_OPSLIMIT_MIN, 32);
    if (ctx.isSet(QStringLiteral("kdf-mem")))
        kdf.memlimit = number(ctx, QStringLiteral("kdf-mem"), crypto_pwhash_MEMLIMIT_MIN, quint64(4) << 30);

    // Refuse before asking for anything.
    if (QFileInfo::exists(ctx.settingsPath))
        throw Error(QStringLiteral("The settings file \"%1\" already exists; Tresk does not overwrite it.")
                        .arg(shown(ctx.settingsPath)),
                    Error::Kind::BadInput);
    if (QFileInfo::exists(database))
        throw Error(QStringLiteral("The database \"%1\" already exists; Tresk does not overwrite it.").arg(shown(database)),
                    Error::Kind::BadInput);

    QString program = newPassword(ctx, QStringLiteral("Program password"));
    QString recovery;
    try {
        recovery = newPassword(ctx, QStringLiteral("Recovery password"));
        store::createVault(ctx.settingsPath, database, program, recovery, kdf);
    } catch (...) {
        store::wipe(program);
        store::wipe(recovery);
        throw;
    }
    store::wipe(program);
    store::wipe(recovery);
    say(ctx.io.out, QStringLiteral("Made a new vault: settings \"%1\", database \"%2\".\n")
                        .arg(shown(ctx.settingsPath), shown(database)));
    return ExitOk;
}

// --- list and find -------------------------------------------------------------------------

int runList(Context& ctx)
{
    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString text;
    for (const store::AccountRecord& r : readAll(*db))
        text += QString::number(r.id) + QLatin1Char('\t') + oneLine(r.values[store::FieldDomainName])
                + QLatin1Char('\t') + oneLine(r.values[store::FieldEMail]) + QLatin1Char('\t')
                + oneLine(r.values[store::FieldAccountName]) + QLatin1Char('\n');
    say(ctx.io.out, text);
    return ExitOk;
}

int runFind(Context& ctx)
{
    if (!ctx.isSet(QStringLiteral("field")))
        throw UsageError{QStringLiteral("find needs --field NAME")};
    const QString name = ctx.value(QStringLiteral("field"));
    int field = -1;
    for (int f = 0; f < store::FieldCount; ++f)
        if (store::fieldNames()[f].compare(name, Qt::CaseInsensitive) == 0)
            field = f;
    if (field < 0)
        throw UsageError{QStringLiteral("there is no field \"%1\"; the fields are %2")
                             .arg(name, store::fieldNames().join(QStringLiteral(", ")))};
    const QString wanted = store::matchKey(ctx.args().front());
    const bool showPassword = ctx.isSet(QStringLiteral("show-password"));

    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString text;
    int found = 0;
    for (const store::AccountRecord& r : readAll(*db)) {
        const std::optional<QString> key = store::matchKey(r.value(field));
        if (!key || *key != wanted)
            continue;
        ++found;
        const store::Value& pw = r.values[store::FieldPassword];
        text += QString::number(r.id);
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
            text += QLatin1Char('\t');
            if (f == store::FieldPassword && !showPassword)
                text += pw ? QStringLiteral("********") : QString();
            else
                text += oneLine(r.values[size_t(f)]);
        }
        text += QLatin1Char('\n');
    }
    say(ctx.io.out, text);
    store::wipe(text);
    if (!found)
        throw Error(QStringLiteral("No record's %1 matches.").arg(store::fieldNames()[field]), Error::Kind::NotFound);
    return ExitOk;
}

// --- export --------------------------------------------------------------------------------

// Writes the whole file under a temporary name (0600 from the start) and only then gives it its
// name: a failed export leaves no partial file, and without `force` an existing file stays.
void writeExport(const QString& path, const QByteArray& bytes, bool force)
{
    const QFileInfo info(path);
    QTemporaryFile tmp(info.absoluteDir().filePath(QStringLiteral(".tresk-export-XXXXXX")));
    if (!tmp.open())
        throw Error(QStringLiteral("Could not write to the folder \"%1\": %2.")
                        .arg(shown(info.absolutePath()), tmp.errorString()),
                    Error::Kind::ReadOnly);
    tmp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (tmp.write(bytes) != bytes.size() || !tmp.flush() || ::fsync(tmp.handle()) != 0)
        throw Error(QStringLiteral("Could not write \"%1\": %2.").arg(shown(path), tmp.errorString()),
                    Error::Kind::DiskFull);
    const QByteArray from = QFile::encodeName(tmp.fileName());
    const QByteArray to = QFile::encodeName(info.absoluteFilePath());
    if (force) {
        if (::rename(from.constData(), to.constData()) != 0)
            throw Error(QStringLiteral("Could not write \"%1\": %2.").arg(shown(path), QString::fromLocal8Bit(strerror(errno))),
                        Error::Kind::ReadOnly);
        tmp.setAutoRemove(false);
    } else if (::link(from.constData(), to.constData()) != 0) {
        // link() never replaces a file, which is the point.
        if (errno == EEXIST)
            throw Error(QStringLiteral("The file \"%1\" already exists; add --force to replace it.").arg(shown(path)),
                        Error::Kind::BadInput);
        throw Error(QStringLiteral("Could not write \"%1\": %2.").arg(shown(path), QString::fromLocal8Bit(strerror(errno))),
                    Error::Kind::ReadOnly);
    }
    store::syncDir(info.absolutePath());
}

int runExport(Context& ctx)
{
    const auto format = exportFormat(ctx.value(QStringLiteral("format")));
    if (!ctx.isSet(QStringLiteral("format")) || !format)
        throw UsageError{QStringLiteral("export needs --format %1").arg(exportFormatNames())};
    const QString output = ctx.isSet(QStringLiteral("output")) ? ctx.value(QStringLiteral("output")) : QStringLiteral("-");
    const bool toStdout = output == QLatin1String("-");
    const bool force = ctx.isSet(QStringLiteral("force"));
    if (!toStdout) {
        const QFileInfo target(output);
        // --force replaces a file, never a device or a folder (think of /dev/null).
        if (target.exists() && (!target.isFile() || target.isSymLink()))
            throw Error(QStringLiteral("\"%1\" is not a plain file; name a new file, or - for standard output.")
                            .arg(shown(output)),
                        Error::Kind::BadInput);
        if (target.exists() && !force)
            throw Error(QStringLiteral("The file \"%1\" already exists; add --force to replace it.").arg(shown(output)),
                        Error::Kind::BadInput);
    }

    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    const std::vector<store::AccountRecord> rows = readAll(*db);
    QByteArray bytes = exportRecords(*format, rows);
    if (toStdout) {
        if (ctx.io.out.write(bytes) != bytes.size()) {
            store::wipe(bytes);
            throw Error(QStringLiteral("Could not write the export to standard output."), Error::Kind::ReadOnly);
        }
    } else {
        try {
            writeExport(output, bytes, force);
        } catch (...) {
            store::wipe(bytes);
            throw;
        }
    }
    store::wipe(bytes);
    say(ctx.io.err, QStringLiteral("%1: warning: %2 %3 %4 with every password in the clear; keep it safe and delete "
                                   "it when you no longer need it.\n")
                        .arg(QLatin1String(Program),
                             toStdout ? QStringLiteral("the output") : QStringLiteral("\"%1\"").arg(shown(output)),
                             toStdout ? QStringLiteral("carries") : QStringLiteral("holds"),
                             plural(qsizetype(rows.size()), "record", "records")));
    return ExitOk;
}

// --- import --------------------------------------------------------------------------------

std::vector<store::AccountRecord> parseImport(Format format, const QByteArray& data, const QString& where)
{
    try {
        return importRecords(format, data);
    } catch (const InputError& e) {
        throw Error(QStringLiteral("%1, line %2: %3; nothing was imported.").arg(where).arg(e.line()).arg(e.reason()),
                    Error::Kind::BadInput);
    }
}

int runImport(Context& ctx)
{
    const auto format = importFormat(ctx.value(QStringLiteral("format")));
    if (!ctx.isSet(QStringLiteral("format")) || !format)
        throw UsageError{QStringLiteral("import needs --format %1").arg(importFormatNames())};
    const QString file = ctx.args().front();

    std::vector<store::AccountRecord> records;
    std::optional<OpenVault> v;
    if (file == QLatin1String("-")) {
        // The password comes first on standard input, then the data.
        v = openVault(ctx);
        records = parseImport(*format, ctx.io.in.readAll(), QStringLiteral("standard input"));
    } else {
        // A malformed file is refused before any password is asked for.
        QFile f(file);
        if (!f.exists())
            throw Error(QStringLiteral("The file \"%1\" does not exist.").arg(shown(file)), Error::Kind::NotFound);
        if (!f.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("The file \"%1\" cannot be read: %2.").arg(shown(file), f.errorString()));
        QByteArray data = f.readAll();
        records = parseImport(*format, data, QStringLiteral("\"%1\"").arg(shown(file)));
        store::wipe(data);
        v = openVault(ctx);
    }
    auto db = store::Database::open(v->connection);
    appendAll(*db, records);
    say(ctx.io.out, plural(qsizetype(records.size()), "record", "records") + QStringLiteral(" added.\n"));
    return ExitOk;
}

// --- passwd --------------------------------------------------------------------------------

int runPasswd(Context& ctx)
{
    PasswordChange change;
    const bool program = ctx.isSet(QStringLiteral("program"));
    const bool recovery = ctx.isSet(QStringLiteral("recovery"));
    change.newDatabaseKey = ctx.isSet(QStringLiteral("new-database-key"));
    if (!program && !recovery && !change.newDatabaseKey)
        throw UsageError{QStringLiteral("say what to change: --program, --recovery and/or --new-database-key")};

    const store::Settings settings = loadSettings(ctx.settingsPath);
    QString answer = ctx.io.passwords.read(QStringLiteral("Recovery password: "));
    const store::Unlocked u = settings.unlock(answer, ctx.settingsPath);
    store::wipe(answer);
    if (u.access == store::Unlocked::Access::None)
        throw Error(QStringLiteral("The recovery password is wrong."), Error::Kind::WrongKey);
    if (u.access == store::Unlocked::Access::Program)
        throw Error(QStringLiteral("That is the program password; changing passwords takes the recovery password."),
                    Error::Kind::BadInput);

    auto wipeAll = [&change] {
        if (change.programPassword)
            store::wipe(*change.programPassword);
        if (change.recoveryPassword)
            store::wipe(*change.recoveryPassword);
    };
    try {
        if (program)
            change.programPassword = newPassword(ctx, QStringLiteral("New program password"));
        if (recovery)
            change.recoveryPassword = newPassword(ctx, QStringLiteral("New recovery password"));
        changePasswords(ctx.settingsPath, settings, u, change);
    } catch (...) {
        wipeAll();
        throw;
    }
    wipeAll();
    if (program)
        say(ctx.io.out, QStringLiteral("The program password was changed.\n"));
    if (recovery)
        say(ctx.io.out, QStringLiteral("The recovery password was changed.\n"));
    if (change.newDatabaseKey)
        say(ctx.io.out, QStringLiteral("The database has a new key; the old database password no longer opens it.\n"));
    return ExitOk;
}

// --- backup --------------------------------------------------------------------------------

int runBackup(Context& ctx)
{
    const OpenVault v = openVault(ctx);
    const QString folder = backupVault(ctx.settingsPath, v.settingsBytes, v.connection, ctx.args().front());
    say(ctx.io.out, shown(folder) + QLatin1Char('\n'));
    return ExitOk;
}

// --- the table of commands ---------------------------------------------------------------

const std::vector<Command>& commands()
{
    static const std::vector<Command> table = [] {
        std::vector<Command> t;
        t.push_back({QStringLiteral("init"), QStringLiteral("[--database FILE] [--kdf-ops N --kdf-mem BYTES]"),
                     QStringLiteral("make a new vault"),
                     QStringLiteral("Makes a new vault: the database, then the settings file with the two key slots.\n"
                                    "Reads the program password and the recovery password from standard input, one a\n"
                                    "line, or on a terminal asks for each twice without echo. They must differ.\n"
                                    "Nothing is overwritten."),
                     0, 0, false,
                     [](QCommandLineParser& p) {
                         p.addOption({QStringLiteral("database"),
                                      QStringLiteral("Where to make the database (default: %1).")
                                          .arg(store::Settings::defaultDatabasePath()),
                                      QStringLiteral("FILE")});
                         p.addOption({QStringLiteral("kdf-ops"),
                                      QStringLiteral("Argon2id passes (default: libsodium's moderate cost)."),
                                      QStringLiteral("N")});
                         p.addOption({QStringLiteral("kdf-mem"), QStringLiteral("Argon2id memory in bytes."),
                                      QStringLiteral("BYTES")});
                     },
                     runInit});
        t.push_back({QStringLiteral("list"), QString(), QStringLiteral("list the records (never the passwords)"),
                     QStringLiteral("Prints one line per record in table order: ID, DomainName, EMail and AccountName,\n"
                                    "separated by tabs. Never prints a password."),
                     0, 0, true, nullptr, runList});
        t.push_back({QStringLiteral("find"), QStringLiteral("--field NAME [--show-password] VALUE"),
                     QStringLiteral("find the records whose field matches a value"),
                     QStringLiteral("Prints every record whose field NAME matches VALUE as the search window matches\n"
                                    "(letter case and surrounding spaces ignored), in table order: all six fields,\n"
                                    "separated by tabs, the password as ******** unless --show-password is given.\n"
                                    "Put -- before a VALUE that starts with a dash."),
                     1, 1, true,
                     [](QCommandLineParser& p) {
                         p.addOption({QStringLiteral("field"),
                                      QStringLiteral("The field to compare: %1.")
                                          .arg(store::fieldNames().join(QStringLiteral(", "))),
                                      QStringLiteral("NAME")});
                         p.addOption({QStringLiteral("show-password"), QStringLiteral("Print the passwords.")});
                         p.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("The value to look for."));
                     },
                     runFind});
        t.push_back({QStringLiteral("export"), QStringLiteral("--format F [--output FILE|-] [--force]"),
                     QStringLiteral("write every record to a file"),
                     QStringLiteral("Writes every record, passwords included and in the clear, as F:\n"
                                    "  csv            ID,DomainName,EMail,AccountName,Password,MoreInformation (RFC 4180)\n"
                                    "  keepass-xml    KeePass 2 XML, for keepassxc-cli import\n"
                                    "  bitwarden-csv  Bitwarden's individual-vault CSV\n"
                                    "The file is made with mode 0600 and never replaces one without --force."),
                     0, 0, true,
                     [](QCommandLineParser& p) {
                         p.addOption({QStringLiteral("format"), QStringLiteral("csv, keepass-xml or bitwarden-csv."),
                                      QStringLiteral("F")});
                         p.addOption({{QStringLiteral("o"), QStringLiteral("output")},
                                      QStringLiteral("The file to write, or - for standard output (the default)."),
                                      QStringLiteral("FILE")});
                         p.addOption({QStringLiteral("force"), QStringLiteral("Replace an existing file.")});
                     },
                     runExport});
        t.push_back({QStringLiteral("import"), QStringLiteral("--format F FILE"),
                     QStringLiteral("add the records of a file"),
                     QStringLiteral("Appends the records of FILE (- for standard input after the password) in file\n"
                                    "order, all in one transaction. F is one of:\n"
                                    "  csv            what tresk-cli export --format csv writes\n"
                                    "  keepassxc-csv  keepassxc-cli export --format csv (6 or 10 columns)\n"
                                    "  keepass-xml    keepassxc-cli export --format xml\n"
                                    "  bitwarden-csv  Bitwarden's individual-vault CSV\n"
                                    "A malformed file, or a value longer than the editor holds (39 characters, 488\n"
                                    "for MoreInformation), is refused with its line number and nothing is imported.\n"
                                    "Values without a field of their own (another URL, TOTP, custom fields) are\n"
                                    "added to MoreInformation as \"Name: value\" lines."),
                     1, 1, true,
                     [](QCommandLineParser& p) {
                         p.addOption({QStringLiteral("format"),
                                      QStringLiteral("csv, keepassxc-csv, keepass-xml or bitwarden-csv."),
                                      QStringLiteral("F")});
                         p.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The file to import."));
                     },
                     runImport});
        t.push_back({QStringLiteral("passwd"), QStringLiteral("[--program] [--recovery] [--new-database-key]"),
                     QStringLiteral("change the start-up passwords or the database key"),
                     QStringLiteral("Changes the program password, the recovery password, or both, after unlocking\n"
                                    "with the recovery password. --new-database-key also re-encrypts the database\n"
                                    "under a new random key, so that a revealed old database password no longer opens\n"
                                    "it (close Tresk first). The settings and the database change together or not\n"
                                    "at all. Reads the recovery password, then each new password, from standard\n"
                                    "input one a line, or on a terminal asks without echo (new ones twice)."),
                     0, 0, false,
                     [](QCommandLineParser& p) {
                         p.addOption({QStringLiteral("program"), QStringLiteral("Change the program password.")});
                         p.addOption({QStringLiteral("recovery"), QStringLiteral("Change the recovery password.")});
                         p.addOption({QStringLiteral("new-database-key"),
                                      QStringLiteral("Give the database a new key.")});
                     },
                     runPasswd});
        t.push_back({QStringLiteral("backup"), QStringLiteral("DIR"), QStringLiteral("copy the vault into a new folder"),
                     QStringLiteral("Copies the database (a consistent, still encrypted snapshot, even while Tresk is\n"
                                    "running) and the settings file into a new folder DIR/tresk-backup-<date>-<time>\n"
                                    "and prints its name. The copy opens with the same passwords. To restore, close\n"
                                    "Tresk and copy the two files back where they came from."),
                     1, 1, true,
                     [](QCommandLineParser& p) {
                         p.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("The folder to put the backup in."));
                     },
                     runBackup});
        return t;
    }();
    return table;
}

QString globalUsage()
{
    QString text = QStringLiteral("Usage: %1 [--settings FILE] COMMAND [OPTIONS]\n\n"
                                  "The command-line side of Tresk. Commands that open the vault ask for the program\n"
                                  "password (without echo on a terminal) or read it as the first line of standard\n"
                                  "input.\n\nCommands:\n")
                       .arg(QLatin1String(Program));
    for (const Command& c : commands())
        text += QStringLiteral("  %1%2\n").arg(c.name, -10).arg(c.summary);
    text += QStringLiteral("\nOptions:\n  --settings FILE  The settings file (default: %1).\n"
                           "  -h, --help       Show this help.\n\n"
                           "Run \"%2 COMMAND --help\" for a command's options.\n")
                .arg(store::Settings::defaultPath(), QLatin1String(Program));
    return text;
}

QString commandHelp(const Command& c, QCommandLineParser& p)
{
    QString text = QStringLiteral("Usage: %1 %2 %3\n\n%4\n\n")
                       .arg(QLatin1String(Program), c.name, c.synopsis, c.description);
    const QString generated = p.helpText();
    const qsizetype at = generated.indexOf(QLatin1String("Options:"));
    if (at >= 0)
        text += generated.mid(at);
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    return text;
}

} // namespace

int run(const QStringList& argsIn, Io& io)
{
    QStringList args = argsIn;
    QString settingsPath;
    QString helpHint = QLatin1String(Program);
    try {
        // Options before the command.
        while (!args.isEmpty() && args.front().startsWith(QLatin1Char('-'))) {
            const QString a = args.takeFirst();
            if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
                say(io.out, globalUsage());
                return ExitOk;
            }
            if (a == QLatin1String("--settings")) {
                if (args.isEmpty())
                    throw UsageError{QStringLiteral("--settings needs a file name")};
                settingsPath = args.takeFirst();
            } else if (a.startsWith(QLatin1String("--settings="))) {
                settingsPath = a.mid(11);
            } else {
                throw UsageError{QStringLiteral("unknown option \"%1\"").arg(a)};
            }
        }
        if (args.isEmpty()) {
            say(io.err, globalUsage());
            return ExitUsage;
        }
        const QString name = args.takeFirst();
        const Command* command = nullptr;
        for (const Command& c : commands())
            if (c.name == name)
                command = &c;
        if (!command)
            throw UsageError{QStringLiteral("unknown command \"%1\"").arg(name)};
        helpHint += QLatin1Char(' ') + name;

        QCommandLineParser parser;
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
        parser.addOption(help);
        parser.addOption({QStringLiteral("settings"),
                          QStringLiteral("The settings file (default: %1).").arg(store::Settings::defaultPath()),
                          QStringLiteral("FILE")});
        if (command->opensVault)
            parser.addOption({QStringLiteral("database"),
                              QStringLiteral("Open this database file instead of the one the settings name (e.g. "
                                             "the copy in a backup folder)."),
                              QStringLiteral("FILE")});
        if (command->addOptions)
            command->addOptions(parser);
        if (!parser.parse(QStringList{QLatin1String(Program)} + args))
            throw UsageError{QStringLiteral("%1: %2").arg(name, parser.errorText())};
        if (parser.isSet(help)) {
            say(io.out, commandHelp(*command, parser));
            return ExitOk;
        }
        const qsizetype count = parser.positionalArguments().size();
        if (count < command->minArgs || count > command->maxArgs)
            throw UsageError{count < command->minArgs
                                 ? QStringLiteral("%1 needs %2").arg(name, command->synopsis)
                                 : QStringLiteral("%1 takes no argument \"%2\"")
                                       .arg(name, parser.positionalArguments().at(command->maxArgs))};
        if (parser.isSet(QStringLiteral("settings")))
            settingsPath = parser.value(QStringLiteral("settings"));
        if (settingsPath.isEmpty())
            settingsPath = store::Settings::defaultPath();
        settingsPath = QDir::cleanPath(QFileInfo(settingsPath).absoluteFilePath());

        Context ctx{io, *command, parser, settingsPath};
        return command->handler(ctx);
    } catch (const UsageError& e) {
        complain(io, e.text + QStringLiteral(" (see \"%1 --help\")").arg(helpHint));
        return ExitUsage;
    } catch (const Error& e) {
        complain(io, e.text());
        return ExitFailure;
    } catch (const std::bad_alloc&) {
        complain(io, QStringLiteral("There is not enough memory."));
        return ExitFailure;
    }
}

} // namespace cli
