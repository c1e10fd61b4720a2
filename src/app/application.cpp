// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"

#include "core/error.h"
#include "ui/dialogs.h"

#include <exception>

namespace app {

// Sets the application's name and quit rule, and wraps Qt's event delivery so that a known
// exception becomes a text for the dialogs given to setDialogs(). Before that call the text is
// dropped.
TreskApplication::TreskApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("tresk"));
    setQuitOnLastWindowClosed(true);
}

bool TreskApplication::notify(QObject* receiver, QEvent* event)
{
    QString text;
    try {
        return QApplication::notify(receiver, event);
    } catch (const core::Error& e) {
        text = e.text();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is a std::exception, so its handler must stand before the general one.
        text = QStringLiteral("Tresk ran out of memory. Nothing was saved by the last action.");
    } catch (const std::exception& e) {
        text = QStringLiteral("An unexpected error occurred: %1").arg(QString::fromUtf8(e.what()));
    }
    if (m_dialogs)
        m_dialogs->showError(text);
    return false;
}

} // namespace app
