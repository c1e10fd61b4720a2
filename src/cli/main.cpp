// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli: the scriptable side of Tresk. Everything but the wiring lives in tresk_cli_core.
#include "cli/commands.h"
#include "cli/passwords.h"
#include "store/hardening.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>

#include <memory>
#include <unistd.h>

namespace {

// Whether the command (the first word after the global options) is clip.
bool wantsDisplay(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--settings") {
            ++i;
            continue;
        }
        if (a.startsWith('-'))
            continue;
        return a == "clip";
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    store::hardenProcess();

    // Only clip needs the clipboard, and with it a display; when none can be opened, clip finds
    // the offscreen platform and says so instead of Qt ending the process.
    std::unique_ptr<QCoreApplication> app;
    if (wantsDisplay(argc, argv)) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "xcb;wayland;offscreen");
        qputenv("QT_LOGGING_RULES", "qt.qpa.*=false");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("tresk"));

    QFile in, out, err;
    // The descriptor itself, unbuffered: neither stdio nor QIODevice keeps a copy of the password
    // line (or reads ahead into the data after it).
    in.open(STDIN_FILENO, QIODevice::ReadOnly | QIODevice::Unbuffered);
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);

    std::unique_ptr<cli::PasswordSource> passwords;
    if (isatty(STDIN_FILENO))
        passwords = std::make_unique<cli::TerminalPasswords>(in, STDIN_FILENO, err);
    else
        passwords = std::make_unique<cli::StreamPasswords>(in);

    cli::Io io{in, out, err, *passwords};
    return cli::run(QCoreApplication::arguments().mid(1), io);
}
