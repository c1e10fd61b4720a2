// SPDX-License-Identifier: GPL-3.0-or-later
#include "server.h"

#include "associations.h"
#include "channel.h"
#include "questions.h"
#include "serverkey.h"
#include "socketpath.h"

#include "core/error.h"
#include "passwords/generator.h"
#include "store/database.h"
#include "store/filesystem.h"
#include "store/record.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QUrl>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace browser {

using channel::fromBase64;
using channel::toBase64;

namespace {

constexpr int Protocol = 2;

void note(const QString& text)
{
    std::fprintf(stderr, "tresk: %s\n", qPrintable(text));
}

} // namespace

Server::Server(Vault& vault, QObject* parent)
    : QObject(parent), m_vault(vault), m_publicKey(crypto_box_PUBLICKEYBYTES, 0), m_secretKey(crypto_box_SECRETKEYBYTES)
{
    core::initCrypto();
    // Until the vault is open only the published half is known; without it, a key nobody pinned.
    m_publicKey = readPublishedKey(m_vault.publishedKeyPath());
    if (m_publicKey.isEmpty()) {
        m_publicKey = QByteArray(crypto_box_PUBLICKEYBYTES, 0);
        crypto_box_keypair(reinterpret_cast<unsigned char*>(m_publicKey.data()), m_secretKey.data());
        sodium_memzero(m_secretKey.data(), m_secretKey.size());
    }
}

Server::~Server()
{
    pushForget("exit");
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
        if (it.value().socket)
            it.value().socket->waitForBytesWritten(200);
}

bool Server::listen()
{
    const std::string folder = socketFolder();
    if (folder.empty()) {
        m_error = QStringLiteral("the session has no runtime folder (XDG_RUNTIME_DIR), so browsers cannot reach Tresk");
        return false;
    }
    const QString dir = QString::fromStdString(folder);
    m_path = QString::fromStdString(socketPath());
    try {
        store::makePrivateDir(dir);
    } catch (const core::Error& e) {
        m_error = e.text();
        return false;
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) {
        m_error = QStringLiteral("%1 belongs to another user or others may enter it, so Tresk does not listen there")
                      .arg(dir);
        return false;
    }
    {
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(500)) {
            m_error = QStringLiteral("another Tresk already answers browsers at %1").arg(m_path);
            return false;
        }
    }
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        m_error = QStringLiteral("could not listen at %1: %2").arg(m_path, m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &Server::accept);
    return true;
}

void Server::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        approval::Peer peer = approval::peerOfSocket(int(socket->socketDescriptor()));
        if (!peer.known || peer.uid != getuid()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Client& c = m_clients[socket];
        c.socket = socket;
        c.peer = std::move(peer);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            m_clients.remove(socket);
            socket->deleteLater();
        });
    }
}

void Server::readFrom(QLocalSocket* socket)
{
    auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    it->buffer += socket->readAll();
    while (true) {
        it = m_clients.find(socket);
        if (it == m_clients.end())
            return;
        Client& c = it.value();
        QByteArray json;
        const channel::Take taken = channel::takeFrame(c.buffer, json);
        if (taken == channel::Take::TooLarge) {
            socket->abort();
            return;
        }
        if (taken == channel::Take::Incomplete)
            return;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            sendClear(socket, replies::clearError(QJsonValue::Undefined, QStringLiteral("bad-message")));
            continue;
        }
        handle(c, doc.object());
    }
}

void Server::handle(Client& c, const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    const QJsonValue id = message.value(QStringLiteral("id"));
    if (type == QLatin1String("hello")) {
        // The same answer whoever asks and whatever state Tresk is in.
        c.session = channel::randomBytes(16);
        c.seq = 0;
        sendClear(c.socket, {{QStringLiteral("type"), QStringLiteral("hello")},
                             {QStringLiteral("id"), id},
                             {QStringLiteral("protocol"), Protocol},
                             {QStringLiteral("serverKey"), toBase64(m_publicKey)},
                             {QStringLiteral("session"), toBase64(c.session)}});
        return;
    }
    if (type == QLatin1String("request")) {
        handleRequest(c, message);
        return;
    }
    sendClear(c.socket, replies::clearError(id, QStringLiteral("bad-message")));
}

void Server::handleRequest(Client& c, const QJsonObject& message)
{
    const QJsonValue id = message.value(QStringLiteral("id"));
    auto fail = [&](const char* error) { sendClear(c.socket, replies::clearError(id, QLatin1String(error))); };
    if (c.session.isEmpty())
        return fail("no-session");
    const QByteArray key = fromBase64(message.value(QStringLiteral("clientKey")));
    const QByteArray nonce = fromBase64(message.value(QStringLiteral("nonce")));
    const QByteArray box = fromBase64(message.value(QStringLiteral("box")));
    if (key.size() != crypto_box_PUBLICKEYBYTES || nonce.size() != crypto_box_NONCEBYTES
        || box.size() < qsizetype(crypto_box_MACBYTES))
        return fail("bad-message");
    // Started locked: nothing can be opened or sealed with the long-term key yet.
    if (!m_haveSecret)
        return fail("locked");
    const std::optional<core::SecureBytes> plain = channel::open(box, nonce, key, m_secretKey);
    if (!plain)
        return fail("keys-mismatch");
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(plain->data()), qsizetype(plain->size() - 1)), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return fail("bad-message");
    const QJsonObject inner = doc.object();
    // A message of another session, or one this session has had (or passed), is refused.
    const qint64 seq = qint64(inner.value(QStringLiteral("seq")).toDouble(-1));
    if (fromBase64(inner.value(QStringLiteral("session"))) != c.session || seq != c.seq + 1)
        return fail("replayed");
    c.seq = seq;
    dispatch(Request{c, id, seq, key, inner, {}});
}

bool Server::isKnown(const QByteArray& key, QString* name)
{
    // A key never seen in the vault is answered from memory, open or locked alike, so that not
    // even the time an answer takes tells a stranger whether Tresk is locked. Associations are
    // only made here; the vault is read again at every unlock.
    if (!m_known.contains(key))
        return false;
    const std::optional<store::ConnectionSettings> connection = m_vault.connection();
    if (!connection)
        return true;
    try {
        auto db = store::Database::open(*connection);
        const std::optional<Association> found = findAssociation(*db, key);
        if (!found) {
            m_known.remove(key);
            return false;
        }
        m_known.insert(key);
        if (name)
            *name = found->name;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now - m_touched.value(key, 0) > 60 * 1000) {
            m_touched.insert(key, now);
            touchAssociation(*db, key);
        }
        return true;
    } catch (const core::Error& e) {
        note(e.text());
        return m_known.contains(key);
    }
}

const QHash<QString, Server::Action>& Server::actions()
{
    static const QHash<QString, Action> table{
        {QStringLiteral("status"), &Server::status},          {QStringLiteral("logins"), &Server::logins},
        {QStringLiteral("password"), &Server::password},      {QStringLiteral("generate"), &Server::generate},
        {QStringLiteral("check-saved"), &Server::checkSaved}, {QStringLiteral("save"), &Server::save},
    };
    return table;
}

void Server::dispatch(const Request& incoming)
{
    Request r = incoming;
    const QString action = r.text("action");
    const bool known = isKnown(r.key, &r.name);
    if (action == QLatin1String("associate"))
        return associate(r, known);
    if (!known)
        return sendClear(r.client.socket, replies::clearError(r.id, QStringLiteral("not-associated")));
    r.client.key = r.key;
    r.client.authenticated = true;
    if (!m_vault.connection()) {
        if (action == QLatin1String("logins"))
            m_vault.askForPassword();
        return reply(r, {{QStringLiteral("status"), QStringLiteral("locked")}});
    }
    const Action handler = actions().value(action, nullptr);
    reply(r, handler ? (this->*handler)(r) : replies::status(QStringLiteral("unknown-action")));
}

void Server::associate(const Request& r, bool known)
{
    if (known && m_vault.connection()) {
        r.client.key = r.key;
        r.client.authenticated = true;
        return reply(r, {{QStringLiteral("status"), QStringLiteral("associated")}, {QStringLiteral("name"), r.name}});
    }
    // Answered when the person has: while locked nothing is said, not even that.
    m_pending.push_back(Pending{r.client.socket, r.id, r.seq, r.key, r.text("name").left(60), r.client.peer});
    askNextAssociation();
}

template <typename Query>
QJsonObject Server::onVault(Query query)
{
    try {
        auto db = store::Database::open(*m_vault.connection());
        return query(*db);
    } catch (const core::Error& e) {
        return replies::vault(e.text());
    }
}

QJsonObject Server::status(const Request& r)
{
    return {{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("name"), r.name}};
}

QJsonObject Server::logins(const Request& r)
{
    return onVault([&](store::Database& db) { return queries::logins(db, r.url()); });
}

QJsonObject Server::password(const Request& r)
{
    const QJsonValue record = r.inner.value(QStringLiteral("id"));
    if (!record.isDouble())
        return replies::status(QStringLiteral("bad-request"));
    return onVault([&](store::Database& db) { return queries::password(db, r.url(), qint64(record.toDouble())); });
}

QJsonObject Server::generate(const Request&)
{
    QString password = passwords::generatePassword(passwords::GeneratorOptions{});
    QJsonObject answer{{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("password"), password}};
    core::wipe(password);
    return answer;
}

QJsonObject Server::checkSaved(const Request& r)
{
    return onVault(
        [&](store::Database& db) { return queries::checkSaved(db, r.url(), r.text("username"), r.text("password")); });
}

QJsonObject Server::save(const Request& r)
{
    SeenLogin login{r.url(), r.text("username"), r.text("password"), r.name};
    const QUrl u(login.url);
    if (!u.isValid() || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http"))
        || login.password.isEmpty())
        return replies::status(QStringLiteral("bad-request"));
    if (queries::siteName(login.url).size() > store::TextFieldLimit || login.username.size() > store::TextFieldLimit
        || login.password.size() > store::TextFieldLimit)
        return replies::status(QStringLiteral("too-long"));
    QJsonObject answer;
    if (!r.inner.value(QStringLiteral("always")).toBool()) {
        answer = offerSave(login);
    } else {
        try {
            auto db = store::Database::open(*m_vault.connection());
            answer = queries::saveLogin(*db, login);
        } catch (const core::Error& e) {
            // Changed elsewhere meanwhile: not written over unseen, but put to the person in the
            // main window, whose Changed Elsewhere choice is theirs.
            answer = e.kind() == core::Error::Kind::Conflict ? offerSave(login) : replies::vault(e.text());
        }
    }
    core::wipe(login.password);
    return answer;
}

QJsonObject Server::offerSave(const SeenLogin& login)
{
    SaveOffer offer{0, queries::siteName(login.url), login.username, login.password, login.browserName};
    const QJsonObject found = onVault([&](store::Database& db) {
        const auto [target, same] = queries::savedAccount(db, login);
        offer.recordId = target;
        return same ? QJsonObject{{QStringLiteral("status"), QStringLiteral("unchanged")}} : QJsonObject{};
    });
    if (!found.isEmpty()) {
        core::wipe(offer.password);
        return found;
    }
    // Answered now: what the person then does in the window is theirs, not the browser's, to know.
    const QString status = m_vault.openForSaving(offer);
    core::wipe(offer.password);
    return {{QStringLiteral("status"), status}};
}

void Server::askNextAssociation()
{
    if (m_asking || m_pending.empty() || !m_vault.connection())
        return;
    // Requests whose browser has gone are not asked.
    while (!m_pending.empty() && !m_pending.front().socket)
        m_pending.pop_front();
    if (m_pending.empty())
        return;
    Pending& next = m_pending.front();
    QString name;
    if (isKnown(next.key, &name)) {
        // Associated before (Tresk had not been unlocked when it asked): nothing to ask.
        answerAssociation(true, name);
        return;
    }
    auto* window = new AssociationWindow(next.peer, next.name.isEmpty() ? QStringLiteral("Browser") : next.name);
    window->setAttribute(Qt::WA_DeleteOnClose);
    m_asking = window;
    connect(window, &QDialog::finished, this, [this, window](int result) {
        const QString chosen = window->chosenName();
        QTimer::singleShot(0, this, [this, result, chosen] {
            m_asking = nullptr;
            if (!m_vault.connection()) {
                // The lock closed it: the person is asked again once Tresk is open.
                return;
            }
            answerAssociation(result == QDialog::Accepted, chosen);
        });
    });
    window->show();
    window->raise();
    window->activateWindow();
}

void Server::answerAssociation(bool allowed, const QString& name)
{
    if (m_pending.empty())
        return;
    Pending p = m_pending.front();
    m_pending.pop_front();
    if (!allowed) {
        reply(p.socket, p.id, p.seq, p.key, {{QStringLiteral("status"), QStringLiteral("refused")}});
    } else {
        try {
            auto db = store::Database::open(*m_vault.connection());
            const QString kept = addAssociation(*db, name, p.key);
            m_known.insert(p.key);
            if (p.socket) {
                auto it = m_clients.find(p.socket.data());
                if (it != m_clients.end()) {
                    it->key = p.key;
                    it->authenticated = true;
                }
            }
            reply(p.socket, p.id, p.seq, p.key,
                  {{QStringLiteral("status"), QStringLiteral("associated")}, {QStringLiteral("name"), kept}});
            emit associationsChanged();
        } catch (const core::Error& e) {
            note(e.text());
            reply(p.socket, p.id, p.seq, p.key, replies::vault(e.text()));
        }
    }
    QTimer::singleShot(0, this, &Server::askNextAssociation);
}

void Server::locked()
{
    pushForget("locked");
}

void Server::unlocked()
{
    try {
        auto db = store::Database::open(*m_vault.connection());
        ServerKey key = loadOrCreateServerKey(*db);
        // The vault's key wins over a published one that differs (damaged, or written by another).
        m_publicKey = key.publicKey;
        std::memcpy(m_secretKey.data(), key.secretKey.data(), m_secretKey.size());
        m_haveSecret = true;
        m_known.clear();
        for (const Association& a : listAssociations(*db))
            m_known.insert(a.publicKey);
    } catch (const core::Error& e) {
        note(e.text());
    }
    try {
        const QString published = m_vault.publishedKeyPath();
        if (m_haveSecret && !published.isEmpty() && readPublishedKey(published) != m_publicKey)
            publishKey(published, m_publicKey);
    } catch (const core::Error& e) {
        note(e.text()); // a Tresk started locked then greets with a key the browsers refuse
    }
    askNextAssociation();
}

void Server::sendClear(QLocalSocket* socket, const QJsonObject& message)
{
    if (socket && socket->state() == QLocalSocket::ConnectedState)
        socket->write(channel::frame(message));
}

void Server::sendSealed(QLocalSocket* socket, const QByteArray& key, const QJsonObject& outer, const QJsonObject& inner)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    // Nothing goes to a key that is not a curve point.
    if (const std::optional<QJsonObject> sealed = channel::seal(outer, inner, key, m_secretKey))
        socket->write(channel::frame(*sealed));
}

void Server::reply(QLocalSocket* socket, const QJsonValue& id, qint64 seq, const QByteArray& key, QJsonObject inner)
{
    inner.insert(QStringLiteral("seq"), seq);
    sendSealed(socket, key, {{QStringLiteral("type"), QStringLiteral("reply")}, {QStringLiteral("id"), id}}, inner);
}

void Server::reply(const Request& r, QJsonObject inner)
{
    reply(r.client.socket, r.id, r.seq, r.key, std::move(inner));
}

void Server::pushForget(const char* reason)
{
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (!it->authenticated || !it->socket)
            continue;
        sendSealed(
            it->socket, it->key, {{QStringLiteral("type"), QStringLiteral("push")}},
            {{QStringLiteral("event"), QStringLiteral("forget")}, {QStringLiteral("reason"), QLatin1String(reason)}});
        it->socket->flush();
    }
}

} // namespace browser
