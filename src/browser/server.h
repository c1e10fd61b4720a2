// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "access/peer.h"
#include "core/secure.h"
#include "store/settings.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <deque>
#include <optional>
#include <utility>

class QLocalServer;
class QLocalSocket;

namespace store {
class Database;
}

namespace browser {

// A password a browser saw submitted, for the person to keep from the main window.
struct SaveOffer {
    qint64 recordId = 0; // the record of that site and account, 0 when there is none
    QString site, username, password, browserName;
};

// What the server needs of the running program.
class Vault {
public:
    virtual ~Vault() = default;
    // The open vault's connection; nothing while Tresk is locked.
    virtual std::optional<store::ConnectionSettings> connection() = 0;
    // Where Tresk's long-term public key is published for a Tresk started locked; empty: nowhere.
    virtual QString publishedKeyPath() { return {}; }
    // The person asked for a fill while Tresk is locked: bring the password box forward.
    virtual void askForPassword() {}
    // Puts the offer in the main window's edit mode for the person to Update or cancel: "opened",
    // or "busy" when the window is in the middle of something that must not be touched.
    virtual QString openForSaving(const SaveOffer&) { return QStringLiteral("busy"); }
};

// Tresk's side of the browser protocol (docs/browser.md): a local socket only the user can
// reach, one session per connected host, every request after the greeting sealed with
// crypto_box between an associated browser's key and Tresk's long-term key (kept in the vault).
class Server : public QObject {
    Q_OBJECT
public:
    explicit Server(Vault& vault, QObject* parent = nullptr);
    // Tells every connected browser to forget what it holds.
    ~Server() override;

    // Listens at $XDG_RUNTIME_DIR/tresk/browser.sock; false with errorText() when it cannot (no
    // runtime folder, a folder of another user, another Tresk already listening).
    bool listen();
    QString errorText() const { return m_error; }
    QString path() const { return m_path; }

public slots:
    // Connected browsers forget what they hold; requests get "locked" until unlocked().
    void locked();
    // Associations asked for while locked are put to the person now.
    void unlocked();

signals:
    void associationsChanged();

private:
    struct Client {
        QPointer<QLocalSocket> socket;
        QByteArray buffer;
        QByteArray session;
        qint64 seq = 0;
        QByteArray key; // the last associated key that spoke on this connection
        bool authenticated = false;
        approval::Peer peer; // who connected, as the kernel told at the time
    };
    struct Pending {
        QPointer<QLocalSocket> socket;
        QJsonValue id;
        qint64 seq = 0;
        QByteArray key;
        QString name;
        approval::Peer peer;
    };
    struct PendingSave {
        QPointer<QLocalSocket> socket;
        QJsonValue id;
        qint64 seq = 0;
        QByteArray key;
        QString url, username, password, browserName;
    };

    void accept();
    void readFrom(QLocalSocket* socket);
    void handle(Client& client, const QJsonObject& message);
    void handleRequest(Client& client, const QJsonObject& message);
    void dispatch(Client& client, const QJsonValue& id, qint64 seq, const QByteArray& key, const QJsonObject& inner);
    bool isKnown(const QByteArray& key, QString* name = nullptr);

    void sendClear(QLocalSocket* socket, const QJsonObject& message);
    void sendSealed(QLocalSocket* socket, const QByteArray& key, const QJsonObject& outer, QJsonObject inner);
    void reply(QLocalSocket* socket, const QJsonValue& id, qint64 seq, const QByteArray& key, QJsonObject inner);
    void pushForget(const char* reason);

    void askNextAssociation();
    void answerAssociation(bool allowed, const QString& name);
    QJsonObject logins(const QString& url);
    QJsonObject password(const QString& url, qint64 id);
    QJsonObject checkSaved(const QString& url, const QString& username, const QString& password);
    QJsonObject offerSave(const PendingSave& save);
    // The record of the save's site and account (0 when none), and whether it holds that password.
    std::pair<qint64, bool> savedAccount(store::Database& db, const PendingSave& save);
    QJsonObject saveLogin(const PendingSave& save);

    Vault& m_vault;
    QLocalServer* m_server = nullptr;
    QString m_path;
    QString m_error;
    QByteArray m_publicKey;
    core::SecureBytes m_secretKey;
    bool m_haveSecret = false; // false until the first unlock: sealed requests get "locked"
    QHash<QLocalSocket*, Client> m_clients;
    QSet<QByteArray> m_known; // public keys seen in the vault, for answering "locked" to them only
    QHash<QByteArray, qint64> m_touched;
    std::deque<Pending> m_pending;
    QPointer<QObject> m_asking; // the association window on screen
};

} // namespace browser
