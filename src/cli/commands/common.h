// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What every tresk-cli command shares: its entry in the command table, the context it runs in,
// unlocking, password prompts and output helpers. A command lives in a file of its own below
// this folder and is listed once in table.h.

#include "cli/commands.h"

#include "core/error.h"
#include "store/record.h"
#include "store/settings.h"

#include <QCommandLineParser>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>

namespace store {
class Database;
}

namespace cli {

inline constexpr char Program[] = "tresk-cli";

// A wrong command line: exit status 2.
struct UsageError {
    QString text;
};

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
    // After the first argument, a word starting with "-" that is none of the command's own
    // options is an argument too (config's VALUE may be -1).
    bool dashedArguments = false;
    // Merges the conflict copies itself (merge): unlocking leaves them to it.
    bool mergesConflictCopies = false;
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

// A file name as messages quote it (controls as escapes).
QString shown(const QString& path);
void say(QIODevice& dev, const QString& text);
// One line on standard error, whatever the message holds.
void complain(Io& io, QString text);
// One record a line: tabs and line breaks inside values are written as \t, \n and \r, every other
// control as an escape too (core::visibleText).
QString oneLine(const store::Value& v);
QString plural(qsizetype n, const char* one, const char* many);
// The value of a numeric option, or a UsageError naming its range.
quint64 number(Context& ctx, const QString& option, quint64 min, quint64 max);

struct OpenVault {
    QByteArray settingsBytes; // the settings file as it was unlocked
    store::ConnectionSettings connection;
};

// Loads the settings, pointing to "tresk-cli init" when there are none.
store::Settings loadSettings(const QString& path);
// Asks for a password and unlocks `settings` with it, the answer wiped whatever happens. A password
// change that the machine's stopping interrupted is settled first (one line on standard error
// says what was done) and `settings` reloaded.
store::Unlocked askAndUnlock(Context& ctx, store::Settings& settings, const QString& prompt);
// Unlocks with the program password, as the password gate does; honours --database. Then, as
// every program that unlocks does, merges the conflict copies a synchroniser left beside the
// database before anything reads it (Syncthing keeps only a few and deletes the oldest); when the
// vault cannot be written here, one line on standard error says so and names the command that merges.
OpenVault openVault(Context& ctx);
// That merge on its own; the line it says, if any, goes to standard error.
void mergeWaitingCopies(Context& ctx, const store::ConnectionSettings& connection);
// In a folder split by device (sync/devicefiles.h): merges the other devices' files into the vault,
// saying on standard error what it merged and which files it could not read.
void mergeOtherDevices(Context& ctx, const store::ConnectionSettings& connection);
// Says on standard error that this device's copy could not be written after a write, if so.
void reportDeviceFileProblem(Context& ctx);
// Opens the database for a command that writes: inside a Syncthing folder it first makes sure
// the journal is never synchronised (saying so on standard error when it added the pattern),
// and it follows a file replaced since opening right before the write.
std::unique_ptr<store::Database> openForWriting(Context& ctx, const store::ConnectionSettings& connection);

// After a write, before the program ends: a synchroniser that checked the file just before the
// commit may rename its version over it a moment later, leaving the commit in the old file; a
// moment's wait and one more look carry it into the new one.
void settleAfterWrite(store::Database& db);

// A new password: asked twice on a terminal, read once from a stream.
QString newPassword(Context& ctx, const QString& what);

} // namespace cli
