// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview.h"

#include "dataenv.h"
#include "datarep.h"

#include "core/error.h"
#include "ui/dialogs.h"

#include <memory>
#include <new>

namespace report {

namespace {

// Previews one record's report through a data environment that lives in a single process-wide
// slot. A click reuses or builds the environment for the given connection, binds the five texts to
// its command, shows the report and closes the recordset, so that the next click queries afresh.
// The slot owns the environment: references and pointers handed out earlier die when it is
// replaced or dropped.
std::unique_ptr<DataEnv>& dataEnvSlot()
{
    static std::unique_ptr<DataEnv> env;
    return env;
}

bool sameVault(const store::ConnectionSettings& a, const store::ConnectionSettings& b)
{
    // A key on one side only already means different vaults. Past this test both keys are set or
    // both are missing, so the comparison below may dereference them.
    if (a.databaseFile != b.databaseFile || a.vfs != b.vfs || bool(a.key) != bool(b.key))
        return false;
    return !a.key || a.key == b.key || a.key->equals(*b.key);
}

} // namespace

void pointCommand1(DataEnv& env, const QStringList& fiveTexts)
{
    if (fiveTexts.size() != 5)
        throw core::Error(
            QStringLiteral("The preview needs the five texts of the record, but %1 were given.").arg(fiveTexts.size()),
            core::Error::Kind::BadInput);
    static const char* const names[] = {"DomainName", "EMail", "AccountName", "Password", "MoreInformation"};
    Command& command = env.Commands().Item(1);
    command.CommandType = adCmdText;
    command.CommandText = QString::fromLatin1(SelectByFiveTexts);
    // The environment is reused between previews, so the parameters of the last one must go first.
    // The new ones follow the order of the question marks in SelectByFiveTexts.
    command.Parameters.clear();
    for (int i = 0; i < 5; ++i)
        command.Parameters.append(Parameter{QString::fromLatin1(names[i]), store::Value(fiveTexts[i])});
}

DataEnv& dataEnv(const store::ConnectionSettings& connection)
{
    std::unique_ptr<DataEnv>& env = dataEnvSlot();
    if (!env || !sameVault(env->Connection1.settings(), connection))
        env = std::make_unique<DataEnv>(connection);
    return *env;
}

DataEnv* currentDataEnv()
{
    return dataEnvSlot().get();
}

void dropDataEnv()
{
    dataEnvSlot().reset();
}

void cmdpreview_Click(QWidget* mainWindow, ui::Dialogs& dialogs, const store::ConnectionSettings& connection,
                      const QStringList& fiveTexts)
{
    DataEnv* env = nullptr;
    try {
        env = &dataEnv(connection);
        pointCommand1(*env, fiveTexts);
        DataRep::Show(mainWindow, dialogs, *env);
        if (env->rsCommand1.State() == adStateOpen)
            env->rsCommand1.Close();
        return;
    } catch (const core::Error& e) {
        dialogs.showError(e.text());
    } catch (const std::bad_alloc&) {
        dialogs.showError(QStringLiteral("There is not enough memory to show the preview."));
    }
    // The next preview runs its selection afresh.
    if (env)
        env->rsCommand1.Close();
}

} // namespace report
