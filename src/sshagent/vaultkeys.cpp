// SPDX-License-Identifier: GPL-3.0-or-later
#include "vaultkeys.h"

#include "core/secure.h"
#include "store/extras.h"

namespace sshagent {

std::vector<Key> recordKeys(const QString& key, const QString& certificate)
{
    std::vector<Key> out;
    std::string text = key.toStdString();
    try {
        for (Key& k : parseOpenSshPrivateKey(text)) {
            if (!certificate.isEmpty()) {
                try {
                    out.push_back(withCertificate(k, certificate.toStdString()));
                } catch (const KeyError&) {
                }
            }
            out.push_back(std::move(k));
        }
    } catch (const KeyError&) {
    }
    wipeBytes(text);
    return out;
}

std::vector<Key> vaultKeys(store::Database& db)
{
    std::vector<Key> out;
    const QString keyName = QString::fromLatin1(ExtraSshKey), certName = QString::fromLatin1(ExtraSshCert);
    auto records = store::RecordExtras(db).everyRecord();
    for (auto& [uuid, extras] : records) {
        auto key = extras.find(keyName);
        if (key == extras.end())
            continue;
        auto cert = extras.find(certName);
        for (Key& k : recordKeys(key->second, cert == extras.end() ? QString() : cert->second))
            out.push_back(std::move(k));
    }
    for (auto& [uuid, extras] : records)
        for (auto& [name, value] : extras)
            core::wipe(value);
    return out;
}

} // namespace sshagent
