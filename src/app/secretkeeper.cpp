// SPDX-License-Identifier: GPL-3.0-or-later
#include "secretkeeper.h"

#include "access/approvalwindow.h"
#include "access/grants.h"
#include "core/visible.h"
#include "store/database.h"

#include <QFileInfo>

namespace app {

// Decides whether a program may read a secret, asking the person when no stored permission settles
// it. mayRead identifies the caller's executable from its process id, then refuses, allows or
// opens an approval window. m_questions, keyed by executable, keeps the callbacks waiting on that
// window. Either the window's answer or denyAll takes the entry out and calls them.
SecretKeeper::SecretKeeper(Connection connection, std::function<void()> askForPassword, std::function<void()> lock)
    : m_connection(std::move(connection)), m_ask(std::move(askForPassword)), m_lock(std::move(lock))
{
}

SecretKeeper::~SecretKeeper()
{
    denyAll();
}

void SecretKeeper::denyAll()
{
    // Emptied before the first callback runs, so one that leads back into mayRead cannot change
    // the map being walked. An answer signal that comes later finds no entry and does nothing.
    std::map<QString, Question> open;
    open.swap(m_questions);
    for (auto& [exe, q] : open) {
        for (auto& answer : q.waiting)
            answer(false);
        if (q.window)
            q.window->deleteLater();
    }
}

void SecretKeeper::mayRead(const secrets::Caller& caller, const secrets::Item& item, std::function<void(bool)> answer)
{
    const approval::Peer peer = approval::peerOfPid(caller.pid);
    // A program the kernel cannot name cannot be told apart from any other: no secret for it.
    if (!peer.known || peer.executable.isEmpty())
        return answer(false);
    const std::optional<store::ConnectionSettings> c = m_connection();
    if (!c)
        return answer(false);
    {
        // The block ends this database handle before any window opens, so it is not held while the
        // person decides.
        auto db = store::Database::open(*c);
        if (approval::isAlwaysAllowed(*db, QLatin1String(Door), peer))
            return answer(true);
    }
    auto open = m_questions.find(peer.executable);
    // Three reads by one executable give one window and three callbacks, all settled by one
    // answer. If the window has gone without removing its entry, a new one is made below and the
    // earlier callbacks wait on it too.
    if (open != m_questions.end() && open->second.window) {
        open->second.waiting.push_back(std::move(answer));
        return;
    }
    const QString creator = item.creator.isEmpty() ? QStringLiteral("another program")
                                                   : QFileInfo(item.creator).fileName();
    auto* window = new approval::ApprovalWindow(peer,
                                                {QStringLiteral("Tresk - A Program Asks for a Secret"),
                                                 QStringLiteral("It asks to read \"%1\", which %2 keeps in Tresk.")
                                                     .arg(core::visibleText(item.label), core::visibleText(creator)),
                                                 approval::ApprovalWindow::Choices::OnceAlwaysDeny, false});
    window->setObjectName(QStringLiteral("frmsecretread"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    Question& q = m_questions[peer.executable];
    q.window = window;
    q.waiting.push_back(std::move(answer));
    const QString exe = peer.executable;
    QObject::connect(window, &approval::ApprovalWindow::answered, window,
                     [this, exe, peer](approval::ApprovalWindow::Answer a) {
                         auto it = m_questions.find(exe);
                         if (it == m_questions.end())
                             return;
                         std::vector<std::function<void(bool)>> waiting;
                         // Taken out and erased before the calls, so a read asked from within a
                         // callback starts a fresh question.
                         waiting.swap(it->second.waiting);
                         m_questions.erase(it);
                         const bool allowed = a != approval::ApprovalWindow::Answer::Deny;
                         if (a == approval::ApprovalWindow::Answer::Always) {
                             // The connection is fetched again because the vault may have closed
                             // meanwhile; Always then allows just these reads and stores nothing.
                             if (const std::optional<store::ConnectionSettings> vault = m_connection()) {
                                 auto db = store::Database::open(*vault);
                                 approval::allowAlways(*db, QLatin1String(Door), peer);
                             }
                         }
                         for (auto& w : waiting)
                             w(allowed);
                     });
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace app
