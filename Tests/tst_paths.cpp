// The support folder, its migration from older versions, and the program's identity.
#include "AppIdentity.h"
#include "AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Creates any missing parent folders first, so a legacy layout several levels deep can be set up
// in one call.
void makeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A missing or unreadable file yields empty bytes, which no test expects, so such a file fails the
// comparison.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps the owner (0x7000), group (0x0070) and other (0x0007) bits of QFile::Permissions and drops
// the user bits; a result of 0x7000 then means read, write and execute for the owner alone.
int mode(const QString &path) {
    return int(QFile::permissions(path)) & 0x7077; // owner, group and other bits
}

} // namespace

class PathsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void supportFolderFollowsTheEnvironment_data();
    void supportFolderFollowsTheEnvironment();
    void freshStartCreatesOwnerOnlyFolders();
    void trailingSlashesAreDropped_data();
    void trailingSlashesAreDropped();
    void norveloWinsOverVelmora();
    void existingSupportFolderIsNeverReplaced();
    void legacyFolderMovesAlsoToACustomSupportFolder();
    void moveAcrossFileSystemsCopiesThenRemoves();
    void identity();
    void apiBaseUrlOverride_data();
    void apiBaseUrlOverride();

private:
    // The test's data folder, taken from XDG_DATA_HOME; the default support folder is the suite
    // subfolder inside it.
    QString m_base;
};

void PathsTest::init() {
    // The runner gives every test executable a temporary home; this is the data folder in it.
    qunsetenv("VERBLY_SUPPORT_DIR");
    qunsetenv("VERBLY_API_URL");
    m_base = qEnvironmentVariable("XDG_DATA_HOME");
    // Requiring the folder to lie under home keeps removeRecursively from touching anything
    // outside the temporary home.
    QVERIFY(m_base.startsWith(QDir::homePath()));
    // Every test starts from an empty data folder, so no support or legacy folder carries over
    // between tests.
    QDir(m_base).removeRecursively();
    QVERIFY(QDir().mkpath(m_base));
}

void PathsTest::supportFolderFollowsTheEnvironment_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected"); // relative to the current folder when not absolute
    QTest::newRow("unset") << false << QString() << u"<data>/VerblyMac"_s;
    // An empty value falls back to the default as if unset. Blanks and "~" are taken literally as
    // relative paths, so "  " becomes the current folder plus "/  ".
    QTest::newRow("empty means unset") << true << QString() << u"<data>/VerblyMac"_s;
    QTest::newRow("absolute path") << true << u"/tmp/verbly-elsewhere"_s << u"/tmp/verbly-elsewhere"_s;
    QTest::newRow("blanks are a path") << true << u"  "_s << u"  "_s;
    QTest::newRow("no tilde expansion") << true << u"~/x"_s << u"~/x"_s;
}

void PathsTest::supportFolderFollowsTheEnvironment() {
    QFETCH(bool, set);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    if (set)
        qputenv("VERBLY_SUPPORT_DIR", value.toUtf8());
    // The placeholder stands for the data folder, known only once init() has run.
    expected.replace(u"<data>"_s, m_base);
    if (!QDir::isAbsolutePath(expected))
        expected = QDir::currentPath() + QLatin1Char('/') + expected;
    QCOMPARE(AppPaths::applicationSupportURL(), expected);
    QCOMPARE(AppPaths::stateURL(), expected + u"/state.json"_s);
    QCOMPARE(AppPaths::sessionURL(), expected + u"/session.json"_s);
    QCOMPARE(AppPaths::logsURL(), expected + u"/logs"_s);
}

// The first call creates the support folder and logs with owner-only permissions and writes no
// files; the repeated call checks that existing folders are accepted.
void PathsTest::freshStartCreatesOwnerOnlyFolders() {
    QString error;
    QVERIFY2(AppPaths::ensureSupportDirectories(&error), qPrintable(error));
    const QString support = m_base + u"/VerblyMac"_s;
    QVERIFY(QFileInfo(support).isDir());
    QVERIFY(QDir(support).entryList(QDir::Files).isEmpty());
    QVERIFY(QFileInfo(support + u"/logs"_s).isDir());
    QCOMPARE(mode(support), 0x7000);
    QCOMPARE(mode(support + u"/logs"_s), 0x7000);
    QVERIFY(AppPaths::ensureSupportDirectories(&error)); // again: nothing to do, no error
}

void PathsTest::trailingSlashesAreDropped_data() {
    QTest::addColumn<QString>("value"); // "<base>" is the test's data folder
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("create");
    QTest::newRow("one trailing slash") << u"<base>/custom/verbly/"_s << u"<base>/custom/verbly"_s << true;
    QTest::newRow("two trailing slashes") << u"<base>/custom/verbly//"_s << u"<base>/custom/verbly"_s << true;
    QTest::newRow("dot-dot kept as given")
        << u"<base>/custom/../verbly/"_s << u"<base>/custom/../verbly"_s << true;
    // The root rows skip creation; nothing is made under "/".
    QTest::newRow("root alone") << u"/"_s << u"/"_s << false;
    QTest::newRow("only slashes") << u"///"_s << u"/"_s << false;
}

void PathsTest::trailingSlashesAreDropped() {
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QFETCH(bool, create);
    qputenv("VERBLY_SUPPORT_DIR", value.replace(u"<base>"_s, m_base).toUtf8());
    expected.replace(u"<base>"_s, m_base);
    // For the root no separator is doubled: the prefix is empty, so the state file is
    // "/state.json" and not "//state.json".
    const QString prefix = expected == u"/"_s ? QString() : expected;
    QCOMPARE(AppPaths::applicationSupportURL(), expected);
    QCOMPARE(AppPaths::stateURL(), prefix + u"/state.json"_s);
    QCOMPARE(AppPaths::sessionURL(), prefix + u"/session.json"_s);
    QCOMPARE(AppPaths::logsURL(), prefix + u"/logs"_s);
    if (!create)
        return;
    QDir().mkpath(m_base + u"/custom"_s); // "custom/.." must exist for the path to resolve
    // A umask of 022 alone would give folders group and other read bits. The owner-only result
    // shows the permissions are set explicitly rather than left to the umask, which is restored
    // right after.
    const mode_t before = ::umask(022);
    QString error;
    const bool ok = AppPaths::ensureSupportDirectories(&error);
    ::umask(before);
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(mode(expected), 0x7000);
    QCOMPARE(mode(expected + u"/logs"_s), 0x7000);
}

// When both legacy folders hold state, the first is moved whole into the new support folder, logs
// folder added, and the second stays as it was.
void PathsTest::norveloWinsOverVelmora() {
    makeFile(m_base + u"/NorveloMac/state.json"_s, "norvelo");
    makeFile(m_base + u"/VelmoraMac/state.json"_s, "velmora");
    QString error;
    QVERIFY2(AppPaths::ensureSupportDirectories(&error), qPrintable(error));
    QCOMPARE(contents(m_base + u"/VerblyMac/state.json"_s), "norvelo"_ba);
    QVERIFY(QFileInfo(m_base + u"/VerblyMac/logs"_s).isDir());
    QVERIFY(!QFileInfo::exists(m_base + u"/NorveloMac"_s));
    QCOMPARE(contents(m_base + u"/VelmoraMac/state.json"_s), "velmora"_ba);

    // From then on the other legacy folder is never looked at again.
    QVERIFY(AppPaths::ensureSupportDirectories(&error));
    QCOMPARE(contents(m_base + u"/VerblyMac/state.json"_s), "norvelo"_ba);
    QVERIFY(QFileInfo::exists(m_base + u"/VelmoraMac/state.json"_s));
}

// An existing support folder blocks migration: neither folder's content changes.
void PathsTest::existingSupportFolderIsNeverReplaced() {
    makeFile(m_base + u"/VerblyMac/state.json"_s, "current");
    makeFile(m_base + u"/VelmoraMac/state.json"_s, "old");
    QVERIFY(AppPaths::ensureSupportDirectories());
    QCOMPARE(contents(m_base + u"/VerblyMac/state.json"_s), "current"_ba);
    QCOMPARE(contents(m_base + u"/VelmoraMac/state.json"_s), "old"_ba);
}

// Migration follows the environment. The legacy folder, subfolders included, lands in the custom
// folder, whose parents do not exist yet, and no default folder is created.
void PathsTest::legacyFolderMovesAlsoToACustomSupportFolder() {
    const QString custom = QDir::homePath() + u"/custom/place/support"_s;
    qputenv("VERBLY_SUPPORT_DIR", custom.toUtf8());
    makeFile(m_base + u"/VelmoraMac/sub/session.json"_s, "session");
    QString error;
    QVERIFY2(AppPaths::ensureSupportDirectories(&error), qPrintable(error));
    QCOMPARE(contents(custom + u"/sub/session.json"_s), "session"_ba);
    QVERIFY(QFileInfo(custom + u"/logs"_s).isDir());
    QVERIFY(!QFileInfo::exists(m_base + u"/VelmoraMac"_s));
    QVERIFY(!QFileInfo::exists(m_base + u"/VerblyMac"_s));
}

void PathsTest::moveAcrossFileSystemsCopiesThenRemoves() {
    // /dev/shm is a tmpfs, another file system than the temporary home.
    QTemporaryDir other(u"/dev/shm/verbly-paths-XXXXXX"_s);
    // Without a second file system the cross-device path cannot be reached, so the test is skipped
    // instead of passing trivially.
    if (!other.isValid() || QStorageInfo(other.path()).device() == QStorageInfo(m_base).device())
        QSKIP("no second file system to move across");
    const QString custom = other.path() + u"/support"_s;
    qputenv("VERBLY_SUPPORT_DIR", custom.toUtf8());
    makeFile(m_base + u"/NorveloMac/state.json"_s, "state");
    // A hidden file in a subfolder and a relative symlink show that the copy takes dotfiles and
    // links, not only plain top-level files.
    makeFile(m_base + u"/NorveloMac/logs/.hidden"_s, "hidden");
    QVERIFY(QFile::link(u"state.json"_s, m_base + u"/NorveloMac/link.json"_s));

    QString error;
    QVERIFY2(AppPaths::ensureSupportDirectories(&error), qPrintable(error));
    QCOMPARE(contents(custom + u"/state.json"_s), "state"_ba);
    QCOMPARE(contents(custom + u"/logs/.hidden"_s), "hidden"_ba);
    // symLinkTarget returns an absolute path, so the relative link must now resolve inside the new
    // folder.
    QCOMPARE(QFileInfo(custom + u"/link.json"_s).symLinkTarget(), custom + u"/state.json"_s);
    // After copying, the source folder is removed, leaving one copy.
    QVERIFY(!QFileInfo::exists(m_base + u"/NorveloMac"_s));
}

void PathsTest::identity() {
    QCOMPARE(AppIdentity::displayName, u"Verbly"_s);
    // The monogram is the first character of the display name.
    QCOMPARE(AppIdentity::shortMonogram, AppIdentity::displayName.left(1));
    QCOMPARE(AppIdentity::supportSuiteName, AppPaths::suiteName);
    QCOMPARE(AppIdentity::legacySupportSuiteNames, (QStringList{u"NorveloMac"_s, u"VelmoraMac"_s}));
    QVERIFY(!AppIdentity::version().isEmpty());

    // The built-in URL must be https with a host and an empty path.
    const QUrl builtIn = AppIdentity::builtInApiBaseURL();
    QVERIFY(builtIn.isValid());
    QCOMPARE(builtIn.scheme(), u"https"_s);
    QVERIFY(!builtIn.host().isEmpty());
    QVERIFY(builtIn.path().isEmpty());
}

void PathsTest::apiBaseUrlOverride_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("usesOverride");
    QTest::newRow("unset") << false << QString() << false;
    QTest::newRow("empty") << true << QString() << false;
    QTest::newRow("local service") << true << u"http://127.0.0.1:8080"_s << true;
    QTest::newRow("with a path") << true << u"https://staging.example.test/api/"_s << true;
    QTest::newRow("blank inside does not parse") << true << u"http://exa mple.test"_s << false;
    QTest::newRow("trailing blank is not trimmed") << true << u"http://example.test "_s << false;
}

void PathsTest::apiBaseUrlOverride() {
    QFETCH(bool, set);
    QFETCH(QString, value);
    QFETCH(bool, usesOverride);
    if (set)
        qputenv("VERBLY_API_URL", value.toUtf8());
    const QUrl url = AppIdentity::apiBaseURL();
    // An accepted override is used verbatim: toString must give back the value, path and trailing
    // slash included. Empty or unparsable values fall back to the built-in URL.
    if (usesOverride)
        QCOMPARE(url.toString(), value);
    else
        QCOMPARE(url, AppIdentity::builtInApiBaseURL());
}

QTEST_GUILESS_MAIN(PathsTest)
#include "tst_paths.moc"
