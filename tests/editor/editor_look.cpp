// SPDX-License-Identifier: GPL-3.0-or-later
// Shows the main window over a sample vault on a real display and saves pictures of it (view
// mode, edit mode, the About window), so that the layout can be looked at. Run by
// scripts/editor-look; not a test.
#include "editor/frmtresk.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextStream>

namespace {

bool save(QWidget* w, const QString& path)
{
    QTest::qWait(150); // let the window system draw it
    QScreen* screen = QGuiApplication::primaryScreen();
    // The screen, with the window manager's frame if there is one; the widget itself otherwise.
    QPixmap pix = screen ? screen->grabWindow(0, w->frameGeometry().x(), w->frameGeometry().y(),
                                              w->frameGeometry().width(), w->frameGeometry().height())
                         : QPixmap();
    if (pix.isNull() || pix.toImage().allGray())
        pix = w->grab();
    return pix.save(path);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(out);

    testing_support::TestVault vault;
    vault.add(QStringLiteral("mail.example.org"), QStringLiteral("ana.lopez@example.org"), QStringLiteral("ana.lopez"),
              QStringLiteral("correct horse battery"),
              QStringLiteral("Recovery questions: first school.\nTwo-factor codes are in the drawer."));
    testing_support::ScriptedDialogs dialogs;
    dialogs.inputAnswers.enqueue(testing_support::ProgramPassword);
    frmtresk window(dialogs, vault.settings(), vault.settingsPath());
    if (window.frmtresk_Load() != frmtresk::LoadResult::MainWindow)
        return 1;
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;

    QTextStream log(stdout);
    bool ok = save(&window, out + QStringLiteral("/frmtresk-view.png"));
    window.cmdedit_Click();
    ok = save(&window, out + QStringLiteral("/frmtresk-edit.png")) && ok;
    window.cmdcupdate_Click();

    QTest::mouseMove(window.Label8, window.Label8->rect().center());
    window.Label8_MouseMove();
    window.Label8_Click();
    QWidget* about = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("frmabout"))
            about = w;
    if (about && QTest::qWaitForWindowExposed(about))
        ok = save(about, out + QStringLiteral("/frmabout.png")) && ok;
    ok = save(&window, out + QStringLiteral("/frmtresk-disabled.png")) && ok;
    if (about)
        about->close();

    for (const char* name : {"frmtresk-view", "frmtresk-edit", "frmabout", "frmtresk-disabled"})
        log << out << '/' << name << ".png\n";
    return ok ? 0 : 1;
}
