// A message's text as a screen reader gets it over AT-SPI, read by an outside process with
// pyatspi: the text, a word at an offset, a character's box on the screen and the character
// under a point, as flat review and magnifiers ask for them.
#include "Conversation/MessageTextView.h"
#include "Theme/AppColors.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include "AppTestMain.h"
#include "XTools.h"

namespace {

// Finds the message by its name and answers in one JSON line.
const char *const script = R"PY(
app_name, text, word_offset, char_offset = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
node = find(app_name, lambda n: n.name == text)
if node is None:
    sys.exit('not found: ' + repr([a.name for a in pyatspi.Registry.getDesktop(0) if a]))
t = node.queryText()
word = t.getTextAtOffset(word_offset, pyatspi.TEXT_BOUNDARY_WORD_START)
x, y, w, h = t.getCharacterExtents(char_offset, pyatspi.DESKTOP_COORDS)
print(json.dumps({
    'role': node.getRoleName(),
    'text': t.getText(0, -1),
    'count': t.characterCount,
    'word': [word[0], word[1], word[2]],
    'box': [x, y, w, h],
    'at': t.getOffsetAtPoint(x + w // 2, y + h // 2, pyatspi.DESKTOP_COORDS),
}))
)PY";

} // namespace

class MessageAtspiTest : public QObject {
    Q_OBJECT
public:
    // Qt offers its widgets over AT-SPI only with this set before the application starts.
    static void initMain() { qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); }

private slots:
    void screenReaderReadsTheMessage()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        const QString text = QStringLiteral("Les enfants jouent dans le jardin.");
        ChatMessage message;
        message.text = text;
        message.role = MessageRole::assistant;
        view->apply(MessageTextContent::build(message, QStringLiteral("French"), TextSettings{}, true, true, false,
                                              AppColors::light()));
        view->setGeometry(20, 20, 360, 60);
        window.resize(400, 100);
        window.move(100, 150);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QProcess python;
        xtools::startAtspiScript(python, script, {text, QStringLiteral("5"), QStringLiteral("4")});
        // The answers come from this process's event loop: it keeps running while waiting.
        QTRY_VERIFY_WITH_TIMEOUT(python.state() == QProcess::NotRunning, 20000);
        const QByteArray output = python.readAllStandardOutput();
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject answer = QJsonDocument::fromJson(output).object();

        QCOMPARE(answer.value(u"role"_qs).toString(), QStringLiteral("label"));
        QCOMPARE(answer.value(u"text"_qs).toString(), text);
        QCOMPARE(answer.value(u"count"_qs).toInt(), text.size());
        const QJsonArray word = answer.value(u"word"_qs).toArray();
        QCOMPARE(word.at(0).toString(), QStringLiteral("enfants"));
        QCOMPARE(word.at(1).toInt(), 4);
        QCOMPARE(word.at(2).toInt(), 11);

        // The box of "e" at 4 is where the view paints it on the screen.
        const QRectF box = view->textLayout().characterBox(4).translated(QPointF(view->mapToGlobal(QPoint(0, 0))));
        const QJsonArray extents = answer.value(u"box"_qs).toArray();
        QVERIFY2(qAbs(extents.at(0).toInt() - box.left()) <= 1 && qAbs(extents.at(1).toInt() - box.top()) <= 1 &&
                     qAbs(extents.at(2).toInt() - box.width()) <= 2 && qAbs(extents.at(3).toInt() - box.height()) <= 2,
                 output.constData());
        QCOMPARE(answer.value(u"at"_qs).toInt(), 4);
    }
};

VERBLY_TEST_MAIN(MessageAtspiTest)
#include "tst_messageatspi.moc"
