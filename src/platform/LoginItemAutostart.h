#pragma once

#include "platform/LoginItem.h"

// The login item as an XDG autostart entry: the desktop file
// "kestrune.desktop" in $XDG_CONFIG_HOME/autostart that starts the program's
// executable. The entry counts as registered while the file exists and is
// neither hidden nor switched off; registering writes it atomically,
// unregistering removes it.
class LoginItemAutostart final : public LoginItem
{
public:
    // The defaults are the user's autostart folder and this process's executable.
    explicit LoginItemAutostart(QString autostartDir = defaultAutostartDir(),
                                QString executable = defaultExecutable());

    static QString defaultAutostartDir();
    static QString defaultExecutable();

    QString filePath() const;

    Status status() const override;
    [[nodiscard]] bool registerItem(QString *error) override;
    [[nodiscard]] bool unregisterItem(QString *error) override;
    // Says so when the executable lies in a CMake build tree: a rebuild or a
    // removed tree leaves the entry pointing at nothing.
    QString caveat() const override;
    // Rewrites an enabled entry whose Exec starts another executable, when
    // this executable does not lie in a build tree.
    [[nodiscard]] bool followProgram(QString *previous, QString *error) override;

    // The executable an entry's Exec value starts: its first argument with
    // the quoting of execArgument() undone.
    static QString execProgram(const QString &execValue);

    // The executable as one argument of an Exec line: quoted when it holds a
    // space or a reserved character, with '%' doubled.
    static QString execArgument(const QString &executable);

private:
    // The build tree that holds the executable, or empty.
    QString buildTree() const;

    QString m_dir;
    QString m_executable;
};
