#include "startup.h"

#include "editor/frmtresk.h"
#include "setupdialog.h"

#include "store/error.h"
#include "store/settings.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QFileInfo>

namespace app {

int runTresk(ui::Dialogs& dialogs, const QString& settingsPath, const QString& defaultDatabasePath)
{
    if (!QFileInfo::exists(settingsPath)) {
        SetupDialog setup(dialogs, settingsPath, defaultDatabasePath);
        if (setup.exec() != QDialog::Accepted)
            return 0; // the user chose not to make a vault; nothing was written
    }

    store::Settings settings;
    try {
        settings = store::Settings::load(settingsPath);
    } catch (const store::Error& e) {
        dialogs.showError(e.text());
        return 1;
    }

    auto* window = new frmtresk(dialogs, settings, settingsPath);
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (window->frmtresk_Load() == frmtresk::LoadResult::Failed)
        return 1;
    return QApplication::exec();
}

} // namespace app
