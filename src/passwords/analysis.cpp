// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysis.h"

#include "core/error.h"

#include "strength.h"

#include <QHash>

#include <algorithm>
#include <thread>

namespace passwords {

using core::Error;
using namespace core;

// Judges every stored password in three ways and lists what is wrong with it. analyzePasswords
// first gathers the indexes of the records that isJudgedPassword accepts, and the strengths and
// breach counts it then collects run parallel to that list, not to the records. Reuse is found by
// grouping those records under their password. A last pass over the list turns the three results
// into findings, so their order does not depend on how the threads ran.
bool isJudgedPassword(const Value& password)
{
    return !holdsNothing(password);
}

namespace {

std::vector<Strength> strengths(const std::vector<AccountRecord>& records, const std::vector<size_t>& judged)
{
    // Sized before any thread starts, so each one writes its own slots of a vector that never
    // grows, and no lock is needed.
    std::vector<Strength> out(judged.size());
    const auto work = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const AccountRecord& r = records[judged[i]];
            QStringList userWords;
            for (int f : {FieldDomainName, FieldEMail, FieldAccountName})
                if (r.values[size_t(f)])
                    userWords << *r.values[size_t(f)];
            out[i] = estimateStrength(*r.values[FieldPassword], userWords);
        }
    };
    // zxcvbn keeps no state between calls; a large vault is shared out over the cores.
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (judged.size() < 256 || threads == 1) {
        work(0, judged.size());
        return out;
    }
    std::vector<std::thread> pool;
    // Rounded up so that no password is left over: 257 passwords on 8 threads give 33 each, and
    // the last thread takes 26.
    const size_t per = (judged.size() + threads - 1) / threads;
    for (size_t from = 0; from < judged.size(); from += per)
        pool.emplace_back(work, from, std::min(judged.size(), from + per));
    for (std::thread& t : pool)
        t.join();
    return out;
}

} // namespace

std::vector<PasswordFinding> analyzePasswords(const std::vector<AccountRecord>& records, BreachFile* breaches,
                                              const BreachFile::Progress& progress)
{
    std::vector<size_t> judged;
    for (size_t i = 0; i < records.size(); ++i)
        if (isJudgedPassword(records[i].values[FieldPassword]))
            judged.push_back(i);

    const std::vector<Strength> strength = strengths(records, judged);

    QHash<QString, std::vector<size_t>> holders; // password -> records, in table order
    for (size_t i : judged)
        holders[*records[i].values[FieldPassword]].push_back(i);

    std::vector<quint64> breached;
    if (breaches) {
        // Built in the order of judged, so that breached[k] belongs to the record judged[k].
        std::vector<Sha1> hashes;
        hashes.reserve(judged.size());
        for (size_t i : judged)
            hashes.push_back(sha1Of(*records[i].values[FieldPassword]));
        breached = breaches->counts(hashes, progress);
    }

    std::vector<PasswordFinding> out;
    for (size_t k = 0; k < judged.size(); ++k) {
        const size_t i = judged[k];
        if (strength[k].weak()) {
            PasswordFinding f;
            f.record = i;
            f.kind = PasswordFinding::Kind::Weak;
            f.score = strength[k].score;
            out.push_back(f);
        }
        // The list holds at least this record itself, so only a size above one means that another
        // record shares the password.
        const std::vector<size_t>& same = holders.value(*records[i].values[FieldPassword]);
        if (same.size() > 1) {
            PasswordFinding f;
            f.record = i;
            f.kind = PasswordFinding::Kind::Reused;
            for (size_t j : same)
                if (j != i)
                    f.otherIds.push_back(records[j].id);
            out.push_back(f);
        }
        // Without a breach file breached is empty, so breaches has to be tested before the index
        // is used.
        if (breaches && breached[k] > 0) {
            PasswordFinding f;
            f.record = i;
            f.kind = PasswordFinding::Kind::Pwned;
            f.count = breached[k];
            out.push_back(f);
        }
    }
    return out;
}

} // namespace passwords
