// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup.h"

#include "editor/frmtresk.h"
#include "instancelock.h"
#include "secretkeeper.h"
#include "setupdialog.h"

#include "browser/browserswindow.h"
#include "browser/server.h"
#include "browser/serverkey.h"
#include "lock/lockcontroller.h"
#include "secrets/migrate.h"
#include "secrets/provider.h"

#include "core/error.h"
#include "store/settings.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QPointer>
#include <QShortcut>

#include <cstdio>

namespace app {

namespace {

// What the browser server sees of the program: the main window's vault while it is open.
class WindowVault : public browser::Vault {
public:
    QPointer<frmtresk> window;
    QString settingsPath;
    QString publishedKeyPath() override { return browser::publishedKeyPath(settingsPath); }
    std::optional<store::ConnectionSettings> connection() override
    {
        if (!window || window->isLockedDown())
            return std::nullopt;
        return window->connection();
    }
    void askForPassword() override
    {
        if (QWidget* box = QApplication::activeModalWidget()) {
            box->raise();
            box->activateWindow();
        }
    }
    QString openForSaving(const browser::SaveOffer& offer) override
    {
        if (!window || window->isLockedDown())
            return QStringLiteral("locked");
        return window->editForSaving(offer.recordId, offer.site, offer.username, offer.password)
                   ? QStringLiteral("opened")
                   : QStringLiteral("busy");
    }
};

} // namespace

int runTresk(ui::Dialogs& dialogs, const QString& settingsPath, const QString& defaultDatabasePath)
{
    // Before anything is read or made: a second Tresk on one vault would answer its browsers
    // and write its file beside the first.
    InstanceLock instance;
    if (!instance.acquire(settingsPath)) {
        std::fprintf(stderr, "tresk: %s\n", qPrintable(instance.errorText()));
        dialogs.showError(instance.errorText());
        return 1;
    }
    if (!QFileInfo::exists(settingsPath)) {
        SetupDialog setup(dialogs, settingsPath, defaultDatabasePath);
        if (setup.exec() != QDialog::Accepted)
            return 0; // the user chose not to make a vault; nothing was written
    }

    store::Settings settings;
    try {
        settings = store::Settings::load(settingsPath);
    } catch (const core::Error& e) {
        dialogs.showError(e.text());
        return 1;
    }

    lock::LockController locker(dialogs, settings, settingsPath);
    WindowVault vault;
    vault.settingsPath = settingsPath;
    auto makeWindow = [&]() {
        auto* window = new frmtresk(dialogs, settings, settingsPath);
        vault.window = window;
        // The browsers allowed to fill, from the main window.
        auto* browsers = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B), window);
        QObject::connect(browsers, &QShortcut::activated, window, [window] {
            if (!window->connection() || window->isLockedDown())
                return;
            auto* list = new browser::BrowsersWindow(*window->connection(), window);
            list->setAttribute(Qt::WA_DeleteOnClose);
            list->show();
        });
        window->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(window, &frmtresk::lockRequested, &locker, &lock::LockController::lock);
        return window;
    };
    frmtresk* window = makeWindow();

    // The desktop's keyring: on the bus before the password box, so that a program the bus
    // started Tresk for finds the name at once and waits for the unlock, not for a time-out.
    const QStringList arguments = QCoreApplication::arguments();
    const bool asked = arguments.contains(QStringLiteral("--secret-service"));
    SecretKeeper keeper([&vault] { return vault.connection(); }, [&vault] { vault.askForPassword(); },
                        [&locker] { locker.lock(); });
    std::unique_ptr<secrets::Provider> keyring;
    if (asked || settings.preferences.secretService()) {
        keyring = std::make_unique<secrets::Provider>(keeper, QDBusConnection::sessionBus(),
                                                      secrets::indexPath(settingsPath));
        if (!keyring->start(arguments.contains(QStringLiteral("--replace")))) {
            std::fprintf(stderr, "tresk: other programs cannot keep their secrets in Tresk: %s\n",
                         qPrintable(keyring->errorText()));
            keyring.reset();
        } else {
            QObject::connect(&locker, &lock::LockController::lockedDown, keyring.get(), [&keeper, &keyring] {
                keeper.denyAll();
                keyring->locked();
            });
            QObject::connect(&locker, &lock::LockController::unlocked, keyring.get(),
                             [&keyring] { keyring->unlocked(); });
        }
    }

    const frmtresk::LoadResult loaded = window->frmtresk_Load();
    if (loaded == frmtresk::LoadResult::Failed)
        return 1;
    if (loaded == frmtresk::LoadResult::MainWindow)
        locker.setMainWindow(window);
    // After the recovery sheet at start there is no main window yet: the program password
    // after a lock makes one.
    locker.setMainWindowFactory([&]() -> lock::Lockable* { return makeWindow(); });
    QObject::connect(&locker, &lock::LockController::failed, qApp, [](int status) { QCoreApplication::exit(status); });
    browser::Server browsers(vault);
    if (!browsers.listen())
        std::fprintf(stderr, "tresk: browsers cannot fill from Tresk: %s\n", qPrintable(browsers.errorText()));
    QObject::connect(&locker, &lock::LockController::lockedDown, &browsers, &browser::Server::locked);
    QObject::connect(&locker, &lock::LockController::unlocked, &browsers, &browser::Server::unlocked);
    if (vault.connection()) {
        browsers.unlocked();
        if (keyring)
            keyring->unlocked();
    }
    locker.start();
    return QApplication::exec();
}

} // namespace app
