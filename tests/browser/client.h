// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A browser's side of the protocol, for the tests: the greeting, sealed requests, and the raw
// messages so that a test can replay, reorder or forge them.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTest>

#include <sodium.h>

#include <cstring>

namespace testing_support {

// Plays a browser's end of the protocol over a local socket, where each message is a four-byte
// length followed by JSON. The calls have an order: connect(), then hello(), which fetches the
// server's key and the session and restarts the numbering, and only then sealed requests, which
// need all three. request() does a whole round of seal(), sendRaw(), receive() and open(); tests
// call these one by one when they want to repeat, hold back or alter a message. The key pair made
// in the constructor is the browser's identity.
class BrowserClient {
public:
    BrowserClient() { crypto_box_keypair(m_public, m_secret); }

    bool connect(const QString& path)
    {
        m_socket.connectToServer(path);
        return m_socket.waitForConnected(5000);
    }
    QLocalSocket& socket() { return m_socket; }
    QByteArray publicKey() const { return QByteArray(reinterpret_cast<const char*>(m_public), 32); }
    // Makes this client the same browser as the other in Tresk's eyes. The session, the server's
    // key and the numbering stay its own.
    void useKeysOf(const BrowserClient& other)
    {
        std::memcpy(m_public, other.m_public, 32);
        std::memcpy(m_secret, other.m_secret, 32);
    }

    void sendRaw(const QByteArray& json)
    {
        // In the machine's own byte order, as both ends run on it: {"a":1} goes out as the number
        // 7 and then 7 bytes.
        const quint32 size = quint32(json.size());
        m_socket.write(reinterpret_cast<const char*>(&size), 4);
        m_socket.write(json);
        m_socket.flush();
    }
    void send(const QJsonObject& message) { sendRaw(QJsonDocument(message).toJson(QJsonDocument::Compact)); }

    // The next message; an empty object when none comes.
    QJsonObject receive(int timeoutMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (true) {
            if (m_buffer.size() >= 4) {
                quint32 size = 0;
                std::memcpy(&size, m_buffer.constData(), 4);
                // An incomplete message stays in the buffer, as does whatever follows a complete
                // one: with size 7 and 20 bytes buffered, 11 are used up and 9 wait for the next
                // call.
                if (m_buffer.size() >= qsizetype(4 + size)) {
                    const QByteArray json = m_buffer.mid(4, size);
                    m_buffer.remove(0, 4 + size);
                    return QJsonDocument::fromJson(json).object();
                }
            }
            // Checked after the buffer, so a message already read is still returned when the time
            // is up or the server has hung up.
            if (t.elapsed() > timeoutMs || m_socket.state() != QLocalSocket::ConnectedState)
                return {};
            // Runs the event loop instead of blocking on the socket, because a server in this same
            // process needs it to answer.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_buffer += m_socket.readAll();
        }
    }

    bool hello()
    {
        send({{"type", "hello"}, {"id", 0}});
        const QJsonObject answer = receive();
        m_serverKey = QByteArray::fromBase64(answer.value("serverKey").toString().toLatin1());
        m_session = answer.value("session").toString();
        // The first request sealed in this session therefore carries number 1.
        m_seq = 0;
        lastHello = answer;
        return m_serverKey.size() == 32;
    }

    // The request as it goes on the wire, with the next sequence number unless one is given.
    QByteArray seal(QJsonObject inner, qint64 seq = -1, const QByteArray& serverKey = {})
    {
        inner.insert("session", m_session);
        // Session and number go inside the box, where they cannot be altered without the keys. A
        // number given by the caller leaves the count alone.
        inner.insert("seq", seq < 0 ? ++m_seq : seq);
        const QByteArray plain = QJsonDocument(inner).toJson(QJsonDocument::Compact);
        unsigned char nonce[crypto_box_NONCEBYTES];
        randombytes_buf(nonce, sizeof nonce);
        // The box is longer than its text by the 16-byte authentication code: 50 bytes become 66.
        QByteArray box(plain.size() + crypto_box_MACBYTES, 0);
        const QByteArray to = serverKey.isEmpty() ? m_serverKey : serverKey;
        if (crypto_box_easy(reinterpret_cast<unsigned char*>(box.data()),
                            reinterpret_cast<const unsigned char*>(plain.constData()), quint64(plain.size()), nonce,
                            reinterpret_cast<const unsigned char*>(to.constData()), m_secret)
            != 0)
            return {};
        return QJsonDocument(QJsonObject{{"type", "request"},
                                         {"id", int(++m_id)},
                                         {"clientKey", QString::fromLatin1(publicKey().toBase64())},
                                         {"nonce", QString::fromLatin1(
                                                       QByteArray(reinterpret_cast<char*>(nonce), 24).toBase64())},
                                         {"box", QString::fromLatin1(box.toBase64())}})
            .toJson(QJsonDocument::Compact);
    }

    // Opens a sealed reply or push; the clear message itself otherwise (an error).
    QJsonObject open(const QJsonObject& message) const
    {
        if (!message.contains("box"))
            return message;
        const QByteArray nonce = QByteArray::fromBase64(message.value("nonce").toString().toLatin1());
        const QByteArray box = QByteArray::fromBase64(message.value("box").toString().toLatin1());
        QByteArray plain(box.size() - qsizetype(crypto_box_MACBYTES), 0);
        if (box.size() < qsizetype(crypto_box_MACBYTES)
            || crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                    reinterpret_cast<const unsigned char*>(box.constData()), quint64(box.size()),
                                    reinterpret_cast<const unsigned char*>(nonce.constData()),
                                    reinterpret_cast<const unsigned char*>(m_serverKey.constData()), m_secret)
                   != 0)
            return {{"unopened", true}};
        QJsonObject inner = QJsonDocument::fromJson(plain).object();
        // Added here and not sent by the server, so a test can tell a sealed reply from a clear
        // one.
        inner.insert("sealed", true);
        return inner;
    }

    // Takes the next message whatever it is, so a push still unread would be mistaken for the
    // answer; read pushes first.
    QJsonObject request(const QJsonObject& inner, int timeoutMs = 5000)
    {
        sendRaw(seal(inner));
        return open(receive(timeoutMs));
    }

    QJsonObject lastHello;

private:
    unsigned char m_public[crypto_box_PUBLICKEYBYTES];
    unsigned char m_secret[crypto_box_SECRETKEYBYTES];
    QLocalSocket m_socket;
    QByteArray m_buffer;
    QByteArray m_serverKey;
    QString m_session;
    qint64 m_seq = 0;
    qint64 m_id = 0;
};

} // namespace testing_support
