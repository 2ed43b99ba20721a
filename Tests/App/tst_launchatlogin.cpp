// The autostart entry that opens the program at login, and the installer's unit that replaces it.
#include "Settings/LaunchAtLogin.h"
#include "Shell/AppController.h"
#include "Shell/LaunchContext.h"
#include "Shell/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QHash>
#include <QSet>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include "AppTestMain.h"

#include <csignal>
#include <sys/types.h>

using namespace Qt::StringLiterals;

namespace {

// Returns true only when the file opens and every byte is written; opening for writing alone
// truncates an existing file, and empty content still yields true, which is how the empty unit
// files below are made.
bool writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file that cannot be opened reads as an empty array, so a missing file and an empty one compare
// equal in the checks below.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// How systemd's service manager answers an end of a unit's main process, from the [Service]
// settings that decide it (systemd.service(5): Restart=, SuccessExitStatus=,
// RestartPreventExitStatus=, RestartForceExitStatus=): started again or not.
struct UnitRestartRules {
    // With no Restart= line the policy stays "no", so restarts() answers false unless a
    // RestartForceExitStatus= entry matches.
    QString restart = u"no"_s;
    // One list of process ends, kept as two sets because an exit status and a signal number can
    // share a value; contains() picks the set by bySignal, so status 9 and SIGKILL never match
    // each other.
    struct Ends {
        QSet<int> statuses;
        QSet<int> signalNumbers;
        bool contains(bool bySignal, int number) const {
            return bySignal ? signalNumbers.contains(number) : statuses.contains(number);
        }
    };
    // One list for each of the three settings named above; each starts empty.
    Ends success, prevent, force;
    // Settings or values this does not read, which would make its answer a guess.
    QStringList unreadable;

    // Parses the unit text line by line, keeping the last "[...]" header seen as the current
    // section and reading only key=value lines under [Service]. Items from repeated lines add up,
    // and the last Restart= wins. For example, "SuccessExitStatus=3 SIGTERM" puts 3 into
    // success.statuses and SIGTERM into success.signalNumbers, while "SuccessExitStatus=300" is
    // recorded as unreadable.
    static UnitRestartRules read(const QString &unitText) {
        // Signal names without their "SIG" prefix, mapped to this platform's numbers from
        // <csignal>; a name missing here makes its item unreadable rather than ignored.
        static const QHash<QString, int> signalNames{
            {u"HUP"_s, SIGHUP},   {u"INT"_s, SIGINT},   {u"QUIT"_s, SIGQUIT}, {u"ILL"_s, SIGILL},
            {u"TRAP"_s, SIGTRAP}, {u"ABRT"_s, SIGABRT}, {u"BUS"_s, SIGBUS},   {u"FPE"_s, SIGFPE},
            {u"KILL"_s, SIGKILL}, {u"USR1"_s, SIGUSR1}, {u"SEGV"_s, SIGSEGV}, {u"USR2"_s, SIGUSR2},
            {u"PIPE"_s, SIGPIPE}, {u"ALRM"_s, SIGALRM}, {u"TERM"_s, SIGTERM}};
        UnitRestartRules rules;
        QString section;
        for (const QString &line : unitText.split(u'\n')) {
            const QString trimmed = line.trimmed();
            // A header line has no '=', so the check below skips the header itself while its name
            // becomes the section for the lines that follow.
            if (trimmed.startsWith(u'['))
                section = trimmed;
            // Lines outside [Service], lines without '=', and comment lines starting with '#' or
            // ';' take no part.
            if (section != u"[Service]"_s || !trimmed.contains(u'=') || trimmed.startsWith(u'#') ||
                trimmed.startsWith(u';'))
                continue;
            // The key is the text before the first '='; the value keeps everything after it, so a
            // value may itself contain '='.
            const QString key = trimmed.section(u'=', 0, 0).trimmed();
            const QString value = trimmed.section(u'=', 1).trimmed();
            if (key == u"Restart"_s) {
                rules.restart = value;
                continue;
            }
            // Only these three list settings are read; any other key in [Service] is skipped
            // without being marked unreadable.
            Ends *ends = key == u"SuccessExitStatus"_s         ? &rules.success
                         : key == u"RestartPreventExitStatus"_s ? &rules.prevent
                         : key == u"RestartForceExitStatus"_s   ? &rules.force
                                                                : nullptr;
            if (!ends)
                continue;
            // Clearing resets both the statuses and the signals; the split below then yields no
            // items, so the list stays empty until a later line adds to it.
            if (value.isEmpty()) // an empty assignment clears the list
                *ends = {};
            for (const QString &item : value.split(u' ', Qt::SkipEmptyParts)) {
                bool isNumber = false;
                const int status = item.toInt(&isNumber);
                // Lets "SIGTERM" and "TERM" find the same table entry; a plain number such as "15"
                // fails both the table and, when outside 0..255, the status check.
                const QString name = item.startsWith(u"SIG"_s) ? item.mid(3) : item;
                // Numbers are taken as exit statuses only within 0..255; "-1" parses as a number
                // but falls through to the name lookup and, not being found, is recorded as
                // unreadable.
                if (isNumber && status >= 0 && status <= 255)
                    ends->statuses.insert(status);
                else if (signalNames.contains(name))
                    ends->signalNumbers.insert(signalNames.value(name));
                else
                    rules.unreadable.append(key + u'=' + item);
            }
        }
        // Any other Restart= value is recorded as unreadable; restarts() would otherwise treat it
        // like "no".
        static const QStringList restartValues{u"no"_s,       u"on-success"_s, u"on-failure"_s, u"on-abnormal"_s,
                                               u"on-abort"_s, u"on-watchdog"_s, u"always"_s};
        if (!restartValues.contains(rules.restart))
            rules.unreadable.append(u"Restart="_s + rules.restart);
        return rules;
    }

    // Whether the process is started again after it ended with an exit status (or was ended by
    // a signal); a watchdog or a time-out play no part here.
    bool restarts(bool bySignal, int number) const {
        // The order matters: a prevent entry wins over a force entry, and both win over the
        // Restart= policy. A status listed in both lists is therefore not restarted.
        if (prevent.contains(bySignal, number))
            return false;
        if (force.contains(bySignal, number))
            return true;
        // These signals, exit status 0 and anything in the success list count as a clean end,
        // which on-success, on-failure and on-abnormal use below.
        static const QSet<int> cleanSignals{SIGHUP, SIGINT, SIGTERM, SIGPIPE};
        const bool clean = success.contains(bySignal, number) ||
                           (bySignal ? cleanSignals.contains(number) : number == 0);
        // Worked cases: under on-failure, exit status 1 (not in success) is unclean and restarts,
        // while SIGTERM is clean and does not; under on-abnormal, exit status 1 does not restart
        // because only unclean signals do.
        if (restart == u"always"_s)
            return true;
        if (restart == u"on-success"_s)
            return clean;
        if (restart == u"on-failure"_s)
            return !clean;
        if (restart == u"on-abnormal"_s || restart == u"on-abort"_s)
            return bySignal && !clean;
        // "no", "on-watchdog" and any unread value end here without a restart, since watchdog ends
        // are outside this model.
        return false;
    }
};

} // namespace

// Tests the autostart entry, the launch markers and the installer's unit check against places
// inside a temporary root, so the user's own folders are never touched.
class TestLaunchAtLogin : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // Rebuilt by init() before every test function; tests change programPath freely because the
    // next init() resets it.
    LaunchAtLogin::Places m_places;

    QString autostartFolder() const { return m_places.configHome + u"/autostart"_s; }
    QString entry() const { return LaunchAtLogin::entryPath(m_places); }

private slots:
    // Runs before each test function, emptying the temporary root so files from one test cannot
    // change the next one's result; removeRecursively also deletes the root, so it is made again.
    void init() {
        QVERIFY(m_root.isValid());
        QDir(m_root.path()).removeRecursively();
        QVERIFY(QDir().mkpath(m_root.path()));
        m_places.configHome = m_root.filePath(u"config"_s);
        m_places.systemUnitFolders = {m_root.filePath(u"etc-user"_s), m_root.filePath(u"lib-user"_s)};
        // The Exec line written for the entry is expected to quote exactly this path.
        m_places.programPath = u"/opt/verbly/bin/verbly"_s;
    }

    // Only the exact values "app.verbly.agent" and "1" turn a marker on; case changes, trailing
    // spaces, other labels, empty values and other spellings of true all leave both flags off.
    void launchMarkersAreReadExactlyAndRemoved_data() {
        // A null value leaves the variable unset.
        QTest::addColumn<QByteArray>("agentValue");
        QTest::addColumn<QByteArray>("loginValue");
        QTest::addColumn<bool>("launchAgent");
        QTest::addColumn<bool>("loginItem");
        QTest::newRow("neither") << QByteArray() << QByteArray() << false << false;
        QTest::newRow("the unit") << "app.verbly.agent"_ba << QByteArray() << true << false;
        QTest::newRow("the autostart entry") << QByteArray() << "1"_ba << false << true;
        QTest::newRow("both") << "app.verbly.agent"_ba << "1"_ba << true << true;
        QTest::newRow("label in other letters") << "App.Verbly.Agent"_ba << QByteArray() << false << false;
        QTest::newRow("label with a space") << "app.verbly.agent "_ba << QByteArray() << false << false;
        QTest::newRow("another label") << "app.verbly.mac"_ba << QByteArray() << false << false;
        QTest::newRow("empty values") << ""_ba << ""_ba << false << false;
        QTest::newRow("other flags") << QByteArray() << "true"_ba << false << false;
        QTest::newRow("flag with a zero") << QByteArray() << "01"_ba << false << false;
    }
    void launchMarkersAreReadExactlyAndRemoved() {
        QFETCH(QByteArray, agentValue);
        QFETCH(QByteArray, loginValue);
        // Each row sets or unsets both markers, so a value left by an earlier row cannot leak into
        // this one.
        for (const auto &[name, value] : {std::pair{"VERBLY_LAUNCH_AGENT", agentValue},
                                          std::pair{"VERBLY_LAUNCHED_AT_LOGIN", loginValue}}) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
        // Whatever the values were, reading the markers must remove both, as the two checks below
        // require.
        const LaunchContext context = LaunchContext::takeFromEnvironment();
        QTEST(context.launchAgent, "launchAgent");
        QTEST(context.loginItem, "loginItem");
        QVERIFY(!qEnvironmentVariableIsSet("VERBLY_LAUNCH_AGENT"));
        QVERIFY(!qEnvironmentVariableIsSet("VERBLY_LAUNCHED_AT_LOGIN"));
        // A program started from here afterwards (the sign-in's browser) inherits neither.
        QProcess child;
        // env prints the environment a child inherits; the HOME check shows its output was
        // captured before the absence of the markers is trusted.
        child.start(u"env"_s, {});
        QVERIFY(child.waitForFinished(10000));
        const QByteArray environment = child.readAllStandardOutput();
        QVERIFY(environment.contains("HOME="));
        QVERIFY2(!environment.contains("VERBLY_LAUNCH"), environment.constData());
    }

    // The built program, started as the login unit and the autostart entry start it, settles its
    // environment (its platform default set, both markers removed) before its first thread starts
    // and changes nothing in it afterwards: setenv() and unsetenv() are not safe while another
    // thread reads the environment. A probe loaded into it logs each change and its first thread.
    void theProgramSettlesItsEnvironmentBeforeItsFirstThread() {
        const QString log = m_root.filePath(u"environment.log"_s);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removed so the program has to set its own platform default, which the probe must log as
        // a setenv before the first thread.
        environment.remove(u"QT_QPA_PLATFORM"_s);
        environment.insert(u"VERBLY_LAUNCH_AGENT"_s, u"app.verbly.agent"_s);
        environment.insert(u"VERBLY_LAUNCHED_AT_LOGIN"_s, u"1"_s);
        environment.insert(u"VERBLY_SUPPORT_DIR"_s, m_root.filePath(u"support"_s));
        environment.insert(u"VERBLY_API_URL"_s, u"http://127.0.0.1:9"_s);
        // The probe library path comes from the build and is loaded into the program ahead of its
        // own libraries.
        environment.insert(u"LD_PRELOAD"_s, QStringLiteral(VERBLY_ENVIRONMENT_PROBE));
        environment.insert(u"VERBLY_TEST_ENVIRONMENT_LOG"_s, log);
        // The probe comes before the sanitizer's runtime in the list of libraries.
        environment.insert(u"ASAN_OPTIONS"_s, u"detect_leaks=0:verify_asan_link_order=0"_s);
        QProcess program;
        program.setProcessEnvironment(environment);
        // The program's own output goes straight to the test's output, so its errors show in the
        // test log.
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        // Offscreen, whatever its default: the platform argument overrides the variable.
        program.start(QStringLiteral(VERBLY_BINARY_PATH), {u"-platform"_s, u"offscreen"_s});
        QVERIFY(program.waitForStarted(10000));

        // Its start is over once it answers a later start from its event loop.
        const QString socket = SingleInstance::defaultSocketPath();
        // Polls for up to 30 seconds until either the program has exited or its single-instance
        // socket accepts a connection; because of the ||, the connection attempt runs only while
        // the program is still running.
        QTRY_VERIFY_WITH_TIMEOUT(program.state() != QProcess::Running || [&] {
            QLocalSocket probe;
            probe.connectToServer(socket);
            return probe.waitForConnected(1000);
        }(), 30000);
        QCOMPARE(program.state(), QProcess::Running);
        // A second instance on the same socket must hand over to the running one, which shows the
        // first program's event loop is answering.
        SingleInstance later(socket);
        QCOMPARE(later.start({}), SingleInstance::Outcome::handedOver);
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        // The probe's log, one event per line; the first "thread" line marks when the program's
        // first extra thread started.
        const QStringList lines = QString::fromUtf8(readFile(log)).split(u'\n', Qt::SkipEmptyParts);
        const QString all = lines.join(u" | "_s);
        const qsizetype thread = lines.indexOf(u"thread"_s);
        QVERIFY2(thread >= 0, qPrintable(all));
        // Each expected change must be logged, and logged before the first thread.
        for (const QString &change : {u"setenv QT_QPA_PLATFORM"_s, u"unsetenv VERBLY_LAUNCH_AGENT"_s,
                                      u"unsetenv VERBLY_LAUNCHED_AT_LOGIN"_s}) {
            const qsizetype at = lines.indexOf(change);
            QVERIFY2(at >= 0 && at < thread, qPrintable(change + u" before the first thread: "_s + all));
        }
        // Requiring "thread" to be the last line means nothing at all was logged after it, neither
        // another change nor a later thread.
        QVERIFY2(thread == lines.size() - 1, qPrintable(u"changes after the first thread: "_s + all));
    }

    void entryLivesInTheAutostartFolder() {
        QCOMPARE(entry(), m_places.configHome + u"/autostart/app.verbly.mac.desktop"_s);
    }

    // XDG_CONFIG_HOME is used only when it is an absolute path; an empty or relative value falls
    // back to ~/.config.
    void configHomeFallsBackToHomeConfig_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("used");
        QTest::newRow("absolute") << QByteArray("/srv/conf") << true;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("relative") << QByteArray("conf") << false;
    }
    void configHomeFallsBackToHomeConfig() {
        QFETCH(QByteArray, value);
        QFETCH(bool, used);
        // The old value is put back right after reading the places, so later tests see the
        // environment as before.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", value);
        const QString configHome = LaunchAtLogin::Places::current().configHome;
        qputenv("XDG_CONFIG_HOME", saved);
        QCOMPARE(configHome, used ? QString::fromUtf8(value) : QDir::homePath() + u"/.config"_s);
    }

    // The folder must not exist yet, so the first set() has to create it; the listing includes
    // hidden files so that a leftover temporary file from the second write would fail the check.
    void enablingTwiceWritesOneEntry() {
        QVERIFY(!QFileInfo::exists(autostartFolder()));
        QVERIFY(LaunchAtLogin::set(true, m_places));
        QVERIFY(LaunchAtLogin::set(true, m_places));
        QCOMPARE(QDir(autostartFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{u"app.verbly.mac.desktop"_s});
        QCOMPARE(readFile(entry()), QByteArray("[Desktop Entry]\n"
                                               "Type=Application\n"
                                               "Name=Verbly\n"
                                               "Exec=env VERBLY_LAUNCHED_AT_LOGIN=1 \"/opt/verbly/bin/verbly\"\n"
                                               "NoDisplay=true\n"
                                               "X-GNOME-Autostart-enabled=true\n"));
        QVERIFY(LaunchAtLogin::isEnabled(m_places));
    }

    // Enabling again rewrites the Exec line for the new program path rather than keeping the entry
    // written earlier.
    void enablingAgainFindsAMovedProgram() {
        QVERIFY(LaunchAtLogin::set(true, m_places));
        m_places.programPath = u"/usr/bin/verbly"_s;
        QVERIFY(LaunchAtLogin::set(true, m_places));
        QVERIFY(readFile(entry()).contains("Exec=env VERBLY_LAUNCHED_AT_LOGIN=1 \"/usr/bin/verbly\"\n"));
    }

    // The test expects false from disabling both with and without an entry; what it checks is that
    // the file is gone and isEnabled() agrees.
    void disabling() {
        QCOMPARE(LaunchAtLogin::set(false, m_places), false); // never registered: no error
        QVERIFY(LaunchAtLogin::set(true, m_places));
        QCOMPARE(LaunchAtLogin::set(false, m_places), false);
        QVERIFY(!QFileInfo::exists(entry()));
        QVERIFY(!LaunchAtLogin::isEnabled(m_places));
    }

    // isEnabled() reads the entry through the link, so the link counts as enabled; disabling must
    // delete only the link and leave the file it points to.
    void disablingRemovesALinkNotItsTarget() {
        const QString target = m_root.filePath(u"elsewhere.desktop"_s);
        QVERIFY(writeFile(target, "[Desktop Entry]\nType=Application\nName=Verbly\nExec=true\n"));
        QVERIFY(QDir().mkpath(autostartFolder()));
        QVERIFY(QFile::link(target, entry()));
        QVERIFY(LaunchAtLogin::isEnabled(m_places));
        QCOMPARE(LaunchAtLogin::set(false, m_places), false);
        QVERIFY(!QFileInfo(entry()).isSymLink());
        QVERIFY(QFileInfo::exists(target));
    }

    // A plain file where the autostart folder belongs makes enabling fail, and the file must be
    // left with its content unchanged.
    void aFileWhereTheFolderShouldBe() {
        QVERIFY(QDir().mkpath(m_places.configHome));
        QVERIFY(writeFile(autostartFolder(), "not a folder"));
        QCOMPARE(LaunchAtLogin::set(true, m_places), false);
        QVERIFY(QFileInfo(autostartFolder()).isFile());
        QCOMPARE(readFile(autostartFolder()), QByteArray("not a folder"));
    }

    // A folder with the entry's name is neither counted as enabled nor removed or replaced,
    // whether enabling or disabling.
    void aFolderNamedLikeTheEntry() {
        QVERIFY(QDir().mkpath(entry()));
        QVERIFY(!LaunchAtLogin::isEnabled(m_places));
        QCOMPARE(LaunchAtLogin::set(false, m_places), false);
        QVERIFY(QFileInfo(entry()).isDir());
        QCOMPARE(LaunchAtLogin::set(true, m_places), false);
        QVERIFY(QFileInfo(entry()).isDir());
    }

    // Hidden=true or X-GNOME-Autostart-enabled=false turn the entry off only inside the [Desktop
    // Entry] group; spaces around '=' are allowed, the same keys in another group are ignored, and
    // an empty file counts as enabled.
    void whatTheEntrySays_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("enabled");
        const QByteArray head = "[Desktop Entry]\nType=Application\nName=Verbly\nExec=verbly\n";
        QTest::newRow("plain") << head << true;
        QTest::newRow("hidden") << head + "Hidden=true\n" << false;
        QTest::newRow("hidden with spaces") << head + "Hidden = true\n" << false;
        QTest::newRow("not hidden") << head + "Hidden=false\n" << true;
        QTest::newRow("switched off") << head + "X-GNOME-Autostart-enabled=false\n" << false;
        QTest::newRow("switched on") << head + "X-GNOME-Autostart-enabled=true\n" << true;
        QTest::newRow("hidden in another group") << head + "[Desktop Action x]\nHidden=true\n" << true;
        QTest::newRow("empty file") << QByteArray() << true;
    }
    void whatTheEntrySays() {
        QFETCH(QByteArray, content);
        QFETCH(bool, enabled);
        QVERIFY(QDir().mkpath(autostartFolder()));
        QVERIFY(writeFile(entry(), content));
        QCOMPARE(LaunchAtLogin::isEnabled(m_places), enabled);
    }

    void execQuoting_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        // Backslashes are doubled twice: once inside the quotes, once more for the key file,
        // so the file holds "/a\\\"b" for the path /a"b. (Raw string literals here trip moc.)
        const QString start = u"env VERBLY_LAUNCHED_AT_LOGIN=1 "_s;
        // Every path is wrapped in double quotes after the env prefix that sets the login marker.
        QTest::newRow("plain") << u"/usr/bin/verbly"_s << start + u"\"/usr/bin/verbly\""_s;
        QTest::newRow("space") << u"/opt/my apps/verbly"_s << start + u"\"/opt/my apps/verbly\""_s;
        // Worked case: the path /a"b becomes \" inside the quotes, then the key file doubles that
        // backslash, giving "/a\\\"b" in the entry.
        QTest::newRow("double quote") << u"/a\"b"_s << start + u"\"/a\\\\\"b\""_s;
        QTest::newRow("dollar") << u"/a$HOME"_s << start + u"\"/a\\\\$HOME\""_s;
        QTest::newRow("backquote") << u"/a`id`"_s << start + u"\"/a\\\\`id\\\\`\""_s;
        QTest::newRow("backslash") << u"/a\\b"_s << start + u"\"/a\\\\\\\\b\""_s;
        // A percent sign is doubled because single % starts a field code in an Exec line; single
        // quotes and non-ASCII text pass through unchanged.
        QTest::newRow("percent") << u"/a%U"_s << start + u"\"/a%%U\""_s;
        QTest::newRow("single quote") << u"/it's"_s << start + u"\"/it's\""_s;
        QTest::newRow("non-ASCII") << u"/home/zoë/日本/verbly"_s << start + u"\"/home/zoë/日本/verbly\""_s;
    }
    void execQuoting() {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        // execValue returns no value for a path it refuses, as the next test shows.
        QCOMPARE(LaunchAtLogin::execValue(program), std::optional<QString>(exec));
    }

    void controlCharactersAreRefused_data() {
        QTest::addColumn<QString>("program");
        // Paths with control characters, DEL or nothing at all are refused.
        QTest::newRow("newline") << u"/tmp/x\n/usr/bin/evil"_s;
        QTest::newRow("carriage return") << u"/tmp/x\r"_s;
        QTest::newRow("tab") << u"/tmp/x\ty"_s;
        QTest::newRow("escape") << u"/tmp/\x1b[31m"_s;
        QTest::newRow("delete") << u"/tmp/x\x7f"_s;
        QTest::newRow("empty") << QString();
    }
    // A refused path produces no Exec value and no entry; then, with an entry already written for
    // a sound path, a refused path makes set() fail while leaving that entry's bytes and enabled
    // state as they were.
    void controlCharactersAreRefused() {
        QFETCH(QString, program);
        QCOMPARE(LaunchAtLogin::execValue(program), std::nullopt);
        m_places.programPath = program;
        QCOMPARE(LaunchAtLogin::set(true, m_places), false);
        QVERIFY(!QFileInfo::exists(entry()));

        // An entry written earlier for a sound path is neither replaced nor counted as done.
        m_places.programPath = u"/opt/verbly/bin/verbly"_s;
        QVERIFY(LaunchAtLogin::set(true, m_places));
        const QByteArray older = readFile(entry());
        m_places.programPath = program;
        QCOMPARE(LaunchAtLogin::set(true, m_places), false);
        QCOMPARE(readFile(entry()), older);
        QVERIFY(LaunchAtLogin::isEnabled(m_places));
    }

    // The entry as a desktop's session starter reads it: GLib's launcher starts the program
    // at a path full of characters that mean something to it and to a shell.
    void theLauncherStartsTheProgram() {
        // The test needs gio to run the entry the way a session starter does; without it the test
        // is skipped.
        const QString gio = QStandardPaths::findExecutable(u"gio"_s);
        if (gio.isEmpty())
            QSKIP("gio (libglib2.0-bin) is not installed");
        // The folder and file names carry quotes, $, backquotes, backslashes, percent codes and
        // single quotes, so any quoting slip would change the path the launcher starts.
        const QString folder = m_root.filePath(u"odd \"dir\" $HOME `true` \\ %U %% 'q'"_s);
        QVERIFY(QDir().mkpath(folder));
        m_places.programPath = folder + u"/start me $PATH \\n %f.sh"_s;
        // The script writes two lines to the marker file: the login marker's value and the path it
        // was started as.
        QVERIFY(writeFile(m_places.programPath,
                          "#!/bin/sh\nprintf '%s\\n%s\\n' \"$VERBLY_LAUNCHED_AT_LOGIN\" \"$0\" > \"$VERBLY_TEST_MARKER\"\n"));
        QVERIFY(QFile::setPermissions(m_places.programPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(LaunchAtLogin::set(true, m_places));

        const QString marker = m_root.filePath(u"marker"_s);
        QProcess launcher;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"VERBLY_TEST_MARKER"_s, marker);
        // Removed from the launcher's environment so a "1" in the marker file can only come from
        // the env prefix in the entry's Exec line.
        environment.remove(u"VERBLY_LAUNCHED_AT_LOGIN"_s);
        launcher.setProcessEnvironment(environment);
        launcher.setProcessChannelMode(QProcess::ForwardedChannels);
        launcher.start(gio, {u"launch"_s, entry()});
        QVERIFY(launcher.waitForFinished(30000));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        // The script can still be running after gio exits, so this waits until both lines are
        // written.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(marker).endsWith('\n') && readFile(marker).count('\n') == 2, 30000);
        // The first line proves the marker was set; the second proves the path reached the program
        // exactly as it is.
        QCOMPARE(QString::fromUtf8(readFile(marker)), u"1\n"_s + m_places.programPath + u'\n');
    }

    // A unit named app.verbly.agent.service, in the user's systemd folder or either system folder,
    // counts whether it is a file, a folder or a link; a unit with another name does not.
    void installerUnit_data() {
        QTest::addColumn<QString>("folder"); // relative to the temporary root; empty: none
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("managed");
        QTest::newRow("none") << QString() << QString() << false;
        QTest::newRow("user file") << u"config/systemd/user"_s << u"file"_s << true;
        QTest::newRow("user folder") << u"config/systemd/user"_s << u"folder"_s << true;
        QTest::newRow("system file") << u"etc-user"_s << u"file"_s << true;
        QTest::newRow("second system folder") << u"lib-user"_s << u"folder"_s << true;
        // A link whose target is missing still counts, so only the name's presence is checked, not
        // what it leads to.
        QTest::newRow("dangling link") << u"lib-user"_s << u"link"_s << true;
        QTest::newRow("other name") << u"etc-user"_s << u"other"_s << false;
    }
    void installerUnit() {
        QFETCH(QString, folder);
        QFETCH(QString, kind);
        QFETCH(bool, managed);
        if (!folder.isEmpty()) {
            const QString dir = m_root.filePath(folder);
            QVERIFY(QDir().mkpath(dir));
            const QString item = dir + u"/app.verbly.agent.service"_s;
            if (kind == u"file")
                QVERIFY(writeFile(item, "")); // content is never read
            else if (kind == u"folder")
                QVERIFY(QDir().mkpath(item));
            else if (kind == u"link")
                QVERIFY(QFile::link(m_root.filePath(u"missing"_s), item));
            else
                QVERIFY(writeFile(dir + u"/app.verbly.other.service"_s, ""));
        }
        QCOMPARE(LaunchAtLogin::managedByInstaller(m_places), managed);
    }

    // The program's ends as the login unit's service manager sees them, and whether it starts the
    // program again: after a crash, and after Qt ended it because the X connection broke (the X
    // server crashed), yes; after a quit, no; and not after an end with changes the disk refused
    // (a kill, the session's end): that end was meant, and the program has said what it lost.
    void theLoginUnitRestartsTheProgramOnlyAfterACrash_data() {
        // Rows cover a quit, an end with unsaved changes, exit status 1 and fatal signals,
        // including SIGKILL.
        QTest::addColumn<bool>("bySignal");
        QTest::addColumn<int>("number"); // the exit status, or the signal
        QTest::addColumn<bool>("restarted");
        QTest::newRow("quit") << false << 0 << false;
        QTest::newRow("ended with changes not saved") << false << AppController::unsavedExitStatus << false;
        QTest::newRow("the X connection broke") << false << 1 << true;
        QTest::newRow("SIGSEGV") << true << int(SIGSEGV) << true;
        QTest::newRow("SIGABRT (a fatal message, a failed assertion)") << true << int(SIGABRT) << true;
        QTest::newRow("SIGBUS") << true << int(SIGBUS) << true;
        QTest::newRow("SIGFPE") << true << int(SIGFPE) << true;
        QTest::newRow("SIGILL") << true << int(SIGILL) << true;
        QTest::newRow("SIGKILL (out of memory)") << true << int(SIGKILL) << true;
    }
    void theLoginUnitRestartsTheProgramOnlyAfterACrash() {
        QFETCH(bool, bySignal);
        QFETCH(int, number);
        QFETCH(bool, restarted);
        // The login unit shipped with the program, its path set by the build; the rules must read
        // it fully, with nothing unreadable, before the answer is compared.
        QFile unit(QStringLiteral(VERBLY_AGENT_UNIT));
        QVERIFY(unit.open(QIODevice::ReadOnly | QIODevice::Text));
        const UnitRestartRules rules = UnitRestartRules::read(QString::fromUtf8(unit.readAll()));
        QVERIFY2(rules.unreadable.isEmpty(), qPrintable(rules.unreadable.join(u", ")));
        QCOMPARE(rules.restarts(bySignal, number), restarted);
    }

    // Uses the real environment: both standard system folders are listed, plus lib/systemd/user
    // beside the program's bin folder; for /opt/verbly/bin/verbly that is
    // /opt/verbly/lib/systemd/user, with cleanPath removing the "..".
    void installerUnitBesideTheProgram() {
        const LaunchAtLogin::Places places = LaunchAtLogin::Places::current();
        QVERIFY(places.systemUnitFolders.contains(u"/etc/systemd/user"_s));
        QVERIFY(places.systemUnitFolders.contains(u"/usr/lib/systemd/user"_s));
        const QDir programDir = QFileInfo(places.programPath).absoluteDir();
        QVERIFY(places.systemUnitFolders.contains(QDir::cleanPath(programDir.absoluteFilePath(u"../lib/systemd/user"_s))));
    }
};

VERBLY_GUILESS_TEST_MAIN(TestLaunchAtLogin)
#include "tst_launchatlogin.moc"
