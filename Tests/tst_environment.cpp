// Every test runs in a temporary home: these checks fail loudly if the runner ever
// starts a test with the real home or the real XDG folders.
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

class EnvironmentTest : public QObject {
    Q_OBJECT
private slots:
    void homeAndXdgFoldersAreTemporary() {
        const QString home = qEnvironmentVariable("HOME");
        QVERIFY(!home.isEmpty());
        QVERIFY2(home.contains(QStringLiteral("verbly-test.")), qPrintable(home));
        for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
            const QString value = qEnvironmentVariable(name);
            QVERIFY2(value.startsWith(home + QLatin1Char('/')), name);
            QVERIFY2(QFileInfo(value).isDir(), name);
        }
        QCOMPARE(int(QFileInfo(qEnvironmentVariable("XDG_RUNTIME_DIR")).permissions().toInt() & 0x0077), 0);
        QVERIFY(qEnvironmentVariable("VERBLY_SUPPORT_DIR").isEmpty());
        QVERIFY(qEnvironmentVariable("VERBLY_API_URL").isEmpty());
        QVERIFY(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).startsWith(home));
    }
};

QTEST_GUILESS_MAIN(EnvironmentTest)
#include "tst_environment.moc"
