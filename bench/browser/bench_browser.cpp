// SPDX-License-Identifier: GPL-3.0-or-later
// Tresk's side of a fill: sealed "logins" requests (then "password") over the real socket, answered from vaults
// of 1 000 to 100 000 rows (open the vault, match every DomainName with the Public Suffix List,
// seal the answer), as the extension's click waits for it. Goal: well under the 150 ms a click
// may take to fill, at every size.
#include "benchmain.h"

#include "client.h"
#include "testvault.h"

#include "browser/associations.h"
#include "browser/server.h"
#include "browser/sitematch.h"

#include <QApplication>
#include <QJsonArray>
#include <QTemporaryDir>

#include <map>
#include <memory>

namespace {

class OpenVault : public browser::Vault {
public:
    std::optional<store::ConnectionSettings> open;
    std::optional<store::ConnectionSettings> connection() override { return open; }
};

struct Fixture {
    QTemporaryDir runtime;
    testing_support::TestVault vault;
    OpenVault access;
    std::unique_ptr<browser::Server> server;
    testing_support::BrowserClient client;

    explicit Fixture(int rows)
    {
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        vault.fill(rows);
        vault.add("example.com", "", "ana", "ana-pw", "");
        {
            auto db = vault.openDatabase();
            browser::addAssociation(*db, "bench", client.publicKey());
        }
        access.open = vault.connection();
        server = std::make_unique<browser::Server>(access);
        // Unlocked first: the greeting then carries the vault's long-term key.
        server->unlocked();
        if (!server->listen() || !client.connect(server->path()) || !client.hello())
            qFatal("the bench could not reach its server");
    }
};

Fixture& fixture(int rows)
{
    static std::map<int, std::unique_ptr<Fixture>> made;
    auto& f = made[rows];
    if (!f)
        f = std::make_unique<Fixture>(rows);
    return *f;
}

void BM_LoginsRequest(benchmark::State& state)
{
    Fixture& f = fixture(int(state.range(0)));
    for (auto _ : state) {
        const QJsonObject answer = f.client.request({{"action", "logins"}, {"url", "https://login.example.com/"}});
        if (answer.value("logins").toArray().size() != 1) {
            state.SkipWithError("the answer does not hold the one login");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoginsRequest)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A whole fill as the extension makes it: the names, then the one password picked.
void BM_FillRequest(benchmark::State& state)
{
    Fixture& f = fixture(int(state.range(0)));
    for (auto _ : state) {
        const QJsonObject names = f.client.request({{"action", "logins"}, {"url", "https://login.example.com/"}});
        const QJsonValue id = names.value("logins").toArray().at(0).toObject().value("id");
        const QJsonObject one = f.client.request(
            {{"action", "password"}, {"url", "https://login.example.com/"}, {"id", id}});
        if (one.value("password").toString() != QLatin1String("ana-pw")) {
            state.SkipWithError("the answer does not hold the login's password");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillRequest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The match alone, per record: what a large vault costs beyond reading it.
void BM_SiteMatch(benchmark::State& state)
{
    int matched = 0;
    for (auto _ : state)
        matched += browser::siteMatches(QStringLiteral("www.example.co.uk"),
                                        QStringLiteral("https://login.example.co.uk/form"));
    benchmark::DoNotOptimize(matched);
}
BENCHMARK(BM_SiteMatch);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv);
}
