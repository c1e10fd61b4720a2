#include "startup.h"

#include "editor/frmtresk.h"
#include "setupdialog.h"

#include "lock/lockcontroller.h"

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

    lock::LockController locker(dialogs, settings, settingsPath);
    auto makeWindow = [&]() {
        auto* window = new frmtresk(dialogs, settings, settingsPath);
        window->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(window, &frmtresk::lockRequested, &locker, &lock::LockController::lock);
        return window;
    };
    frmtresk* window = makeWindow();
    const frmtresk::LoadResult loaded = window->frmtresk_Load();
    if (loaded == frmtresk::LoadResult::Failed)
        return 1;
    if (loaded == frmtresk::LoadResult::MainWindow)
        locker.setMainWindow(window);
    // After the recovery sheet at start there is no main window yet: the program password
    // after a lock makes one.
    locker.setMainWindowFactory([&]() -> lock::Lockable* { return makeWindow(); });
    QObject::connect(&locker, &lock::LockController::failed, qApp, [](int status) { QCoreApplication::exit(status); });
    locker.start();
    return QApplication::exec();
}

} // namespace app
