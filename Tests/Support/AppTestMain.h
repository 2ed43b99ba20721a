#pragma once

// main() for the application's tests: QTEST_MAIN / QTEST_GUILESS_MAIN, ending the way the program
// itself ends (see Shell/ProcessExit.h), so that a test that touched the sound server does not
// abort after its last check.
#include "Shell/ProcessExit.h"

#include <QApplication>
#include <QtTest/QtTest>

#define VERBLY_TEST_MAIN_WITH(AppClass, TestObject) \
    int main(int argc, char *argv[]) \
    { \
        QTest::Internal::callInitMain<TestObject>(); \
        int status = 0; \
        { \
            AppClass app(argc, argv); \
            app.setAttribute(Qt::AA_Use96Dpi, true); \
            TestObject tc; \
            QTEST_SET_MAIN_SOURCE_PATH \
            status = QTest::qExec(&tc, argc, argv); \
        } \
        leaveProcess(status); \
    }

#define VERBLY_TEST_MAIN(TestObject) VERBLY_TEST_MAIN_WITH(QApplication, TestObject)
#define VERBLY_GUILESS_TEST_MAIN(TestObject) VERBLY_TEST_MAIN_WITH(QCoreApplication, TestObject)
