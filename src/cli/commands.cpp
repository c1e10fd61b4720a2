// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands.h"

#include "cli/commands/common.h"
#include "cli/commands/table.h"

#include "sync/devicefiles.h"
#include "sync/merge.h"
#include "version.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace cli {

using core::Error;

namespace {

// Turns a command line into one command's run and an exit status. Words before the command name
// are read by hand; those after it go to a QCommandLineParser that has the chosen command's
// options, and its handler then gets a Context with the streams, the parser and the settings path.
// Usage mistakes and failures travel as exceptions up to the end of run, which turns them into a
// complaint and a status. The help texts come from the same command list that names are looked up
// in.
QString globalUsage()
{
    QString text = QStringLiteral("Usage: %1 [--settings FILE] COMMAND [OPTIONS]\n\n"
                                  "The command-line side of Tresk. Commands that open the vault ask for the program\n"
                                  "password (without echo on a terminal) or read it as the first line of standard\n"
                                  "input.\n\nCommands:\n")
                       .arg(QLatin1String(Program));
    // The summaries line up after the longest name.
    qsizetype width = 10;
    // Two spaces follow the longest name, with 10 as the least width: "browser" needs 7 + 2 = 9,
    // so 10 stands; a name of 9 letters makes it 11.
    for (const Command& c : commands())
        width = std::max(width, c.name.size() + 2);
    // A negative field width pads on the right, so "browser" gets three spaces at width 10.
    for (const Command& c : commands())
        text += QStringLiteral("  %1%2\n").arg(c.name, -int(width)).arg(c.summary);
    // Both texts go in with one arg call, so a "%2" inside the settings path is not taken for a
    // place marker.
    text += QStringLiteral("\nOptions:\n  --settings FILE  The settings file (default: %1).\n"
                           "  -h, --help       Show this help.\n"
                           "  --version        Show the version.\n\n"
                           "Run \"%2 COMMAND --help\" for a command's options.\n")
                .arg(store::Settings::defaultPath(), QLatin1String(Program));
    return text;
}

// Expects a parser that already has the command's options. Its own text replaces the usage part
// that Qt generates; from helpText just the part from "Options:" on is kept, and when that heading
// is not found the help ends after the description.
QString commandHelp(const Command& c, QCommandLineParser& p)
{
    QString text =
        QStringLiteral("Usage: %1 %2 %3\n\n%4\n\n").arg(QLatin1String(Program), c.name, c.synopsis, c.description);
    const QString generated = p.helpText();
    const qsizetype at = generated.indexOf(QLatin1String("Options:"));
    if (at >= 0)
        text += generated.mid(at);
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    return text;
}

// The words of a command line whose arguments may start with "-": "--" goes before the first
// such word after the first argument, so that the parser takes it as an argument.
QStringList markDashedArguments(QStringList args)
{
    // A dashed word that comes first is left for the parser to judge, but it counts as seen. Thus
    // "5 -20" becomes "5 -- -20", while "-20" alone stays as it is.
    bool seenArgument = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // The user's own "--" already ends the options; a second one would become an argument
        // itself.
        if (a == QLatin1String("--"))
            return args;
        // The file name is stepped over so that it does not count as the first argument.
        if (a == QLatin1String("--settings")) {
            ++i; // its file name
            continue;
        }
        const bool option = a == QLatin1String("-h") || a == QLatin1String("--help")
                            || a.startsWith(QLatin1String("--settings="));
        if (option)
            continue;
        // A lone "-" needs no mark, because QCommandLineParser takes it as an argument by itself.
        if (a.startsWith(QLatin1Char('-')) && a.size() > 1 && seenArgument) {
            // The insert may move the list's items, so the reference a must not be used after it.
            args.insert(i, QStringLiteral("--"));
            return args;
        }
        seenArgument = true;
    }
    return args;
}

} // namespace

// Help and version return before a handler is called, so they ask for no password. An exception
// other than the three kinds caught at the end leaves this function.
int run(const QStringList& argsIn, Io& io)
{
    syncing::followReplacedFiles();
    syncing::keepDeviceFiles();
    syncing::takeDeviceFileProblem(); // one left by an earlier run in this process is not this one's
    QStringList args = argsIn;
    QString settingsPath;
    // Names the program alone until the command is known, then the command too, so that a
    // complaint points to the nearest help.
    QString helpHint = QLatin1String(Program);
    try {
        // Options before the command.
        while (!args.isEmpty() && args.front().startsWith(QLatin1Char('-'))) {
            const QString a = args.takeFirst();
            if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
                say(io.out, globalUsage());
                return ExitOk;
            }
            if (a == QLatin1String("--version")) {
                say(io.out, QStringLiteral("%1 %2\n").arg(QLatin1String(Program), QStringLiteral(TRESK_VERSION)));
                return ExitOk;
            }
            if (a == QLatin1String("--settings")) {
                if (args.isEmpty())
                    throw UsageError{QStringLiteral("--settings needs a file name")};
                settingsPath = args.takeFirst();
            } else if (a.startsWith(QLatin1String("--settings="))) {
                // 11 is the length of "--settings=".
                settingsPath = a.mid(11);
            } else {
                throw UsageError{QStringLiteral("unknown option \"%1\"").arg(a)};
            }
        }
        // Asked for with -h, the usage is a result on standard output; here it is a complaint, so
        // it goes to standard error with the usage status.
        if (args.isEmpty()) {
            say(io.err, globalUsage());
            return ExitUsage;
        }
        const QString name = args.takeFirst();
        // The pointer is used long after the loop, so the list behind commands() has to outlive
        // this call.
        const Command* command = nullptr;
        for (const Command& c : commands())
            if (c.name == name)
                command = &c;
        if (!command)
            throw UsageError{QStringLiteral("unknown command \"%1\"").arg(name)};
        helpHint += QLatin1Char(' ') + name;

        QCommandLineParser parser;
        // Makes "-domain" mean "--domain" instead of a row of one-letter options.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
        parser.addOption(help);
        // Declared again for the parser, so that the option may also stand after the command name.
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
        if (command->dashedArguments)
            args = markDashedArguments(args);
        // parse() skips the first word as the program's name, so one is put in front. Unlike
        // process(), it returns on an error and leaves the message and the status to this
        // function.
        if (!parser.parse(QStringList{QLatin1String(Program)} + args))
            throw UsageError{QStringLiteral("%1: %2").arg(name, parser.errorText())};
        // Asked before the arguments are counted, so that help works for a command whose arguments
        // are not given yet.
        if (parser.isSet(help)) {
            say(io.out, commandHelp(*command, parser));
            return ExitOk;
        }
        // The word at index maxArgs is the first one too many: with a limit of 2, "browser forget
        // a b" is refused for "b", at index 2.
        const qsizetype count = parser.positionalArguments().size();
        if (count < command->minArgs || count > command->maxArgs)
            throw UsageError{count < command->minArgs
                                 ? QStringLiteral("%1 needs %2").arg(name, command->synopsis)
                                 : QStringLiteral("%1 takes no argument \"%2\"")
                                       .arg(name, parser.positionalArguments().at(command->maxArgs))};
        // A file named after the command wins over one named before it.
        if (parser.isSet(QStringLiteral("settings")))
            settingsPath = parser.value(QStringLiteral("settings"));
        // An empty name, as in "--settings=", also means the default.
        if (settingsPath.isEmpty())
            settingsPath = store::Settings::defaultPath();
        settingsPath = QDir::cleanPath(QFileInfo(settingsPath).absoluteFilePath());

        Context ctx{io, *command, parser, settingsPath};
        // The device file report follows the command's own output and leaves its status as it is;
        // when the handler throws, the report is skipped.
        const int code = command->handler(ctx);
        reportDeviceFileProblem(ctx);
        return code;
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
