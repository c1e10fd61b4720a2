// SPDX-License-Identifier: GPL-3.0-or-later
#include "windows.h"

#include "resources.h"
#include "twips.h"

#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace ui {

namespace {

// Sets the frame, size, icon and position of top-level windows and makes screen readers see them
// as windows. makeFixedWindow calls readAsWindows, which registers this factory with Qt; it
// answers only for a window whose class derives directly from QWidget, and null leaves other
// objects to Qt.
QAccessibleInterface* windowAccessible(const QString& key, QObject* object)
{
    auto* w = qobject_cast<QWidget*>(object);
    if (w && w->isWindow() && w->metaObject()->superClass() == &QWidget::staticMetaObject
        && key == QLatin1String(w->metaObject()->className()))
        return new QAccessibleWidget(w, QAccessible::Window);
    return nullptr;
}

} // namespace

void readAsWindows()
{
    // The static initialiser runs once, so repeated calls do not register the factory again.
    static const bool installed = (QAccessible::installFactory(windowAccessible), true);
    (void)installed;
}

void makeFixedWindow(QWidget* window, double widthTwips, double heightTwips)
{
    readAsWindows();
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                           | Qt::WindowCloseButtonHint);
    window->setFixedSize(twips(widthTwips), twips(heightTwips));
    window->setWindowIcon(programIcon());
}

void centreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Uses the current size, so the window must be sized before it is centred.
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
}

} // namespace ui
