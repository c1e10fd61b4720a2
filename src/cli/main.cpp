// tresk-cli: the scriptable side of Tresk. Everything but the wiring lives in tresk_cli_core.
#include "cli/commands.h"
#include "cli/passwords.h"
#include "store/hardening.h"

#include <QCoreApplication>
#include <QFile>

#include <memory>
#include <unistd.h>

int main(int argc, char** argv)
{
    store::hardenProcess();

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tresk"));

    QFile in, out, err;
    in.open(stdin, QIODevice::ReadOnly);
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);

    std::unique_ptr<cli::PasswordSource> passwords;
    if (isatty(STDIN_FILENO))
        passwords = std::make_unique<cli::TerminalPasswords>(in, STDIN_FILENO, err);
    else
        passwords = std::make_unique<cli::StreamPasswords>(in);

    cli::Io io{in, out, err, *passwords};
    return cli::run(app.arguments().mid(1), io);
}
