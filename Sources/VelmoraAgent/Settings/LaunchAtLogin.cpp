#include "LaunchAtLogin.h"

#include "AppIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace LaunchAtLogin {

namespace {

bool hasControlCharacter(const QString &text) {
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The value of a key of the [Desktop Entry] group, trimmed; nothing when it is absent.
std::optional<QString> desktopEntryValue(const QByteArray &content, const QString &key) {
    bool inMainGroup = false;
    std::optional<QString> found;
    for (const QByteArray &rawLine : content.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inMainGroup = line == u"[Desktop Entry]"_s;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inMainGroup || equals < 0)
            continue;
        if (line.left(equals).trimmed() == key)
            found = line.mid(equals + 1).trimmed();
    }
    return found;
}

QByteArray entryContent(const QString &exec) {
    const QString text = u"[Desktop Entry]\n"
                         u"Type=Application\n"
                         u"Name="_s + AppIdentity::displayName + u"\n"
                         u"Exec="_s + exec + u"\n"
                         u"NoDisplay=true\n"
                         u"X-GNOME-Autostart-enabled=true\n"_s;
    return text.toUtf8();
}

} // namespace

Places Places::current() {
    Places places;
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    places.configHome = !configHome.isEmpty() && QDir::isAbsolutePath(configHome)
                            ? configHome
                            : QDir::homePath() + u"/.config"_s;
    places.programPath = QCoreApplication::applicationFilePath();
    places.systemUnitFolders = {u"/etc/systemd/user"_s, u"/usr/lib/systemd/user"_s};
    // Where our own install puts the unit: <prefix>/lib/systemd/user beside <prefix>/bin.
    if (!places.programPath.isEmpty()) {
        const QString prefix = QFileInfo(places.programPath).absoluteDir().absoluteFilePath(u".."_s);
        const QString folder = QDir::cleanPath(prefix + u"/lib/systemd/user"_s);
        if (!places.systemUnitFolders.contains(folder))
            places.systemUnitFolders.append(folder);
    }
    return places;
}

QString entryPath(const Places &places) {
    return places.configHome + u"/autostart/"_s + AppIdentity::bundleIdentifier + u".desktop"_s;
}

QString unitFileName() {
    return AppIdentity::launchAgentLabel + u".service"_s;
}

bool managedByInstaller(const Places &places) {
    QStringList folders{places.configHome + u"/systemd/user"_s};
    folders.append(places.systemUnitFolders);
    return std::any_of(folders.cbegin(), folders.cend(), [](const QString &folder) {
        // A dangling link counts too: an item of that name is there.
        const QFileInfo item(folder + u'/' + unitFileName());
        return item.exists() || item.isSymLink();
    });
}

bool isEnabled(const Places &places) {
    QFile entry(entryPath(places));
    if (!QFileInfo(entry).isFile() || !entry.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = entry.readAll();
    return desktopEntryValue(content, u"Hidden"_s) != u"true"_s &&
           desktopEntryValue(content, u"X-GNOME-Autostart-enabled"_s) != u"false"_s;
}

std::optional<QString> execValue(const QString &programPath) {
    if (programPath.isEmpty() || hasControlCharacter(programPath))
        return std::nullopt;
    // Inside double quotes the launcher's shell-like parsing gives ", `, $ and \ their meaning
    // unless escaped; a field code starts with %, so a literal one is doubled.
    QString quoted;
    for (const QChar c : programPath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
        if (c == u'%')
            quoted += u'%';
    }
    const QString exec = u"env VERBLY_LAUNCHED_AT_LOGIN=1 \""_s + quoted + u'"';
    // The key file itself reads "\\" as one backslash.
    QString escaped = exec;
    escaped.replace(u"\\"_s, u"\\\\"_s);
    return escaped;
}

bool set(bool wanted, const Places &places) {
    const QString path = entryPath(places);
    if (wanted) {
        const std::optional<QString> exec = execValue(places.programPath);
        // An entry written earlier for another path stays as it is, but it does not start the
        // program that was asked for.
        if (!exec)
            return false;
        if (QDir().mkpath(QFileInfo(path).absolutePath())) {
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(entryContent(*exec));
                file.commit();
            }
        }
    } else {
        const QFileInfo entry(path);
        if (entry.isSymLink() || (entry.exists() && !entry.isDir()))
            QFile::remove(path);
    }
    return isEnabled(places);
}

} // namespace LaunchAtLogin
