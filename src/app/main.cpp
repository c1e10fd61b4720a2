#include "app/application.h"
#include "app/startup.h"

#include "store/hardening.h"
#include "store/settings.h"
#include "ui/dialogs.h"
#include "ui/resources.h"

int main(int argc, char** argv)
{
    store::hardenProcess();
    app::TreskApplication application(argc, argv);
    application.setWindowIcon(ui::programIcon());
    ui::QtDialogs dialogs;
    application.setDialogs(&dialogs);
    return app::runTresk(dialogs, store::Settings::defaultPath(), store::Settings::defaultDatabasePath());
}
