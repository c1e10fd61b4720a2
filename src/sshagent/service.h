// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The agent as the running program has it: started with the program, given the vault's keys at
// each unlock and wiped at each lock; its questions go to windows on the program's own thread.

#include "agent.h"

#include "store/settings.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

namespace sshagent {

class Service : public QObject, private Host {
    Q_OBJECT
public:
    struct Program {
        // The open vault's connection; nothing while Tresk is locked.
        std::function<std::optional<store::ConnectionSettings>()> connection;
        // Brings the password box forward.
        std::function<void()> askForPassword;
        // Locks Tresk.
        std::function<void()> lock;
    };
    explicit Service(Program program, QObject* parent = nullptr);
    ~Service() override;

    // The socket systemd handed over, else $XDG_RUNTIME_DIR/tresk/ssh-agent.sock; false with
    // errorText() when neither can be had.
    bool start();
    QString errorText() const { return QString::fromStdString(m_agent.errorText()); }
    Agent& agent() { return m_agent; }

public slots:
    void locked();
    void unlocked();

private:
    void askForPassword() override;
    void confirm(const Confirmation& question, std::function<void(bool)> answer) override;
    void lockRequested() override;
    void unlockRequested(std::string passphrase, std::function<void(bool)> answer) override;

    Program m_program;
    Agent m_agent;
    std::vector<std::function<void(bool)>> m_unlockWaiters; // ssh-add -X waiting for the password box
};

} // namespace sshagent
