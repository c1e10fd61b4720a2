// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "secrets/provider.h"

#include <QPointer>

#include <functional>
#include <map>
#include <vector>

namespace approval {
class ApprovalWindow;
}

namespace app {

// What the Secret Service provider sees of the running program: the open vault, the password
// box, the lock, and the person's answer when a program reads another program's secret.
class SecretKeeper : public secrets::Keeper {
public:
    using Connection = std::function<std::optional<store::ConnectionSettings>()>;
    SecretKeeper(Connection connection, std::function<void()> askForPassword, std::function<void()> lock);
    ~SecretKeeper() override;

    std::optional<store::ConnectionSettings> connection() override { return m_connection(); }
    void askForPassword() override { m_ask(); }
    void lockRequested() override { m_lock(); }
    void mayRead(const secrets::Caller& caller, const secrets::Item& item, std::function<void(bool)> answer) override;

    // At a lock: every open question is answered No, as its window closes with the others.
    void denyAll();

    static constexpr char Door[] = "secret-service";

private:
    Connection m_connection;
    std::function<void()> m_ask, m_lock;
    // One window per program at a time; reads that come while it is open share its answer.
    struct Question {
        QPointer<approval::ApprovalWindow> window;
        std::vector<std::function<void(bool)>> waiting;
    };
    std::map<QString, Question> m_questions;
};

} // namespace app
