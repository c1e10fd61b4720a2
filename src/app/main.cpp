// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/application.h"
#include "app/startup.h"

#include "store/hardening.h"
#include "store/settings.h"
#include "sync/devicefiles.h"
#include "sync/merge.h"
#include "ui/dialogs.h"
#include "ui/resources.h"

#include "version.h"

#include <cstdio>
#include <cstring>

namespace {

// Answers a help or version request as text, or starts the graphical program. main scans the
// arguments first and, on a match, exits without building any Qt object. Otherwise it prepares the
// process, creates the application object and then the dialogs, and hands both default paths to
// app::runTresk, whose result becomes the exit status.
const char* const HelpText =
    "Usage: tresk [--help | --version] [Qt options]\n"
    "\n"
    "Tresk keeps your accounts (site, e-mail, account name, password, notes) in one\n"
    "encrypted database and opens behind a start-up password. Without options it opens\n"
    "the main window; when there is no vault yet it first offers to make one.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Show this help and exit.\n"
    "  -v, --version  Show the version and exit.\n"
    "  --secret-service  Keep other programs' secrets (org.freedesktop.secrets), as the\n"
    "                 session bus starts Tresk when one asks.\n"
    "  --replace      With --secret-service: take the name from the keyring that has it.\n"
    "Qt's own options (such as -platform or -display) are also taken.\n"
    "\n"
    "Files:\n"
    "  $XDG_CONFIG_HOME/tresk/tresk.json   the settings (usually ~/.config/tresk/tresk.json)\n"
    "  $XDG_DATA_HOME/tresk/Tresk.db       the database (usually ~/.local/share/tresk/Tresk.db)\n"
    "\n"
    "See tresk(1) and tresk-cli(1).\n";

// Answered before Qt starts, so that both work without a display.
bool answeredInformationOption(int argc, char** argv)
{
    // Starts at 1 because argv[0] is the program's own name. The first match wins: "tresk -v
    // --help" prints the version alone.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(HelpText, stdout);
            return true;
        }
        if (!std::strcmp(argv[i], "--version") || !std::strcmp(argv[i], "-v")) {
            std::fputs("tresk " TRESK_VERSION "\n", stdout);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Output is buffered, so a failed write may show only at the flush; "tresk --help > /dev/full"
    // thus exits with 1, not 0.
    if (answeredInformationOption(argc, argv))
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    store::hardenProcess();
    syncing::followReplacedFiles();
    syncing::keepDeviceFiles();
    app::TreskApplication application(argc, argv);
    application.setApplicationVersion(QStringLiteral(TRESK_VERSION));
    application.setDesktopFileName(QStringLiteral("example.tresk.Tresk"));
    application.setWindowIcon(ui::programIcon());
    // A local of main, so the pointer held by the application and the reference given to runTresk
    // stay valid throughout the event loop.
    ui::QtDialogs dialogs;
    application.setDialogs(&dialogs);
    return app::runTresk(dialogs, store::Settings::defaultPath(), store::Settings::defaultDatabasePath());
}
