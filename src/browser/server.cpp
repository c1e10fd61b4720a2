// SPDX-License-Identifier: GPL-3.0-or-later
#include "server.h"

#include "associations.h"
#include "questions.h"
#include "serverkey.h"
#include "sitematch.h"
#include "socketpath.h"

#include "core/error.h"
#include "passwords/generator.h"
#include "store/database.h"
#include "store/filesystem.h"
#include "store/history.h"
#include "store/record.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QUrl>

#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace browser {

namespace {

// Answers browsers over a local socket, reading and saving logins in the vault for those the
// person has associated. Bytes go from accept() to readFrom(), which cuts frames, then through
// handle() and handleRequest(), which opens the box and checks the sequence, to dispatch(), which
// picks the action; answers go back through reply() and sendSealed(). A client must say hello
// before a request is taken. unlocked() loads the key pair and the known browsers, and until it
// has done so once, requests are refused as locked. Requests to associate wait in m_pending for
// the person's answer.
constexpr int Protocol = 2;

QByteArray fromBase64(const QJsonValue& v)
{
    if (!v.isString())
        return {};
    // One wrong character gives an empty result and not the bytes before it. Callers rely on this:
    // an empty key or nonce then fails their size or session check.
    auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

QString toBase64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray randomBytes(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    randombytes_buf(b.data(), size_t(size));
    return b;
}

QByteArray frame(const QByteArray& json)
{
    const quint32 size = quint32(json.size());
    QByteArray out(reinterpret_cast<const char*>(&size), 4); // native order, as the browsers use
    out += json;
    return out;
}

void note(const QString& text)
{
    std::fprintf(stderr, "tresk: %s\n", qPrintable(text));
}

// A host name for a new record, as the editor shows DomainName: the host, with the scheme only
// when it is not https.
QString siteName(const QString& url)
{
    const QUrl u(url);
    const QString host = u.host().toLower();
    // The port and path are dropped and capitals folded: Shop.example:8443/login over https
    // becomes shop.example.
    return u.scheme() == QLatin1String("https") ? host : u.scheme() + QStringLiteral("://") + host;
}

bool sameText(const store::Value& v, const QString& text)
{
    // A missing value is not the same as an empty text, so a record without a password does not
    // match an empty one. The comparison is exact, capitals included.
    return v && *v == text;
}

// What the editor keeps for "nothing": no value, empty, or a lone "/" or "\\".
bool isNothing(const store::Value& v)
{
    return !v || v->isEmpty() || *v == QLatin1String("/") || *v == QLatin1String("\\");
}

// A browser's user name against a record's account and e-mail. A login without one (a form with
// a password box only) is the record that has neither, never any account of the site.
bool sameAccount(const QString& username, const store::Value& account, const store::Value& email)
{
    if (username.isEmpty())
        return isNothing(account) && isNothing(email);
    return sameText(account, username) || sameText(email, username);
}

QJsonObject errorStatus(const char* error)
{
    return {{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("error"), QLatin1String(error)}};
}

QJsonObject vaultError(const core::Error& e)
{
    // The error's own text travels to the browser beside the fixed code "vault", so the extension
    // can show why the vault failed.
    QJsonObject answer = errorStatus("vault");
    answer.insert(QStringLiteral("message"), e.text());
    return answer;
}

} // namespace

Server::Server(Vault& vault, QObject* parent)
    : QObject(parent), m_vault(vault), m_publicKey(crypto_box_PUBLICKEYBYTES, 0), m_secretKey(crypto_box_SECRETKEYBYTES)
{
    core::initCrypto();
    // Until the vault is open only the published half is known; without it, a key nobody pinned.
    m_publicKey = readPublishedKey(m_vault.publishedKeyPath());
    // With no published key, a pair is made for its public half alone, so that hello still carries
    // a key of the right form. The secret half is wiped at once; unlocked() later replaces both
    // halves with the vault's.
    if (m_publicKey.isEmpty()) {
        m_publicKey = QByteArray(crypto_box_PUBLICKEYBYTES, 0);
        crypto_box_keypair(reinterpret_cast<unsigned char*>(m_publicKey.data()), m_secretKey.data());
        sodium_memzero(m_secretKey.data(), m_secretKey.size());
    }
}

Server::~Server()
{
    // The push has to leave before the sockets go. The event loop does not come back to write it,
    // so each client is then given up to 200 ms to take its bytes.
    pushForget("exit");
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
        if (it.value().socket)
            it.value().socket->waitForBytesWritten(200);
}

// Each failure leaves its sentence in m_error and returns false. The order matters: the folder is
// made and checked, then a running Tresk is looked for, and after that the old socket is removed
// and a new one opened.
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
    // Looks at what is really there, with lstat so that a link is not taken for the folder it
    // points to. A mode of 0700 passes; 0750 fails, since 077 covers each right of group and
    // others.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) {
        m_error = QStringLiteral("%1 belongs to another user or others may enter it, so Tresk does not listen there")
                      .arg(dir);
        return false;
    }
    {
        // Must come before removeServer() below, which would otherwise take the socket away from a
        // Tresk still using it. A socket file left by a crash has no listener, so the probe fails
        // and the start goes on.
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(500)) {
            m_error = QStringLiteral("another Tresk already answers browsers at %1").arg(m_path);
            return false;
        }
    }
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    // Set before listen(), because the option applies to the socket when it is created.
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
    // Several connections may be waiting when the signal is handled, so the queue is emptied here.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        approval::Peer peer = approval::peerOfSocket(int(socket->socketDescriptor()));
        // A program of another user, or one whose owner cannot be told, is cut off before it gets
        // an entry in m_clients, so none of its bytes are read.
        if (!peer.known || peer.uid != getuid()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Client& c = m_clients[socket];
        c.socket = socket;
        c.peer = std::move(peer);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // The entry goes first, so that readFrom() no longer finds the socket. The socket itself
        // is deleted later, because this runs inside its own signal.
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
    // One read may bring half a frame or several. The bytes gather here, and the loop takes out as
    // many whole frames as there are.
    it->buffer += socket->readAll();
    while (true) {
        // Looked up again on each round: handling a message can end the connection, and the
        // disconnected handler then removes the entry that an older iterator or reference points
        // to.
        it = m_clients.find(socket);
        if (it == m_clients.end())
            return;
        Client& c = it.value();
        if (c.buffer.size() < 4)
            return;
        quint32 size = 0;
        std::memcpy(&size, c.buffer.constData(), 4);
        // Refused on the length alone, before the body is gathered. The connection ends, since
        // without reading past that body there is no telling where the next frame starts.
        if (size > MaxMessage) {
            socket->abort();
            return;
        }
        if (c.buffer.size() < qsizetype(4 + size))
            return;
        const QByteArray json = c.buffer.mid(4, size);
        // Taken off before the message is handled, so a bad one is not met again on the next
        // round.
        c.buffer.remove(0, 4 + size);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
        // Bad JSON costs one message and not the connection, since the frame's end is still known.
        // The answer has no id because none could be read.
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            sendClear(socket, {{QStringLiteral("type"), QStringLiteral("error")},
                               {QStringLiteral("error"), QStringLiteral("bad-message")}});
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
        c.session = randomBytes(16);
        // The first request of a session must therefore carry seq 1. A second hello on the same
        // connection starts over with a new session, and messages sealed for the earlier one no
        // longer match.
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
    sendClear(c.socket, {{QStringLiteral("type"), QStringLiteral("error")},
                         {QStringLiteral("id"), id},
                         {QStringLiteral("error"), QStringLiteral("bad-message")}});
}

// Runs the checks in order, each failing with an error in the clear: a session, well-formed
// fields, a loaded secret key, a box that opens, and the expected session and sequence number.
// What passes them all goes to dispatch() with the key that opened the box.
void Server::handleRequest(Client& c, const QJsonObject& message)
{
    const QJsonValue id = message.value(QStringLiteral("id"));
    auto fail = [&](const char* error) {
        sendClear(c.socket, {{QStringLiteral("type"), QStringLiteral("error")},
                             {QStringLiteral("id"), id},
                             {QStringLiteral("error"), QLatin1String(error)}});
    };
    if (c.session.isEmpty())
        return fail("no-session");
    const QByteArray key = fromBase64(message.value(QStringLiteral("clientKey")));
    const QByteArray nonce = fromBase64(message.value(QStringLiteral("nonce")));
    const QByteArray box = fromBase64(message.value(QStringLiteral("box")));
    // libsodium reads fixed lengths from the key and nonce pointers, so both sizes are settled
    // first. The lower bound on the box keeps the subtraction below from wrapping round to a huge
    // size.
    if (key.size() != crypto_box_PUBLICKEYBYTES || nonce.size() != crypto_box_NONCEBYTES
        || box.size() < qsizetype(crypto_box_MACBYTES))
        return fail("bad-message");
    // Started locked: nothing can be opened or sealed with the long-term key yet.
    if (!m_haveSecret)
        return fail("locked");
    // The tag is not part of the text and one byte is added: a box of 36 bytes gives 20 of text in
    // a buffer of 21.
    core::SecureBytes plain(size_t(box.size()) - crypto_box_MACBYTES + 1);
    // Opening also shows that the sender holds the secret half of clientKey, which is why the key
    // can stand for the browser from here on. A damaged box fails in the same way as a wrong key.
    if (crypto_box_open_easy(plain.data(), reinterpret_cast<const unsigned char*>(box.constData()), quint64(box.size()),
                             reinterpret_cast<const unsigned char*>(nonce.constData()),
                             reinterpret_cast<const unsigned char*>(key.constData()), m_secretKey.data())
        != 0)
        return fail("keys-mismatch");
    QJsonParseError error{};
    // fromRawData() borrows the guarded bytes without copying them, so plain must outlive the
    // parse. The added last byte is left out of the length.
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(plain.data()), qsizetype(plain.size() - 1)), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return fail("bad-message");
    const QJsonObject inner = doc.object();
    // A message of another session, or one this session has had (or passed), is refused.
    const qint64 seq = qint64(inner.value(QStringLiteral("seq")).toDouble(-1));
    // After seq 3 just 4 is taken: a repeated 3 fails, and so does a skip to 5. A missing seq
    // reads as -1, which cannot match because the count starts at 0.
    if (fromBase64(inner.value(QStringLiteral("session"))) != c.session || seq != c.seq + 1)
        return fail("replayed");
    // Moved on before the action runs, so the number is used up even when the action fails.
    c.seq = seq;
    dispatch(c, id, seq, key, inner);
}

bool Server::isKnown(const QByteArray& key, QString* name)
{
    // A key never seen in the vault is answered from memory, open or locked alike, so that not
    // even the time an answer takes tells a stranger whether Tresk is locked. Associations are
    // only made here; the vault is read again at every unlock.
    if (!m_known.contains(key))
        return false;
    const std::optional<store::ConnectionSettings> connection = m_vault.connection();
    // While locked the answer rests on m_known alone, and name is left as the caller set it.
    if (!connection)
        return true;
    try {
        auto db = store::Database::open(*connection);
        const std::optional<Association> found = findAssociation(*db, key);
        // The vault has the last word while it is open: a browser whose association was removed
        // there is dropped from memory and refused from this message on.
        if (!found) {
            m_known.remove(key);
            return false;
        }
        m_known.insert(key);
        if (name)
            *name = found->name;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The last use is written at most about once a minute for each key: a request 30 seconds
        // after the last write skips it, one after 61 seconds writes again. A key not yet in
        // m_touched counts as 0, so its first request writes.
        if (now - m_touched.value(key, 0) > 60 * 1000) {
            m_touched.insert(key, now);
            touchAssociation(*db, key);
        }
        return true;
    } catch (const core::Error& e) {
        note(e.text());
        // A vault that cannot be read does not turn a known browser into a stranger; what memory
        // holds is used.
        return m_known.contains(key);
    }
}

// The order of the checks is the rule here. Associating is open to an unknown key, everything
// after it needs a known one, and the actions past the lock check may use *m_vault.connection()
// because open was true. A new action that reads the vault belongs below that check.
void Server::dispatch(Client& c, const QJsonValue& id, qint64 seq, const QByteArray& key, const QJsonObject& inner)
{
    const QString action = inner.value(QStringLiteral("action")).toString();
    QString name;
    const bool known = isKnown(key, &name);
    const bool open = m_vault.connection().has_value();
    if (action == QLatin1String("associate")) {
        // A browser already associated gets its answer without a window. If it is known but Tresk
        // is locked, it joins the queue, and askNextAssociation() answers it after the unlock.
        if (known && open) {
            c.key = key;
            c.authenticated = true;
            return reply(c.socket, id, seq, key,
                         {{QStringLiteral("status"), QStringLiteral("associated")}, {QStringLiteral("name"), name}});
        }
        // Answered when the person has: while locked nothing is said, not even that.
        Pending p{c.socket, id, seq, key, inner.value(QStringLiteral("name")).toString().left(60), c.peer};
        m_pending.push_back(p);
        // Does nothing while a window is up or Tresk is locked. The request then stays in
        // m_pending, and the call is made again after the next answer or unlock.
        askNextAssociation();
        return;
    }
    // An unknown key gets this same answer whether Tresk is open or locked; the lock state is told
    // from here on, to known browsers.
    if (!known) {
        sendClear(c.socket, {{QStringLiteral("type"), QStringLiteral("error")},
                             {QStringLiteral("id"), id},
                             {QStringLiteral("error"), QStringLiteral("not-associated")}});
        return;
    }
    // Kept for pushForget(), which seals its message to this key when Tresk locks or ends.
    c.key = key;
    c.authenticated = true;
    if (!open) {
        // Asking for logins brings up the password prompt; other actions, such as a status check,
        // are told "locked" without disturbing the person.
        if (action == QLatin1String("logins"))
            m_vault.askForPassword();
        return reply(c.socket, id, seq, key, {{QStringLiteral("status"), QStringLiteral("locked")}});
    }
    const QString url = inner.value(QStringLiteral("url")).toString();
    if (action == QLatin1String("status"))
        return reply(c.socket, id, seq, key,
                     {{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("name"), name}});
    if (action == QLatin1String("logins"))
        return reply(c.socket, id, seq, key, logins(url));
    if (action == QLatin1String("password")) {
        const QJsonValue record = inner.value(QStringLiteral("id"));
        // A missing id or one sent as text would convert to 0, so it is refused before the
        // conversion.
        if (!record.isDouble())
            return reply(c.socket, id, seq, key, errorStatus("bad-request"));
        return reply(c.socket, id, seq, key, password(url, qint64(record.toDouble())));
    }
    if (action == QLatin1String("generate")) {
        QString password = passwords::generatePassword(passwords::GeneratorOptions{});
        reply(c.socket, id, seq, key,
              {{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("password"), password}});
        core::wipe(password);
        return;
    }
    const QString username = inner.value(QStringLiteral("username")).toString();
    const QString password = inner.value(QStringLiteral("password")).toString();
    if (action == QLatin1String("check-saved"))
        return reply(c.socket, id, seq, key, checkSaved(url, username, password));
    if (action == QLatin1String("save")) {
        const QUrl u(url);
        // The record's name is built from the scheme and host, so other schemes and addresses that
        // do not parse are turned away, as is a login with no password to keep.
        if (!u.isValid() || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http"))
            || password.isEmpty())
            return reply(c.socket, id, seq, key,
                         {{QStringLiteral("status"), QStringLiteral("error")},
                          {QStringLiteral("error"), QStringLiteral("bad-request")}});
        // The site is measured as it would be stored, so a long path in the address does not count
        // against the limit.
        if (siteName(url).size() > store::TextFieldLimit || username.size() > store::TextFieldLimit
            || password.size() > store::TextFieldLimit)
            return reply(c.socket, id, seq, key,
                         {{QStringLiteral("status"), QStringLiteral("error")},
                          {QStringLiteral("error"), QStringLiteral("too-long")}});
        PendingSave save{c.socket, id, seq, key, url, username, password, name};
        // With "always" set the login is written without a window; otherwise offerSave() may open
        // one for the person.
        reply(c.socket, id, seq, key,
              inner.value(QStringLiteral("always")).toBool() ? saveLogin(save) : offerSave(save));
        core::wipe(save.password);
        return;
    }
    reply(c.socket, id, seq, key,
          {{QStringLiteral("status"), QStringLiteral("error")},
           {QStringLiteral("error"), QStringLiteral("unknown-action")}});
}

QJsonObject Server::logins(const QString& url)
{
    // Names only: a password leaves Tresk one at a time, for the record the person picked.
    QJsonArray found;
    try {
        auto db = store::Database::open(*m_vault.connection());
        const SiteMatcher site(url);
        store::Statement st(*db, "SELECT ID, DomainName, EMail, AccountName FROM Info ORDER BY ID");
        while (st.step()) {
            const store::Value domain = st.text(1);
            // Matching is done here by SiteMatcher and not in the SQL, so the query goes through
            // all records and skips those without a site name.
            if (!domain || !site.matches(*domain))
                continue;
            found.append(QJsonObject{{QStringLiteral("id"), st.integer(0)},
                                     {QStringLiteral("site"), *domain},
                                     {QStringLiteral("email"), st.text(2).value_or(QString())},
                                     {QStringLiteral("account"), st.text(3).value_or(QString())}});
        }
    } catch (const core::Error& e) {
        return vaultError(e);
    }
    return {{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("logins"), found}};
}

// The address is matched against the record again, though the browser already names an id. An id
// of some other site therefore gives no password.
QJsonObject Server::password(const QString& url, qint64 id)
{
    try {
        auto db = store::Database::open(*m_vault.connection());
        const SiteMatcher site(url);
        store::Statement st(*db, "SELECT DomainName, AccountName, Password FROM Info WHERE ID = ?");
        st.bind(1, id);
        // A record of another site, or none, is the same answer: the page learns nothing of it.
        if (!st.step() || !st.text(0) || !site.matches(*st.text(0)))
            return errorStatus("no-match");
        QString secret = st.text(2).value_or(QString());
        QJsonObject answer{{QStringLiteral("status"), QStringLiteral("ok")},
                           {QStringLiteral("id"), id},
                           {QStringLiteral("account"), st.text(1).value_or(QString())},
                           {QStringLiteral("password"), secret}};
        core::wipe(secret);
        return answer;
    } catch (const core::Error& e) {
        return vaultError(e);
    }
}

QJsonObject Server::checkSaved(const QString& url, const QString& username, const QString& password)
{
    // Three outcomes: "known" for a matching record with this password, "changed" when the account
    // is there with other passwords, and "new" when nothing matches.
    QString state = QStringLiteral("new");
    try {
        auto db = store::Database::open(*m_vault.connection());
        const SiteMatcher site(url);
        store::Statement st(*db, "SELECT DomainName, EMail, AccountName, Password FROM Info ORDER BY ID");
        while (st.step()) {
            const store::Value domain = st.text(0);
            if (!domain || !site.matches(*domain))
                continue;
            // Without a user name, any account of the site that holds this password has it.
            if (username.isEmpty() && sameText(st.text(3), password))
                return {{QStringLiteral("status"), QStringLiteral("ok")},
                        {QStringLiteral("saved"), QStringLiteral("known")}};
            if (!sameAccount(username, st.text(2), st.text(1)))
                continue;
            if (sameText(st.text(3), password))
                return {{QStringLiteral("status"), QStringLiteral("ok")},
                        {QStringLiteral("saved"), QStringLiteral("known")}};
            // The search goes on, since a later record may hold the same account with this
            // password. With ann stored twice, under pw1 and then pw2, a login of ann with pw2
            // passes through "changed" and ends as "known".
            state = QStringLiteral("changed");
        }
    } catch (const core::Error& e) {
        return vaultError(e);
    }
    return {{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("saved"), state}};
}

QJsonObject Server::offerSave(const PendingSave& save)
{
    // Record 0 stands for a new login; it is replaced below when the account already exists.
    SaveOffer offer{0, siteName(save.url), save.username, save.password, save.browserName};
    try {
        auto db = store::Database::open(*m_vault.connection());
        const auto [target, same] = savedAccount(*db, save);
        // The same password is already stored, so no window is opened.
        if (same)
            return {{QStringLiteral("status"), QStringLiteral("unchanged")}};
        offer.recordId = target;
    } catch (const core::Error& e) {
        return {{QStringLiteral("status"), QStringLiteral("error")},
                {QStringLiteral("error"), QStringLiteral("vault")},
                {QStringLiteral("message"), e.text()}};
    }
    // Answered now: what the person then does in the window is theirs, not the browser's, to know.
    const QString status = m_vault.openForSaving(offer);
    core::wipe(offer.password);
    return {{QStringLiteral("status"), status}};
}

// Gives the ID of the first matching record and whether its password is the same. If record 4 is
// another site and record 7 is this account with an older password, the result is {7, false}. With
// no match it is {0, false}, and callers read 0 as "insert".
std::pair<qint64, bool> Server::savedAccount(store::Database& db, const PendingSave& save)
{
    const SiteMatcher site(save.url);
    store::Statement st(db, "SELECT ID, DomainName, EMail, AccountName, Password FROM Info ORDER BY ID");
    while (st.step()) {
        const store::Value domain = st.text(1);
        if (!domain || !site.matches(*domain))
            continue;
        if (!sameAccount(save.username, st.text(3), st.text(2)))
            continue;
        return {st.integer(0), sameText(st.text(4), save.password)};
    }
    return {0, false};
}

QJsonObject Server::saveLogin(const PendingSave& save)
{
    try {
        auto db = store::Database::open(*m_vault.connection());
        // The lookup, the write and the history share one transaction, which is committed once all
        // of them are done.
        store::Transaction tx(*db);
        const auto found = savedAccount(*db, save);
        qint64 target = found.first;
        if (found.second) {
            tx.commit();
            return {{QStringLiteral("status"), QStringLiteral("unchanged")}};
        }
        if (target) {
            // The version replaced goes to History as every local update's does.
            const std::optional<store::StoredVersion> before = store::storedVersion(*db, target);
            // Runs after the old version has been read, since the old password is gone from Info
            // afterwards. Just the password is replaced; site, account and notes stay as they are.
            store::Statement update(*db, "UPDATE Info SET Password = ? WHERE ID = ?");
            update.bind(1, store::Value(save.password));
            update.bind(2, target);
            update.step();
            if (before) {
                store::HistoryWriter history(*db);
                history.keep(*before, store::Cause::Local);
                history.prune();
            }
        } else {
            // A name with an @ goes to the e-mail field and leaves the account empty, and any
            // other goes the opposite way. sameAccount() looks at both fields, so the next save
            // finds the record either way.
            const bool isEmail = save.username.contains(QLatin1Char('@'));
            std::array<store::Value, store::FieldCount> values{};
            values[store::FieldDomainName] = siteName(save.url);
            values[store::FieldEMail] = isEmail ? save.username : QString();
            values[store::FieldAccountName] = isEmail ? QString() : save.username;
            values[store::FieldPassword] = save.password;
            values[store::FieldMoreInformation] = QStringLiteral("Saved from %1").arg(save.browserName);
            store::Statement insert(*db, store::InsertInfo);
            target = store::insertInfo(*db, insert, values);
            core::wipe(*values[store::FieldPassword]);
        }
        tx.commit();
        return {{QStringLiteral("status"), QStringLiteral("saved")}, {QStringLiteral("id"), target}};
    } catch (const core::Error& e) {
        return {{QStringLiteral("status"), QStringLiteral("error")},
                {QStringLiteral("error"), QStringLiteral("vault")},
                {QStringLiteral("message"), e.text()}};
    }
}

void Server::askNextAssociation()
{
    // One window at a time, and none while locked, as the answer has to be written to the vault.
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
    // The name is read at once, because the window deletes itself on closing and may be gone when
    // the timer fires.
    connect(window, &QDialog::finished, this, [this, window](int result) {
        const QString chosen = window->chosenName();
        // Put off to the next turn of the event loop, so the answer is handled outside the
        // window's own signal and the lock state is looked at afresh.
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
    // The person is in the browser at this moment, so the window is brought to the front.
    window->raise();
    window->activateWindow();
}

void Server::answerAssociation(bool allowed, const QString& name)
{
    if (m_pending.empty())
        return;
    Pending p = m_pending.front();
    // Taken off the queue before the vault is touched, so a failed write is reported to the
    // browser once and not asked about again.
    m_pending.pop_front();
    if (!allowed) {
        reply(p.socket, p.id, p.seq, p.key, {{QStringLiteral("status"), QStringLiteral("refused")}});
    } else {
        try {
            auto db = store::Database::open(*m_vault.connection());
            const QString kept = addAssociation(*db, name, p.key);
            // isKnown() looks in memory before it reads the vault, so without this the browser
            // would be a stranger again at its next message.
            m_known.insert(p.key);
            // The browser may have gone while the person was deciding. The association is kept all
            // the same, and the reply to a missing socket is dropped in sendSealed().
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
            reply(p.socket, p.id, p.seq, p.key,
                  {{QStringLiteral("status"), QStringLiteral("error")},
                   {QStringLiteral("error"), QStringLiteral("vault")},
                   {QStringLiteral("message"), e.text()}});
        }
    }
    // Goes through the event loop because askNextAssociation() itself calls this method; a direct
    // call would nest once for each waiting request that is already known.
    QTimer::singleShot(0, this, &Server::askNextAssociation);
}

void Server::locked()
{
    // Only the browsers are told. The key pair and m_known stay in memory, so requests that arrive
    // during the lock can still be opened and answered with a sealed "locked".
    pushForget("locked");
}

void Server::unlocked()
{
    try {
        auto db = store::Database::open(*m_vault.connection());
        ServerKey key = loadOrCreateServerKey(*db);
        // The vault's key wins over a published one that differs (damaged, or written by another).
        m_publicKey = key.publicKey;
        // Copied into the buffer made in the constructor, whose size decides the count, so the
        // vault's key must be at least that long.
        std::memcpy(m_secretKey.data(), key.secretKey.data(), m_secretKey.size());
        // Set after both halves are in place, because handleRequest() opens boxes as soon as this
        // is true.
        m_haveSecret = true;
        // Built anew from the vault, so browsers removed since the last unlock are not carried
        // over.
        m_known.clear();
        for (const Association& a : listAssociations(*db))
            m_known.insert(a.publicKey);
    } catch (const core::Error& e) {
        note(e.text());
    }
    // Separate from the block above: when publishing fails, the loaded key still serves this run.
    try {
        const QString published = m_vault.publishedKeyPath();
        // Written only when the file differs, so an ordinary unlock leaves it alone.
        if (m_haveSecret && !published.isEmpty() && readPublishedKey(published) != m_publicKey)
            publishKey(published, m_publicKey);
    } catch (const core::Error& e) {
        note(e.text()); // a Tresk started locked then greets with a key the browsers refuse
    }
    // Requests that came in during the lock get their window now.
    askNextAssociation();
}

void Server::sendClear(QLocalSocket* socket, const QJsonObject& message)
{
    // A client that has gone is passed over in silence, so callers need not check for it.
    if (socket && socket->state() == QLocalSocket::ConnectedState)
        socket->write(frame(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void Server::sendSealed(QLocalSocket* socket, const QByteArray& key, const QJsonObject& outer, QJsonObject inner)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    QByteArray plain = QJsonDocument(inner).toJson(QJsonDocument::Compact);
    // crypto_box must not see the same nonce twice for one pair of keys. A fresh random one of 24
    // bytes makes a repeat too unlikely to matter, with no counter to keep.
    const QByteArray nonce = randomBytes(crypto_box_NONCEBYTES);
    QByteArray box(plain.size() + qsizetype(crypto_box_MACBYTES), Qt::Uninitialized);
    const int sealed = crypto_box_easy(reinterpret_cast<unsigned char*>(box.data()),
                                       reinterpret_cast<const unsigned char*>(plain.constData()), quint64(plain.size()),
                                       reinterpret_cast<const unsigned char*>(nonce.constData()),
                                       reinterpret_cast<const unsigned char*>(key.constData()), m_secretKey.data());
    // Done before the result is checked, so the plain text is cleared on the failing path as well.
    core::wipe(plain);
    if (sealed != 0) // a key that is not a curve point
        return;
    QJsonObject message = outer;
    // The nonce travels in the clear because the browser needs it to open the box.
    message.insert(QStringLiteral("nonce"), toBase64(nonce));
    message.insert(QStringLiteral("box"), toBase64(box));
    socket->write(frame(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void Server::reply(QLocalSocket* socket, const QJsonValue& id, qint64 seq, const QByteArray& key, QJsonObject inner)
{
    // The number goes inside the box, where it cannot be changed without the box failing to open.
    // The id stays outside, so the browser can find the waiting request first.
    inner.insert(QStringLiteral("seq"), seq);
    sendSealed(socket, key, {{QStringLiteral("type"), QStringLiteral("reply")}, {QStringLiteral("id"), id}},
               std::move(inner));
}

void Server::pushForget(const char* reason)
{
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        // A client that has not authenticated has no key to seal to, and has been given no logins
        // to forget.
        if (!it->authenticated || !it->socket)
            continue;
        sendSealed(
            it->socket, it->key, {{QStringLiteral("type"), QStringLiteral("push")}},
            {{QStringLiteral("event"), QStringLiteral("forget")}, {QStringLiteral("reason"), QLatin1String(reason)}});
        // Hands the bytes over now, since at exit the event loop may not run again for these
        // sockets.
        it->socket->flush();
    }
}

} // namespace browser
